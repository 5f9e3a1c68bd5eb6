// The background subscription prefetch: its generation counter keeps a fetch of an old session
// from writing the cache of the next one.
#pragma once

#include "app/app.h"
#include "app/state.h"

namespace larkspan {

/// Raises the prefetch generation: a running prefetch no longer writes the cache.
void invalidate_prefetch(AppState& state);

/// Starts a prefetch task for the current session unless a live run exists.
void start_prefetch(App& app, AppState& state);

}  // namespace larkspan
