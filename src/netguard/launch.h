// Starting the kernel: as the program's own hidden child, or, for TUN without administrator
// rights, through an elevated watcher script that starts the kernel, records its pid in
// mihomo.pid and ends it as soon as the stop marker tun.stop appears (the program cannot end
// an elevated process itself). Also the texts that explain a failed elevated start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/state.h"
#include "client/result.h"

namespace larkspan {

/// The files the watcher script works with.
struct WatcherPaths {
  std::filesystem::path executable;
  std::filesystem::path kernel_dir;
  std::filesystem::path config;
  std::filesystem::path log;
  std::filesystem::path pid_file;
  std::filesystem::path stop_marker;
};

/// tun-watch.ps1: UTF-8 with a byte-order mark, lines ended by LF. It starts the kernel hidden
/// through cmd.exe with its output appended to the log, writes the wrapper's pid, polls for the
/// stop marker every 200 ms and kills the wrapper's tree when it appears, then removes the
/// marker. Every path must pass `safe_for_cmd`.
std::string powershell_watcher_script(const WatcherPaths& paths);

/// A text in single quotes for the POSIX shell (each "'" written as '\'').
std::string sh_single_quote(std::string_view text);

/// tun-watch.sh, the same protocol for the POSIX shell: the kernel runs as the leader of a
/// session of its own (so its whole group can be ended), its pid is written before the script
/// ends, and a detached loop polls for the stop marker every 200 ms.
std::string shell_watcher_script(const WatcherPaths& paths);

/// Starts the kernel `executable` with `config`; the kernel folder is data_dir/kernel. Rule or
/// global mode (`tun` false), or TUN with administrator rights: a `Child`, whose pid is written
/// to mihomo.pid at once, so a kernel is never left running unrecorded. TUN without them: the
/// watcher script is written and started elevated (the user sees the prompt, which this call
/// waits for); an `Elevated` handle without a launcher, the kernel's pid arriving in mihomo.pid.
/// Errors are the user's message.
Result<KernelHandle> launch_kernel(const std::filesystem::path& executable,
                                   const std::filesystem::path& config,
                                   const std::filesystem::path& data_dir, bool tun);

/// The text the user sees when the kernel died before it was ready, from kernel/elevate.log
/// and the kernel log written since the launch.
std::string elevation_failure_message(const std::filesystem::path& data_dir,
                                      std::string_view log_text);

/// Whether a tool's output says that the user refused the elevation prompt.
bool is_elevation_cancelled(std::string_view output);

/// The first line of the output that is not blank, trimmed, cut to 180 characters and followed
/// by one blank; empty when there is none.
std::string summarize_output(std::string_view output);

}  // namespace larkspan
