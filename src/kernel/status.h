// The status poll behind kernel_status: rates and totals from two traffic samples, connection
// counts, memory and the DNS mode; and the watchdog in the same poll, which runs the disconnect
// sequence when the kernel died, its TUN was switched off or another program changed the
// network. Also the liveness and epoch tests the other kernel commands share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "kernel/controller.h"
#include "kernel/hooks.h"
#include "kernel/status_record.h"

namespace larkspan {

/// The kernel slot's epoch, read under its lock.
std::uint64_t current_epoch(AppState& state);

/// True while no disconnect has raised the epoch since `epoch` was read.
bool is_current_epoch(AppState& state, std::uint64_t epoch);

/// The one liveness test of a held kernel: our child has not exited; a kernel started through
/// the elevated watcher runs under the pid stored with the run.
bool kernel_handle_alive(const KernelHandle& handle, std::uint32_t run_pid,
                         const KernelHooks& hooks);

/// Under the kernel lock: a run is held and kernel_handle_alive holds for it.
bool kernel_alive_locked(AppState& state, const KernelHooks& hooks);

/// One successful traffic read.
struct ConnectionsSample {
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t memory = 0;
  std::uint64_t proxy_connections = 0;
  std::uint64_t direct_connections = 0;

  bool operator==(const ConnectionsSample&) const = default;
};

/// The sample of a /connections reply. None for a status outside 2xx or a body that is not
/// JSON (a refusal such as 401 {"message"} is no reading of zero traffic); a root that is not
/// an object gives zeros. Each connection counts by the first entry of its chains: "DIRECT"
/// direct, "REJECT" and "REJECT-DROP" nowhere, any other name proxy; a list that is null or
/// missing counts none. Totals and memory that are not non-negative integers read as 0.
std::optional<ConnectionsSample> parse_connections(std::uint16_t status, std::string_view body);

/// GET /connections with the traffic client (2 s, no connect limit of its own).
std::optional<ConnectionsSample> read_connections(
    const ControllerTarget& target, std::chrono::milliseconds limit = kTrafficReadLimit);

/// True when the controller's settings say TUN is off: "tun" is false, or an object whose
/// "enable" is false. Every other shape counts as on.
bool tun_reported_off(const nlohmann::json& configs);

/// GET /configs with the TUN-check client: false only when the controller answered that TUN is
/// off; every failure counts as on.
bool read_tun_enabled(const ControllerTarget& target,
                      std::chrono::milliseconds limit = kTunCheckLimit);

/// The label of the DNS mode configured in a kernel configuration text: the "enhanced-mode"
/// value of the block opened by a "dns:" line ("Fake-IP", "Normal", "Hosts", "Redir-Host", or
/// another value lower-cased); empty when there is none.
std::string dns_mode_label(std::string_view config_text);

/// dns_mode_label of config.yaml; empty when it cannot be read.
std::string read_dns_mode_label(const std::filesystem::path& data_dir);

/// Bytes per second between two totals: 0 when the total went down (the kernel's counters were
/// reset), truncated, the largest 64-bit value when it would not fit.
std::uint64_t rate_per_second(std::uint64_t current, std::uint64_t previous, double seconds);

/// Limits and the clock of one poll.
struct StatusTiming {
  /// Rates are computed at most once per this interval however often the page asks.
  std::chrono::milliseconds sample_interval{400};
  std::chrono::milliseconds traffic_limit = kTrafficReadLimit;
  std::chrono::milliseconds tun_check_limit = kTunCheckLimit;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

/// One status poll (blocks on the controller and on hooks.read_network). Off without a run;
/// On with rates, totals, counts, memory and the DNS mode; Failed after a dead kernel or a TUN
/// switched off in TUN mode, and Drifted or Failed after another program changed the network,
/// each time after running hooks.disconnect and logging the message as "error".
KernelStatus query_kernel_status(AppState& state, const KernelHooks& hooks,
                                 const StatusTiming& timing = {});

/// After the kernel died: runs the disconnect and answers Failed with "内核已退出。…".
KernelStatus kernel_exited_status(AppState& state, const KernelHooks& hooks);

}  // namespace larkspan
