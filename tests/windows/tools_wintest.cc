// Windows's own tools run for real through the backend, their output read by the portable
// parsers: netstat for the ports, tasklist for liveness, taskkill for the tree kill, and cmd.exe
// as the elevated watcher runs the kernel in it. PowerShell and its elevation prompt cannot be
// run here; what reaches them is checked as the argument list a program receives.
#include <gtest/gtest.h>

#include "netguard/kernel_process.h"
#include "netguard/leftovers.h"
#include "netguard/ports.h"
#include "netguard/routes.h"
#include "netguard/win_command_line.h"
#include "platform/env.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::system_env;
using wintest::eventually;
using wintest::read_text;
using wintest::TempDir;
using wintest::utf8;

TEST(Netstat, EveryRowOfItsTableIsReadAndAListenerMakesThePortTaken) {
  wintest::Listener sockets;
  sockets.connect_one();
  auto listing = system_env().list_tcp_sockets();
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ(listing->layout, platform::TcpSocketListing::Layout::Netstat);
  const auto rows = larkspan::parse_netstat_rows(listing->text);
  std::size_t tcp_lines = 0;
  for (const auto& words : larkspan::lines_of_words(listing->text)) {
    tcp_lines += !words.empty() && words[0] == "TCP";
  }
  EXPECT_EQ(rows.size(), tcp_lines) << listing->text;
  const larkspan::TcpRow accepted{false, "127.0.0.1", sockets.port(), false};
  EXPECT_NE(std::find(rows.begin(), rows.end(), accepted), rows.end()) << listing->text;
  const larkspan::TcpRow listener{false, "127.0.0.1", sockets.port(), true};
  if (std::find(rows.begin(), rows.end(), listener) == rows.end()) {
    GTEST_SKIP() << "this netstat lists no listening sockets (Wine's does not)";
  }
  EXPECT_TRUE(larkspan::port_listening(sockets.port()));
  sockets.close();
  EXPECT_FALSE(larkspan::port_listening(sockets.port()));
}

TEST(Netstat, IsFoundInTheSystemFolderWhenThePathIsEmpty) {
  std::wstring path(32768, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  ::SetEnvironmentVariableW(L"PATH", L"");
  auto listing = system_env().list_tcp_sockets();
  ::SetEnvironmentVariableW(L"PATH", path.c_str());
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_NE(listing->text.find("TCP"), std::string::npos) << listing->text;
}

// A kernel stand-in of the test's own, started as the program starts the kernel.
struct Kernel {
  TempDir data;
  fs::path dir = larkspan::kernel_dir(data.path());
  fs::path exe = wintest::copy_self(dir / L"bin" / L"mihomo.exe");
  larkspan::KernelHandle handle;
  std::uint32_t leaf = 0;

  Kernel() {
    auto started = larkspan::spawn_kernel_process(exe, dir / L"config.yaml", dir);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (!started.ok()) return;
    handle = std::move(*started);
    std::string log;
    EXPECT_TRUE(eventually([&] {
      log = read_text(dir / L"mihomo.log");
      return wintest::pid_value(log, "leaf:").has_value();
    }));
    leaf = wintest::pid_value(log, "leaf:").value_or(0);
  }
  ~Kernel() {
    if (handle.child) {
      handle.child->kill();
      handle.child->wait();
    }
    if (leaf != 0) system_env().kill_process_tree(leaf);
  }
  std::uint32_t pid() const { return handle.child ? handle.child->pid() : 0; }
};

TEST(Tasklist, ItsRowOfARunningProcessHoldsThePid) {
  Kernel kernel;
  ASSERT_NE(kernel.pid(), 0u);
  auto listed = system_env().run_program(larkspan::tasklist_argv(kernel.pid()), 30s, 1 << 16);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_FALSE(listed->timed_out);
  EXPECT_EQ(listed->exit_code, 0);
  if (listed->out.empty()) GTEST_SKIP() << "this tasklist prints no rows (Wine's is a stub)";
  EXPECT_TRUE(larkspan::tasklist_shows_pid(listed->out, kernel.pid())) << listed->out;
  EXPECT_TRUE(larkspan::pid_alive(kernel.pid()));
}

TEST(Taskkill, EndsTheProcessOfThePid) {
  Kernel kernel;
  ASSERT_NE(kernel.pid(), 0u);
  // The tree option is left to the next test: not every taskkill takes it.
  std::vector<std::string> argv = larkspan::taskkill_argv(kernel.pid());
  ASSERT_EQ(argv.back(), "/T");
  argv.pop_back();
  auto run = system_env().run_program_with_errors(argv, 30s, 1 << 16);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->out;
  EXPECT_TRUE(eventually([&] { return kernel.handle.child->exited(); }));
}

TEST(Taskkill, WithTheTreeOptionEndsWhatTheProcessStarted) {
  Kernel kernel;
  ASSERT_NE(kernel.pid(), 0u);
  ASSERT_NE(kernel.leaf, 0u);
  auto run =
      system_env().run_program_with_errors(larkspan::taskkill_argv(kernel.pid()), 30s, 1 << 16);
  ASSERT_TRUE(run.ok()) << run.error();
  if (run->exit_code != 0 && kernel.handle.child->exited() == false) {
    GTEST_SKIP() << "this taskkill does not take /T (Wine's takes /F /PID /IM only): " << run->out;
  }
  EXPECT_TRUE(eventually([&] { return kernel.handle.child->exited(); }));
  EXPECT_TRUE(eventually([&] { return !wintest::runs(kernel.leaf); }));
}

// The kernel as the elevated watcher starts it: cmd.exe with the command line of
// kernel_cmd_arguments, its output appended to the log, in the kernel folder.
TEST(CommandInterpreterWrapper, RunsTheKernelWithEveryPathIntactAndCountsAsRunningIt) {
  TempDir tmp;
  const fs::path data = wintest::make_dir(tmp, L" (x86) & 用户 ^!");
  const fs::path dir = larkspan::kernel_dir(data);
  const fs::path exe = wintest::copy_self(dir / L"bin" / L"mihomo.exe");
  const fs::path cfg = dir / L"config.yaml";
  const fs::path log = dir / L"mihomo.log";
  ASSERT_TRUE(larkspan::safe_for_cmd(utf8(dir)));
  wchar_t comspec[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"ComSpec", comspec, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::wstring interpreter(comspec, n);
  const std::string arguments =
      larkspan::kernel_cmd_arguments(utf8(exe), utf8(dir), utf8(cfg), utf8(log));
  std::wstring line = L"\"" + interpreter + L"\" " +
                      fs::path(std::u8string(arguments.begin(), arguments.end())).wstring();
  // Hidden and without input, as Start-Process -WindowStyle Hidden starts it, and given the
  // null device alone: not this program's own inheritable handles (its output to the caller).
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ASSERT_TRUE(::InitializeProcThreadAttributeList(attrs, 1, 0, &size));
  ASSERT_TRUE(::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul,
                                          sizeof nul, nullptr, nullptr));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  wintest::step("starting cmd.exe");
  const BOOL created =
      ::CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, dir.c_str(),
                       &si.StartupInfo, &pi);
  ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(nul);
  ASSERT_TRUE(created);
  ::CloseHandle(pi.hThread);
  const std::uint32_t wrapper = pi.dwProcessId;

  std::string text;
  wintest::step("waiting for the kernel's leaf in the log");
  const bool started = eventually([&] {
    text = read_text(log);
    return wintest::pid_value(text, "leaf:").has_value();
  });
  EXPECT_TRUE(started) << text;
  EXPECT_EQ(wintest::line_value(text, "args:"),
            wintest::args_line({"-d", utf8(dir), "-f", utf8(cfg)}).substr(5));
  EXPECT_NE(text.find("kernel-stderr"), std::string::npos);

  wintest::step("asking whether the wrapper runs the kernel");
  EXPECT_TRUE(system_env().process_runs(wrapper, exe));
  EXPECT_FALSE(system_env().process_runs(wrapper, wintest::self_exe()));
  EXPECT_TRUE(larkspan::is_own_kernel_process(data, wrapper));

  wintest::step("ending the wrapper's tree");
  system_env().kill_process_tree(wrapper);
  wintest::step("waiting for the wrapper to end");
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  ::CloseHandle(pi.hProcess);
  // Everything that held the log must be gone before the folder goes.
  for (const char* key : {"pid:", "leaf:"}) {
    if (const auto pid = wintest::pid_value(text, key)) {
      wintest::step(std::string("waiting for the process of ") + key + " to end");
      EXPECT_TRUE(eventually([&] { return !wintest::runs(*pid); })) << key << *pid;
    }
  }
  EXPECT_FALSE(system_env().process_runs(wrapper, exe));
  wintest::step("removing the folder");
}

// What PowerShell would be given: the same argument list, received here by the helper in its
// place.
TEST(PowerShellLines, ReachTheProgramAsTheArgumentsTheCallersBuilt) {
  TempDir tmp;
  const fs::path dir = wintest::make_dir(tmp, L" it's 用户");
  const std::vector<std::vector<std::string>> lines = {
      system_env().route_list_command(),
      larkspan::powershell_argv(larkspan::admin_test_command()),
      larkspan::powershell_argv(larkspan::elevated_watcher_command(utf8(dir / L"tun-watch.ps1"))),
      larkspan::powershell_argv(larkspan::elevated_taskkill_command(4242)),
  };
  EXPECT_EQ(lines[0].front(), "powershell");
  for (const auto& argv : lines) {
    std::vector<std::string> instead = {utf8(wintest::self_exe()), "--child", "args"};
    instead.insert(instead.end(), argv.begin() + 1, argv.end());
    auto run = system_env().run_program(instead, 20s, 1 << 20);
    ASSERT_TRUE(run.ok()) << run.error();
    const std::vector<std::string> sent(argv.begin() + 1, argv.end());
    EXPECT_EQ(wintest::line_value(run->out, "args:"), wintest::args_line(sent).substr(5));
  }
}

}  // namespace
