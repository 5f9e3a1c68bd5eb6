// How a list of arguments becomes one Windows command line, which the started program's run
// time splits back into the same list. Portable text code: the Windows backend builds its
// command lines with it, and the PowerShell lines above it quote their arguments with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// One argument as the Windows run time splits a command line back into arguments: unchanged
/// when it holds no blank, tab, line break or double quote (and is not empty), else in double
/// quotes with the backslashes before a quote or the end doubled and each quote escaped.
std::string win_quote_arg(std::string_view arg);

/// The arguments, each quoted by win_quote_arg, joined with one blank.
std::string win_command_line(const std::vector<std::string>& argv);

}  // namespace platform
