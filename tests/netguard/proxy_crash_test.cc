// A takeover of the system proxy killed at a random moment, again and again: the next start
// must always find the user's own setting, never lose it.
//
// The desktop's settings live in a key file under a temporary folder. 20 rounds run by default;
// LARKSPAN_PROXY_CRASH_ROUNDS=100 runs more by hand.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "platform/env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::TempDir;

std::string gsettings(std::vector<std::string> args) {
  args.insert(args.begin(), "gsettings");
  auto run = platform::system_env().run_program(args, 5s, 1 << 20);
  EXPECT_TRUE(run && run->exit_code == 0) << args[1];
  return run ? run->out : "";
}

std::string desktop_proxy() { return gsettings({"list-recursively", "org.gnome.system.proxy"}); }

pid_t start_driver(const char* what, const std::filesystem::path& data_dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string dir = data_dir.string();
  char* argv[] = {const_cast<char*>(LARKSPAN_PROXY_CRASH_DRIVER), const_cast<char*>(what),
                  const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return pid;
}

// Waits for the driver and for every tool it left running: this process is their subreaper,
// so orphans come back here and the next start begins only after all of them ended, as it
// does after a real crash.
int wait_all(pid_t driver) {
  int driver_status = 0;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (done == driver) driver_status = status;
  }
  return driver_status;
}

struct UserSetting {
  std::vector<std::array<std::string, 3>> keys;  // schema suffix, key, value
};

const UserSetting kSettings[] = {
    {{{"", "mode", "'manual'"},
      {".http", "host", "'10.0.0.2'"},
      {".http", "port", "8080"},
      {".socks", "host", "'fe80::1'"},
      {".socks", "port", "1080"},
      {"", "ignore-hosts", "['*.corp', '10.0.0.0/8']"}}},
    {{{"", "mode", "'auto'"}, {"", "autoconfig-url", "'http://wpad/wpad.dat'"}}},
    {{{"", "mode", "'none'"}, {".https", "host", "'proxy.lan'"}, {"", "ignore-hosts", "@as []"}}},
};

TEST(ProxyCrash, AKilledTakeoverIsUndoneAtTheNextStart) {
  TempDir home;
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const char* wanted = ::getenv("LARKSPAN_PROXY_CRASH_ROUNDS");
  const int rounds = wanted != nullptr ? std::atoi(wanted) : 20;

  // How long a whole takeover takes here (the quickest of three, as the first runs warm the
  // caches), so the kills spread over all of it.
  Clock::duration takeover = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const TempDir probe;
    const auto started = Clock::now();
    ASSERT_EQ(wait_all(start_driver("apply", probe.path())), 0);
    takeover = std::min(takeover, Clock::now() - started);
    ASSERT_EQ(wait_all(start_driver("restore", probe.path())), 0);
  }

  std::mt19937 random(std::random_device{}());
  int losses = 0, killed = 0, changed_at_kill = 0;
  for (int round = 0; round < rounds; ++round) {
    const UserSetting& user = kSettings[round % std::size(kSettings)];
    gsettings({"reset-recursively", "org.gnome.system.proxy"});
    for (const auto& [schema, key, value] : user.keys) {
      gsettings({"set", "org.gnome.system.proxy" + schema, key, value});
    }
    const std::string before = desktop_proxy();
    TempDir data;

    const pid_t driver = start_driver("apply", data.path());
    std::uniform_int_distribution<long> at(
        0, std::chrono::duration_cast<std::chrono::microseconds>(takeover).count() * 11 / 10);
    std::this_thread::sleep_for(std::chrono::microseconds(at(random)));
    ::kill(driver, SIGKILL);
    const int status = wait_all(driver);
    if (WIFSIGNALED(status)) ++killed;
    if (desktop_proxy() != before) ++changed_at_kill;

    ASSERT_EQ(wait_all(start_driver("restore", data.path())), 0) << "round " << round;
    const std::string after = desktop_proxy();
    if (after != before) {
      ++losses;
      ADD_FAILURE() << "round " << round << ": the setting was\n" << before << "and is\n" << after;
    }
  }
  std::printf("runs %d, losses %d, killed before the end %d, setting changed at the kill %d\n",
              rounds, losses, killed, changed_at_kill);
  ::unsetenv("GSETTINGS_BACKEND");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(losses, 0);
}

}  // namespace
