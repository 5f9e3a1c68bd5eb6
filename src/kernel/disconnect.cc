#include "kernel/disconnect.h"

#include <cctype>
#include <mutex>

#include "app/conn_log.h"
#include "app/files.h"
#include "client/kernel_config.h"
#include "netguard/leftovers.h"
#include "netguard/launch.h"
#include "netguard/preflight.h"
#include "netguard/service_kernel.h"
#include "netguard/system_proxy.h"

namespace larkspan {
namespace {

constexpr std::string_view kTunOffBody = R"({"tun":{"enable":false}})";

// "a.b.c.d:port" or "[v6]:port" with a numeric host, as the controller address is written.
bool is_ip_socket_address(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || !parse_port_number(address.substr(colon + 1))) {
    return false;
  }
  const std::string_view host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view v6 = host.substr(1, host.size() - 2);
    if (v6.find(':') == std::string_view::npos) return false;
    for (char c : v6) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  int parts = 0;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = host.find('.', begin);
    const std::string_view part = host.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  return parts == 4;
}

// mihomo.pid names a kernel of this folder that still runs.
bool live_kernel_recorded(const std::filesystem::path& data_dir, const KernelHooks& hooks) {
  const auto pid = read_kernel_pid(data_dir);
  return pid && hooks.own_kernel_alive(data_dir, *pid);
}

bool mixed_port_listening(const KernelHooks& hooks) { return hooks.port_listening(MIXED_PORT); }

// The markers go only once nothing is left that they describe.
void clear_markers_when_gone(const std::filesystem::path& data_dir, const KernelHooks& hooks) {
  if (live_kernel_recorded(data_dir, hooks) || mixed_port_listening(hooks)) return;
  if (live_kernel_recorded(data_dir, hooks)) return;
  clear_kernel_markers(data_dir);
}

void write_stop_marker(const std::filesystem::path& data_dir) {
  // Only into an existing folder: without one no watcher can be waiting for the marker.
  std::error_code ec;
  if (!std::filesystem::is_directory(kernel_dir(data_dir), ec)) return;
  (void)write_file_atomic(kernel_dir(data_dir) / "tun.stop", "stop");
}

void kill_child_and_wait(ChildProcess& child) {
  if (!child.exited()) child.kill();
  child.wait();
}

// The elevated watcher's kernel: its own stop first, then the elevated kill.
Status stop_elevated(const std::filesystem::path& data_dir, const KernelHooks& hooks,
                     const StopTiming& timing) {
  const bool gone = wait_while(timing.elevated, [&] {
    const auto pid = read_kernel_pid(data_dir);
    return pid && hooks.pid_alive(*pid) && mixed_port_listening(hooks);
  });
  if (!gone) {
    if (auto pid = read_kernel_pid(data_dir); pid && hooks.own_kernel_alive(data_dir, *pid)) {
      if (Status st = hooks.elevated_taskkill(data_dir, *pid); !st) return st;
    }
    if (live_kernel_recorded(data_dir, hooks) && mixed_port_listening(hooks)) {
      return error(port_still_listening_message());
    }
  }
  if (auto pid = read_kernel_pid(data_dir); pid && hooks.own_kernel_alive(data_dir, *pid)) {
    Status st = hooks.elevated_taskkill(data_dir, *pid);
    if (!st && mixed_port_listening(hooks)) return st;
  }
  return {};
}

KernelStatus disconnect_outcome(bool still_listening, const std::optional<std::string>& stop_error,
                                const std::optional<std::string>& restore_error, bool tun_words) {
  KernelStatus s = status_off();
  if (still_listening) {
    s.message = stop_error ? *stop_error : port_still_listening_message();
  } else if (!stop_error && !restore_error) {
    s.message = tun_words ? "已断开。TUN 已关闭，系统代理已按记录恢复。" : "已断开。系统代理已按记录恢复。";
    return s;
  } else if (!stop_error) {
    s.message = (tun_words ? "TUN 已关闭。系统代理恢复失败。" : "已断开。系统代理恢复失败。") +
                *restore_error;
  } else if (!restore_error) {
    s.message = *stop_error;
  } else {
    s.message = "TUN 未能关闭。" + *stop_error + "系统代理恢复失败。" + *restore_error;
  }
  s.ok = false;
  s.phase = "failed";
  return s;
}

KernelStatus disconnect_steps(AppState& state, std::optional<KernelRun> run,
                              const KernelHooks& hooks, const StopTiming& timing) {
  const std::filesystem::path& dir = state.data_dir;
  const bool had_run = run.has_value();
  const std::string mode = had_run ? run->mode : std::string();
  const bool had_pid = read_kernel_pid(dir).has_value();
  std::optional<std::string> stop_error;
  if (run) {
    patch_tun_off(run->controller, run->secret);
    if (Status st = stop_kernel_handle(run->handle, dir, std::nullopt, hooks, timing); !st) {
      stop_error = st.error();
    }
    run.reset();
  } else {
    hooks.stop_service_kernel(dir);
    if (auto pid = read_kernel_pid(dir); pid && hooks.own_kernel_alive(dir, *pid)) {
      if (Status st = hooks.elevated_taskkill(dir, *pid); !st) stop_error = st.error();
    }
    if (had_pid) (void)wait_while(timing.port_close, [&] { return mixed_port_listening(hooks); });
  }
  std::optional<std::string> restore_error;
  if (Status st = hooks.restore_system_proxy(dir); !st) restore_error = st.error();
  const bool still_listening = (had_run || had_pid) && mixed_port_listening(hooks);
  if (!stop_error && !still_listening) clear_markers_when_gone(dir, hooks);
  return disconnect_outcome(still_listening, stop_error, restore_error,
                            !had_run || mode == "tun");
}

}  // namespace

std::string port_still_listening_message() {
  return "127.0.0.1:" + std::to_string(MIXED_PORT) + " 仍在监听。内核未确认退出。";
}

void patch_tun_off(std::string_view address, std::string_view secret) {
  if (!is_ip_socket_address(address)) return;
  // Connect, send and the one read of the answer, which nobody looks at.
  ControllerClient client;
  client.connect_timeout = std::chrono::milliseconds(400);
  client.timeout = std::chrono::milliseconds(1600);
  client.max_body = 128;
  (void)controller_send(client, {std::string(address), std::string(secret)}, "PATCH", "/configs",
                        std::string(kTunOffBody));
}

Status stop_kernel_handle(const KernelHandle& handle, const std::filesystem::path& data_dir,
                          const std::optional<ControllerTarget>& controller,
                          const KernelHooks& hooks, const StopTiming& timing) {
  if (controller) patch_tun_off(controller->address, controller->secret);
  write_stop_marker(data_dir);
  if (handle.kind == KernelHandle::Kind::Child) {
    if (handle.child) {
      // A child that has exited was reaped, and its pid may name another process by now.
      if (!handle.child->exited()) hooks.kill_process_tree(handle.child->pid());
      (void)wait_while(timing.child_exit, [&] { return !handle.child->exited(); });
      kill_child_and_wait(*handle.child);
    }
  } else if (Status st = stop_elevated(data_dir, hooks, timing); !st) {
    return st;
  }
  if (!wait_while(timing.port_close, [&] { return mixed_port_listening(hooks); })) {
    return error(port_still_listening_message());
  }
  if (live_kernel_recorded(data_dir, hooks)) return error("TUN 未能关闭。内核进程还在。");
  clear_markers_when_gone(data_dir, hooks);
  return {};
}

KernelStatus run_disconnect(AppState& state, const KernelHooks& hooks, const StopTiming& timing) {
  std::optional<KernelRun> run;
  {
    std::lock_guard lock(state.kernel.mu);
    auto& slot = state.kernel.value;
    slot.epoch += 1;
    run = std::move(slot.run);
    slot.run.reset();
  }
  KernelStatus status;
  try {
    status = disconnect_steps(state, std::move(run), hooks, timing);
  } catch (...) {
    // The sequence never fails its caller (the exit hook runs it on the main thread); a fault
    // on the way is reported as not done, never as a clean stop.
    status = status_off();
    status.ok = false;
    status.phase = "failed";
    status.message = "断开没有完成。";
  }
  append_conn_event(state.data_dir, status.phase == "off" ? "ok" : "error", status.message);
  return status;
}

KernelStatus run_disconnect(AppState& state) {
  return run_disconnect(state, default_kernel_hooks(state));
}

}  // namespace larkspan
