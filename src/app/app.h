// The application as the commands see it: its settings, the run time, and the one AppState
// once the set-up hook has made it.
#pragma once

#include <atomic>
#include <memory>

#include "app/state.h"
#include "app/tasks.h"
#include "client/settings.h"

namespace larkspan {

class App {
 public:
  explicit App(Settings settings, TaskRuntime& rt = larkspan::runtime())
      : settings_(std::move(settings)), runtime_(rt) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Settings& settings() const { return settings_; }
  TaskRuntime& runtime() { return runtime_; }

  /// The registered state, or null before the set-up hook registered it.
  AppState* state() const { return state_ptr_.load(std::memory_order_acquire); }

  /// Registers the state; the set-up hook is its only caller, once.
  AppState& install_state(std::unique_ptr<AppState> s) {
    state_ = std::move(s);
    state_ptr_.store(state_.get(), std::memory_order_release);
    return *state_;
  }

 private:
  const Settings settings_;
  TaskRuntime& runtime_;
  std::unique_ptr<AppState> state_;
  std::atomic<AppState*> state_ptr_{nullptr};
};

}  // namespace larkspan
