// What the kernel runtime takes from the modules that keep the machine's network in order (the
// system proxy and routes, the kernel launch and its TUN log checks, process and port checks)
// and from the disconnect sequence, as function objects; and the clock of its timed loops.
// default_kernel_hooks() joins them for the program; tests put their own in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "kernel/status_record.h"

namespace larkspan {

/// The drift check over one reading of the system proxy and the routes: given the snapshot
/// taken at the start, the sentence that tells the user what another program changed, or none.
using NetworkCheck = std::function<std::optional<std::string>(const NetSnapshot& snapshot)>;

struct KernelHooks {
  /// The one disconnect sequence; its status says how it went (phase "failed" when it failed).
  std::function<KernelStatus()> disconnect;
  /// Whether a process with this id runs (false for 0).
  std::function<bool(std::uint32_t pid)> pid_alive;
  /// Whether a TCP port counts as taken by a listener.
  std::function<bool(std::uint16_t port)> port_listening;
  /// Blocking: reads the system proxy and the routes; none when either read failed.
  std::function<std::optional<NetworkCheck>()> read_network;
  /// The message of a failed TUN start shown by the kernel's log text, or none.
  std::function<std::optional<std::string>(std::string_view log)> find_tun_start_error;
  /// The log text shows a TUN adapter that came up (and no later start error).
  std::function<bool(std::string_view log)> tun_adapter_ready;
  /// Why a kernel that is gone during its start failed, from the elevation log or the kernel's.
  std::function<std::string(const std::filesystem::path& data_dir, std::string_view log)>
      elevation_failure_message;
  /// " " and the last log line fit to show (credentials skipped, cut to 180 characters), or "".
  std::function<std::string(std::string_view log)> last_log_line;
};

/// The hooks of the running program for this state.
KernelHooks default_kernel_hooks(AppState& state);

/// The clock and the sleep of the bounded polling loops.
struct KernelClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    sleep_for(d);
  };
};

}  // namespace larkspan
