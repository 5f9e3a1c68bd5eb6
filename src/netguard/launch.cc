#include "netguard/launch.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <vector>

#include "app/files.h"
#include "client/text.h"
#include "netguard/kernel_process.h"
#include "netguard/leftovers.h"
#include "netguard/win_command_line.h"
#include "platform/env.h"

namespace larkspan {

namespace {

using platform::env;
using SystemKind = platform::Env::SystemKind;

constexpr std::string_view kNotElevated = "没有获得管理员权限，TUN 未启用。网络未改动。";

std::string elevation_failed(std::string_view output) {
  return "TUN 提权失败。" + summarize_output(output) + "网络未改动。";
}

bool has_admin_rights() {
  if (env().system_kind() != SystemKind::Windows) return env().is_admin();
  // A test that cannot run counts as no rights: the elevated path then asks the user.
  auto test = env().run_program(powershell_argv(admin_test_command()), kToolLimit, kToolOutput);
  return test && admin_test_passed(test->exit_code, test->out);
}

// The direct start; the pid is recorded before anything else can happen to the program.
Result<KernelHandle> spawn_recorded(const std::filesystem::path& executable,
                                    const std::filesystem::path& config,
                                    const std::filesystem::path& data_dir) {
  auto handle = spawn_kernel_process(executable, config, kernel_dir(data_dir));
  if (handle) write_kernel_pid(data_dir, handle->child->pid());
  return handle;
}

}  // namespace

std::string powershell_watcher_script(const WatcherPaths& p) {
  const std::string lines[] = {
      "$ErrorActionPreference = 'Stop'",
      "$Dir = " + ps_single_quote(path_text(p.kernel_dir)),
      "$PidFile = " + ps_single_quote(path_text(p.pid_file)),
      "$Stop = " + ps_single_quote(path_text(p.stop_marker)),
      "$cmd = " +
          ps_single_quote(kernel_cmd_arguments(path_text(p.executable), path_text(p.kernel_dir),
                                               path_text(p.config), path_text(p.log))),
      "if (Test-Path -LiteralPath $Stop) { Remove-Item -LiteralPath $Stop -Force }",
      "$proc = Start-Process -FilePath $env:ComSpec -ArgumentList $cmd -WorkingDirectory $Dir "
      "-WindowStyle Hidden -PassThru",
      "Set-Content -LiteralPath $PidFile -Value $proc.Id -Encoding ascii",
      "while (-not $proc.HasExited) {",
      "  if (Test-Path -LiteralPath $Stop) {",
      "    & taskkill.exe /F /T /PID $proc.Id | Out-Null",
      "    break",
      "  }",
      "  Start-Sleep -Milliseconds 200",
      "}",
      "Remove-Item -LiteralPath $Stop -ErrorAction SilentlyContinue",
      "exit 0",
  };
  std::string script = "\xEF\xBB\xBF";
  for (const std::string& line : lines) script += line + "\n";
  return script;
}

std::string sh_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string shell_watcher_script(const WatcherPaths& p) {
  const std::string lines[] = {
      "#!/bin/sh",
      "Bin=" + sh_single_quote(path_text(p.executable)),
      "Dir=" + sh_single_quote(path_text(p.kernel_dir)),
      "Cfg=" + sh_single_quote(path_text(p.config)),
      "Log=" + sh_single_quote(path_text(p.log)),
      "PidFile=" + sh_single_quote(path_text(p.pid_file)),
      "Stop=" + sh_single_quote(path_text(p.stop_marker)),
      "rm -f -- \"$Stop\"",
      "cd -- \"$Dir\" || exit 1",
      "setsid \"$Bin\" -d \"$Dir\" -f \"$Cfg\" </dev/null >>\"$Log\" 2>&1 &",
      "Kernel=$!",
      "printf '%s\\n' \"$Kernel\" >\"$PidFile\"",
      // A process that has ended but is not reaped yet is gone for this loop too.
      "alive() { [ -e \"/proc/$1\" ] && ! grep -qs '^State:[[:space:]]*Z' \"/proc/$1/status\"; }",
      "(",
      "  while alive \"$Kernel\"; do",
      "    if [ -e \"$Stop\" ]; then",
      "      kill -KILL \"-$Kernel\" 2>/dev/null || kill -KILL \"$Kernel\"",
      "      break",
      "    fi",
      "    sleep 0.2",
      "  done",
      "  rm -f -- \"$Stop\"",
      ") </dev/null >/dev/null 2>&1 &",
      "exit 0",
  };
  std::string script;
  for (const std::string& line : lines) script += line + "\n";
  return script;
}

Result<KernelHandle> launch_kernel(const std::filesystem::path& executable,
                                   const std::filesystem::path& config,
                                   const std::filesystem::path& data_dir, bool tun) {
  const auto dir = kernel_dir(data_dir);
  if (Status made = create_dirs(dir); !made) return error("无法创建内核目录。" + made.error());
  if (!tun) return spawn_recorded(executable, config, data_dir);

  (void)remove_if_exists(dir / "tun.stop");
  (void)remove_if_exists(dir / "elevate.log");
  if (has_admin_rights()) return spawn_recorded(executable, config, data_dir);

  const WatcherPaths paths{executable,      dir, config, dir / "mihomo.log", dir / "mihomo.pid",
                           dir / "tun.stop"};
  const bool windows = env().system_kind() == SystemKind::Windows;
  if (windows) {
    for (const auto* p : {&paths.executable, &paths.kernel_dir, &paths.config}) {
      if (!safe_for_cmd(path_text(*p))) {
        return error(
            "内核路径含有 %、双引号或控制字符，无法安全交给命令行，TUN 未启用。网络未改动。");
      }
    }
  } else {
    // Created by the user first: a log that the administrator creates could not be appended
    // to by a later kernel started without elevation.
    std::ofstream log(paths.log, std::ios::app | std::ios::binary);
    if (!log) return error("无法写内核日志。" + platform::error_text(errno));
  }
  const auto script = dir / (windows ? "tun-watch.ps1" : "tun-watch.sh");
  const std::string text = windows ? powershell_watcher_script(paths) : shell_watcher_script(paths);
  if (Status written = write_file_atomic(script, text); !written) {
    return error("无法写入 TUN 脚本。" + written.error());
  }

  auto run = windows
                 ? env().run_program_with_errors(
                       powershell_argv(elevated_watcher_command(path_text(script))), kPromptLimit,
                       kToolOutput)
                 : env().run_as_admin({"/bin/sh", path_text(script)}, kPromptLimit, kToolOutput);
  if (!run) return error("无法请求管理员权限。" + run.error());
  if (run->exit_code == 0) return KernelHandle{KernelHandle::Kind::Elevated, nullptr};
  const std::string output = utf8_lossy(run->out);
  if (is_elevation_cancelled(output) ||
      (!windows && run->exit_code == platform::Env::kElevationDismissed)) {
    return error(std::string(kNotElevated));
  }
  return error(elevation_failed(output));
}

std::string elevation_failure_message(const std::filesystem::path& data_dir,
                                      std::string_view log_text) {
  auto read = read_file(kernel_dir(data_dir) / "elevate.log");
  const std::string text = read && is_valid_utf8(*read) ? *read : "";
  if (is_elevation_cancelled(text)) return std::string(kNotElevated);
  if (!is_blank(text)) return elevation_failed(text);
  return "内核启动失败。" + last_log_line(log_text);
}

bool is_elevation_cancelled(std::string_view output) {
  const std::string lower = ascii_lower(output);
  return lower.find("canceled") != std::string::npos ||
         lower.find("cancelled") != std::string::npos || lower.find("-128") != std::string::npos ||
         output.find("取消") != std::string_view::npos;
}

std::string summarize_output(std::string_view output) {
  for (std::string_view line : text_lines(output)) {
    if (!is_blank(line)) return first_code_points(trim(line), 180) + " ";
  }
  return "";
}

}  // namespace larkspan
