#include "account/client_proxy.h"

#include <chrono>

#include "client/http.h"
#include "client/system_proxy.h"
#include "client/text.h"
#include "platform/env.h"

namespace larkspan {

std::optional<std::string> pick_client_proxy() {
  auto proxy = platform::env().read_system_proxy();
  if (!proxy || proxy->port == 0) return std::nullopt;
  std::string_view host = trim(proxy->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return std::nullopt;
  // The probe comes first: a proxy that is switched off but listening is still not used.
  const bool reachable = http::probe_tcp(host, proxy->port, std::chrono::milliseconds(200));
  if (!reachable || !proxy->enabled) return std::nullopt;
  return format_proxy_url(proxy->host, proxy->port);
}

}  // namespace larkspan
