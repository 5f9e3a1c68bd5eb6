#include "kernel/readiness.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "client/http.h"
#include "client/text.h"
#include "kernel/kernel_files.h"
#include "kernel/status.h"
#include "netguard/leftovers.h"

namespace larkspan {
namespace {

// A tick reads at most this much; a kernel that writes faster is caught up over a few ticks.
constexpr std::size_t kMaxReadPerTick = 1024 * 1024;

constexpr std::string_view kTunInRuleMode =
    "规则或全局模式不应启动 TUN。内核已停止，系统路由未改动。";

// How many bytes at the end of `bytes` start a character whose remaining bytes are missing.
std::size_t incomplete_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = 1;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    if (c >= 0xE0 && c <= 0xEF) length = 3;
    if (c >= 0xF0 && c <= 0xF4) length = 4;
    return length > back ? back : 0;
  }
  return 0;
}

// Visits the lines of a log text: split at "\n", a "\r" before it removed, a last line without
// "\n" included.
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string mixed_not_listening(std::uint16_t port) {
  return "混合端口 127.0.0.1:" + std::to_string(port) + " 没有监听。内核已停止。";
}

bool launched_kernel_alive(const std::filesystem::path& data_dir, const KernelHandle& handle,
                           const KernelHooks& hooks) {
  if (handle.kind == KernelHandle::Kind::Child) {
    return handle.child != nullptr && !handle.child->exited();
  }
  // The watcher writes mihomo.pid once the kernel runs; until then it counts as alive.
  const auto pid = read_kernel_pid(data_dir);
  return !pid || hooks.pid_alive(*pid);
}

// The controller half of a ready tick: passed, not yet, or a failure message.
struct ControllerCheck {
  bool passed = false;
  std::optional<std::string> failure;
};

// A member of a JSON object reply; none when the request failed or the body is no object.
std::optional<nlohmann::json> reply_member(const Result<std::string>& body, const char* key) {
  if (!body) return std::nullopt;
  auto doc = parse_controller_json(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(key);
  if (it == doc->end()) return std::nullopt;
  return std::move(*it);
}

ControllerCheck check_controller(const ControllerClient& client, const ControllerTarget& target) {
  auto version = reply_member(controller_get(client, target, "/version"), "version");
  if (!version || !version->is_string()) return {};
  const auto& text = version->get_ref<const std::string&>();
  if (text.find("1.19.33") == std::string::npos) {
    return {false, "内核版本不是 v1.19.33（" + text + "）。已停止。"};
  }
  auto sniffing = reply_member(controller_get(client, target, "/configs"), "sniffing");
  if (!sniffing || !sniffing->is_boolean()) return {};
  if (!sniffing->get<bool>()) return {false, "流量嗅探没有启用。内核已停止。"};
  return {true, std::nullopt};
}

Readiness failed(std::string message) {
  return Readiness{Readiness::Outcome::Failed, std::move(message)};
}

// The message of a wait that ran out of time, from the log as it stands now.
std::string time_out_message(LogReader& log, const ReadinessRequest& req, const KernelHooks& hooks,
                             const ReadinessTiming& timing) {
  const std::string& text = log.read();
  if (auto m = hooks.find_tun_start_error(text)) return *m;
  if (auto m = mixed_bind_failure(text, req.mixed_port, hooks.port_listening)) return *m;
  if (!mixed_port_ready(text, req.mixed_port, timing.port_probe)) {
    return mixed_not_listening(req.mixed_port) + hooks.last_log_line(text);
  }
  const bool tun_up = hooks.tun_adapter_ready(text);
  if (req.tun && !tun_up) return "TUN 没有在限定时间内就绪。内核已停止，网络未改动。";
  if (!req.tun && tun_up) return std::string(kTunInRuleMode);
  return "内核没有在限定时间内就绪。" + hooks.last_log_line(text);
}

}  // namespace

std::uint64_t kernel_log_offset(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(kernel_log_path(data_dir), ec);
  return ec ? 0 : size;
}

LogReader::LogReader(std::filesystem::path log, std::uint64_t offset, std::size_t max_text)
    : path_(std::move(log)), offset_(offset), pos_(offset), max_text_(max_text) {}

const std::string& LogReader::read() {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path_, ec);
  if (ec) return text_;
  if (size < pos_) {
    pos_ = size >= offset_ ? offset_ : 0;
    pending_.clear();
    text_.clear();
  }
  if (size == pos_) return text_;
  std::ifstream in(path_, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(pos_))) return text_;
  std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size - pos_, kMaxReadPerTick)),
                    '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<std::size_t>(in.gcount()));
  pos_ += chunk.size();
  append(chunk);
  return text_;
}

void LogReader::append(std::string_view bytes) {
  pending_.append(bytes);
  const std::size_t keep = incomplete_tail(pending_);
  text_ += utf8_lossy(std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
  if (text_.size() <= max_text_) return;
  // Keep the newer half, from the start of a line when one begins there.
  std::size_t from = text_.size() - max_text_ / 2;
  const auto line_start = text_.find('\n', from);
  if (line_start != std::string::npos) {
    from = line_start + 1;
  } else {
    while (from < text_.size() && (static_cast<unsigned char>(text_[from]) & 0xC0) == 0x80) ++from;
  }
  text_.erase(0, from);
}

bool log_shows_mixed_listening(std::string_view text, std::uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  bool shown = false;
  for_each_line(text, [&](std::string_view line) {
    shown =
        shown || (line.find("Mixed(http+socks) proxy listening at:") != std::string_view::npos &&
                  line.find(address) != std::string_view::npos);
  });
  return shown;
}

bool mixed_port_ready(std::string_view text, std::uint16_t port, std::chrono::milliseconds probe) {
  return log_shows_mixed_listening(text, port) && http::probe_tcp("127.0.0.1", port, probe);
}

std::optional<std::string> mixed_bind_failure(
    std::string_view text, std::uint16_t port,
    const std::function<bool(std::uint16_t)>& port_listening) {
  if (log_shows_mixed_listening(text, port)) return std::nullopt;
  const std::string port_text = ":" + std::to_string(port);
  bool counted = false;
  bool taken = false;
  for_each_line(text, [&](std::string_view line) {
    const std::string lower = ascii_lower(line);
    if (lower.find("start mixed") == std::string::npos ||
        lower.find("error") == std::string::npos || line.find(port_text) == std::string::npos) {
      return;
    }
    counted = true;
    taken = taken || lower.find("address already in use") != std::string::npos ||
            lower.find("only one usage of each socket address") != std::string::npos;
  });
  if (!counted) return std::nullopt;
  if (taken) {
    if (!port_listening(port)) return std::nullopt;
    return "127.0.0.1:" + std::to_string(port) + " 已被占用，内核没有绑上。内核已停止。";
  }
  return mixed_not_listening(port);
}

Readiness wait_for_kernel_ready(AppState& state, const ReadinessRequest& req,
                                const KernelHooks& hooks, const ReadinessTiming& timing) {
  const auto start = timing.clock.now();
  const ControllerClient client = make_controller_client(timing.controller_limit);
  LogReader log(kernel_log_path(state.data_dir), req.log_offset);
  while (true) {
    if (!is_current_epoch(state, req.epoch)) return Readiness{Readiness::Outcome::EpochChanged};
    const std::string& text = log.read();
    if (auto m = hooks.find_tun_start_error(text)) return failed(*m);
    if (!req.tun && hooks.tun_adapter_ready(text)) return failed(std::string(kTunInRuleMode));
    if (auto m = mixed_bind_failure(text, req.mixed_port, hooks.port_listening)) {
      return failed(*m);
    }
    if (!launched_kernel_alive(state.data_dir, req.handle, hooks)) {
      return failed(hooks.elevation_failure_message(state.data_dir, text));
    }
    const bool mixed_ready = mixed_port_ready(text, req.mixed_port, timing.port_probe);
    if (mixed_ready) {
      ControllerCheck check = check_controller(client, req.controller);
      if (check.failure) return failed(std::move(*check.failure));
      // In rule or global mode an adapter fails the next tick; in TUN mode one is required.
      if (check.passed && req.tun == hooks.tun_adapter_ready(text)) {
        return Readiness{Readiness::Outcome::Ready};
      }
    }
    const auto elapsed = timing.clock.now() - start;
    const bool may_wait = elapsed < timing.ready_limit ||
                          (req.tun && mixed_ready && elapsed < timing.tun_ready_limit);
    if (!may_wait) return failed(time_out_message(log, req, hooks, timing));
    timing.clock.sleep(timing.tick);
  }
}

}  // namespace larkspan
