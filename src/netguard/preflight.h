// The check before every kernel start: nothing may stand in the new kernel's way. It ends a
// stale kernel of this program that still holds the mixed port, asks other programs'
// controllers to switch their TUN off (no other program's process is ever ended), in TUN mode
// switches another program's system proxy off, and chooses the kernel's controller address; or
// it refuses the connect with a message that says what stands in the way.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "netguard/kernel_process.h"

namespace larkspan {

/// The kernel's controller port, and the one it gets when another program listens there.
inline constexpr std::uint16_t kControllerPort = 9090;
inline constexpr std::uint16_t kFallbackControllerPort = 33210;

/// What the check found.
struct PreflightOutcome {
  enum class Kind { Ready, Refused };
  Kind kind = Kind::Refused;
  /// Ready: the controller address, "127.0.0.1:9090" or "127.0.0.1:33210".
  std::string controller;
  /// Refused: the message the user sees.
  std::string message;

  static PreflightOutcome ready(std::string controller) {
    return {Kind::Ready, std::move(controller), {}};
  }
  static PreflightOutcome refused(std::string message) {
    return {Kind::Refused, {}, std::move(message)};
  }
  bool operator==(const PreflightOutcome&) const = default;
};

/// The check's waits. The real bounds unless a test passes its own clock and pauses.
struct PreflightPacing {
  /// Until a stale kernel's mixed port is released: 2 s, tested every 40 ms.
  Pacing port_release{std::chrono::milliseconds(2000), std::chrono::milliseconds(40)};
  /// Until the stale kernel has died after the elevated kill (see `elevated_taskkill`).
  Pacing kill{std::chrono::milliseconds(800), std::chrono::milliseconds(50)};
  /// After other programs' controllers were asked to close their TUN, before the routes are
  /// read again: their routes take a moment to go.
  std::chrono::milliseconds close_pause{200};
  std::function<void(std::chrono::milliseconds)> pause = &sleep_for;
};

/// "127.0.0.1:7899 已有监听。为避免重复启动内核，已拒绝连接。网络未改动。"
std::string port_busy_message();

/// Clears the way for a kernel start in `mode` ("tun" switches another program's system proxy
/// off; "rule" and "global" leave it to the start's own takeover) and chooses the controller
/// address; blocking, for up to a few seconds plus an elevation prompt. Three stages, the first
/// refusal ends it:
/// 1. 127.0.0.1:7899 taken: by the kernel recorded in kernel/mihomo.pid, which is ended with
///    `elevated_taskkill` and the port waited for; with nothing recorded, or the program's own
///    pid recorded, or still taken after the wait: the busy text. With 7899 free, markers that
///    name no live process are deleted.
/// 2. Other programs' TUN routes and system proxy, judged by `evaluate_foreign_tun`; the
///    controllers are probed when anything is found, those that allow it asked once to close
///    their TUN, and everything read and judged again. In TUN mode a foreign system proxy is
///    switched off (its values backed up first) and read again.
/// 3. The controller address: 9090 unless taken, else 33210 unless taken, else a refusal.
/// A refusal in stage 3, or one after the system proxy was switched off, first puts the system
/// proxy back from its backup (`restore_system_proxy`).
PreflightOutcome preflight_check(const std::filesystem::path& data_dir, std::string_view mode,
                                 const PreflightPacing& pacing = {});

}  // namespace larkspan
