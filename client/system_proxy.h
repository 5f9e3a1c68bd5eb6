// The system proxy as the program reads it, and the proxy URL made from its host and port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspan {

/// The system's proxy setting.
struct SystemProxy {
  /// As written in the setting, possibly with "[" "]" around an IPv6 address; empty for none.
  std::string host;
  /// 0 when none.
  std::uint16_t port = 0;
  bool enabled = false;
};

/// "http://{host}:{port}" with the host trimmed and unbracketed; an IPv6 host (one with ":")
/// is written in brackets.
std::string format_proxy_url(std::string_view host, std::uint16_t port);

}  // namespace larkspan
