// The bodies of the account, API line and node list commands. Each takes the decoded arguments
// and gives the JSON text of its value or the text that rejects the call.
#pragma once

#include "app/command.h"

namespace larkspan {

// Account commands (tasks).
Result<std::string> cmd_login(App&, AppState&, const Args&);
Result<std::string> cmd_register(App&, AppState&, const Args&);
Result<std::string> cmd_forget(App&, AppState&, const Args&);
Result<std::string> cmd_send_email_verify(App&, AppState&, const Args&);
Result<std::string> cmd_refresh_home(App&, AppState&, const Args&);

// The API line race and the update check (tasks).
Result<std::string> cmd_select_api_base(App&, AppState&, const Args&);
Result<std::string> cmd_check_app_update(App&, AppState&, const Args&);

// The node list (a task).
Result<std::string> cmd_load_nodes(App&, AppState&, const Args&);

}  // namespace larkspan
