#include "app/lifecycle.h"

#include "account/prefetch.h"
#include "account/session_store.h"
#include "app/data_dir.h"
#include "app/files.h"
#include "kernel/disconnect.h"
#include "netguard/leftovers.h"

namespace larkspan {

Status setup_app(App& app, Shell& shell) {
  auto data_dir = resolve_data_dir();
  if (!data_dir) return error(data_dir.error());
  if (Status st = create_dirs(*data_dir); !st) return st;
  // The network is put back before anything else can start a kernel or read the proxy.
  (void)restore_system_proxy(*data_dir);
  stop_service_kernel(*data_dir);
  std::optional<Session> session = restore_session(*data_dir);
  const bool logged_in = session.has_value();
  app.install_state(std::make_unique<AppState>(*data_dir, std::move(session)));
  if (logged_in) start_prefetch(app, *app.state());
  if (ShellWindow* main = shell.window("main")) (void)main->set_light_theme();
  return {};
}

void on_run_event(App& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  if (AppState* state = app.state()) run_disconnect(*state);
}

}  // namespace larkspan
