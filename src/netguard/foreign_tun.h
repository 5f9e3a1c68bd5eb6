// Other proxy programs' TUN adapters, routes and system proxy before a connect: the judgement,
// the well-known local controllers that may be asked to switch their TUN off, and the small
// HTTP exchange with them. No other program's process is ever ended; they are only asked, over
// plain HTTP on the loopback address, without credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netguard/routes.h"
#include "netguard/system_proxy.h"

namespace larkspan {

/// A route as the judgement reads it: its prefix and its alias as the table stores it (possibly
/// blank); the next hop is not looked at.
using SeenRoute = RouteEntry;

/// What the judgement needs of the system proxy and the default-route table.
struct ForeignTunInput {
  /// The split-default routes.
  std::vector<SeenRoute> split_routes;
  /// The default route (prefix "default"), only when it lies on an adapter that looks like a
  /// TUN adapter.
  std::optional<SeenRoute> tun_default_route;
  /// The system proxy is enabled and is not this program's own endpoint.
  bool foreign_proxy_on = false;
};

/// The judgement's view of what was read: every split-default route, the default route when
/// `is_tun_adapter_name` holds for its alias, and whether the proxy is enabled and not the
/// program's own endpoint (`is_own_local_proxy`).
ForeignTunInput foreign_tun_input(const SystemProxy& proxy, const RouteTable& routes);

enum class TunState { Off, On, Unknown };

/// One controller that answered a probe.
struct ControllerProbe {
  std::string name;
  std::uint16_t port = 0;
  /// It answered without asking for a password, and one of its answers was a success.
  bool closable = false;
  TunState tun = TunState::Unknown;

  bool operator==(const ControllerProbe&) const = default;
};

/// The verdict of `evaluate_foreign_tun`.
struct ForeignTunCheck {
  enum class Kind { Clear, Close, Refuse };
  Kind kind = Kind::Clear;
  /// Clear: another program's system proxy is on.
  bool foreign_proxy = false;
  /// Close: the controller ports to ask, in probe order.
  std::vector<std::uint16_t> ports;
  /// Refuse: the user's message.
  std::string message;
};

/// Judges other programs' routes and system proxy, with the controllers probed so far (none in
/// the first look). In the second pass (after the controllers were asked) the verdict is never
/// Close, so each controller is asked at most once.
ForeignTunCheck evaluate_foreign_tun(const ForeignTunInput& input,
                                     const std::vector<ControllerProbe>& probed, bool second_pass);

/// Asks the controllers on 127.0.0.1:9097, 9090 and 6170, one after another, and lists those
/// that answered as the probe rules count them.
std::vector<ControllerProbe> probe_controllers();

/// Asks the controller on the port to switch its TUN off; answers are not looked at.
void close_controller_tun(std::uint16_t port);

/// A status and body as parsed from a raw answer.
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;

  bool operator==(const HttpReply&) const = default;
};

/// Sends the whole request to 127.0.0.1 at the port of its "Host:" line (connect 200 ms, each
/// write and read 400 ms) and parses the answer, of which at most 67,584 bytes are read. None
/// when the port cannot be read, the exchange fails or the answer does not parse.
std::optional<HttpReply> raw_http_exchange(std::string_view request);

/// The status (the second word of the first line) and the body (after the first blank line,
/// else empty) of an answer, decoded as UTF-8 with invalid bytes replaced. No encoding is
/// undone.
std::optional<HttpReply> parse_http_response(std::string_view bytes);

}  // namespace larkspan
