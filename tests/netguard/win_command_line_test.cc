// The command lines for Windows's tools, read back the way PowerShell, cmd.exe and the Windows
// run time read them, for a table of hostile paths.
#include "netguard/win_command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace larkspan {
namespace {

// --- how the tools read their input (models of the documented rules) -----------------------

// The length of the PowerShell single-quote character at s[i] (' and U+2018 to U+201B), or 0.
std::size_t ps_quote_at(const std::string& s, std::size_t i) {
  if (s[i] == '\'') return 1;
  if (s.compare(i, 2, "\xE2\x80") == 0 && i + 2 < s.size() &&
      static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

// Reads one single-quoted PowerShell literal starting at `pos`; moves `pos` past it.
std::optional<std::string> ps_literal(const std::string& s, std::size_t& pos) {
  std::size_t n = pos < s.size() ? ps_quote_at(s, pos) : 0;
  if (n == 0) return std::nullopt;
  std::size_t i = pos + n;
  std::string value;
  while (i < s.size()) {
    if (std::size_t q = ps_quote_at(s, i)) {
      // Two quote characters in a row stand for the second one; a lone one ends the literal.
      if (i + q < s.size() && ps_quote_at(s, i + q)) {
        const std::size_t q2 = ps_quote_at(s, i + q);
        value += s.substr(i + q, q2);
        i += q + q2;
        continue;
      }
      pos = i + q;
      return value;
    }
    value += s[i++];
  }
  return std::nullopt;  // never closed
}

// The whole text is exactly one literal.
std::optional<std::string> ps_unquote(const std::string& s) {
  std::size_t pos = 0;
  auto v = ps_literal(s, pos);
  if (!v || pos != s.size()) return std::nullopt;
  return v;
}

// The elements of `'a','b'`, as Start-Process -ArgumentList receives them.
std::optional<std::vector<std::string>> ps_list(const std::string& s) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  for (;;) {
    auto v = ps_literal(s, pos);
    if (!v) return std::nullopt;
    items.push_back(*v);
    if (pos == s.size()) return items;
    if (s[pos++] != ',') return std::nullopt;
  }
}

// The Windows run time's split of a command line into arguments.
std::vector<std::string> argv_of(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

// What cmd.exe makes of `/s /c "LINE"`: LINE with its quoted spans taken out as `Q`, the spans,
// and whether a character outside the spans would be expanded or act as an operator.
struct CmdLine {
  std::string skeleton;
  std::vector<std::string> spans;
  std::string command;  // the text cmd.exe hands to the program, up to the redirection
};
std::optional<CmdLine> cmd_s_c(const std::string& args) {
  const std::string lead = "/s /c \"";
  if (args.rfind(lead, 0) != 0 || args.size() < lead.size() + 1 || args.back() != '"') {
    return std::nullopt;
  }
  // With /s exactly the first and the last quote go; everything between is the line.
  const std::string line = args.substr(lead.size(), args.size() - lead.size() - 1);
  CmdLine out;
  bool quoted = false;
  std::string span;
  for (char c : line) {
    if (c == '%') return std::nullopt;  // expanded even inside quotes
    if (c == '"') {
      if (quoted) out.spans.push_back(span);
      span.clear();
      quoted = !quoted;
      if (!quoted) out.skeleton += 'Q';
      continue;
    }
    (quoted ? span : out.skeleton) += c;
  }
  if (quoted) return std::nullopt;
  const auto redirect = line.find(" >> ");
  if (redirect == std::string::npos) return std::nullopt;
  out.command = line.substr(0, redirect);
  return out;
}

// --- the table ------------------------------------------------------------------------------

const char* const kHostilePaths[] = {
    R"(C:\Users\Zhang San\AppData\Roaming\net.larkspan.client)",
    R"(C:\Users\it's here)",
    R"(C:\Users\‘curly’ ‚low‛)",
    R"(C:\Users\''double'')",
    R"(C:\a&b & echo pwned)",
    R"(C:\a^b^^)",
    R"(C:\a|b<c>d(e))",
    R"(C:\$env:TEMP\`whoami`;$(calc))",
    R"(C:\!bang!)",
    R"(C:\用户\张三)",
    R"(C:\Ünïcödé)",
    R"(C:\trailing\)",
    R"(\\server\share\x y)",
};

TEST(PsSingleQuote, DoublesEverySingleQuoteCharacter) {
  EXPECT_EQ(ps_single_quote(R"(C:\Data\it's here)"), R"('C:\Data\it''s here')");
  EXPECT_EQ(ps_single_quote(""), "''");
  EXPECT_EQ(ps_single_quote("’"), "'’’'");
  for (const char* path : kHostilePaths) {
    EXPECT_EQ(ps_unquote(ps_single_quote(path)), path) << path;
  }
}

TEST(WinQuoteArg, TheRunTimeSplitsItBackIntoTheSameArgument) {
  const std::vector<std::string> args = {
      "plain",           "",           "two words",        "tab\there",          R"(quote"inside)",
      R"(C:\trailing\)", R"(C:\a b\)", R"(\\"already\\")", R"(back\\slashes\\)", "张 三",
  };
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + win_quote_arg(a);
  EXPECT_EQ(argv_of(line), args) << line;
  EXPECT_EQ(win_quote_arg("/F"), "/F");
  EXPECT_EQ(win_quote_arg(R"(C:\a b\)"), R"("C:\a b\\")");
}

TEST(SafeForCmd, RefusesWhatCmdWouldExpandOrCut) {
  for (const char* path : kHostilePaths) EXPECT_TRUE(safe_for_cmd(path)) << path;
  for (const char* path : {R"(C:\%TEMP%\k)", R"(C:\100%)", R"(C:\a"b)", "C:\\a\nb", "C:\\a\tb",
                           "C:\\a\rb", "C:\\a\x7F"}) {
    EXPECT_FALSE(safe_for_cmd(path)) << path;
  }
}

TEST(KernelCmdArguments, EveryPathStaysOneArgumentAndNothingRunsBesideTheKernel) {
  for (const std::string dir : kHostilePaths) {
    const std::string exe = dir + R"(\bin\mihomo.exe)";
    const std::string cfg = dir + R"(\config.yaml)";
    const std::string log = dir + R"(\mihomo.log)";
    const std::string args = kernel_cmd_arguments(exe, dir, cfg, log);
    auto line = cmd_s_c(args);
    ASSERT_TRUE(line) << args;
    // Outside the quoted spans only the fixed words: no operator, escape or variable of a path.
    EXPECT_EQ(line->skeleton, "Q -d Q -f Q >> Q 2>&1") << args;
    EXPECT_EQ(line->spans.back(), log);
    EXPECT_EQ(argv_of(line->command), (std::vector<std::string>{exe, "-d", dir, "-f", cfg}))
        << line->command;
    // As the watcher script holds it.
    EXPECT_EQ(ps_unquote(ps_single_quote(args)), args);
  }
  EXPECT_EQ(
      kernel_cmd_arguments(R"(C:\k\bin\mihomo.exe)", R"(C:\k)", R"(C:\k\config.yaml)",
                           R"(C:\k\mihomo.log)"),
      R"(/s /c ""C:\k\bin\mihomo.exe" -d "C:\k" -f "C:\k\config.yaml" >> "C:\k\mihomo.log" 2>&1")");
}

TEST(ElevatedWatcherCommand, PowerShellStartsTheScriptFromAnyFolder) {
  const std::string lead =
      "Start-Process -FilePath powershell.exe -WindowStyle Hidden -Verb RunAs -ArgumentList ";
  EXPECT_EQ(elevated_watcher_command(R"(C:\k\tun-watch.ps1)"),
            lead + R"('-NoProfile','-ExecutionPolicy','Bypass','-File','C:\k\tun-watch.ps1')");
  for (const std::string dir : kHostilePaths) {
    const std::string script = dir + R"(\tun-watch.ps1)";
    const std::string command = elevated_watcher_command(script);
    ASSERT_EQ(command.rfind(lead, 0), 0u);
    auto items = ps_list(command.substr(lead.size()));
    ASSERT_TRUE(items) << command;
    // Start-Process joins the elements with blanks; the new PowerShell splits them again.
    std::string joined;
    for (const std::string& item : *items) joined += (joined.empty() ? "" : " ") + item;
    EXPECT_EQ(argv_of(joined), (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass",
                                                         "-File", script}))
        << joined;
    // And the command itself reaches PowerShell as one argument of its own command line.
    const auto argv = powershell_argv(command);
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + win_quote_arg(a);
    EXPECT_EQ(argv_of(line), argv);
  }
}

TEST(ToolCommandLines, AsTheToolsExpectThem) {
  EXPECT_EQ(elevated_taskkill_command(1234),
            "Start-Process -FilePath taskkill.exe -WindowStyle Hidden -Verb RunAs -ArgumentList "
            "'/F','/T','/PID','1234'");
  EXPECT_EQ(taskkill_argv(77), (std::vector<std::string>{"taskkill", "/F", "/PID", "77", "/T"}));
  EXPECT_EQ(tasklist_argv(77), (std::vector<std::string>{"tasklist", "/FI", "PID eq 77", "/NH"}));
  EXPECT_EQ(powershell_argv("x"), (std::vector<std::string>{"powershell", "-NoProfile",
                                                            "-NonInteractive", "-Command", "x"}));
  EXPECT_EQ(admin_test_command(),
            "[Security.Principal.WindowsPrincipal]::new([Security.Principal.WindowsIdentity]::"
            "GetCurrent()).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)");
}

TEST(AdminTestPassed, OnlyAZeroExitThatSaysTrue) {
  EXPECT_TRUE(admin_test_passed(0, "True\r\n"));
  EXPECT_TRUE(admin_test_passed(0, "TRUE"));
  EXPECT_FALSE(admin_test_passed(0, "False\r\n"));
  EXPECT_FALSE(admin_test_passed(1, "True\r\n"));
  EXPECT_FALSE(admin_test_passed(0, ""));
}

TEST(TasklistShowsPid, AnyWordThatIsThePid) {
  const std::string row =
      "\r\nmihomo.exe                    4242 Console                    1     31,240 K\r\n";
  EXPECT_TRUE(tasklist_shows_pid(row, 4242));
  EXPECT_FALSE(tasklist_shows_pid(row, 424));
  EXPECT_FALSE(tasklist_shows_pid(row, 1240));
  EXPECT_FALSE(tasklist_shows_pid(
      "INFO: No tasks are running which match the specified criteria.\r\n", 4242));
  // A translated notice, and bytes that are not UTF-8 around the row.
  EXPECT_FALSE(tasklist_shows_pid("信息: 没有运行的任务匹配指定标准。\r\n", 4242));
  EXPECT_TRUE(tasklist_shows_pid("cmd.exe\xFF  4242\xC2\xA0 Services", 4242));
  EXPECT_FALSE(tasklist_shows_pid("", 4242));
}

}  // namespace
}  // namespace larkspan
