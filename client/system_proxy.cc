#include "client/system_proxy.h"

#include "client/text.h"

namespace larkspan {

std::string format_proxy_url(std::string_view host, std::uint16_t port) {
  std::string_view h = trim(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string p = std::to_string(port);
  if (h.find(':') != std::string_view::npos) return "http://[" + std::string(h) + "]:" + p;
  return "http://" + std::string(h) + ":" + p;
}

}  // namespace larkspan
