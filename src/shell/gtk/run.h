// The program's run function on Linux: GTK 3 and WebKitGTK host the window "main", serve the
// page from the asset table, carry the page's commands to the dispatcher and run the set-up and
// exit hooks.
#pragma once

namespace larkspan::shell {

/// Builds the context, opens the window and runs the event loop; the process ends inside with
/// the loop's exit code once the exit hook ran. Closing the window and SIGTERM, SIGINT or
/// SIGHUP take the same way out.
[[noreturn]] void run();

}  // namespace larkspan::shell
