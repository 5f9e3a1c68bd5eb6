#include "app/prefetch.h"

#include <mutex>

namespace larkspan {

void invalidate_prefetch(AppState& state) {
  std::lock_guard lock(state.prefetch->mu);
  state.prefetch->slot.generation += 1;
}

}  // namespace larkspan
