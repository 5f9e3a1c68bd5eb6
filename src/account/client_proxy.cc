#include "account/client_proxy.h"

#include <chrono>

#include "client/http.h"
#include "netguard/system_proxy.h"

namespace larkspan {

std::optional<std::string> pick_client_proxy() {
  auto proxy = read_system_proxy();
  if (!proxy || !proxy->enabled || proxy->port == 0) return std::nullopt;
  const std::string host(unbracket_host(proxy->host));
  if (host.empty()) return std::nullopt;
  if (!http::probe_tcp(host, proxy->port, std::chrono::milliseconds(200))) return std::nullopt;
  return format_proxy_url(proxy->host, proxy->port);
}

}  // namespace larkspan
