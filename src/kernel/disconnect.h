// Stopping the kernel, and the one disconnect sequence that every way out of the connected
// state runs: the disconnect command, logout, the exit hook and the status poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "kernel/controller.h"
#include "kernel/hooks.h"
#include "kernel/status_record.h"
#include "netguard/kernel_process.h"

namespace larkspan {

/// "127.0.0.1:7899 仍在监听。内核未确认退出。"
std::string port_still_listening_message();

/// Asks the kernel's controller to switch TUN off, fire and forget: a raw PATCH /configs with
/// {"tun":{"enable":false}} (connect 400 ms, send 400 ms, one read of at most 128 bytes within
/// 800 ms). An address that is not an IP socket address sends nothing.
void patch_tun_off(std::string_view address, std::string_view secret);

/// The waits of stopping a kernel; the real bounds unless a test passes its own clock.
struct StopTiming {
  /// Our child after the tree kill, before it is terminated by force.
  Pacing child_exit{std::chrono::milliseconds(400), std::chrono::milliseconds(40)};
  /// A kernel of the elevated watcher, before the elevated kill.
  Pacing elevated{std::chrono::seconds(8), std::chrono::milliseconds(50)};
  /// The mixed port after the kernel was ended.
  Pacing port_close{std::chrono::seconds(2), std::chrono::milliseconds(40)};
};

/// Stops a held kernel: the controller (when given) asked to close TUN, the stop marker
/// tun.stop written for the watcher, our child killed with its tree, a watcher's kernel given
/// 8 s and then ended elevated; then the mixed port waited for (2 s). The markers are cleared
/// once no live kernel is recorded and the port is free. Errors: the elevated kill's text,
/// "127.0.0.1:7899 仍在监听。内核未确认退出。" and "TUN 未能关闭。内核进程还在。".
Status stop_kernel_handle(const KernelHandle& handle, const std::filesystem::path& data_dir,
                          const std::optional<ControllerTarget>& controller,
                          const KernelHooks& hooks, const StopTiming& timing = {});

/// Raises the kernel epoch (a start in progress gives up) and takes the run out of the slot,
/// stops its kernel (or, without a run, one a previous run left), restores the system proxy,
/// clears the markers and logs the outcome. Never fails: the status says how it went. Blocks
/// the calling thread for the bounded waits of the stop.
KernelStatus run_disconnect(AppState& state, const KernelHooks& hooks,
                            const StopTiming& timing = {});

/// run_disconnect with the program's own hooks.
KernelStatus run_disconnect(AppState& state);

}  // namespace larkspan
