// The kernel commands: connect, status, mode switch, delay test, exit probes and disconnect.
#include "kernel/commands.h"

#include "kernel/connect.h"
#include "kernel/delay_test.h"
#include "kernel/disconnect.h"
#include "kernel/exit_probe.h"
#include "kernel/hooks.h"
#include "kernel/mode_switch.h"
#include "kernel/status.h"

namespace larkspan {

Result<std::string> cmd_kernel_status(App& app, AppState& state, const Args&) {
  KernelHooks hooks = default_kernel_hooks(state);
  // The system-proxy and route read blocks on outside tools: it runs on the blocking pool.
  hooks.read_network = [&app, read = hooks.read_network] {
    return app.runtime().run_blocking(read);
  };
  return write_kernel_status(query_kernel_status(state, hooks));
}

Result<std::string> cmd_test_proxy_delay(App& app, AppState& state, const Args& args) {
  return write_delay_reply(test_proxy_delay(state, args.text(0), app.settings().delay_test_url,
                                            default_kernel_hooks(state)));
}

Result<std::string> cmd_probe_exits(App& app, AppState& state, const Args& args) {
  return write_exit_probe_reply(probe_exits(state, args.text(0), app.settings().exit_probe_urls,
                                            app.settings().ca_file, default_kernel_hooks(state)));
}

Result<std::string> cmd_connect_kernel(App& app, AppState& state, const Args& args) {
  return write_kernel_status(
      connect_kernel(app, state, args.text(0), args.text(1), default_kernel_hooks(state)));
}

Result<std::string> cmd_set_kernel_mode(App&, AppState& state, const Args& args) {
  if (Status st = set_kernel_mode(state, args.text(0), default_kernel_hooks(state)); !st) {
    return error(st.error());
  }
  return std::string("null");
}

Result<std::string> cmd_disconnect_kernel(App& app, AppState& state, const Args&) {
  std::optional<KernelStatus> status;
  try {
    status = app.runtime().run_blocking([&state] { return run_disconnect(state); });
  } catch (...) {
    return error("断开没有完成。");
  }
  return write_kernel_status(*status);
}

}  // namespace larkspan
