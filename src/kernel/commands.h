// The bodies of the kernel commands. Each takes the decoded arguments and gives the JSON text
// of its value or the text that rejects the call.
#pragma once

#include "app/command.h"

namespace larkspan {

// Tasks.
Result<std::string> cmd_kernel_status(App&, AppState&, const Args&);
Result<std::string> cmd_test_proxy_delay(App&, AppState&, const Args&);
Result<std::string> cmd_probe_exits(App&, AppState&, const Args&);
Result<std::string> cmd_connect_kernel(App&, AppState&, const Args&);
Result<std::string> cmd_set_kernel_mode(App&, AppState&, const Args&);
Result<std::string> cmd_disconnect_kernel(App&, AppState&, const Args&);

}  // namespace larkspan
