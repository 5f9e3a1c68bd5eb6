// The client of the kernel's REST controller: plain HTTP to a loopback address, never through a
// proxy, every request with the run's bearer secret, every reply bounded in size and time.
//
// Use:
//   ControllerTarget target{"127.0.0.1:9090", secret};
//   auto body = controller_get(make_controller_client(kReadinessRequestLimit), target,
//                              "/version");
//   auto status = controller_send(make_controller_client(kModeSwitchLimit), target, "PATCH",
//                                 "/configs", mode_patch_body("global", "global"));
//
// The kernel answers a PATCH or PUT with 204 and no body, a wrong secret with 401, a refused
// request with 400/404 and a JSON {"message"}, a delay test that timed out with 504 and any other
// failed delay test with 503.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/http.h"
#include "client/result.h"

namespace larkspan {

/// The controller of one kernel run: its address ("127.0.0.1:" and a port) and its secret.
struct ControllerTarget {
  std::string address;
  std::string secret;
};

/// The limits of one use of the controller.
struct ControllerClient {
  /// The whole request, from the connect until the reply has been read.
  std::chrono::milliseconds timeout{0};
  /// The TCP connect alone; zero leaves only `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  /// Largest reply body read.
  std::size_t max_body = 1024 * 1024;
};

/// Request limits of the uses of the controller.
inline constexpr std::chrono::milliseconds kReadinessRequestLimit{200};
inline constexpr std::chrono::milliseconds kNodeSelectLimit{3000};
inline constexpr std::chrono::milliseconds kModeSwitchLimit{3000};
inline constexpr std::chrono::milliseconds kTunCheckLimit{500};
inline constexpr std::chrono::milliseconds kTrafficReadLimit{2000};
inline constexpr std::chrono::milliseconds kDelayRequestLimit{8000};

/// The limit the delay test gives the kernel, in milliseconds. The kernel reads it as a signed
/// 16-bit number and refuses anything above 32767.
inline constexpr int kDelayTestTimeoutMs = 5000;
static_assert(kDelayTestTimeoutMs > 0 && kDelayTestTimeoutMs <= 32767);

/// A client whose request and connect limits are both `timeout`.
ControllerClient make_controller_client(std::chrono::milliseconds timeout);

/// A client with only the request limit, reading replies up to `max_body` bytes.
ControllerClient controller_client_without_connect_limit(std::chrono::milliseconds timeout,
                                                         std::size_t max_body);

/// Sends one request to "http://{address}{path}" with "Authorization: Bearer {secret}" and, when
/// `json_body` is given, that body as application/json. No other header of its own.
Result<http::Response, http::Error> controller_request(const ControllerClient& client,
                                                       const ControllerTarget& target,
                                                       std::string_view method,
                                                       std::string_view path,
                                                       std::optional<std::string> json_body = {});

/// GET of `path`: the body of a 2xx reply (empty for a 204), "HTTP {status}" for any other
/// status, or the HTTP library's text of a transport failure.
Result<std::string> controller_get(const ControllerClient& client, const ControllerTarget& target,
                                   std::string_view path);

/// A request whose reply body is not read (PATCH, PUT): the status of the reply, or the text of
/// a transport failure with the request URL taken out of it.
Result<std::uint16_t> controller_send(const ControllerClient& client,
                                      const ControllerTarget& target, std::string_view method,
                                      std::string_view path, std::string json_body);

/// True for a status from 200 to 299.
bool is_success_status(std::uint16_t status);

/// Parses a controller reply as JSON; none when it does not parse or nests deeper than the
/// controller's replies ever do (64 levels), so a hostile body cannot cost unbounded memory.
std::optional<nlohmann::json> parse_controller_json(std::string_view body);

/// The PATCH body of a mode switch: {"mode": kernel mode}, and for every page mode but "tun"
/// also "tun": {"enable": false}. Compact, "mode" first.
std::string mode_patch_body(std::string_view page_mode, std::string_view kernel_mode);

/// "/proxies/{name}/delay?url={test url}&timeout=5000&expected=204", name and URL
/// percent-encoded.
std::string delay_path(std::string_view name, std::string_view test_url);

}  // namespace larkspan
