// The connect command behind the power button: the session, the subscription (cached, from a
// prefetch still running, or downloaded now), the start, and after a start a refresh of the
// cached subscription through the new local proxy.
#pragma once

#include <string_view>

#include "app/app.h"
#include "app/state.h"
#include "kernel/hooks.h"
#include "kernel/start.h"
#include "kernel/status_record.h"

namespace larkspan {

/// Connects in `mode` with the node `node_name` (both trimmed; a blank node means none).
/// Always answers; failures are logged as "error".
KernelStatus connect_kernel(App& app, AppState& state, std::string_view mode,
                            std::string_view node_name, const KernelHooks& hooks,
                            const StartTiming& timing = {});

}  // namespace larkspan
