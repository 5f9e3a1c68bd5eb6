// The request pipeline of every panel call: the HTTP client settings, the authorised sender
// (send_panel_request), the unauthenticated account sender (passport_post), the plain GET of
// the subscription fallback and the credential check (the shared percent-encoder, url_encode,
// is in text.h). Senders give
// the raw reply; reading its envelope is envelope.h. Each call builds its own client, loads its
// own transport settings and draws its own nonce; nothing is shared between calls. All of them
// block the calling thread (commands and the prefetch run them on their own tasks).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/envelope.h"
#include "client/errors.h"
#include "client/http.h"
#include "client/result.h"
#include "client/security.h"
#include "client/settings.h"
#include "client/text.h"

namespace larkspan {

/// The user agent of every panel request.
inline constexpr std::string_view kUserAgent = "LarkspanNet/0.1.0";

/// The Authorization pair of a session, as stored (untrimmed).
struct SessionCredentials {
  std::string auth_data;
  std::string token;
};

/// The texts that never appear in an error of a call with these credentials: the auth_data,
/// the token and the auth_data's value after "Bearer " (trimmed; empty without the prefix).
std::vector<std::string> credential_secrets(const SessionCredentials& credentials);

/// One authorised panel call.
struct PanelRequest {
  /// "POST" in any ASCII case is POST; anything else is GET.
  std::string method = "GET";
  /// Begins with "/", relative to the API base ("/user/order/check").
  std::string path;
  /// Already encoded, without the leading "?"; sent in clear in both forms.
  std::optional<std::string> query;
  /// A JSON document (POST only).
  std::optional<std::string> body;
  std::string api_base;
  SessionCredentials credentials;
};

/// One unauthenticated call under /passport/.
struct PassportRequest {
  std::string body;
  std::string api_base;
  std::string path;
  /// Texts removed from every error text (the password, the e-mail code).
  std::vector<std::string> secrets;
  std::optional<SecurityConfig> security;
};

/// How one call reaches the panel: a total time-out of 30 s, at most 5 redirects, TLS verified
/// against the settings' CA file or the system store, and the proxy: the explicit one, else
/// the proxy variables of the environment (never the system proxy).
struct HttpClient {
  http::ProxyMode proxy = http::ProxyMode::Environment;
  std::string proxy_url;
  std::string ca_file;
  http::EnvLookup env = http::process_env;
};

/// The client of one call; an invalid explicit proxy (blank counts as none) fails with Network.
Result<HttpClient, ClientError> build_http_client(const Settings& settings,
                                                  std::optional<std::string_view> proxy);

/// One exchange with the client's settings. Send failures become Network with
/// http_error_text; read failures Network with URLs redacted; a body over 8 MiB the Api error
/// "HTTP {status}：响应超过 8 MiB". `answered`, when given, tells whether a reply head arrived.
Result<http::Response, ClientError> http_send(const HttpClient& client, std::string method,
                                              std::string url, std::vector<http::Header> headers,
                                              std::optional<std::string> body,
                                              bool* answered = nullptr);

/// The Authorization value of the credentials (trimmed auth_data beginning with "Bearer "),
/// refusing a token that is used as the Authorization.
Result<std::string, ClientError> check_auth_header(const SessionCredentials& credentials);

/// The plain URL of a path: the API base followed directly by it. The path must begin with "/".
std::string check_api_path(std::string_view api_base, std::string_view path);

/// An authorised call, plain or encrypted as load_security_config decides for its base.
Result<RawResponse, ClientError> send_panel_request(const Settings& settings,
                                                    const PanelRequest& request);

/// An unauthenticated POST, plain or encrypted as the request's security config says.
Result<RawResponse, ClientError> passport_post(const Settings& settings,
                                               const PassportRequest& request);

/// A plain GET with an Authorization value; errors are not redacted here.
Result<RawResponse, ClientError> plain_json_get(const HttpClient& client, std::string_view url,
                                                std::string_view authorization);

}  // namespace larkspan
