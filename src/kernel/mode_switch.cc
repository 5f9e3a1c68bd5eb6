#include "kernel/mode_switch.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "app/conn_log.h"
#include "app/files.h"
#include "client/kernel_config.h"
#include "client/text.h"
#include "client/yaml_doc.h"
#include "kernel/kernel_files.h"
#include "netguard/proxy_backup.h"

namespace larkspan {
namespace {

// config.yaml with its TUN block switched off, or none when it cannot be had.
std::optional<std::string> with_tun_off(std::string_view old_text) {
  auto doc = yaml::parse(old_text);
  if (!doc) return std::nullopt;
  yaml::Value& root = doc->untagged();
  if (!root.is_mapping()) return std::nullopt;
  tun_disabled_block(root);
  auto text = yaml::emit(root);
  if (!text) return std::nullopt;
  return std::move(*text);
}

constexpr const char* kNotConnected = "内核未连接。";

// The slot still holds the run the switch was planned for: no disconnect raised the epoch, and
// no start replaced a dead run meanwhile (that keeps the epoch but brings a new secret).
bool same_run_locked(const KernelSlot& slot, const ModeSwitchPlan& plan) {
  return slot.epoch == plan.epoch && slot.run && slot.run->secret == plan.controller.secret;
}

bool same_run(AppState& state, const ModeSwitchPlan& plan) {
  std::lock_guard lock(state.kernel.mu);
  return same_run_locked(state.kernel.value, plan);
}

// After the switch lost its run: the proxy it pointed at 7899 goes back unless a rule or global
// run now holds the slot, whose own takeover wants exactly that setting.
void release_proxy(AppState& state, const KernelHooks& hooks) {
  bool wanted = false;
  {
    std::lock_guard lock(state.kernel.mu);
    const auto& run = state.kernel.value.run;
    wanted = run && run->mode != "tun";
  }
  if (!wanted) (void)hooks.restore_system_proxy(state.data_dir);
}

// The group and target a connect in global mode would have selected for the run's node: taken
// from the configuration the kernel runs with, or by the node alone when it cannot be read.
std::optional<std::pair<std::string, std::string>> global_target(
    const std::optional<std::string>& old_text, const std::optional<std::string>& node) {
  std::optional<yaml::Value> doc;
  if (old_text) {
    if (auto parsed = yaml::parse(*old_text); parsed && parsed->untagged().is_mapping()) {
      doc = std::move(*parsed);
    }
  }
  return global_mode_selection(doc ? *doc : yaml::Value::mapping(), node);
}

// PUTs the target into its group, as the start does.
Status select_global_target(const ModeSwitchPlan& plan,
                            const std::pair<std::string, std::string>& selection,
                            std::chrono::milliseconds limit) {
  const std::string body = nlohmann::json{{"name", selection.second}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto status = controller_send(make_controller_client(limit), plan.controller, "PUT",
                                "/proxies/" + url_encode(selection.first), body);
  if (!status) return error("无法切换到所选节点。" + status.error());
  if (!is_success_status(*status)) {
    return error("无法切换到所选节点（HTTP " + std::to_string(*status) + "）。");
  }
  return {};
}

// Puts the kernel back into the run's mode after a switch it could not finish. TUN, which the
// PATCH switched off, cannot be brought back this way.
void revert_kernel_mode(const ModeSwitchPlan& plan, std::chrono::milliseconds limit) {
  if (plan.run_mode == "tun") return;
  auto kernel_mode = parse_proxy_mode(plan.run_mode);
  if (!kernel_mode) return;
  (void)controller_send(make_controller_client(limit), plan.controller, "PATCH", "/configs",
                        mode_patch_body(plan.run_mode, *kernel_mode));
}

Status push_mode(const std::filesystem::path& data_dir, const ModeSwitchPlan& plan,
                 const std::optional<std::string>& old_text, std::chrono::milliseconds limit) {
  bool rewritten = false;
  if (plan.mode != "tun" && old_text) {
    if (auto text = with_tun_off(*old_text)) rewritten = write_kernel_config(data_dir, *text).ok();
  }
  auto status = controller_send(make_controller_client(limit), plan.controller, "PATCH", "/configs",
                                mode_patch_body(plan.mode, plan.kernel_mode));
  if (status && is_success_status(*status)) return {};
  // The kernel kept its mode, so the file goes back to the one it runs with.
  if (rewritten) (void)write_kernel_config(data_dir, *old_text);
  if (!status) return error("代理模式没有下发。" + status.error());
  return error("代理模式没有下发（HTTP " + std::to_string(*status) + "）。");
}

std::optional<std::string> read_kernel_config(const std::filesystem::path& data_dir) {
  if (auto text = read_file(kernel_config_path(data_dir))) return std::move(*text);
  return std::nullopt;
}

}  // namespace

Status set_kernel_mode(AppState& state, std::string_view mode, const KernelHooks& hooks,
                       std::chrono::milliseconds limit) {
  auto plan = plan_mode_switch(state, mode);
  if (!plan) return error(plan.error());
  const std::optional<std::string> old_text = read_kernel_config(state.data_dir);
  // The kernel's GLOBAL group starts at DIRECT: entering global mode selects in it what a
  // connect in global mode would have.
  std::optional<std::pair<std::string, std::string>> selection;
  if (plan->kernel_mode == "global" && plan->run_mode != "global") {
    selection = global_target(old_text, plan->node);
    if (!selection) return error("无法切换到所选节点。内核配置里没有节点。");
  }
  if (Status st = push_mode(state.data_dir, *plan, old_text, limit); !st) return st;
  const bool proxy = plan->mode != "tun";
  if (proxy && !same_run(state, *plan)) return error(kNotConnected);
  if (selection) {
    if (Status st = select_global_target(*plan, *selection, limit); !st) {
      if (old_text) (void)write_kernel_config(state.data_dir, *old_text);
      revert_kernel_mode(*plan, limit);
      return st;
    }
  }
  if (proxy) {
    auto replaced = hooks.apply_system_proxy(state.data_dir, MIXED_PORT);
    if (!replaced) {
      return error("系统代理没有挂到 127.0.0.1:" + std::to_string(MIXED_PORT) + "。" +
                   replaced.error() + "TUN 路由未改。");
    }
    if (Status st = write_proxy_backup(state.data_dir, *replaced); !st) return st;
  }
  NetSnapshot snapshot = hooks.take_net_snapshot(plan->mode);
  bool stored = false;
  {
    std::lock_guard lock(state.kernel.mu);
    auto& slot = state.kernel.value;
    if (same_run_locked(slot, *plan)) {
      slot.run->mode = plan->mode;
      slot.run->snapshot = std::move(snapshot);
      stored = true;
    }
  }
  if (!stored) {
    if (proxy) release_proxy(state, hooks);
    return error(kNotConnected);
  }
  append_conn_event(state.data_dir, "info", mode_switched_message(plan->mode));
  return {};
}

Result<ModeSwitchPlan> plan_mode_switch(AppState& state, std::string_view mode) {
  ModeSwitchPlan plan;
  plan.mode = trim_copy(mode);
  auto kernel_mode = parse_proxy_mode(plan.mode);
  if (!kernel_mode) return error(kernel_mode.error());
  plan.kernel_mode = std::string(*kernel_mode);
  {
    std::lock_guard lock(state.kernel.mu);
    const auto& slot = state.kernel.value;
    if (!slot.run) return error("内核未连接。");
    plan.controller = {slot.run->controller, slot.run->secret};
    plan.run_mode = slot.run->mode;
    plan.node = slot.run->node;
    plan.epoch = slot.epoch;
  }
  if (plan.mode == "tun" && plan.run_mode != "tun") {
    return error("TUN 需要重新连接后才会改系统路由。请先断开，再选择 TUN 连接。网络未改动。");
  }
  return plan;
}

Status push_kernel_mode(const std::filesystem::path& data_dir, const ModeSwitchPlan& plan,
                        std::chrono::milliseconds limit) {
  return push_mode(data_dir, plan, read_kernel_config(data_dir), limit);
}

std::string mode_label(std::string_view mode) {
  if (mode == "tun") return "TUN";
  if (mode == "global") return "全局";
  if (mode == "rule") return "规则";
  return std::string(mode);
}

std::string mode_switched_message(std::string_view mode) {
  return "已切换代理模式：" + mode_label(mode) + "。";
}

}  // namespace larkspan
