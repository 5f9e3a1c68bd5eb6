// The life of the process as the program sees it: the set-up hook that runs once when the
// window is ready, and the run events up to the exit, where the user's network is put back.
// The shell calls both on its main thread.
#pragma once

#include <string_view>

#include "app/app.h"
#include "client/result.h"

namespace larkspan {

/// A window of the shell, as the set-up hook uses it.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  /// Gives the window's frame and system-drawn parts the light look whatever the system's theme.
  virtual Status set_light_theme() = 0;
};

/// What the set-up hook needs of the shell.
class Shell {
 public:
  virtual ~Shell() = default;
  /// The window with this label, or null.
  virtual ShellWindow* window(std::string_view label) = 0;
};

/// Runs once, after the shell created the window "main" and before any page command: resolves
/// and creates the data directory, repairs what a previous run left (system proxy, kernel),
/// restores a usable saved session (deleting a file that was read but is not usable), installs
/// the one AppState, starts the subscription prefetch when logged in, and makes "main" light.
/// An error (data directory not resolved or not created) is fatal for the start.
Status setup_app(App& app, Shell& shell);

enum class RunEvent {
  /// The last window was closed; the request is never held back.
  ExitRequested,
  /// The event loop is about to end.
  Exit,
};

/// At Exit runs the disconnect sequence on the calling thread when the state exists.
void on_run_event(App& app, RunEvent event);

}  // namespace larkspan
