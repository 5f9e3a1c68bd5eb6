#include "netguard/service_kernel.h"

#include <fstream>
#include <string>
#include <vector>

#include "client/text.h"
#include "netguard/launch.h"
#include "netguard/leftovers.h"
#include "netguard/win_command_line.h"
#include "platform/env.h"

namespace larkspan {

namespace {

using platform::env;
using SystemKind = platform::Env::SystemKind;

// The recorded kernel still runs: a pid that names a live process that is ours.
bool recorded_kernel_runs(const std::filesystem::path& data_dir) {
  const auto pid = read_kernel_pid(data_dir);
  return pid && pid_alive(*pid) && is_own_kernel_process(data_dir, *pid);
}

// The group of the pid, and the pid itself when it leads none.
std::vector<std::string> posix_tree_kill(std::uint32_t pid) {
  return {"/bin/sh", "-c", "kill -KILL \"-$1\" 2>/dev/null || kill -KILL \"$1\"", "sh",
          std::to_string(pid)};
}

}  // namespace

void stop_service_kernel(const std::filesystem::path& data_dir, const Pacing& pacing) {
  if (!read_kernel_pid(data_dir)) {
    clear_kernel_markers(data_dir);
    return;
  }
  {
    // Not through the atomic writer: the folder exists (the pid file is in it) and the watcher
    // only tests whether the marker exists.
    std::ofstream marker(kernel_dir(data_dir) / "tun.stop", std::ios::binary | std::ios::trunc);
    marker << "stop";
  }
  // A plain kill; against an elevated kernel it fails and the watcher does the work.
  if (auto pid = read_kernel_pid(data_dir);
      pid && pid_alive(*pid) && is_own_kernel_process(data_dir, *pid)) {
    taskkill_tree(*pid);
  }
  (void)wait_while(pacing, [&] { return recorded_kernel_runs(data_dir); });
}

Status elevated_taskkill(const std::filesystem::path& data_dir, std::uint32_t pid,
                         const Pacing& pacing) {
  if (pid == 0 || pid == env().own_pid() || !pid_alive(pid)) return {};
  if (!is_own_kernel_process(data_dir, pid)) return {};
  const bool windows = env().system_kind() == SystemKind::Windows;
  auto run = windows
                 ? env().run_program_with_errors(powershell_argv(elevated_taskkill_command(pid)),
                                                 kPromptLimit, kToolOutput)
                 : env().run_as_admin(posix_tree_kill(pid), kPromptLimit, kToolOutput);
  if (!run) return error("无法关闭 TUN。" + run.error());
  if (run->exit_code == 0) {
    if (wait_while(pacing, [&] { return pid_alive(pid); })) return {};
    return error("TUN 未能关闭。内核进程还在。");
  }
  const std::string output = utf8_lossy(run->out);
  if (is_elevation_cancelled(output) ||
      (!windows && run->exit_code == platform::Env::kElevationDismissed)) {
    return error("没有获得管理员权限，TUN 未能关闭。");
  }
  return error("TUN 未能关闭。" + summarize_output(output));
}

}  // namespace larkspan
