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
#include "client/result.h"
#include "kernel/status_record.h"
#include "netguard/preflight.h"
#include "netguard/system_proxy.h"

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

  // What a start and a disconnect change on the machine (all blocking).
  /// A pid names a live kernel of this data folder (never another program, never ourselves).
  std::function<bool(const std::filesystem::path& data_dir, std::uint32_t pid)> own_kernel_alive;
  /// Ends a process and its children by force, without waiting.
  std::function<void(std::uint32_t pid)> kill_process_tree;
  /// Puts the system proxy back from its backup; the error text when that failed.
  std::function<Status(const std::filesystem::path& data_dir)> restore_system_proxy;
  /// Stops a kernel a previous run left to the elevated watcher.
  std::function<void(const std::filesystem::path& data_dir)> stop_service_kernel;
  /// Ends an elevated kernel's process tree with administrator rights.
  std::function<Status(const std::filesystem::path& data_dir, std::uint32_t pid)>
      elevated_taskkill;
  /// The check before a start: refused, or the controller address.
  std::function<PreflightOutcome(const std::filesystem::path& data_dir, std::string_view mode)>
      preflight_check;
  /// Installs the carried kernel into the kernel folder: its executable, or the user's message.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& kernel_dir)>
      install_kernel;
  /// Keeps or rewrites the carried geodata in the kernel folder.
  std::function<Status(const std::filesystem::path& kernel_dir)> ensure_geodata;
  /// Starts the kernel (for TUN without administrator rights through the elevated watcher).
  std::function<Result<KernelHandle>(const std::filesystem::path& executable,
                                     const std::filesystem::path& config,
                                     const std::filesystem::path& data_dir, bool tun)>
      launch_kernel;
  /// Points the system proxy at 127.0.0.1:port; the values it replaced.
  std::function<Result<ProxyBackup>(const std::filesystem::path& data_dir, std::uint16_t port)>
      apply_system_proxy;
  /// Records the routes for the later drift check.
  std::function<NetSnapshot(std::string_view mode)> take_net_snapshot;
};

/// The hooks of the running program for this state; `disconnect` runs run_disconnect with the
/// other hooks.
KernelHooks default_kernel_hooks(AppState& state);

/// The clock and the sleep of the bounded polling loops.
struct KernelClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    sleep_for(d);
  };
};

}  // namespace larkspan
