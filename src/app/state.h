// The one application state: where the files live, the background prefetch, the logged-in
// session and the running kernel. Each slot has its own mutex, held only for short copies and
// replacements, never two at once and never across a network wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/tasks.h"

namespace larkspan {

/// The logged-in account.
struct Session {
  std::string api_base;
  std::string auth_data;
  std::string token;
  bool is_admin = false;
  std::string email;
  std::string plan;
  std::string traffic;
  std::string expires;
  std::string reset_day;

  bool operator==(const Session&) const = default;
};

/// One background prefetch run, shared by the slot, its task and every waiter.
struct PrefetchRun {
  explicit PrefetchRun(std::uint64_t gen) : generation(gen) {}
  Notify notify;
  const std::uint64_t generation;
  std::atomic<bool> done{false};
};

struct PrefetchSlot {
  std::uint64_t generation = 0;
  std::shared_ptr<PrefetchRun> run;
};

/// The prefetch slot behind its mutex, shared between the state and every prefetch task.
struct SharedPrefetch {
  std::mutex mu;
  PrefetchSlot slot;
};

/// The routing state recorded when a kernel starts, for the later drift check.
struct NetSnapshot {
  std::string own_alias;
  std::string default_alias;
  std::vector<std::string> split_prefixes;
  bool tun = false;
};

/// A process the program started: pollable for exit, can be terminated and waited for.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  /// True once the process has exited.
  virtual bool exited() = 0;
  virtual void kill() = 0;
  virtual void wait() = 0;
};

/// How the running kernel is held: as our own child, or started through the elevated watcher
/// (its pid then comes from mihomo.pid).
struct KernelHandle {
  enum class Kind { Child, Elevated };
  Kind kind = Kind::Child;
  std::shared_ptr<ChildProcess> child;  // Child only
};

/// The kernel this program started and still holds.
struct KernelRun {
  std::string secret;
  std::string controller;
  std::string mode;
  /// The node chosen at connect, or none; a switch into global mode selects by it.
  std::optional<std::string> node;
  NetSnapshot snapshot;
  KernelHandle handle;
  std::uint64_t prev_upload_total = 0;
  std::uint64_t prev_download_total = 0;
  std::chrono::steady_clock::time_point sample_time;
  std::uint64_t connected_at_ms = 0;
  std::uint64_t upload_bps = 0;
  std::uint64_t download_bps = 0;
  std::uint32_t pid = 0;
};

struct KernelSlot {
  std::optional<KernelRun> run;
  std::uint64_t epoch = 0;
  bool starting = false;
};

struct AppState {
  AppState(std::filesystem::path dir, std::optional<Session> restored)
      : data_dir(std::move(dir)), prefetch(std::make_shared<SharedPrefetch>()) {
    session.value = std::move(restored);
  }

  const std::filesystem::path data_dir;
  std::shared_ptr<SharedPrefetch> prefetch;
  struct {
    std::mutex mu;
    std::optional<Session> value;
  } session;
  struct {
    std::mutex mu;
    KernelSlot value;
  } kernel;

  /// A copy of the session, taken under its lock.
  std::optional<Session> session_copy() {
    std::lock_guard lock(session.mu);
    return session.value;
  }
};

}  // namespace larkspan
