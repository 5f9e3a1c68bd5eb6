// The controller half of switching a running kernel's mode: which switches are allowed, the
// configuration file kept in step, and the mode pushed to the kernel. Pointing the system proxy
// at the kernel and storing the new mode in the run come after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "client/result.h"
#include "kernel/controller.h"
#include "kernel/hooks.h"

namespace larkspan {

/// What a switch works with, copied from the run under one hold of the kernel lock.
struct ModeSwitchPlan {
  /// The page's mode, trimmed: "rule", "global" or "tun".
  std::string mode;
  /// The kernel's own mode for it: "rule" or "global".
  std::string kernel_mode;
  ControllerTarget controller;
  /// The run's mode when the switch began.
  std::string run_mode;
  /// The node the run was connected with, or none.
  std::optional<std::string> node;
  /// The slot's epoch when the run was copied; a later value means a disconnect came between.
  std::uint64_t epoch = 0;
};

/// Checks the switch: the mode must be one the kernel knows ("已不再提供直连模式。",
/// "未知的代理模式。"), a kernel must be held ("内核未连接。"), and TUN cannot be entered from rule
/// or global mode, which needs a new connect ("TUN 需要重新连接后才会改系统路由。…").
Result<ModeSwitchPlan> plan_mode_switch(AppState& state, std::string_view mode);

/// Outside TUN, first rewrites config.yaml with TUN off (a file that cannot be read, parsed or
/// written is left as it is); then PATCHes the kernel's mode. When the PATCH is not delivered
/// ("代理模式没有下发。{}") or not accepted ("代理模式没有下发（HTTP {}）。"), config.yaml gets
/// its old text back, so file and kernel keep agreeing.
Status push_kernel_mode(const std::filesystem::path& data_dir, const ModeSwitchPlan& plan,
                        std::chrono::milliseconds limit = kModeSwitchLimit);

/// The whole switch: plan_mode_switch, push_kernel_mode, on entering global mode the target a
/// connect in global mode selects put into its group (a failure, "无法切换到所选节点。{}" or
/// "无法切换到所选节点（HTTP {}）。", puts config.yaml back and, outside TUN, the kernel's mode
/// too; without a node to select the switch is refused before anything changes), then outside
/// TUN the system proxy
/// pointed at 127.0.0.1:7899 (its backup written), a new route snapshot and the new mode stored
/// in the run, and "已切换代理模式：{label}。" logged. A disconnect or a new start that came
/// between (the epoch or the run's secret changed) gets neither the proxy nor the mode: the
/// proxy is left to whoever holds the slot now, or put back when nobody needs it, and the
/// switch is rejected with "内核未连接。". Other errors: "系统代理没有挂到 127.0.0.1:7899。{}TUN
/// 路由未改。" and the backup's text.
Status set_kernel_mode(AppState& state, std::string_view mode, const KernelHooks& hooks,
                       std::chrono::milliseconds limit = kModeSwitchLimit);

/// The mode's label in the connection log: "TUN", "全局", "规则", another text unchanged.
std::string mode_label(std::string_view mode);

/// "已切换代理模式：{label}。"
std::string mode_switched_message(std::string_view mode);

}  // namespace larkspan
