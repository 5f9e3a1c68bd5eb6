// The errors of every panel call and the one place that turns them into the user's message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http.h"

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

/// A panel error whose message always begins with "HTTP ": a blank text becomes "（空）", a
/// text that already begins with "HTTP " is kept, any other becomes "HTTP {status}：{text}".
ApiError make_api_error(std::uint16_t status, std::string_view text, bool unauthorized,
                        bool subscription_unavailable);

/// What an error text made from a reply must not show. It is applied to the whole text before
/// the text is cut to its preview length, so no part of a secret is left standing at the cut.
struct Redaction {
  /// Every URL becomes "[url]" first (redact_urls).
  bool urls = false;
  /// Then every secret, in each of the forms a reply may carry it in (redact_secrets).
  std::vector<std::string> secrets;
};

/// The text with the redaction applied.
std::string apply_redaction(std::string_view text, const Redaction& redaction);

/// A short text of a reply body: lossy UTF-8, redacted, trimmed, "（空）" when empty, cut to 500
/// characters.
std::string body_preview(std::string_view body, const Redaction& redaction = {});

/// The text itself when at most 500 characters, else its first 500 characters and "…".
std::string cut_preview(std::string_view text);

/// Network and Api texts that name the panel's refusal markers ("无法还原", "whitelist" in any
/// ASCII case) become "Unknown：{text}"; everything else is returned unchanged.
ClientError mark_unknown_error(ClientError e);

/// Every URL (from "http://" or "https://" up to the next white space) replaced by "[url]".
std::string redact_urls(std::string_view text);

/// Every occurrence of the secret replaced by "[redacted]", also where it is written as inside a
/// JSON string (escaped, with or without "\/" and \u escapes of either case) or percent-encoded
/// (hex of either case, a space also as "+"). An empty secret changes nothing.
std::string redact_secrets(std::string_view text, std::string_view secret);

/// redact_secrets for each secret of the list in order.
std::string redact_secret_list(std::string_view text, const std::vector<std::string>& secrets);

/// The text of a Network error or the message of an Api error passed through
/// redact_secret_list; other errors unchanged.
ClientError redact_error_secrets(ClientError e, const std::vector<std::string>& secrets);

/// The user's text of a transport failure: the error's text with its cause in full-width
/// parentheses, or "HTTP 客户端错误" when it could show credentials ("@" or "password").
std::string http_error_text(const http::Error& e);

}  // namespace larkspan
