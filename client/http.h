// A small HTTP client on libcurl: one blocking request, one answer or one error value.
//
// Use:
//   http::Request req;
//   req.url = "https://example.test/api";
//   req.headers = {{"Accept", "application/json"}};
//   req.timeout = std::chrono::seconds(30);
//   req.proxy = http::ProxyMode::Environment;   // or None, or Explicit with proxy_url
//   req.ca_file = settings.ca_file;             // empty: the system's certificate store
//   auto res = http::perform(req);
//   if (!res) { /* res.error().kind, res.error().text(), res.error().status */ }
//   else      { res->status, res->header("content-type"), res->body }
//
// TLS peers are always verified (certificate and host name); there is no switch to turn that
// off, only a CA file to trust instead of the system store. Redirects are followed up to
// `max_redirects`; a header named Authorization is never sent on to another host, port or
// scheme. The body is read in chunks and refused once it would exceed `max_body` bytes, or at
// once when the reply announces a larger Content-Length. Every call uses its own connection.
// Thread-safe: any number of requests may run at once on different threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/result.h"

namespace larkspan::http {

/// Looks up one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment (getenv).
std::optional<std::string> process_env(std::string_view name);

struct Header {
  std::string name;
  std::string value;
};

enum class ProxyMode {
  /// Direct connections only; the environment's proxy variables are ignored.
  None,
  /// Every scheme through `proxy_url` (a value without a scheme is read as http://…).
  Explicit,
  /// The proxy variables, in this order for each URL scheme: https_proxy / HTTPS_PROXY for
  /// https, http_proxy / HTTP_PROXY for http, then all_proxy / ALL_PROXY for any scheme. The
  /// lower-case name wins unless it is unset or blank. Values that are not proxy URLs are
  /// skipped; localhost, 127.0.0.1 and ::1 are always reached directly; NO_PROXY is not read.
  Environment,
};

struct Request {
  /// "GET", "POST", "PUT", "DELETE" … as given; a body is sent whenever `body` is set.
  std::string method = "GET";
  std::string url;
  /// Sent in this order. A name given here replaces curl's own header of that name.
  std::vector<Header> headers;
  std::optional<std::string> body;
  /// The whole exchange: connecting, sending, waiting and reading the body. Zero: no limit.
  std::chrono::milliseconds timeout{30000};
  /// Connecting only (TCP and TLS handshake). Zero: curl's default.
  std::chrono::milliseconds connect_timeout{0};
  ProxyMode proxy = ProxyMode::None;
  std::string proxy_url;
  /// Where the Environment mode reads the proxy variables.
  EnvLookup env = process_env;
  /// Redirects followed at most; 0 returns the first answer as it is.
  int max_redirects = 5;
  /// PEM file of the certificate authorities to trust instead of the system store.
  std::string ca_file;
  /// Largest body accepted, in bytes.
  std::size_t max_body = 8 * 1024 * 1024;
};

struct Response {
  /// Status of the final answer (after redirects).
  std::uint16_t status = 0;
  /// Headers of the final answer, in the order received, names as sent by the peer.
  std::vector<Header> headers;
  std::string body;

  /// The first header of that name (ASCII case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct Error {
  enum class Kind {
    /// The request could not be set up (bad URL, bad explicit proxy).
    Build,
    /// No answer arrived: connection, TLS, proxy, time-out before the status, redirects.
    Send,
    /// The answer's head arrived, but reading its body failed (reset, time-out).
    Read,
    /// The body is larger than max_body (announced or streamed); `status` is the answer's.
    BodyTooLarge,
  };
  Kind kind = Kind::Send;
  /// The failure in general terms (curl's text of its error code).
  std::string message;
  /// The particular cause, when curl gave one beyond `message` (may be empty).
  std::string detail;
  /// The status of the answer whose body failed; 0 when no answer arrived.
  std::uint16_t status = 0;

  /// `message`, followed by "（detail）" when detail is not empty and not already part of it.
  std::string text() const;
};

/// Sends the request and reads the whole answer. Blocks the calling thread.
Result<Response, Error> perform(const Request& request);

/// True when a TCP connection to the host and port opens within the time-out (then closed at
/// once). "localhost" means 127.0.0.1; an IPv6 literal may come with or without brackets.
bool probe_tcp(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout);

/// Whether the text is a usable proxy URL (http, https, socks4(a), socks5(h); a value without a
/// scheme is read as http://…). Gives the URL with its scheme, or none.
std::optional<std::string> parse_proxy_url(std::string_view text);

/// The proxy the Environment mode uses for this URL, or none.
std::optional<std::string> environment_proxy_for(std::string_view url, const EnvLookup& env);

}  // namespace larkspan::http
