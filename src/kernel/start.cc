#include "kernel/start.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/conn_log.h"
#include "client/crypto.h"
#include "client/kernel_config.h"
#include "client/text.h"
#include "kernel/controller.h"
#include "kernel/kernel_files.h"
#include "kernel/status.h"
#include "netguard/kernel_process.h"
#include "netguard/leftovers.h"
#include "netguard/proxy_backup.h"

namespace larkspan {
namespace {

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// Every ending of a start that set `starting` clears it, whichever way it leaves.
struct ClearStarting {
  AppState& state;
  ~ClearStarting() {
    std::lock_guard lock(state.kernel.mu);
    state.kernel.value.starting = false;
  }
};

// One start from step 2 on. Once a kernel is launched it holds its handle until the run is
// stored, so every ending before that, an exception included, stops it.
class Start {
 public:
  Start(App& app, AppState& state, const StartRequest& request, const KernelHooks& hooks,
        const StartTiming& timing)
      : app_(app),
        state_(state),
        req_(request),
        hooks_(hooks),
        timing_(timing),
        dir_(state.data_dir) {}

  KernelStatus run();

  // After an exception: the kernel stopped, the system proxy put back.
  KernelStatus abandon() {
    try {
      if (handle_) {
        stop();
      } else {
        restore();
      }
    } catch (...) {
    }
    if (!current()) return status_off();
    return status_failed(dir_, "内核启动没有完成。");
  }

 private:
  bool current() { return is_current_epoch(state_, req_.epoch); }
  void restore() { (void)hooks_.restore_system_proxy(dir_); }
  // A disconnect overtook the start and owns the clean-up.
  KernelStatus give_up() { return status_off(); }
  KernelStatus refuse(std::string message) {
    restore();
    return status_failed(dir_, std::move(message));
  }
  void stop() {
    const KernelHandle handle = std::move(*handle_);
    handle_.reset();
    (void)stop_kernel_handle(handle, dir_, controller_, hooks_, timing_.stop);
    restore();
  }
  // Stops the kernel, then gives up when a disconnect came meanwhile, else fails.
  KernelStatus stop_and_fail(std::string message) {
    stop();
    if (!current()) return give_up();
    return status_failed(dir_, std::move(message));
  }
  Status select_node(const KernelConfigOutput& config);

  App& app_;
  AppState& state_;
  const StartRequest& req_;
  const KernelHooks& hooks_;
  const StartTiming& timing_;
  const std::filesystem::path dir_;
  std::optional<KernelHandle> handle_;
  std::optional<ControllerTarget> controller_;
};

Status Start::select_node(const KernelConfigOutput& config) {
  const ControllerTarget target{config.controller, config.secret};
  const std::string body = nlohmann::json{{"name", *config.node}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto status = controller_send(make_controller_client(kNodeSelectLimit), target, "PUT",
                                "/proxies/" + url_encode(*config.group), body);
  if (!status) return error("无法切换到所选节点。" + status.error());
  if (!is_success_status(*status)) {
    return error("无法切换到所选节点（HTTP " + std::to_string(*status) + "）。已停止。");
  }
  return {};
}

KernelStatus Start::run() {
  // A system proxy an earlier run left taken over, and a kernel the elevated watcher kept, go
  // before anything new starts.
  restore();
  hooks_.stop_service_kernel(dir_);
  if (!current()) return give_up();

  if (auto pid = read_kernel_pid(dir_); pid && hooks_.own_kernel_alive(dir_, *pid)) {
    if (Status st = hooks_.elevated_taskkill(dir_, *pid); !st) {
      return status_failed(dir_, st.error());
    }
  }
  if (!current()) return give_up();

  // The check may switch another program's system proxy off; every failure from here on puts
  // it back, its own refusal and a check that did not finish included.
  PreflightOutcome pre;
  try {
    pre = app_.runtime().run_blocking([this] { return hooks_.preflight_check(dir_, req_.mode); });
  } catch (...) {
    return refuse("连接前检查没有完成。网络未改动。");
  }
  if (pre.kind != PreflightOutcome::Kind::Ready) return refuse(pre.message);
  if (!current()) {
    restore();
    return give_up();
  }

  auto secret = make_controller_secret();
  if (!secret) return refuse(secret.error());
  auto config = make_kernel_config(req_.subscription, req_.mode, req_.node, *secret, pre.controller,
                                   app_.settings());
  if (!config) return refuse(config.error());

  auto executable = hooks_.install_kernel(kernel_dir(dir_));
  if (!executable) {
    restore();
    if (!current()) return give_up();
    return status_failed(dir_, executable.error());
  }
  if (!current()) {
    restore();
    return give_up();
  }
  if (Status st = write_kernel_config(dir_, config->yaml); !st) return refuse(st.error());
  if (Status st = hooks_.ensure_geodata(kernel_dir(dir_)); !st) return refuse(st.error());
  if (!current()) {
    restore();
    return give_up();
  }
  if (hooks_.port_listening(config->mixed_port)) return refuse(port_busy_message());

  const std::uint64_t log_offset = kernel_log_offset(dir_);
  const bool tun = req_.mode == "tun";
  Result<KernelHandle> launched = error("无法启动内核。");
  try {
    launched = app_.runtime().run_blocking([this, exe = *executable, tun] {
      return hooks_.launch_kernel(exe, kernel_config_path(dir_), dir_, tun);
    });
  } catch (...) {
    return refuse("无法启动内核。");
  }
  if (!launched) return refuse(launched.error());
  handle_ = *launched;
  controller_ = ControllerTarget{config->controller, config->secret};
  if (!current()) {
    stop();
    return give_up();
  }

  ReadinessRequest ready_req;
  ready_req.handle = *handle_;
  ready_req.log_offset = log_offset;
  ready_req.tun = tun;
  ready_req.controller = *controller_;
  ready_req.mixed_port = config->mixed_port;
  ready_req.epoch = req_.epoch;
  const Readiness ready = wait_for_kernel_ready(state_, ready_req, hooks_, timing_.readiness);
  if (ready.outcome == Readiness::Outcome::EpochChanged) {
    stop();
    return give_up();
  }
  if (ready.outcome == Readiness::Outcome::Failed) return stop_and_fail(ready.message);
  if (!current()) {
    stop();
    return give_up();
  }

  if (config->group && config->node) {
    if (Status st = select_node(*config); !st) return stop_and_fail(st.error());
  }
  if (!current()) {
    stop();
    return give_up();
  }

  if (!tun) {
    auto replaced = hooks_.apply_system_proxy(dir_, config->mixed_port);
    if (!replaced) {
      stop();
      return status_failed(
          dir_, "系统代理没有挂到 127.0.0.1:" + std::to_string(config->mixed_port) + "。" +
                    replaced.error() + "内核已停止，系统路由未改动。");
    }
    if (Status st = write_proxy_backup(dir_, *replaced); !st) {
      stop();
      return status_failed(dir_, st.error());
    }
  }
  NetSnapshot snapshot = hooks_.take_net_snapshot(req_.mode);

  std::uint32_t pid = 0;
  if (handle_->kind == KernelHandle::Kind::Child) {
    pid = handle_->child ? handle_->child->pid() : 0;
  } else {
    pid = read_kernel_pid(dir_).value_or(0);
    if (pid == 0) {
      stop();
      return status_failed(dir_, "TUN 没有起来。内核已停止，网络未改动。");
    }
  }
  const std::uint64_t connected_at = now_unix_ms();

  bool stored = false;
  {
    std::lock_guard lock(state_.kernel.mu);
    auto& slot = state_.kernel.value;
    if (slot.epoch == req_.epoch) {
      if (handle_->kind != KernelHandle::Kind::Elevated) write_kernel_pid(dir_, pid);
      KernelRun run;
      run.secret = config->secret;
      run.controller = config->controller;
      run.mode = req_.mode;
      run.node = req_.node;
      run.snapshot = std::move(snapshot);
      run.handle = std::move(*handle_);
      run.sample_time = std::chrono::steady_clock::now();
      run.connected_at_ms = connected_at;
      run.pid = pid;
      // A dead run found at the guard is dropped here without stopping anything.
      slot.run = std::move(run);
      stored = true;
    }
  }
  if (!stored) {
    stop();
    // Markers that name no live kernel any more are left over from this start.
    if (!hooks_.port_listening(MIXED_PORT)) {
      const auto recorded = read_kernel_pid(dir_);
      if (!recorded || !hooks_.pid_alive(*recorded)) clear_kernel_markers(dir_);
    }
    return give_up();
  }
  handle_.reset();
  if (!current()) return give_up();

  const std::string message = connected_message(req_.mode, req_.node);
  append_conn_event(dir_, "info", message);
  KernelStatus on = status_off();
  on.phase = "on";
  on.message = message;
  on.dns_mode = read_dns_mode_label(dir_);
  on.connected_at_ms = connected_at;
  return on;
}

}  // namespace

std::string already_starting_message() { return "内核正在启动，不会再次启动。网络未改动。"; }

std::string connected_message(std::string_view mode, const std::optional<std::string>& node) {
  const bool is_tun = mode == "tun";
  const std::string label = is_tun ? "TUN" : mode == "global" ? "全局" : "规则";
  const std::string route =
      is_tun ? "流量走 TUN" : "流量走 127.0.0.1:" + std::to_string(MIXED_PORT);
  std::string text = "已连接。" + label + "，" + route + "。";
  if (node) {
    const std::string name = trim_copy(*node);
    if (!name.empty()) text += "节点 " + name + "。";
  }
  return text;
}

Result<std::string> make_controller_secret() {
  auto bytes = random_bytes(16);
  if (!bytes) return error(bytes.error());
  return hex(*bytes);
}

KernelStatus start_kernel(App& app, AppState& state, const StartRequest& request,
                          const KernelHooks& hooks, const StartTiming& timing) {
  bool alive = false;
  {
    std::lock_guard lock(state.kernel.mu);
    auto& slot = state.kernel.value;
    if (slot.epoch != request.epoch) return status_off();
    if (slot.starting) {
      KernelStatus s = status_off();
      s.ok = false;
      s.phase = "failed";
      s.message = already_starting_message();
      return s;
    }
    alive = slot.run && kernel_handle_alive(slot.run->handle, slot.run->pid, hooks);
    if (!alive) slot.starting = true;
  }
  if (alive) return query_kernel_status(state, hooks);

  ClearStarting clear{state};
  Start start(app, state, request, hooks, timing);
  try {
    return start.run();
  } catch (...) {
    return start.abandon();
  }
}

}  // namespace larkspan
