#include "kernel/status.h"

#include <limits>
#include <mutex>

#include "app/conn_log.h"
#include "app/files.h"
#include "client/json_util.h"
#include "client/text.h"
#include "kernel/kernel_files.h"

namespace larkspan {
namespace {

// Traffic replies list every open connection; the cap is the program's cap of any reply.
constexpr std::size_t kMaxTrafficReply = 8 * 1024 * 1024;

constexpr std::string_view kTunSwitchedOff = "TUN 已关闭，不能保持已连接。";
constexpr std::string_view kKernelStopped = "内核已停止。";

std::uint64_t unsigned_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() ||
      !is_json_unsigned_at_most(*it, std::numeric_limits<std::uint64_t>::max())) {
    return 0;
  }
  return it->get<std::uint64_t>();
}

// The disconnect that ends a connection the poll cannot keep, logged with its own reason.
template <class Word>
KernelStatus end_connection(AppState& state, const KernelHooks& hooks, Word word) {
  KernelStatus status = word(hooks.disconnect());
  append_conn_event(state.data_dir, "error", status.message);
  return status;
}

}  // namespace

std::uint64_t current_epoch(AppState& state) {
  std::lock_guard lock(state.kernel.mu);
  return state.kernel.value.epoch;
}

bool is_current_epoch(AppState& state, std::uint64_t epoch) {
  return current_epoch(state) == epoch;
}

bool kernel_handle_alive(const KernelHandle& handle, std::uint32_t run_pid,
                         const KernelHooks& hooks) {
  switch (handle.kind) {
    case KernelHandle::Kind::Child:
      return handle.child != nullptr && !handle.child->exited();
    case KernelHandle::Kind::Elevated:
      return hooks.pid_alive(run_pid);
  }
  return false;
}

bool kernel_alive_locked(AppState& state, const KernelHooks& hooks) {
  std::lock_guard lock(state.kernel.mu);
  const auto& run = state.kernel.value.run;
  return run && kernel_handle_alive(run->handle, run->pid, hooks);
}

std::optional<ConnectionsSample> parse_connections(std::uint16_t status, std::string_view body) {
  if (!is_success_status(status)) return std::nullopt;
  auto doc = parse_controller_json(body);
  if (!doc) return std::nullopt;
  ConnectionsSample s;
  if (!doc->is_object()) return s;
  s.upload_total = unsigned_member(*doc, "uploadTotal");
  s.download_total = unsigned_member(*doc, "downloadTotal");
  s.memory = unsigned_member(*doc, "memory");
  auto list = doc->find("connections");
  if (list == doc->end() || !list->is_array()) return s;
  for (const auto& c : *list) {
    if (!c.is_object()) continue;
    auto chains = c.find("chains");
    if (chains == c.end() || !chains->is_array() || chains->empty()) continue;
    const auto& first = chains->front();
    if (!first.is_string() || first.get_ref<const std::string&>().empty()) continue;
    const auto& out = first.get_ref<const std::string&>();
    if (out == "DIRECT") {
      ++s.direct_connections;
    } else if (out != "REJECT" && out != "REJECT-DROP") {
      ++s.proxy_connections;
    }
  }
  return s;
}

std::optional<ConnectionsSample> read_connections(const ControllerTarget& target,
                                                  std::chrono::milliseconds limit) {
  auto res = controller_request(controller_client_without_connect_limit(limit, kMaxTrafficReply),
                                target, "GET", "/connections");
  if (!res) return std::nullopt;
  return parse_connections(res->status, res->body);
}

bool tun_reported_off(const nlohmann::json& configs) {
  if (!configs.is_object()) return false;
  auto tun = configs.find("tun");
  if (tun == configs.end()) return false;
  if (tun->is_boolean()) return !tun->get<bool>();
  if (!tun->is_object()) return false;
  auto enable = tun->find("enable");
  return enable != tun->end() && enable->is_boolean() && !enable->get<bool>();
}

bool read_tun_enabled(const ControllerTarget& target, std::chrono::milliseconds limit) {
  auto body = controller_get(make_controller_client(limit), target, "/configs");
  if (!body) return true;
  auto doc = parse_controller_json(*body);
  return !doc || !tun_reported_off(*doc);
}

std::string dns_mode_label(std::string_view text) {
  constexpr std::string_view kKey = "enhanced-mode:";
  std::optional<std::size_t> block_indent;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view t = trim(line);
    if (t.empty() || t.starts_with('#')) continue;
    std::size_t indent = 0;
    while (std::size_t n = unicode_space_at(line, indent)) indent += n;
    if (!block_indent) {
      if (t.starts_with("dns:")) block_indent = indent;
      continue;
    }
    if (indent <= *block_indent) return "";
    if (!t.starts_with(kKey)) continue;
    std::string_view value = trim(t.substr(kKey.size()));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    const std::string mode = ascii_lower(trim(value));
    if (mode == "fake-ip") return "Fake-IP";
    if (mode == "normal") return "Normal";
    if (mode == "hosts") return "Hosts";
    if (mode == "redir-host") return "Redir-Host";
    return mode;
  }
  return "";
}

std::string read_dns_mode_label(const std::filesystem::path& data_dir) {
  auto text = read_file(kernel_config_path(data_dir));
  return text ? dns_mode_label(*text) : std::string();
}

std::uint64_t rate_per_second(std::uint64_t current, std::uint64_t previous, double seconds) {
  if (current <= previous) return 0;
  const double rate = static_cast<double>(current - previous) / seconds;
  // 2^64: every double from here on is out of range.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

KernelStatus kernel_exited_status(AppState& state, const KernelHooks& hooks) {
  return end_connection(state, hooks, [](KernelStatus s) {
    const bool stopped = s.message.starts_with("已断开");
    s.ok = false;
    s.relogin = false;
    s.phase = "failed";
    s.message = stopped ? std::string("内核已退出。TUN 已尝试关闭，系统代理已尝试恢复。")
                        : "内核已退出。" + s.message;
    return s;
  });
}

KernelStatus query_kernel_status(AppState& state, const KernelHooks& hooks,
                                 const StatusTiming& timing) {
  const std::uint64_t epoch = current_epoch(state);
  {
    std::unique_lock lock(state.kernel.mu);
    const auto& run = state.kernel.value.run;
    if (!run) return status_off();
    const bool alive = kernel_handle_alive(run->handle, run->pid, hooks);
    lock.unlock();
    if (!alive) return kernel_exited_status(state, hooks);
  }
  // A copy, so that no request runs under the lock.
  std::optional<KernelRun> copy;
  {
    std::lock_guard lock(state.kernel.mu);
    copy = state.kernel.value.run;
  }
  if (!copy) return status_off();
  const ControllerTarget controller{copy->controller, copy->secret};

  const std::optional<ConnectionsSample> sample =
      read_connections(controller, timing.traffic_limit);
  if (!is_current_epoch(state, epoch)) return status_off();
  if (!kernel_alive_locked(state, hooks)) return kernel_exited_status(state, hooks);

  // Without a sample the previous totals stand and nothing is stored, so the next good read
  // measures from the last good one instead of from zero.
  std::uint64_t upload_total = sample ? sample->upload_total : copy->prev_upload_total;
  std::uint64_t download_total = sample ? sample->download_total : copy->prev_download_total;
  std::uint64_t upload_bps = copy->upload_bps;
  std::uint64_t download_bps = copy->download_bps;
  const auto now = timing.now();
  const double dt =
      std::max(0.001, std::chrono::duration<double>(
                          std::max(now - copy->sample_time, std::chrono::steady_clock::duration(0)))
                          .count());
  if (dt >= std::chrono::duration<double>(timing.sample_interval).count()) {
    upload_bps = sample ? rate_per_second(upload_total, copy->prev_upload_total, dt) : 0;
    download_bps = sample ? rate_per_second(download_total, copy->prev_download_total, dt) : 0;
    if (sample) {
      std::lock_guard lock(state.kernel.mu);
      auto& slot = state.kernel.value;
      if (slot.epoch == epoch && slot.run) {
        slot.run->upload_bps = upload_bps;
        slot.run->download_bps = download_bps;
        slot.run->prev_upload_total = upload_total;
        slot.run->prev_download_total = download_total;
        slot.run->sample_time = timing.now();
      }
    }
  }

  if (!is_current_epoch(state, epoch)) return status_off();
  if (!kernel_alive_locked(state, hooks)) return kernel_exited_status(state, hooks);

  if (copy->mode == "tun" && !read_tun_enabled(controller, timing.tun_check_limit)) {
    if (!is_current_epoch(state, epoch)) return status_off();
    return end_connection(state, hooks, [](KernelStatus s) {
      // A disconnect that failed says so instead of the claim that the kernel stopped.
      const bool failed = s.phase == "failed";
      s.ok = false;
      s.relogin = false;
      s.phase = "failed";
      s.message = std::string(kTunSwitchedOff) + (failed ? s.message : std::string(kKernelStopped));
      return s;
    });
  }

  if (!is_current_epoch(state, epoch)) return status_off();
  std::optional<NetworkCheck> network;
  try {
    network = hooks.read_network();
  } catch (...) {
    network.reset();
  }
  if (network) {
    bool unchanged = false;
    {
      std::lock_guard lock(state.kernel.mu);
      const auto& slot = state.kernel.value;
      unchanged = slot.epoch == epoch && slot.run &&
                  kernel_handle_alive(slot.run->handle, slot.run->pid, hooks) &&
                  slot.run->mode == copy->mode;
    }
    if (unchanged) {
      if (std::optional<std::string> drift = (*network)(copy->snapshot)) {
        return end_connection(state, hooks, [&drift](KernelStatus s) {
          if (s.phase == "failed") {
            s.message = *drift + s.message;
          } else {
            s.phase = "off";
            s.ok = false;
            s.message = *drift;
          }
          return s;
        });
      }
    }
  }

  KernelStatus on;
  on.ok = true;
  on.phase = "on";
  on.upload_bps = upload_bps;
  on.download_bps = download_bps;
  on.upload_total = upload_total;
  on.download_total = download_total;
  on.connected_at_ms = copy->connected_at_ms;
  if (sample) {
    on.proxy_connections = sample->proxy_connections;
    on.direct_connections = sample->direct_connections;
    on.memory_bytes = sample->memory;
  }
  on.dns_mode = read_dns_mode_label(state.data_dir);
  return on;
}

}  // namespace larkspan
