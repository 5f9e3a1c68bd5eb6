// The bodies of the notice, ticket, invitation and traffic-log commands. Each takes the
// decoded arguments and gives the JSON text of its value or the text that rejects the call.
#pragma once

#include "app/command.h"

namespace larkspan {

// The notice board (a task) and the notice state (answer at once).
Result<std::string> cmd_load_notices(App&, AppState&, const Args&);
Result<std::string> cmd_dismiss_notice(App&, AppState&, const Args&);
Result<std::string> cmd_snooze_notice(App&, AppState&, const Args&);
Result<std::string> cmd_note_notice_replay(App&, AppState&, const Args&);

// Support tickets (tasks).
Result<std::string> cmd_load_tickets(App&, AppState&, const Args&);
Result<std::string> cmd_load_ticket(App&, AppState&, const Args&);
Result<std::string> cmd_save_ticket(App&, AppState&, const Args&);
Result<std::string> cmd_reply_ticket(App&, AppState&, const Args&);
Result<std::string> cmd_close_ticket(App&, AppState&, const Args&);

// The invitation link with the commission records, and the traffic log (tasks).
Result<std::string> cmd_load_invite(App&, AppState&, const Args&);
Result<std::string> cmd_load_traffic_log(App&, AppState&, const Args&);

}  // namespace larkspan
