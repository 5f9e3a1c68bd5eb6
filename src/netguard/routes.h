// The IPv4 default route and the split-default routes that TUN programs add to take over all
// traffic (0.0.0.0/1 with 128.0.0.0/1, or the ladder 1.0.0.0/8 to 64.0.0.0/2), each with the
// adapter that carries it; and two questions about adapter names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/result.h"

namespace larkspan {

/// One route that matters here.
struct RouteEntry {
  /// "default", or one of the nine split-default prefixes in canonical form ("0.0.0.0/1").
  std::string prefix;
  /// The interface alias (Meta, Ethernet, eth0), trimmed; may be empty.
  std::string alias;
  /// The gateway, trimmed; may be empty.
  std::string next_hop;

  bool operator==(const RouteEntry&) const = default;
};

struct RouteTable {
  /// Split-default routes in the order first seen; never two with the same prefix and alias.
  std::vector<RouteEntry> routes;
  /// The first default route seen.
  std::optional<RouteEntry> default_route;

  bool operator==(const RouteTable&) const = default;
};

/// The words of every line of a tool's output (lines end at a line feed; a carriage return
/// before it is white space like any other).
std::vector<std::vector<std::string>> lines_of_words(std::string_view text);

/// Reads a route listing in whichever layout it comes: PowerShell's route query as JSON (one
/// object or an array of them), a `route print` table (lines under "Network Destination"),
/// lines with `dev` and `via` keywords (`ip route`), or columns destination, gateway, flags,
/// interface (`netstat -rn`). Broken JSON gives an empty table; nothing here is an error.
RouteTable parse_route_output(std::string_view output);

/// The system's IPv4 routes (blocking, at most a few seconds), or "无法读取系统路由（{}）。"
/// naming the tool, when it cannot be started, hangs or fails.
Result<RouteTable> read_default_routes();

/// The routes whose alias, trimmed, is not empty and equals the given one, trimmed, with ASCII
/// letter case ignored; in list order. A blank alias matches nothing.
std::vector<const RouteEntry*> filter_routes_by_alias(const std::vector<RouteEntry>& routes,
                                                      std::string_view alias);

/// True for an alias that looks like a TUN adapter: meta, mihomo, utun*, tun*, *wintun*,
/// *clash* (trimmed, ASCII letter case ignored).
bool is_tun_adapter_name(std::string_view alias);

/// True when two aliases are the same after trimming, ASCII letter case ignored.
bool same_alias(std::string_view a, std::string_view b);

}  // namespace larkspan
