// The kernel's process: started as the program's own hidden child with its output in the kernel
// log, tested for life, told apart from other programs' processes, and ended with its children.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "client/result.h"

namespace larkspan {

/// Bounds of the outside tools the process calls run: an ordinary tool, a run that waits for
/// the user at the elevation prompt (it only guards against a tool that hangs), and the output
/// kept of either.
inline constexpr std::chrono::seconds kToolLimit{30};
inline constexpr std::chrono::minutes kPromptLimit{10};
inline constexpr std::size_t kToolOutput = 64 * 1024;

/// How a bounded wait polls: it gives up once `limit` has passed, pausing `interval` between
/// tests. The clock and the pause are the real ones unless a test passes its own.
struct Pacing {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds interval;
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep = &sleep_for;
};

/// Tests `busy` until it turns false (true is returned) or the limit has passed (false).
bool wait_while(const Pacing& pacing, const std::function<bool()>& busy);

/// The path as UTF-8 text, as scripts and messages need it on every system.
std::string path_text(const std::filesystem::path& p);

/// Starts the kernel as a hidden child: `EXE -d KERNEL_DIR -f CONFIG` in the kernel folder, no
/// standard input, standard output and error appended to kernel/mihomo.log. Does not wait.
/// Errors: "无法写内核日志。{}" and "无法启动内核。{}" with the system's text.
Result<KernelHandle> spawn_kernel_process(const std::filesystem::path& executable,
                                          const std::filesystem::path& config,
                                          const std::filesystem::path& kernel_dir);

/// Records the kernel's pid in kernel/mihomo.pid (decimal, no line end); errors are ignored.
void write_kernel_pid(const std::filesystem::path& data_dir, std::uint32_t pid);

/// Ends the process and its children by force, without waiting for them; does nothing for 0
/// and for the program itself.
void taskkill_tree(std::uint32_t pid);

/// Whether a process with this id exists now; false for 0.
bool pid_alive(std::uint32_t pid);

/// Whether the process is a kernel of this data folder: it runs kernel/bin/mihomo (or
/// mihomo.exe), or is the watcher's wrapper of it, and it is not the program itself. A pid read
/// from mihomo.pid is ended only when this holds: after a reboot the id may name anything.
bool is_own_kernel_process(const std::filesystem::path& data_dir, std::uint32_t pid);

/// The lines of a text as the kernel and the tools write them: split at each line feed, a
/// carriage return before it dropped.
std::vector<std::string_view> text_lines(std::string_view text);

/// The excerpt that failure messages append: " " and the last line of the log that is not
/// blank and does not mention a password, uuid or secret (the kernel may print credentials of
/// a node), cut to 180 characters; empty when there is none.
std::string last_log_line(std::string_view log);

}  // namespace larkspan
