// The errors of every panel call and the one place that turns them into the user's message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace larkspan {

/// A panel error: the message shown to the user and how the panel answered.
struct ApiError {
  std::string message;
  std::uint16_t status = 0;
  /// Status 401: the panel asks for a new login.
  bool unauthorized = false;
  /// Set only by the subscription download; adds a hint to the user's message.
  bool subscription_unavailable = false;
};

/// The error of every panel-client operation.
struct ClientError {
  enum class Kind {
    NotImplemented,
    InvalidApiBase,
    InvalidAuthData,
    TokenAsAuthorization,
    SubscribeUrlRejected,
    ValueOutOfRange,
    NumberOutOfRange,
    OutOfShape,
    MissingCredentials,
    MissingField,
    Network,
    Api,
  };
  Kind kind = Kind::OutOfShape;
  /// The text of a Network error, or the field name of MissingField.
  std::string text;
  /// The details of an Api error.
  ApiError api;

  static ClientError of(Kind k) { return {k, {}, {}}; }
  static ClientError invalid_api_base() { return of(Kind::InvalidApiBase); }
  static ClientError missing_field(std::string field) {
    return {Kind::MissingField, std::move(field), {}};
  }
  static ClientError network(std::string text) { return {Kind::Network, std::move(text), {}}; }
  static ClientError from_api(ApiError e) { return {Kind::Api, {}, std::move(e)}; }
};

/// The user's message for an error, and whether it asks for a new login.
struct ErrorMessage {
  std::string message;
  bool relogin = false;
};

/// The message of an error; `default_api_base` is the example quoted for a bad API base.
ErrorMessage client_error_message(const ClientError& e, std::string_view default_api_base);

}  // namespace larkspan
