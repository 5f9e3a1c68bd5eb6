// The process-wide Env, the same on every system; each backend gives its system_env().
#include <atomic>

#include "platform/env.h"

namespace platform {
namespace {

std::atomic<Env*> g_override{nullptr};

}  // namespace

Env& env() {
  Env* e = g_override.load();
  return e != nullptr ? *e : system_env();
}

void set_env(Env* e) { g_override.store(e); }

}  // namespace platform
