// Ending a kernel left to the elevated watcher, and the elevated kill: only ever a kernel of
// this data folder, within their bounds, with the elevation tool's refusals explained.
#include "netguard/service_kernel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "netguard/launch.h"
#include "netguard/leftovers.h"
#include "netguard/own_network.h"
#include "netguard/scripted_env.h"
#include "netguard/win_command_line.h"
#include "support/temp_dir.h"

extern char** environ;

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Env;
using testing_support::read_text;
using testing_support::ScriptedEnv;
using testing_support::TempDir;
using testing_support::write_text;

// A clock that moves only when the wait sleeps; `on_sleep` sees the number of the sleep.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  std::function<void(int)> on_sleep;

  Pacing pacing(std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
    return Pacing{limit, interval, [this] { return now; },
                  [this](std::chrono::milliseconds d) {
                    now += d;
                    ++sleeps;
                    if (on_sleep) on_sleep(sleeps);
                  }};
  }
};

pid_t start(const fs::path& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

std::uint32_t u32(pid_t pid) { return static_cast<std::uint32_t>(pid); }

// Whether our own child still runs (it is not reaped by anything but this).
bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Whether the process is gone (or dying: it no longer runs the kernel's program) soon.
bool dies(pid_t pid) {
  for (int i = 0; i < 500 && pid_alive(u32(pid)); ++i) std::this_thread::sleep_for(10ms);
  return !pid_alive(u32(pid));
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class ServiceKernel : public testing::Test {
 protected:
  ServiceKernel() { fs::create_directories(kdir_); }

  // A kernel of this folder as far as the system can tell: sleep(1) under the kernel's name.
  pid_t start_own_kernel() {
    fs::create_directories(kdir_ / "bin");
    fs::copy_file("/bin/sleep", kdir_ / "bin" / "mihomo", fs::copy_options::overwrite_existing);
    const pid_t pid = start(kdir_ / "bin" / "mihomo", {"30"});
    // Known as ours once the new program runs.
    for (int i = 0; i < 500 && !is_own_kernel_process(dir_.path(), u32(pid)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return pid;
  }
  void record(std::uint32_t pid) { write_text(kdir_ / "mihomo.pid", std::to_string(pid)); }

  TempDir dir_;
  const fs::path kdir_ = kernel_dir(dir_.path());
  ScriptedEnv env_;
  FakeClock clock_;
};

TEST_F(ServiceKernel, WithoutAPidOnlyTheMarkersGo) {
  write_text(kdir_ / "config.yaml", "keep");
  for (const char* text : {"", "0", "text", "-5"}) {
    write_text(kdir_ / "mihomo.pid", text);
    write_text(kdir_ / "tun.stop", "stop");
    stop_service_kernel(dir_.path(), clock_.pacing(2500ms, 50ms));
    EXPECT_FALSE(fs::exists(kdir_ / "mihomo.pid")) << text;
    EXPECT_FALSE(fs::exists(kdir_ / "tun.stop")) << text;
  }
  EXPECT_TRUE(fs::exists(kdir_ / "config.yaml"));
  EXPECT_TRUE(env_.ran.empty());
  EXPECT_TRUE(env_.killed.empty());
  EXPECT_EQ(clock_.sleeps, 0);

  TempDir empty;  // no kernel folder at all: nothing is created
  stop_service_kernel(empty.path());
  EXPECT_FALSE(fs::exists(kernel_dir(empty.path())));
}

TEST_F(ServiceKernel, ADeadPidGetsTheMarkerAndNoKill) {
  const pid_t gone = start("/bin/true", {});
  ::waitpid(gone, nullptr, 0);
  record(u32(gone));
  stop_service_kernel(dir_.path(), clock_.pacing(2500ms, 50ms));
  EXPECT_EQ(read_text(kdir_ / "tun.stop"), "stop");
  EXPECT_TRUE(fs::exists(kdir_ / "mihomo.pid"));  // left for the caller
  EXPECT_TRUE(env_.killed.empty());
  EXPECT_EQ(clock_.sleeps, 0);
}

TEST_F(ServiceKernel, AnotherProgramUnderARecordedPidIsNeverEnded) {
  // After a reboot the recorded id names some other program.
  const pid_t other = start("/bin/sleep", {"30"});
  record(u32(other));
  stop_service_kernel(dir_.path(), clock_.pacing(2500ms, 50ms));
  EXPECT_TRUE(running(other));
  EXPECT_TRUE(env_.killed.empty());
  EXPECT_EQ(clock_.sleeps, 0);  // no kernel of ours to wait for
  end(other);

  // Nor the program itself.
  record(u32(::getpid()));
  stop_service_kernel(dir_.path(), clock_.pacing(2500ms, 50ms));
  EXPECT_TRUE(env_.killed.empty());
}

TEST_F(ServiceKernel, OurKernelIsEndedAndWaitedFor) {
  const pid_t kernel = start_own_kernel();
  record(u32(kernel));
  stop_service_kernel(dir_.path(), Pacing{2500ms, 5ms});
  EXPECT_EQ(env_.killed, std::vector<std::uint32_t>{u32(kernel)});
  EXPECT_TRUE(dies(kernel));
}

TEST_F(ServiceKernel, AKernelThatDoesNotDieIsGivenUpAfterTheLimit) {
  env_.kills_work = false;  // as a plain kill against an elevated kernel
  const pid_t kernel = start_own_kernel();
  record(u32(kernel));
  stop_service_kernel(dir_.path(), clock_.pacing(2500ms, 50ms));
  EXPECT_EQ(clock_.sleeps, 50);
  EXPECT_TRUE(running(kernel));
  end(kernel);
}

TEST_F(ServiceKernel, APidFileThatVanishesEndsTheWait) {
  env_.kills_work = false;
  const pid_t kernel = start_own_kernel();
  record(u32(kernel));
  clock_.on_sleep = [&](int n) {
    if (n == 3) fs::remove(kdir_ / "mihomo.pid");
  };
  stop_service_kernel(dir_.path(), clock_.pacing(2500ms, 50ms));
  EXPECT_EQ(clock_.sleeps, 3);
  end(kernel);
}

TEST_F(ServiceKernel, TheWatcherEndsItsKernelWhenThePlainKillCannot) {
  if (!testing_support::kOwnNetwork) GTEST_SKIP() << "needs a network namespace of its own";
  const fs::path exe = kdir_ / "bin" / "mihomo";
  fs::create_directories(exe.parent_path());
  fs::copy_file(LARKSPAN_STAND_IN_KERNEL, exe);
  write_text(kdir_ / "config.yaml",
             "mixed-port: 7899\nexternal-controller: 127.0.0.1:9090\nproxies: []\n");
  const fs::path tool = dir_ / "elevate";
  write_text(tool, "#!/bin/sh\nexec \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  env_.admin = false;
  env_.elevation_tool = tool;
  auto handle = launch_kernel(exe, kdir_ / "config.yaml", dir_.path(), true);
  ASSERT_TRUE(handle.ok()) << handle.error();
  const auto pid = read_kernel_pid(dir_.path());
  ASSERT_TRUE(pid);
  // Running as the kernel (not yet as the shell that starts it) once it listens.
  for (int i = 0;
       i < 500 && read_text(kdir_ / "mihomo.log").find("proxy listening at") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(is_own_kernel_process(dir_.path(), *pid));

  env_.kills_work = false;  // only the watcher can end it
  stop_service_kernel(dir_.path(), Pacing{10s, 20ms});
  EXPECT_FALSE(pid_alive(*pid));
  EXPECT_EQ(env_.killed, std::vector<std::uint32_t>{*pid});
  // The watcher removes its marker when it ends.
  for (int i = 0; i < 500 && fs::exists(kdir_ / "tun.stop"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(kdir_ / "tun.stop"));
}

// --- the elevated kill ----------------------------------------------------------------------

fs::path elevation_tool(const fs::path& dir, const std::string& body) {
  const fs::path tool = dir / "elevate";
  write_text(tool, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.calls\"\n" + body);
  fs::permissions(tool, fs::perms::owner_all);
  return tool;
}

TEST_F(ServiceKernel, ElevatedTaskkillAsksOnlyForAKernelOfOurs) {
  env_.elevation_tool = elevation_tool(dir_.path(), "exec \"$@\"\n");
  const pid_t gone = start("/bin/true", {});
  ::waitpid(gone, nullptr, 0);
  const pid_t other = start("/bin/sleep", {"30"});
  for (std::uint32_t pid : {0u, u32(::getpid()), u32(gone), u32(other)}) {
    EXPECT_TRUE(elevated_taskkill(dir_.path(), pid, clock_.pacing(800ms, 50ms)).ok()) << pid;
  }
  EXPECT_FALSE(fs::exists(dir_ / "elevate.calls"));  // no prompt at all
  EXPECT_TRUE(running(other));
  end(other);

  const pid_t kernel = start_own_kernel();
  ASSERT_TRUE(elevated_taskkill(dir_.path(), u32(kernel), Pacing{2s, 5ms}).ok());
  EXPECT_TRUE(dies(kernel));
  EXPECT_EQ(read_text(dir_ / "elevate.calls"),
            "/bin/sh -c kill -KILL \"-$1\" 2>/dev/null || kill -KILL \"$1\" sh " +
                std::to_string(kernel) + "\n");
}

TEST_F(ServiceKernel, ElevatedTaskkillExplainsWhatWentWrong) {
  const pid_t kernel = start_own_kernel();
  struct Case {
    const char* tool;  // null: there is none
    std::string message;
    int sleeps;
  } cases[] = {
      {"echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n",
       "没有获得管理员权限，TUN 未能关闭。", 0},
      {"echo 'Error executing command as another user: Not authorized' >&2\nexit 127\n",
       "TUN 未能关闭。Error executing command as another user: Not authorized ", 0},
      {"echo 'User canceled the request' >&2\nexit 1\n", "没有获得管理员权限，TUN 未能关闭。", 0},
      {"exit 1\n", "TUN 未能关闭。", 0},
      // Granted, but the process is still there after 800 ms.
      {"exit 0\n", "TUN 未能关闭。内核进程还在。", 16},
      {nullptr, "无法关闭 TUN。no elevation tool in tests", 0},
  };
  for (const Case& c : cases) {
    env_.elevation_tool = c.tool ? elevation_tool(dir_.path(), c.tool) : fs::path();
    clock_.sleeps = 0;
    auto killed = elevated_taskkill(dir_.path(), u32(kernel), clock_.pacing(800ms, 50ms));
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error(), c.message);
    EXPECT_EQ(clock_.sleeps, c.sleeps);
    EXPECT_TRUE(running(kernel));
  }
  end(kernel);
}

TEST_F(ServiceKernel, OnWindowsTasklistAndAnElevatedTaskkill) {
  env_.kind = Env::SystemKind::Windows;
  env_.runs_kernel = [](std::uint32_t pid) { return pid == 4242; };
  bool alive = true;
  ScriptedEnv::Answer elevated = ScriptedEnv::output("");
  env_.programs = [&](const ScriptedEnv::Argv& argv) -> ScriptedEnv::Answer {
    if (argv[0] == "tasklist") {
      // argv[2] is "PID eq N".
      return ScriptedEnv::output(alive ? "cmd.exe   " + argv[2].substr(7) +
                                             " Services  0  3,000 K\r\n"
                                       : "INFO: No tasks are running.\r\n");
    }
    return elevated;
  };
  clock_.on_sleep = [&](int n) {
    if (n == 2) alive = false;
  };
  ASSERT_TRUE(elevated_taskkill(dir_.path(), 4242, clock_.pacing(800ms, 50ms)).ok());
  EXPECT_EQ(clock_.sleeps, 2);
  EXPECT_EQ(env_.ran[1], powershell_argv(elevated_taskkill_command(4242)));

  alive = true;
  clock_.on_sleep = nullptr;
  elevated = ScriptedEnv::output("Start-Process : The operation was canceled by the user.\r\n", 1);
  EXPECT_EQ(elevated_taskkill(dir_.path(), 4242, clock_.pacing(800ms, 50ms)).error(),
            "没有获得管理员权限，TUN 未能关闭。");
  // Not a kernel of ours: not even asked.
  env_.ran.clear();
  EXPECT_TRUE(elevated_taskkill(dir_.path(), 4343, clock_.pacing(800ms, 50ms)).ok());
  EXPECT_EQ(env_.ran.size(), 1u);  // tasklist only
}

}  // namespace
}  // namespace larkspan
