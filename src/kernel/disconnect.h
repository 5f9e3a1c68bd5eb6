// The one disconnect sequence that every way out of the connected state runs.
#pragma once

#include "app/state.h"

namespace larkspan {

/// Raises the kernel epoch (so a start in progress gives up) and takes the run out of the slot.
/// Blocks the calling thread for the bounded waits of stopping a kernel.
void run_disconnect(AppState& state);

}  // namespace larkspan
