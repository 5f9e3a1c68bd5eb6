#include "netguard/net_snapshot.h"

#include "client/text.h"

namespace larkspan {
namespace {

constexpr const char* kTunTail = "并清掉本客户端的系统代理和 TUN 路由。";
constexpr const char* kProxyTail = "并清掉本客户端的系统代理。";

std::string shown_alias(std::string_view alias) {
  return is_blank(alias) ? "未知网卡" : std::string(alias);
}

DriftReport report(std::string message) { return DriftReport{std::move(message)}; }

}  // namespace

NetSnapshot net_snapshot_of(std::string_view mode, const RouteTable& routes) {
  NetSnapshot s;
  s.own_alias = std::string(kOwnTunAlias);
  if (routes.default_route) s.default_alias = routes.default_route->alias;
  s.tun = mode == "tun";
  if (s.tun) {
    for (const RouteEntry* r : filter_routes_by_alias(routes.routes, kOwnTunAlias)) {
      s.split_prefixes.push_back(r->prefix);
    }
  }
  return s;
}

NetSnapshot take_net_snapshot(std::string_view mode) {
  auto routes = read_default_routes();
  return net_snapshot_of(mode, routes ? *routes : RouteTable{});
}

std::optional<DriftReport> check_network_drift(const NetSnapshot& snapshot,
                                               const SystemProxy& proxy, const RouteTable& routes) {
  const std::string_view own = snapshot.own_alias;
  if (snapshot.tun && proxy.enabled) {
    return report("系统代理被设为 " + system_proxy_label(proxy) +
                  "。本客户端的 TUN 模式没有写系统代理。已断开，" + kTunTail + "未结束其它进程。");
  }
  if (!snapshot.tun && !(proxy.enabled && is_own_local_proxy(proxy.host, proxy.port))) {
    return report("系统代理已变成 " + system_proxy_label(proxy) +
                  "，不是本客户端写下的 127.0.0.1:" + std::to_string(kMixedPort) + "。已断开，" +
                  kProxyTail + "未结束其它进程。");
  }
  for (const RouteEntry& r : routes.routes) {
    if (snapshot.tun && (is_blank(r.alias) || !same_alias(r.alias, own))) {
      return report(r.prefix + " 已改到 " + shown_alias(r.alias) + "，不是本客户端的 " +
                    std::string(own) + "。已断开，" + kTunTail + "未结束其它进程。");
    }
    if (!snapshot.tun) {
      return report("出现了本客户端没有写的 TUN 路由 " + r.prefix + "（" + shown_alias(r.alias) +
                    "）。已断开，" + kProxyTail + "未结束其它进程。");
    }
  }
  if (snapshot.tun && !snapshot.split_prefixes.empty() &&
      filter_routes_by_alias(routes.routes, own).empty()) {
    return report("本客户端的 TUN 路由已不在 " + std::string(own) + " 上。已断开，" + kTunTail +
                  "未结束其它进程。");
  }
  if (!routes.default_route) return std::nullopt;
  const std::string& current = routes.default_route->alias;
  if (!snapshot.default_alias.empty() &&
      ascii_lower(snapshot.default_alias) == ascii_lower(current)) {
    return std::nullopt;
  }
  if (!is_tun_adapter_name(current) || same_alias(current, own)) return std::nullopt;
  return report("默认路由已改到 " + shown_alias(current) + "。不是本客户端写的。已断开，" +
                (snapshot.tun ? kTunTail : kProxyTail) + "未结束其它进程。");
}

}  // namespace larkspan
