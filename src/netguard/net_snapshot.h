// The routing state recorded when a kernel connects or switches mode, and the check on every
// status poll of whether another program has since taken the system proxy or the routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "netguard/routes.h"
#include "netguard/system_proxy.h"

namespace larkspan {

/// The interface alias of the kernel's own TUN adapter.
inline constexpr std::string_view kOwnTunAlias = "Meta";

/// What another program changed, in the words shown to the user.
struct DriftReport {
  std::string message;
};

/// The snapshot of a route table for a mode: the default route's alias and, for "tun" only,
/// the prefixes of the split-default routes on the own adapter.
NetSnapshot net_snapshot_of(std::string_view mode, const RouteTable& routes);

/// The snapshot of the current routes (blocking); an unreadable table counts as empty.
NetSnapshot take_net_snapshot(std::string_view mode);

/// The first drift found, in this order: the system proxy (on at all in TUN mode; anything but
/// the own endpoint otherwise), split-default routes (on another adapter in TUN mode; any at
/// all otherwise), the own TUN routes gone, and a default route moved to another program's
/// TUN-like adapter. None when nothing changed. Pure.
std::optional<DriftReport> check_network_drift(const NetSnapshot& snapshot,
                                               const SystemProxy& proxy, const RouteTable& routes);

}  // namespace larkspan
