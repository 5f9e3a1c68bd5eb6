// The kernel start: from no kernel of ours running to one that passed its readiness and
// controller tests and carries the traffic, or back to the machine as it was found, with the
// reason. Every step that a disconnect may overtake checks the kernel epoch; a changed epoch
// means the disconnect owns the clean-up and the start answers "off" without a log entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/state.h"
#include "kernel/disconnect.h"
#include "kernel/hooks.h"
#include "kernel/readiness.h"
#include "kernel/status_record.h"

namespace larkspan {

/// What one start works with.
struct StartRequest {
  std::string subscription;
  /// The page's mode, trimmed ("rule", "global", "tun"; the configuration refuses others).
  std::string mode;
  /// The chosen node, trimmed and not empty, or none.
  std::optional<std::string> node;
  /// The epoch the connect read before any other work.
  std::uint64_t epoch = 0;
};

/// The waits of a start and of stopping its kernel when it fails.
struct StartTiming {
  ReadinessTiming readiness;
  StopTiming stop;
};

/// "内核正在启动，不会再次启动。网络未改动。"
std::string already_starting_message();

/// "已连接。{label}，{route}。", followed by "节点 {node}。" when a node is given, the route being
/// "流量走 TUN" or "流量走 127.0.0.1:7899".
std::string connected_message(std::string_view mode, const std::optional<std::string>& node);

/// 16 fresh random bytes as 32 lower-case hexadecimal digits.
Result<std::string> make_controller_secret();

/// Runs the start. The pre-connect check and the launch run on the blocking pool of `app`.
/// Always answers: "on" with the connected message, "off" when a disconnect overtook it, or
/// "failed" with the reason (logged, but for the refusal of a second concurrent start).
KernelStatus start_kernel(App& app, AppState& state, const StartRequest& request,
                          const KernelHooks& hooks, const StartTiming& timing = {});

}  // namespace larkspan
