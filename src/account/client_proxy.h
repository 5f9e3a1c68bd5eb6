// The system proxy as the panel client's subscription paths use it.
#pragma once

#include <optional>
#include <string>

namespace larkspan {

/// The system proxy's URL when it is enabled, has a host and a port, and answers a TCP connect
/// within 200 ms; else none. Blocks (setting read, name resolution, the connect).
std::optional<std::string> pick_client_proxy();

}  // namespace larkspan
