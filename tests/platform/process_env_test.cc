// The Linux backend's process calls: the kernel's start with its log, liveness from /proc,
// telling our program file from others, tree kills, rights, the elevated run and the loopback
// exchange.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/env.h"
#include "support/hanging_peer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::system_env;
using testing_support::read_text;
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

// A plain child of the test (not through the backend), in its own group.
pid_t spawn_plain(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// A copy of sleep(1) under the name the kernel has.
fs::path copy_of_sleep(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path copy = dir / "mihomo";
  fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
  return copy;
}

std::uint32_t u32(pid_t pid) { return static_cast<std::uint32_t>(pid); }

TEST(SpawnLogged, AppendsBothStreamsInItsFolderWithoutInputAsAGroupLeader) {
  TempDir dir;
  write_text(dir / "k.log", "earlier run\n");
  auto child = system_env().spawn_logged(
      {"/bin/sh", "-c",
       "echo out; echo err >&2; pwd; read line && echo got-input || echo no-input; "
       "[ \"$(cut -d ' ' -f 5 /proc/$$/stat)\" = $$ ] && echo leader"},
      dir.path(), dir / "k.log");
  ASSERT_TRUE(child.ok()) << child.error().text;
  (*child)->wait();
  EXPECT_TRUE((*child)->exited());
  EXPECT_EQ(read_text(dir / "k.log"),
            "earlier run\nout\nerr\n" + dir.path().string() + "\nno-input\nleader\n");
}

TEST(SpawnLogged, TellsALogFailureFromAStartFailure) {
  TempDir dir;
  fs::create_directories(dir / "log-is-a-folder");
  auto no_log = system_env().spawn_logged({"/bin/true"}, dir.path(), dir / "log-is-a-folder");
  ASSERT_FALSE(no_log.ok());
  EXPECT_TRUE(no_log.error().log);
  EXPECT_FALSE(no_log.error().text.empty());

  auto no_program = system_env().spawn_logged({(dir / "missing").string()}, dir.path(), dir / "l");
  ASSERT_FALSE(no_program.ok());
  EXPECT_FALSE(no_program.error().log);
  EXPECT_NE(no_program.error().text.find("No such file"), std::string::npos);
}

TEST(SpawnLogged, KillEndsTheWholeGroup) {
  TempDir dir;
  auto child = system_env().spawn_logged({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, dir.path(),
                                         dir / "k.log");
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(eventually([&] { return !read_text(dir / "k.log").empty(); }));
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(read_text(dir / "k.log")));
  EXPECT_TRUE(system_env().process_alive(grandchild));
  (*child)->kill();
  (*child)->wait();
  EXPECT_TRUE(eventually([&] { return !system_env().process_alive(grandchild); }));
}

TEST(ProcessAlive, AZombieIsDeadAndOurOwnIsReaped) {
  const pid_t pid = spawn_plain({"/bin/sh", "-c", "exit 0"});
  // Ended but not reaped: /proc still shows it, as a zombie.
  ASSERT_TRUE(eventually([&] {
    return read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
  }));
  EXPECT_FALSE(system_env().process_alive(u32(pid)));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);

  const pid_t sleeper = spawn_plain({"/bin/sleep", "30"});
  EXPECT_TRUE(system_env().process_alive(u32(sleeper)));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_FALSE(system_env().process_alive(u32(sleeper)));

  EXPECT_TRUE(system_env().process_alive(u32(::getpid())));
  EXPECT_FALSE(system_env().process_alive(0));
  EXPECT_FALSE(system_env().process_alive(4294967295u));
}

TEST(ProcessRuns, ComparesTheProgramFileAfterResolvingLinks) {
  TempDir dir;
  const fs::path kernel = copy_of_sleep(dir / "bin");
  fs::create_symlink(dir / "bin", dir / "link");
  const pid_t pid = spawn_plain({kernel.string(), "30"});
  ASSERT_TRUE(eventually([&] { return system_env().process_runs(u32(pid), kernel); }));
  EXPECT_TRUE(system_env().process_runs(u32(pid), dir / "link" / "mihomo"));
  EXPECT_FALSE(system_env().process_runs(u32(pid), "/bin/sleep"));
  EXPECT_FALSE(system_env().process_runs(u32(::getpid()), kernel));
  EXPECT_FALSE(system_env().process_runs(0, kernel));

  // A program file replaced while it runs still names the running kernel.
  fs::remove(kernel);
  copy_of_sleep(dir / "bin");
  EXPECT_TRUE(system_env().process_runs(u32(pid), kernel));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(system_env().process_runs(u32(pid), kernel));
}

// Runs `check` in a child that has dropped to the user nobody; gives its answer.
bool as_nobody(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop to nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(ProcessRuns, AnotherUsersKernelIsKnownByItsCommandLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another user";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
  const fs::path kernel = copy_of_sleep(dir / "bin");
  const pid_t pid = spawn_plain({kernel.string(), "30"});
  ASSERT_TRUE(eventually([&] { return system_env().process_runs(u32(pid), kernel); }));
  // The administrator's process hides its program file from the user, not its arguments.
  EXPECT_TRUE(as_nobody([&] { return system_env().process_runs(u32(pid), kernel); }));
  EXPECT_FALSE(as_nobody([&] { return system_env().process_runs(u32(pid), "/bin/sleep"); }));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(KillProcessTree, EndsTheGroupOfALeaderAndALoneProcess) {
  TempDir dir;
  const pid_t leader = spawn_plain(
      {"/bin/sh", "-c", "sleep 30 & echo $! > '" + (dir / "child").string() + "'; wait"});
  ASSERT_TRUE(eventually([&] { return !read_text(dir / "child").empty(); }));
  const auto child = static_cast<std::uint32_t>(std::stoul(read_text(dir / "child")));
  system_env().kill_process_tree(u32(leader));
  ::waitpid(leader, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !system_env().process_alive(child); }));

  // Not the leader of a group (the test's own group): only the process itself.
  const pid_t lone = ::fork();
  if (lone == 0) {
    ::pause();
    ::_exit(0);
  }
  system_env().kill_process_tree(u32(lone));
  int status = 0;
  ::waitpid(lone, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  system_env().kill_process_tree(0);  // nothing, and above all not the whole session
}

TEST(IsAdmin, RootOrTheNetworkCapability) {
  if (::geteuid() != 0) {
    EXPECT_FALSE(system_env().is_admin());
    GTEST_SKIP() << "the rest needs root";
  }
  EXPECT_TRUE(system_env().is_admin());
  EXPECT_FALSE(as_nobody([] { return system_env().is_admin(); }));
}

TEST(RunProgramWithErrors, ErrorOutputComesFirst) {
  auto run = system_env().run_program_with_errors(
      {"sh", "-c", "echo out; echo err >&2; echo more-err >&2; exit 4"}, 5s, 1 << 16);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "err\nmore-err\nout\n");
  EXPECT_EQ(run->exit_code, 4);

  auto capped = system_env().run_program_with_errors(
      {"sh", "-c", "head -c 5000 /dev/zero >&2; echo out"}, 5s, 100);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->out.size(), 100u);
}

// A loopback server that reads the request and answers with `reply`, then closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply, bool answer = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), answer] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      received_.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (answer) {
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        std::this_thread::sleep_for(1s);
      }
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

TEST(LoopbackExchange, SendsTheRequestAndReadsABoundedAnswer) {
  const platform::Env::ExchangeLimits limits{200ms, 400ms, 65536};
  {
    OneShotServer server("HTTP/1.1 200 OK\r\n\r\nhello");
    auto reply = system_env().loopback_exchange(server.port(), "GET / HTTP/1.1\r\n\r\n", limits);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\n\r\nhello");
  }
  {
    OneShotServer flood(std::string(1 << 20, 'x'));
    auto reply = system_env().loopback_exchange(flood.port(), "GET / HTTP/1.1\r\n\r\n", limits);
    ASSERT_TRUE(reply.ok());
    EXPECT_GT(reply->size(), 65536u);
    EXPECT_LE(reply->size(), 65536u + 2048u);
  }
  {
    // A peer that never answers costs one read time-out and gives what arrived: nothing.
    OneShotServer silent("", false);
    auto reply = system_env().loopback_exchange(silent.port(), "GET / HTTP/1.1\r\n\r\n",
                                                {200ms, 50ms, 65536});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, "");
  }
  // Nothing listens: the connection fails.
  const std::string refused = testing_support::refused_host();
  const auto port = static_cast<std::uint16_t>(std::stoi(refused.substr(refused.rfind(':') + 1)));
  EXPECT_FALSE(system_env().loopback_exchange(port, "GET / HTTP/1.1\r\n\r\n", limits).ok());
}

}  // namespace
