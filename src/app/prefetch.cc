#include "app/prefetch.h"

#include <mutex>

namespace larkspan {

void invalidate_prefetch(AppState& state) {
  std::lock_guard lock(state.prefetch->mu);
  state.prefetch->slot.generation += 1;
}

}  // namespace larkspan

namespace larkspan {

// The subscription download is not part of this build yet; there is nothing to prefetch.
void start_prefetch(App&, AppState&) {}

}  // namespace larkspan
