// The kernel launch: the direct start, the elevated watcher and its protocol (pid file, stop
// marker, log) through a stand-in for the elevation tool, the Windows path on scripted tools,
// the texts of a failed elevation, and TUN end to end with the stand-in kernel's real device.
#include "netguard/launch.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "netguard/kernel_process.h"
#include "netguard/leftovers.h"
#include "netguard/own_network.h"
#include "netguard/scripted_env.h"
#include "netguard/tun_log.h"
#include "netguard/win_command_line.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Env;
using testing_support::kOwnNetwork;
using testing_support::read_text;
using testing_support::ScriptedEnv;
using testing_support::TempDir;
using testing_support::write_text;

constexpr std::string_view kNotElevated = "没有获得管理员权限，TUN 未启用。网络未改动。";

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// --- texts ----------------------------------------------------------------------------------

TEST(IsElevationCancelled, TheWordsOfARefusedPrompt) {
  for (const char* yes : {"The operation was canceled by the user.", "CANCELLED", "error -128",
                          "操作已被用户取消。"}) {
    EXPECT_TRUE(is_elevation_cancelled(yes)) << yes;
  }
  for (const char* no : {"", "Access is denied.", "cancel", "128", "取 消"}) {
    EXPECT_FALSE(is_elevation_cancelled(no)) << no;
  }
}

TEST(SummarizeOutput, TheFirstNonBlankLineTrimmedAndCut) {
  std::string long_han;
  for (int i = 0; i < 181; ++i) long_han += "错";
  struct Case {
    std::string output;
    std::string summary;
  } cases[] = {
      {"", ""},
      {" \r\n\t\n\xE3\x80\x80\n", ""},
      {"\r\n  Start-Process : This command cannot be run.  \r\nAt line:1\r\n",
       "Start-Process : This command cannot be run. "},
      {std::string(200, 'a'), std::string(180, 'a') + " "},
      {long_han, long_han.substr(0, 180 * 3) + " "},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_output(c.output), c.summary) << c.output;
}

TEST(ElevationFailureMessage, FromTheElevationLogElseTheKernelLog) {
  TempDir dir;
  const fs::path elevate = kernel_dir(dir.path()) / "elevate.log";
  EXPECT_EQ(elevation_failure_message(dir.path(), ""), "内核启动失败。");
  EXPECT_EQ(elevation_failure_message(dir.path(), "a\nlevel=fatal msg=\"Parse config error\"\n"),
            "内核启动失败。 level=fatal msg=\"Parse config error\"");
  write_text(elevate, "The operation was canceled by the user.\r\n");
  EXPECT_EQ(elevation_failure_message(dir.path(), "x"), kNotElevated);
  write_text(elevate, "\r\nStart-Process : access denied\r\nmore\r\n");
  EXPECT_EQ(elevation_failure_message(dir.path(), "x"),
            "TUN 提权失败。Start-Process : access denied 网络未改动。");
  write_text(elevate, " \r\n");
  EXPECT_EQ(elevation_failure_message(dir.path(), "kernel line"), "内核启动失败。 kernel line");
  write_text(elevate, "\xFF\xFE canceled");  // not UTF-8: as if there were none
  EXPECT_EQ(elevation_failure_message(dir.path(), ""), "内核启动失败。");
}

TEST(PowerShellWatcherScript, TheWatcherLineByLine) {
  const WatcherPaths paths{R"(C:\k\bin\mihomo.exe)", R"(C:\k)",
                           R"(C:\k\config.yaml)",    R"(C:\k\mihomo.log)",
                           R"(C:\k\mihomo.pid)",     R"(C:\k\tun.stop)"};
  EXPECT_EQ(
      powershell_watcher_script(paths),
      "\xEF\xBB\xBF"
      "$ErrorActionPreference = 'Stop'\n"
      "$Dir = 'C:\\k'\n"
      "$PidFile = 'C:\\k\\mihomo.pid'\n"
      "$Stop = 'C:\\k\\tun.stop'\n"
      "$cmd = '/s /c \"\"C:\\k\\bin\\mihomo.exe\" -d \"C:\\k\" -f \"C:\\k\\config.yaml\" >> "
      "\"C:\\k\\mihomo.log\" 2>&1\"'\n"
      "if (Test-Path -LiteralPath $Stop) { Remove-Item -LiteralPath $Stop -Force }\n"
      "$proc = Start-Process -FilePath $env:ComSpec -ArgumentList $cmd -WorkingDirectory $Dir "
      "-WindowStyle Hidden -PassThru\n"
      "Set-Content -LiteralPath $PidFile -Value $proc.Id -Encoding ascii\n"
      "while (-not $proc.HasExited) {\n"
      "  if (Test-Path -LiteralPath $Stop) {\n"
      "    & taskkill.exe /F /T /PID $proc.Id | Out-Null\n"
      "    break\n"
      "  }\n"
      "  Start-Sleep -Milliseconds 200\n"
      "}\n"
      "Remove-Item -LiteralPath $Stop -ErrorAction SilentlyContinue\n"
      "exit 0\n");
  // A quote in a path reaches PowerShell doubled, inside single quotes.
  WatcherPaths quoted = paths;
  quoted.kernel_dir = R"(C:\it's\k)";
  EXPECT_NE(powershell_watcher_script(quoted).find(R"($Dir = 'C:\it''s\k')"), std::string::npos);
}

TEST(ShSingleQuote, TheShellGivesBackTheSameText) {
  for (const char* text : {"plain", "", "it's", "''", "$HOME `id` $(id) \\ \" ; & | * ?",
                           "%PATH% ^ 张三 ‘’", "new\nline"}) {
    auto echoed = platform::system_env().run_program(
        {"sh", "-c", "printf %s " + sh_single_quote(text)}, 5s, 4096);
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed->out, text);
  }
}

// --- Windows: the same steps on scripted tools ----------------------------------------------

class WindowsLaunch : public testing::Test {
 protected:
  WindowsLaunch() {
    env_.kind = Env::SystemKind::Windows;
    exe_ = kernel_dir(dir_.path()) / "bin" / "mihomo.exe";
    cfg_ = kernel_dir(dir_.path()) / "config.yaml";
  }

  // The administrator test answers `admin`, the elevated start `elevated`.
  void script(bool admin, ScriptedEnv::Answer elevated) {
    env_.programs = [=](const ScriptedEnv::Argv& argv) -> ScriptedEnv::Answer {
      if (argv == powershell_argv(admin_test_command())) {
        return ScriptedEnv::output(admin ? "True\r\n" : "False\r\n");
      }
      return elevated;
    };
  }

  TempDir dir_;
  ScriptedEnv env_;
  fs::path exe_, cfg_;
};

TEST_F(WindowsLaunch, WithoutRightsTheWatcherIsWrittenAndStartedElevated) {
  write_text(kernel_dir(dir_.path()) / "tun.stop", "stop");
  write_text(kernel_dir(dir_.path()) / "elevate.log", "old");
  script(false, ScriptedEnv::output(""));
  auto handle = launch_kernel(exe_, cfg_, dir_.path(), true);
  ASSERT_TRUE(handle.ok()) << handle.error();
  EXPECT_EQ(handle->kind, KernelHandle::Kind::Elevated);
  EXPECT_FALSE(handle->child);
  const fs::path script_path = kernel_dir(dir_.path()) / "tun-watch.ps1";
  const auto kdir = kernel_dir(dir_.path());
  EXPECT_EQ(read_text(script_path),
            powershell_watcher_script(
                {exe_, kdir, cfg_, kdir / "mihomo.log", kdir / "mihomo.pid", kdir / "tun.stop"}));
  ASSERT_EQ(env_.ran.size(), 2u);
  EXPECT_EQ(env_.ran[1], powershell_argv(elevated_watcher_command(script_path.string())));
  EXPECT_FALSE(fs::exists(kdir / "tun.stop"));
  EXPECT_FALSE(fs::exists(kdir / "elevate.log"));
  EXPECT_FALSE(fs::exists(kdir / "mihomo.pid"));  // the watcher writes it
}

TEST_F(WindowsLaunch, AFailedElevationIsExplained) {
  struct Case {
    ScriptedEnv::Answer run;
    std::string message;
  } cases[] = {
      {ScriptedEnv::output("Start-Process : The operation was Canceled by the user.\r\n", 1),
       std::string(kNotElevated)},
      {ScriptedEnv::output("error -128", 1), std::string(kNotElevated)},
      {ScriptedEnv::output("用户取消了操作", 1), std::string(kNotElevated)},
      {ScriptedEnv::output("", 1), "TUN 提权失败。网络未改动。"},
      {ScriptedEnv::output("\r\n  Start-Process : no such file  \r\nAt line:1\r\n", 1),
       "TUN 提权失败。Start-Process : no such file 网络未改动。"},
      {ScriptedEnv::output(std::string(300, 'e') + "\n", 5),
       "TUN 提权失败。" + std::string(180, 'e') + " 网络未改动。"},
      {larkspan::error("The system cannot find the file specified. (os error 2)"),
       "无法请求管理员权限。The system cannot find the file specified. (os error 2)"},
  };
  for (const Case& c : cases) {
    script(false, c.run);
    auto handle = launch_kernel(exe_, cfg_, dir_.path(), true);
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error(), c.message);
  }
}

TEST_F(WindowsLaunch, AnAdministratorTestThatCannotRunMeansNoRights) {
  env_.programs = [](const ScriptedEnv::Argv& argv) -> ScriptedEnv::Answer {
    if (argv == powershell_argv(admin_test_command())) return larkspan::error("no powershell");
    return ScriptedEnv::output("");
  };
  auto handle = launch_kernel(exe_, cfg_, dir_.path(), true);
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->kind, KernelHandle::Kind::Elevated);
  EXPECT_EQ(env_.ran.size(), 2u);
}

TEST_F(WindowsLaunch, APathCmdCannotTakeIsRefusedBeforeAnyPrompt) {
  TempDir base;
  for (const char* name : {"100%", "a\"b", "tab\there"}) {
    const fs::path data = base / name;
    script(false, ScriptedEnv::output(""));
    env_.ran.clear();
    auto handle = launch_kernel(kernel_dir(data) / "bin" / "mihomo.exe",
                                kernel_dir(data) / "config.yaml", data, true);
    ASSERT_FALSE(handle.ok()) << name;
    EXPECT_EQ(handle.error(),
              "内核路径含有 %、双引号或控制字符，无法安全交给命令行，TUN 未启用。网络未改动。");
    EXPECT_FALSE(fs::exists(kernel_dir(data) / "tun-watch.ps1"));
    EXPECT_EQ(env_.ran.size(), 1u);  // the administrator test only
  }
}

// --- the kernel: a script for plain starts, the stand-in where a real kernel is needed ---------

fs::path script_kernel(const fs::path& data_dir) {
  const fs::path exe = kernel_dir(data_dir) / "bin" / "mihomo";
  write_text(exe, "#!/bin/sh\necho started\nexec sleep 30\n");
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

TEST(LaunchKernel, ADirectStartIsRecordedAtOnce) {
  TempDir dir;
  testing_support::FakeEnv env(dir.path());
  const fs::path exe = script_kernel(dir.path());
  for (bool tun : {false, true}) {
    env.admin = true;  // TUN with rights starts directly as well
    write_text(kernel_dir(dir.path()) / "tun.stop", "stop");
    write_text(kernel_dir(dir.path()) / "elevate.log", "old");
    auto handle = launch_kernel(exe, kernel_dir(dir.path()) / "config.yaml", dir.path(), tun);
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_EQ(handle->kind, KernelHandle::Kind::Child);
    // Recorded before the kernel is anywhere near ready (it has not even printed yet, or just).
    EXPECT_EQ(read_kernel_pid(dir.path()), handle->child->pid());
    EXPECT_EQ(fs::exists(kernel_dir(dir.path()) / "tun.stop"), !tun);
    EXPECT_EQ(fs::exists(kernel_dir(dir.path()) / "elevate.log"), !tun);
    EXPECT_FALSE(fs::exists(kernel_dir(dir.path()) / "tun-watch.sh"));
    handle->child->kill();
    handle->child->wait();
  }
}

TEST(LaunchKernel, AKernelFolderThatCannotBeMade) {
  TempDir dir;
  write_text(dir / "data", "a file, not a folder");
  auto handle = launch_kernel(dir / "x", dir / "y", dir / "data", false);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().rfind("无法创建内核目录。", 0), 0u) << handle.error();
}

// Stand-ins for the elevation tool, by what the user does at the prompt.
fs::path elevation_tool(const fs::path& dir, const std::string& body) {
  const fs::path tool = dir / "elevate";
  write_text(tool, "#!/bin/sh\n" + body);
  fs::permissions(tool, fs::perms::owner_all);
  return tool;
}
const char* const kGrants = "printf '%s\\n' \"$*\" >> \"$0.calls\"\nexec \"$@\"\n";
const char* const kDismisses =
    "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n";
const char* const kRefuses =
    "echo 'Error executing command as another user: Not authorized' >&2\n"
    "echo >&2\necho 'This incident has been reported.' >&2\nexit 127\n";

TEST(LaunchKernel, ARefusedOrMissingElevationIsExplained) {
  TempDir dir;
  testing_support::FakeEnv env(dir.path());
  env.admin = false;
  const fs::path exe = script_kernel(dir.path());
  const fs::path cfg = kernel_dir(dir.path()) / "config.yaml";
  struct Case {
    const char* tool;
    std::string message;
  } cases[] = {
      {kDismisses, std::string(kNotElevated)},
      {kRefuses,
       "TUN 提权失败。Error executing command as another user: Not authorized 网络未改动。"},
      {nullptr, "无法请求管理员权限。no elevation tool in tests"},
  };
  for (const Case& c : cases) {
    env.elevation_tool = c.tool ? elevation_tool(dir.path(), c.tool) : fs::path();
    auto handle = launch_kernel(exe, cfg, dir.path(), true);
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error(), c.message);
    EXPECT_FALSE(read_kernel_pid(dir.path()));
  }
}

std::string config(bool tun) {
  return std::string("mixed-port: 7899\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\n") +
         "external-controller: 127.0.0.1:9090\nsecret: 0123456789abcdef\n" +
         "tun:\n  enable: " + (tun ? "true" : "false") +
         "\n  stack: mixed\n  device: Meta\n  auto-route: true\n" +
         "proxies: []\nrules:\n  - MATCH,DIRECT\n";
}

// The system lets a dead kernel's listening ports go a moment after the process has ended.
bool ports_released() {
  auto listening = [](std::uint16_t port) {
    auto reply = platform::system_env().loopback_exchange(port, "", {100ms, 100ms, 0});
    return reply.ok();
  };
  return eventually([&] { return !listening(7899) && !listening(9090); });
}

// A data folder with the kernel installed and a configuration written.
class RealKernel : public testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnNetwork) GTEST_SKIP() << "needs a network namespace of its own (root)";
  }
  ~RealKernel() override {
    // Whatever this test started ends here, so the next one finds the ports free.
    if (auto pid = read_kernel_pid(data_); pid && pid_alive(*pid)) {
      platform::system_env().kill_process_tree(*pid);
      eventually([&] { return !pid_alive(*pid); });
    }
    if (kOwnNetwork) {
      EXPECT_TRUE(ports_released());
    }
    for (const char* knob : {"LARKSPAN_STAND_IN_CREATE_TUN", "LARKSPAN_STAND_IN_TUN_ERROR"}) {
      ::unsetenv(knob);
    }
  }

  // Puts the kernel where the installation would, with the configuration; gives its path.
  fs::path install(const fs::path& data, bool tun) {
    data_ = data;
    const fs::path exe = kernel_dir(data) / "bin" / "mihomo";
    fs::create_directories(exe.parent_path());
    fs::copy_file(LARKSPAN_STAND_IN_KERNEL, exe);
    write_text(kernel_dir(data) / "config.yaml", config(tun));
    return exe;
  }
  fs::path cfg() const { return kernel_dir(data_) / "config.yaml"; }
  std::string log() const { return read_text(kernel_dir(data_) / "mihomo.log"); }
  bool log_shows(std::string_view text) const {
    return eventually([&] { return log().find(text) != std::string::npos; });
  }

  TempDir dir_;
  testing_support::FakeEnv env_{dir_.path()};
  fs::path data_;
};

bool split_routes_on(const std::string& device) {
  std::ifstream routes("/proc/net/route");
  std::string line;
  int halves = 0;
  while (std::getline(routes, line)) {
    // "Iface Destination Gateway Flags ... Mask": 0.0.0.0/1 and 128.0.0.0/1.
    std::istringstream row(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    row >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask;
    if (iface == device && mask == "00000080" && (dest == "00000000" || dest == "00000080")) {
      ++halves;
    }
  }
  return halves == 2;
}

TEST_F(RealKernel, TheElevatedWatcherRecordsTheKernelAndEndsItOnTheStopMarker) {
  const fs::path exe = install(dir_ / "data", false);
  env_.admin = false;
  env_.elevation_tool = elevation_tool(dir_.path(), kGrants);
  auto handle = launch_kernel(exe, cfg(), data_, true);
  ASSERT_TRUE(handle.ok()) << handle.error();
  EXPECT_EQ(handle->kind, KernelHandle::Kind::Elevated);
  const fs::path kdir = kernel_dir(data_);
  EXPECT_EQ(read_text(dir_ / "elevate.calls"),
            "/bin/sh " + (kdir / "tun-watch.sh").string() + "\n");

  // The watcher has written the pid before it returned: the kernel itself, a group leader.
  auto pid = read_kernel_pid(data_);
  ASSERT_TRUE(pid);
  EXPECT_EQ(read_text(kdir / "mihomo.pid"), std::to_string(*pid) + "\n");
  EXPECT_TRUE(pid_alive(*pid));
  // The pid is the kernel's from the start; the program file is its own once setsid has run it.
  EXPECT_TRUE(eventually([&] { return is_own_kernel_process(data_, *pid); }));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));
  ASSERT_TRUE(log_shows("Mixed(http+socks) proxy listening at: 127.0.0.1:7899")) << log();

  // The stop marker asks the watcher, which ends the kernel and then removes the marker.
  write_text(kdir / "tun.stop", "stop");
  EXPECT_TRUE(eventually([&] { return !pid_alive(*pid); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(kdir / "tun.stop"); }));
  EXPECT_TRUE(fs::exists(kdir / "mihomo.pid"));  // never deleted by the watcher
}

TEST_F(RealKernel, AMarkerLeftBeforeTheWatcherStartsDoesNotStopTheNewKernel) {
  const fs::path exe = install(dir_ / "data", false);
  env_.admin = false;
  // A marker appears between the launch's own clean-up and the watcher's start.
  const fs::path marker = kernel_dir(data_) / "tun.stop";
  env_.elevation_tool = elevation_tool(
      dir_.path(), "echo stop > " + sh_single_quote(marker.string()) + "\n" + kGrants);
  auto handle = launch_kernel(exe, cfg(), data_, true);
  ASSERT_TRUE(handle.ok()) << handle.error();
  auto pid = read_kernel_pid(data_);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(log_shows("Mixed(http+socks) proxy listening at:"));
  std::this_thread::sleep_for(500ms);  // more than two rounds of the watcher's loop
  EXPECT_TRUE(pid_alive(*pid));
}

TEST_F(RealKernel, TheWatcherCopesWithHostilePaths) {
  const fs::path exe = install(dir_ / "it's a \"data\" $HOME `id` %PATH% & ^ ! 张三 ‘x’", false);
  env_.admin = false;
  env_.elevation_tool = elevation_tool(dir_.path(), kGrants);
  auto handle = launch_kernel(exe, cfg(), data_, true);
  ASSERT_TRUE(handle.ok()) << handle.error();
  auto pid = read_kernel_pid(data_);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(eventually([&] { return is_own_kernel_process(data_, *pid); }));
  EXPECT_TRUE(log_shows("Mixed(http+socks) proxy listening at:")) << log();
}

TEST_F(RealKernel, TunComesUpWithARealDeviceAndSplitRoutes) {
  ::setenv("LARKSPAN_STAND_IN_CREATE_TUN", "1", 1);
  for (bool rights : {true, false}) {
    SCOPED_TRACE(rights ? "with rights" : "through the watcher");
    TempDir data;
    const fs::path exe = install(data.path(), true);
    env_.admin = rights;
    env_.elevation_tool = elevation_tool(dir_.path(), kGrants);
    auto handle = launch_kernel(exe, cfg(), data_, true);
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_TRUE(log_shows("[TUN] Tun adapter listening at:")) << log();
    EXPECT_TRUE(tun_adapter_ready(log()));
    EXPECT_EQ(find_tun_start_error(log()), std::nullopt);
    EXPECT_NE(::if_nametoindex("Meta"), 0u);
    EXPECT_TRUE(split_routes_on("Meta"));
    auto pid = read_kernel_pid(data_);
    ASSERT_TRUE(pid);
    platform::system_env().kill_process_tree(*pid);
    if (handle->child) handle->child->wait();
    ASSERT_TRUE(eventually([] { return ::if_nametoindex("Meta") == 0; }));
    EXPECT_FALSE(split_routes_on("Meta"));
    ASSERT_TRUE(ports_released());
  }
}

TEST_F(RealKernel, ATunStartErrorIsExplainedAndARuleStartShowsNoAdapter) {
  ::setenv("LARKSPAN_STAND_IN_TUN_ERROR", "configure tun interface: Access is denied.", 1);
  const fs::path exe = install(dir_ / "data", true);
  env_.admin = true;
  auto tun = launch_kernel(exe, cfg(), data_, true);
  ASSERT_TRUE(tun.ok()) << tun.error();
  ASSERT_TRUE(log_shows("Start TUN listening error:"));
  EXPECT_EQ(find_tun_start_error(log()),
            "TUN 没有起来。需要管理员权限。configure tun interface: Access is denied."
            "内核已停止，网络未改动。");
  EXPECT_FALSE(tun_adapter_ready(log()));
  tun->child->kill();
  tun->child->wait();
  ASSERT_TRUE(ports_released());

  // Only the log written since this launch counts for the next start.
  const std::size_t offset = log().size();
  write_text(kernel_dir(data_) / "config.yaml", config(false));
  auto rule = launch_kernel(exe, cfg(), data_, false);
  ASSERT_TRUE(rule.ok());
  ASSERT_TRUE(eventually([&] {
    return log().find("Mixed(http+socks) proxy listening at:", offset) != std::string::npos;
  })) << log();
  const std::string since = log().substr(offset);
  EXPECT_EQ(find_tun_start_error(since), std::nullopt);
  EXPECT_FALSE(tun_adapter_ready(since));
  rule->child->kill();
  rule->child->wait();
}

}  // namespace
}  // namespace larkspan
