#include "kernel/disconnect.h"

#include <mutex>

namespace larkspan {

void run_disconnect(AppState& state) {
  std::optional<KernelRun> run;
  {
    std::lock_guard lock(state.kernel.mu);
    state.kernel.value.epoch += 1;
    run = std::move(state.kernel.value.run);
    state.kernel.value.run.reset();
  }
  // This build never starts a kernel, so there is no run to stop.
  (void)run;
}

}  // namespace larkspan
