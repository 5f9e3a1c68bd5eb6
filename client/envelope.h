// Reading the panel's replies: the JSON envelope {status, data, message}, the login data and
// the panel's error texts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "client/errors.h"
#include "client/result.h"

namespace larkspan {

/// A panel reply: its HTTP status and body bytes (the plaintext when it came encrypted).
struct RawResponse {
  std::uint16_t status = 0;
  std::string body;
};

/// The whole JSON document of a successful reply (callers read "data" themselves), or the
/// panel's error: a body that is not JSON, a status outside 200–299, or a top-level "status"
/// text other than "success". Status 401 always sets unauthorized. The error's text is
/// redacted before it is cut to its preview length.
Result<nlohmann::json, ApiError> parse_envelope(std::uint16_t status, std::string_view body,
                                                const Redaction& redaction = {});

/// The same checks for calls whose reply data is not needed.
Result<std::monostate, ApiError> parse_post_envelope(std::uint16_t status, std::string_view body,
                                                     const Redaction& redaction = {});

/// The credentials of a login or registration reply.
struct LoginData {
  std::string auth_data;  // trimmed, begins with "Bearer "
  std::string token;      // trimmed
  bool is_admin = false;
};

/// The login data of /passport/auth/login and /register replies; the pair must pass
/// check_auth_header.
Result<LoginData, ClientError> parse_login_response(std::uint16_t status, std::string_view body,
                                                    const Redaction& redaction = {});

/// The panel's error text: "message", then "error" when it differs, then every "errors" entry
/// as "key: text", joined with "；", redacted and cut to 500 characters; body_preview when none
/// is found.
std::string error_message_from_json(const nlohmann::json& doc, std::string_view body,
                                    const Redaction& redaction = {});

}  // namespace larkspan
