// The background subscription prefetch: its generation counter keeps a fetch of an old session
// from writing the cache of the next one.
#pragma once

#include "app/state.h"

namespace larkspan {

/// Raises the prefetch generation: a running prefetch no longer writes the cache.
void invalidate_prefetch(AppState& state);

}  // namespace larkspan
