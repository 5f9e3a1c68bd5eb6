// The kernel's process: its start with the log, its pid file, life and identity tests, the tree
// kill, the log excerpt of failure messages and the bounded wait.
#include "netguard/kernel_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "netguard/leftovers.h"
#include "netguard/scripted_env.h"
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

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A fake kernel: a script that reports how it was started, then waits.
fs::path script_kernel(const fs::path& data_dir) {
  const fs::path exe = kernel_dir(data_dir) / "bin" / "mihomo";
  write_text(exe,
             "#!/bin/sh\necho \"args: $*\"\necho \"cwd: $(pwd)\"\necho oops >&2\nexec sleep 30\n");
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

// Starts `program ARGS` as a plain child of the test in a group of its own.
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

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::uint32_t u32(pid_t pid) { return static_cast<std::uint32_t>(pid); }

TEST(SpawnKernelProcess, RunsTheKernelInItsFolderWithItsOutputAppendedToTheLog) {
  TempDir dir;
  const fs::path exe = script_kernel(dir.path());
  const fs::path kdir = kernel_dir(dir.path());
  write_text(kdir / "mihomo.log", "previous run\n");
  auto handle = spawn_kernel_process(exe, kdir / "config.yaml", kdir);
  ASSERT_TRUE(handle.ok()) << handle.error();
  EXPECT_EQ(handle->kind, KernelHandle::Kind::Child);
  ASSERT_TRUE(handle->child);
  const std::string expected = "previous run\nargs: -d " + kdir.string() + " -f " +
                               (kdir / "config.yaml").string() + "\ncwd: " + kdir.string() +
                               "\noops\n";
  EXPECT_TRUE(eventually([&] { return read_text(kdir / "mihomo.log") == expected; }))
      << read_text(kdir / "mihomo.log");
  EXPECT_FALSE(handle->child->exited());
  EXPECT_TRUE(pid_alive(handle->child->pid()));
  handle->child->kill();
  handle->child->wait();
  EXPECT_TRUE(handle->child->exited());
  EXPECT_FALSE(pid_alive(handle->child->pid()));
}

TEST(SpawnKernelProcess, ExplainsALogOrAStartThatFails) {
  TempDir dir;
  const fs::path kdir = kernel_dir(dir.path());
  fs::create_directories(kdir / "mihomo.log");  // a folder where the log should be
  auto no_log = spawn_kernel_process(script_kernel(dir.path()), kdir / "config.yaml", kdir);
  ASSERT_FALSE(no_log.ok());
  EXPECT_EQ(no_log.error().rfind("无法写内核日志。", 0), 0u) << no_log.error();
  EXPECT_GT(no_log.error().size(), std::string("无法写内核日志。").size());

  TempDir other;
  auto no_exe =
      spawn_kernel_process(kernel_dir(other.path()) / "bin" / "mihomo",
                           kernel_dir(other.path()) / "config.yaml", fs::path(other.path()));
  ASSERT_FALSE(no_exe.ok());
  EXPECT_EQ(no_exe.error().rfind("无法启动内核。", 0), 0u) << no_exe.error();
}

TEST(WriteKernelPid, ReplacesAPidFileThatCannotBeOpened) {
  TempDir dir;
  const fs::path pid_file = kernel_dir(dir.path()) / "mihomo.pid";
  fs::create_directories(kernel_dir(dir.path()));
  write_kernel_pid(dir.path(), 77);
  EXPECT_EQ(read_text(pid_file), "77");
  // A file that cannot be opened for writing (as the watcher's, which belongs to the
  // administrator): here a link into a folder that does not exist.
  fs::remove(pid_file);
  fs::create_symlink(dir / "gone" / "pid", pid_file);
  write_kernel_pid(dir.path(), 1234);
  EXPECT_FALSE(fs::is_symlink(pid_file));
  EXPECT_EQ(read_text(pid_file), "1234");
  EXPECT_EQ(read_kernel_pid(dir.path()), 1234u);
}

TEST(IsOwnKernelProcess, OnlyAProcessOfThisFoldersKernelFile) {
  TempDir dir;
  const fs::path bin = kernel_dir(dir.path()) / "bin";
  fs::create_directories(bin);
  fs::copy_file("/bin/sleep", bin / "mihomo");
  const pid_t ours = start(bin / "mihomo", {"30"});
  // After a reboot the recorded id may name any program.
  const pid_t other = start("/bin/sleep", {"30"});
  TempDir elsewhere;
  EXPECT_TRUE(eventually([&] { return is_own_kernel_process(dir.path(), u32(ours)); }));
  EXPECT_FALSE(is_own_kernel_process(dir.path(), u32(other)));
  EXPECT_FALSE(is_own_kernel_process(elsewhere.path(), u32(ours)));
  EXPECT_FALSE(is_own_kernel_process(dir.path(), u32(::getpid())));
  EXPECT_FALSE(is_own_kernel_process(dir.path(), 0));
  end(ours);
  end(other);
  EXPECT_FALSE(is_own_kernel_process(dir.path(), u32(ours)));

  // The program itself never counts, whatever the system says of it.
  ScriptedEnv env;
  env.runs_kernel = [](std::uint32_t) { return true; };
  EXPECT_FALSE(is_own_kernel_process(dir.path(), u32(::getpid())));
  EXPECT_TRUE(is_own_kernel_process(dir.path(), 4242));
}

TEST(TaskkillTree, EndsTheTreeButNeverTheProgramItself) {
  ScriptedEnv env;
  const pid_t leader = start("/bin/sh", {"-c", "sleep 30 & wait"});
  taskkill_tree(u32(leader));
  int status = 0;
  ::waitpid(leader, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  taskkill_tree(0);
  taskkill_tree(u32(::getpid()));
  EXPECT_EQ(env.killed, std::vector<std::uint32_t>{u32(leader)});
  EXPECT_TRUE(env.ran.empty());

  env.kind = Env::SystemKind::Windows;
  env.programs = [](const ScriptedEnv::Argv&) { return ScriptedEnv::output("", 128); };
  taskkill_tree(4242);
  taskkill_tree(u32(::getpid()));
  EXPECT_EQ(env.ran, (std::vector<ScriptedEnv::Argv>{{"taskkill", "/F", "/PID", "4242", "/T"}}));
  EXPECT_EQ(env.killed.size(), 1u);
}

TEST(PidAlive, FromTheSystemOrFromTasklist) {
  {
    ScriptedEnv env;
    const pid_t child = start("/bin/sleep", {"30"});
    EXPECT_TRUE(pid_alive(u32(child)));
    end(child);
    EXPECT_FALSE(pid_alive(u32(child)));
    EXPECT_FALSE(pid_alive(0));
  }
  ScriptedEnv env;
  env.kind = Env::SystemKind::Windows;
  struct Case {
    ScriptedEnv::Answer answer;
    bool alive;
  } cases[] = {
      {ScriptedEnv::output("cmd.exe                       4242 Services   0   3,100 K\r\n"), true},
      {ScriptedEnv::output("INFO: No tasks are running which match the specified criteria.\r\n"),
       false},
      // The exit code is not read; a tool that cannot start means dead.
      {ScriptedEnv::output("cmd.exe 4242 Services", 1), true},
      {larkspan::error("not found"), false},
  };
  for (const Case& c : cases) {
    env.programs = [&](const ScriptedEnv::Argv&) { return c.answer; };
    EXPECT_EQ(pid_alive(4242), c.alive);
  }
  EXPECT_EQ(env.ran.back(), (ScriptedEnv::Argv{"tasklist", "/FI", "PID eq 4242", "/NH"}));
  const std::size_t runs = env.ran.size();
  EXPECT_FALSE(pid_alive(0));
  EXPECT_EQ(env.ran.size(), runs);  // no tool for 0
}

TEST(LastLogLine, TheLastShowableLineCut) {
  const std::string ascii(200, 'x');
  std::string han;
  for (int i = 0; i < 200; ++i) han += "内";
  std::string han180;
  for (int i = 0; i < 180; ++i) han180 += "内";
  struct Case {
    std::string log;
    std::string excerpt;
  } cases[] = {
      {"", ""},
      {"\n  \r\n\t\n", ""},
      {"first\nlast\n", " last"},
      {"first\r\nlast\r\n\r\n   \n", " last"},
      {"  indented line  \n", "   indented line  "},
      {"useful\nproxy password=hunter2\n", " useful"},
      {"useful\nnode UUID 6f1c\nSecret: abc\n", " useful"},
      {"only password here", ""},
      {ascii, " " + ascii.substr(0, 180)},
      {han + "\n", " " + han180},
  };
  for (const Case& c : cases) EXPECT_EQ(last_log_line(c.log), c.excerpt) << c.log;
}

TEST(WaitWhile, PollsAtItsIntervalUntilDoneOrTheLimit) {
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::chrono::milliseconds> slept;
  Pacing pacing{2500ms, 50ms, [&] { return now; },
                [&](std::chrono::milliseconds d) {
                  slept.push_back(d);
                  now += d;
                }};
  EXPECT_FALSE(wait_while(pacing, [] { return true; }));
  EXPECT_EQ(slept.size(), 50u);
  EXPECT_EQ(slept.front(), 50ms);

  slept.clear();
  int tests = 0;
  EXPECT_TRUE(wait_while(pacing, [&] { return ++tests < 3; }));
  EXPECT_EQ(slept.size(), 2u);
  EXPECT_TRUE(wait_while(pacing, [] { return false; }));
  EXPECT_EQ(slept.size(), 2u);
}

}  // namespace
}  // namespace larkspan
