// The commands kernel_status, test_proxy_delay and probe_exits.
#include "kernel/commands.h"

#include "kernel/delay_test.h"
#include "kernel/exit_probe.h"
#include "kernel/hooks.h"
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

}  // namespace larkspan
