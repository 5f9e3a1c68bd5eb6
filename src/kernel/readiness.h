// The wait after a kernel launch: a 20 ms tick that reads the kernel's new log lines, watches
// the process, probes the mixed port and asks the controller for its version and settings,
// until the kernel is ready, fails, or a disconnect cancels the connect. And the readers of
// mihomo.log that the wait and its messages use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "client/kernel_config.h"
#include "kernel/controller.h"
#include "kernel/hooks.h"

namespace larkspan {

/// The length of mihomo.log now, taken just before a launch; 0 when it cannot be read.
std::uint64_t kernel_log_offset(const std::filesystem::path& data_dir);

/// The text a kernel wrote to its log since the launch offset, kept between reads: each read
/// takes only the bytes appended since the previous one, so a tick costs what the kernel wrote
/// since the last tick, not the whole log. A character whose bytes are split across two reads
/// is decoded whole once its last byte is in; other invalid UTF-8 becomes U+FFFD. When the
/// file has shrunk below what was read (it was cut or replaced), the text starts again from
/// the offset, or from the first byte when the file is now shorter than the offset.
class LogReader {
 public:
  /// The text never grows past `max_text` bytes; beyond that its oldest lines are dropped.
  explicit LogReader(std::filesystem::path log, std::uint64_t offset,
                     std::size_t max_text = 8 * 1024 * 1024);

  /// Reads what was appended and gives the whole text since the offset. A file that cannot be
  /// read now leaves the text as it was.
  const std::string& read();

  const std::string& text() const { return text_; }

 private:
  void append(std::string_view bytes);

  std::filesystem::path path_;
  std::uint64_t offset_;
  std::uint64_t pos_;
  std::size_t max_text_;
  std::string pending_;  // the first bytes of a character still being written
  std::string text_;
};

/// One line holds both "Mixed(http+socks) proxy listening at:" and "127.0.0.1:{port}".
bool log_shows_mixed_listening(std::string_view text, std::uint16_t port);

/// log_shows_mixed_listening, and a TCP connection to 127.0.0.1:port opens within `probe`.
bool mixed_port_ready(std::string_view text, std::uint16_t port,
                      std::chrono::milliseconds probe = std::chrono::milliseconds(50));

/// The message of a mixed listener that failed to start, from its "Start Mixed ... error" line
/// naming the port: "127.0.0.1:{} 已被占用，内核没有绑上。内核已停止。" when the address was in
/// use and something listens there now (none when nothing does: the port may come free), else
/// "混合端口 127.0.0.1:{} 没有监听。内核已停止。". None while the listening line is shown.
std::optional<std::string> mixed_bind_failure(
    std::string_view text, std::uint16_t port,
    const std::function<bool(std::uint16_t)>& port_listening);

/// What the wait needs to know of the launch.
struct ReadinessRequest {
  KernelHandle handle;
  /// kernel_log_offset before the launch.
  std::uint64_t log_offset = 0;
  bool tun = false;
  ControllerTarget controller;
  std::uint16_t mixed_port = MIXED_PORT;
  /// The epoch the connect read first; a change means a disconnect took over.
  std::uint64_t epoch = 0;
};

/// The intervals and limits of the wait and its clock.
struct ReadinessTiming {
  std::chrono::milliseconds tick{20};
  std::chrono::milliseconds port_probe{50};
  std::chrono::milliseconds controller_limit = kReadinessRequestLimit;
  /// A kernel not ready by then fails; in TUN mode one whose mixed port is ready may go on
  /// until `tun_ready_limit`.
  std::chrono::milliseconds ready_limit{10000};
  std::chrono::milliseconds tun_ready_limit{25000};
  KernelClock clock;
};

struct Readiness {
  enum class Outcome { Ready, EpochChanged, Failed };
  Outcome outcome = Outcome::Failed;
  /// Why it failed.
  std::string message;
};

/// Waits until the launched kernel is ready: no TUN start error, no TUN adapter in rule or
/// global mode, no mixed-port bind error, the process alive, the mixed listener's line and
/// port, a controller reporting version 1.19.33 with sniffing on, and in TUN mode the adapter.
/// Stops nothing and restores nothing: the caller does that for every result but Ready.
Readiness wait_for_kernel_ready(AppState& state, const ReadinessRequest& request,
                                const KernelHooks& hooks, const ReadinessTiming& timing = {});

}  // namespace larkspan
