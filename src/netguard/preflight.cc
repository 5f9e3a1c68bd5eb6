#include "netguard/preflight.h"

#include <optional>
#include <vector>

#include "netguard/foreign_tun.h"
#include "netguard/leftovers.h"
#include "netguard/ports.h"
#include "netguard/service_kernel.h"
#include "netguard/system_proxy.h"
#include "platform/env.h"

namespace larkspan {

namespace {

constexpr std::string_view kRefused = "已拒绝连接，内核未启动，系统路由未改动。";

// The refusal of a stage, or none when it cleared the way.
using Refusal = std::optional<std::string>;

std::string local_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

bool mixed_port_taken() { return port_listening(kMixedPort); }

// Stage 1: a kernel of this program that still holds the mixed port.
Refusal clear_stale_kernel(const std::filesystem::path& data_dir, const PreflightPacing& pacing) {
  if (mixed_port_taken()) {
    const auto pid = read_kernel_pid(data_dir);
    if (!pid) return port_busy_message();
    if (pid_alive(*pid)) {
      // Read again: the kernel may have ended meanwhile, its pid file with it.
      const auto again = read_kernel_pid(data_dir);
      if (!again || *again == platform::env().own_pid()) return port_busy_message();
      // Ends only a kernel of this data folder; any other process is left alone, and then the
      // port stays taken.
      if (Status killed = elevated_taskkill(data_dir, *again, pacing.kill); !killed) {
        return killed.error();
      }
    }
    if (!wait_while(pacing.port_release, mixed_port_taken)) return port_busy_message();
  }
  if (const auto pid = read_kernel_pid(data_dir); !pid || !pid_alive(*pid)) {
    clear_kernel_markers(data_dir);
  }
  return std::nullopt;
}

// A refusal once the check has changed the system proxy: the values from before go back first,
// so a refused connect leaves the user's setting as it was and no backup that guards nothing.
std::string refuse_restoring(const std::filesystem::path& data_dir, std::string message) {
  (void)restore_system_proxy(data_dir);
  return message;
}

// Stage 2 in TUN mode: another program's system proxy would take traffic past the TUN.
Refusal switch_off_foreign_proxy(const std::filesystem::path& data_dir, const SystemProxy& before) {
  // The backup is written before the switch-off; when it cannot be, nothing is changed.
  if (auto off = disable_foreign_system_proxy(data_dir); !off) {
    return refuse_restoring(data_dir, proxy_still_on_message(before, off.error()));
  }
  const auto now = read_system_proxy();
  if (!now) return refuse_restoring(data_dir, proxy_read_failed_message(now.error()));
  if (now->enabled && !is_own_local_proxy(now->host, now->port)) {
    return refuse_restoring(
        data_dir, "系统代理仍是 " + system_proxy_label(*now) + "。" + std::string(kRefused));
  }
  return std::nullopt;
}

// Stage 2: other programs' TUN, routes and system proxy, in at most two passes.
Refusal clear_foreign_tun(const std::filesystem::path& data_dir, bool tun_mode,
                          const PreflightPacing& pacing) {
  using Kind = ForeignTunCheck::Kind;
  // Probed once, in the first pass; the second pass judges with the same list.
  std::vector<ControllerProbe> probed;
  for (const bool second : {false, true}) {
    const auto proxy = read_system_proxy();
    if (!proxy) return proxy_read_failed_message(proxy.error());
    const auto routes = read_default_routes();
    if (!routes) return routes.error() + std::string(kRefused);
    const ForeignTunInput input = foreign_tun_input(*proxy, *routes);
    ForeignTunCheck verdict = evaluate_foreign_tun(input, probed, second);
    if (!second && !(verdict.kind == Kind::Clear && !verdict.foreign_proxy)) {
      probed = probe_controllers();
      verdict = evaluate_foreign_tun(input, probed, false);
    }
    if (verdict.kind == Kind::Close && !second) {
      for (const std::uint16_t port : verdict.ports) close_controller_tun(port);
      pacing.pause(pacing.close_pause);
      continue;
    }
    if (verdict.kind != Kind::Clear) return verdict.message;
    if (tun_mode && verdict.foreign_proxy) return switch_off_foreign_proxy(data_dir, *proxy);
    return std::nullopt;
  }
  return std::nullopt;  // not reached: the second pass never closes
}

// Stage 3: the controller's address.
PreflightOutcome choose_controller(const std::filesystem::path& data_dir) {
  for (const std::uint16_t port : {kControllerPort, kFallbackControllerPort}) {
    if (!port_listening(port)) return PreflightOutcome::ready(local_address(port));
  }
  return PreflightOutcome::refused(refuse_restoring(
      data_dir, local_address(kControllerPort) + " 和 " + local_address(kFallbackControllerPort) +
                    " 都已有监听。为避免结束其它进程或再次启动内核，已拒绝连接。网络未改动。"));
}

}  // namespace

std::string port_busy_message() {
  return local_address(kMixedPort) + " 已有监听。为避免重复启动内核，已拒绝连接。网络未改动。";
}

PreflightOutcome preflight_check(const std::filesystem::path& data_dir, std::string_view mode,
                                 const PreflightPacing& pacing) {
  if (Refusal r = clear_stale_kernel(data_dir, pacing)) return PreflightOutcome::refused(*r);
  if (Refusal r = clear_foreign_tun(data_dir, mode == "tun", pacing)) {
    return PreflightOutcome::refused(*r);
  }
  return choose_controller(data_dir);
}

}  // namespace larkspan
