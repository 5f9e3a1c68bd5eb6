// The delay test of one node: the running kernel fetches the test page through the node and
// reports how long it took; the answer becomes a short reply for the node list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "kernel/controller.h"
#include "kernel/hooks.h"

namespace larkspan {

/// The reply of test_proxy_delay. Fields in the order of the JSON keys.
struct DelayReply {
  bool ok = false;
  /// The delay in milliseconds; absent (null) unless the measurement succeeded.
  std::optional<std::uint64_t> delay_ms;
  /// "{} ms" on success, else the reason.
  std::string message;

  bool operator==(const DelayReply&) const = default;
};

/// The compact JSON object {"ok","delayMs","message"}.
std::string write_delay_reply(const DelayReply& reply);

/// The controller's answer to a delay request: 200 with a delay above 0 succeeds; 200
/// otherwise "测试失败。"; 408 and 504 "超时。"; any other status the controller's own non-blank
/// "message", else "测试失败（HTTP {}）。".
DelayReply parse_delay_reply(std::uint16_t status, std::string_view body);

/// Measures the node's delay against `test_url` through the running kernel's controller
/// (8 s for the request; the kernel gets 5000 ms and expects 204).
DelayReply test_proxy_delay(AppState& state, std::string_view name, const std::string& test_url,
                            const KernelHooks& hooks,
                            std::chrono::milliseconds limit = kDelayRequestLimit);

}  // namespace larkspan
