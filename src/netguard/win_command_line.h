// The command lines the program hands to Windows's own tools: PowerShell (with its elevation
// prompt), cmd.exe, taskkill and tasklist. Built and quoted here, so that every path reaches the
// tool as one argument whatever characters it holds, or is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_args.h"

namespace larkspan {

/// A PowerShell single-quoted literal: the text in single quotes with every single-quote
/// character doubled. PowerShell also ends such a literal at the typographic single quotes
/// U+2018 to U+201B, so those are doubled as well.
std::string ps_single_quote(std::string_view text);

/// One argument quoted for a Windows command line (the platform layer's rule, which the
/// backend's own command lines follow too).
using platform::win_quote_arg;

/// False for a path that cmd.exe cannot be given safely: one with "%" (expanded even inside
/// quotes), a double quote, or a control character.
bool safe_for_cmd(std::string_view path);

/// The arguments of cmd.exe that run the kernel with its output appended to the log:
/// `/s /c ""EXE" -d "DIR" -f "CFG" >> "LOG" 2>&1"`. With /s cmd.exe takes the outer quotes off
/// and leaves the inner ones alone; backslashes at the end of DIR and CFG are doubled for the
/// kernel's own reading of its arguments. Every path must pass `safe_for_cmd`.
std::string kernel_cmd_arguments(std::string_view exe, std::string_view dir, std::string_view cfg,
                                 std::string_view log);

/// A PowerShell array literal for Start-Process -ArgumentList, which joins its elements with
/// blanks and no quoting: each element is quoted for the command line, then for PowerShell.
std::string ps_argument_list(const std::vector<std::string>& args);

/// The PowerShell command that starts the watcher script elevated and hidden (the user sees the
/// elevation prompt).
std::string elevated_watcher_command(std::string_view script);

/// The PowerShell command that runs taskkill elevated on the process tree of `pid`.
std::string elevated_taskkill_command(std::uint32_t pid);

/// The PowerShell command that prints whether the program runs as an administrator.
std::string_view admin_test_command();

/// `powershell -NoProfile -NonInteractive -Command COMMAND`.
std::vector<std::string> powershell_argv(std::string_view command);

/// True when the administrator test exited with 0 and printed "true" (in any letter case).
bool admin_test_passed(int exit_code, std::string_view output);

/// `taskkill /F /PID PID /T`.
std::vector<std::string> taskkill_argv(std::uint32_t pid);

/// `tasklist /FI "PID eq PID" /NH`.
std::vector<std::string> tasklist_argv(std::uint32_t pid);

/// Whether tasklist's output shows the process: one of its words is the decimal pid. Nothing
/// else is read, so a translated tasklist answers the same.
bool tasklist_shows_pid(std::string_view output, std::uint32_t pid);

}  // namespace larkspan
