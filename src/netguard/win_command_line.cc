#include "netguard/win_command_line.h"

#include "client/text.h"

namespace larkspan {

namespace {

// The single-quote characters of PowerShell: ' and U+2018 to U+201B.
std::size_t single_quote_at(std::string_view s, std::size_t i) {
  if (s[i] == '\'') return 1;
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

}  // namespace

std::string ps_single_quote(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = single_quote_at(text, i)) {
      out.append(text.substr(i, n)).append(text.substr(i, n));
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out + "'";
}

bool safe_for_cmd(std::string_view path) {
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '%' || c == '"' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string kernel_cmd_arguments(std::string_view exe, std::string_view dir, std::string_view cfg,
                                 std::string_view log) {
  // cmd.exe reads the program and the log name itself and takes backslashes as they are; the
  // kernel splits its own arguments by the run time's rules, where backslashes before the
  // closing quote must be doubled.
  auto cmd = [](std::string_view p) { return "\"" + std::string(p) + "\""; };
  auto arg = [](std::string_view p) {
    const std::size_t kept = p.find_last_not_of('\\') + 1;
    return "\"" + std::string(p) + std::string(p.size() - kept, '\\') + "\"";
  };
  return "/s /c \"" + cmd(exe) + " -d " + arg(dir) + " -f " + arg(cfg) + " >> " + cmd(log) +
         " 2>&1\"";
}

std::string ps_argument_list(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ',';
    out += ps_single_quote(win_quote_arg(a));
  }
  return out;
}

std::string elevated_watcher_command(std::string_view script) {
  return "Start-Process -FilePath powershell.exe -WindowStyle Hidden -Verb RunAs -ArgumentList " +
         ps_argument_list(
             {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", std::string(script)});
}

std::string elevated_taskkill_command(std::uint32_t pid) {
  return "Start-Process -FilePath taskkill.exe -WindowStyle Hidden -Verb RunAs -ArgumentList " +
         ps_argument_list({"/F", "/T", "/PID", std::to_string(pid)});
}

std::string_view admin_test_command() {
  return "[Security.Principal.WindowsPrincipal]::new([Security.Principal.WindowsIdentity]::"
         "GetCurrent()).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)";
}

std::vector<std::string> powershell_argv(std::string_view command) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", std::string(command)};
}

bool admin_test_passed(int exit_code, std::string_view output) {
  return exit_code == 0 && ascii_lower(output).find("true") != std::string::npos;
}

std::vector<std::string> taskkill_argv(std::uint32_t pid) {
  return {"taskkill", "/F", "/PID", std::to_string(pid), "/T"};
}

std::vector<std::string> tasklist_argv(std::uint32_t pid) {
  return {"tasklist", "/FI", "PID eq " + std::to_string(pid), "/NH"};
}

bool tasklist_shows_pid(std::string_view output, std::uint32_t pid) {
  const std::string want = std::to_string(pid);
  for (const std::string& word : split_words(utf8_lossy(output))) {
    if (word == want) return true;
  }
  return false;
}

}  // namespace larkspan
