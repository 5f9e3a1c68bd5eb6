// The bodies of the local commands of the command layer. Each takes the decoded arguments
// and gives the JSON text of its value or the text that rejects the call.
#pragma once

#include "app/command.h"

namespace larkspan {

// Local commands (answer at once).
Result<std::string> cmd_load_prefs(App&, AppState&, const Args&);
Result<std::string> cmd_logout(App&, AppState&, const Args&);
Result<std::string> cmd_open_https(App&, const Args&);
Result<std::string> cmd_uninstall_tun_helper(App&, const Args&);
Result<std::string> cmd_set_api_base(App&, AppState&, const Args&);
Result<std::string> cmd_note_connection(App&, AppState&, const Args&);
Result<std::string> cmd_load_connection_log(App&, AppState&, const Args&);
Result<std::string> cmd_clear_connection_log(App&, AppState&, const Args&);
Result<std::string> cmd_load_local_profile(App&, AppState&, const Args&);
Result<std::string> cmd_save_local_profile(App&, AppState&, const Args&);

}  // namespace larkspan
