// The one disconnect sequence and the stop of a held kernel, with hooks that stand for the
// machine and a clock that jumps, so the 2 s and 8 s bounds pass at once.
#include "kernel/disconnect.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "app/conn_log.h"
#include "app/files.h"
#include "kernel_fixture.h"
#include "netguard/leftovers.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using kernel_testing::FakeChild;
using kernel_testing::FakeController;
using testing_support::TempDir;

// A clock that only moves when a wait sleeps.
struct JumpClock {
  std::shared_ptr<std::atomic<long long>> ms = std::make_shared<std::atomic<long long>>(0);
  Pacing pacing(std::chrono::milliseconds limit, std::chrono::milliseconds interval) const {
    Pacing p{limit, interval};
    p.now = [ms = ms] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load()));
    };
    p.sleep = [ms = ms](std::chrono::milliseconds d) { *ms += d.count(); };
    return p;
  }
  StopTiming timing() const {
    using std::chrono::milliseconds;
    return {pacing(milliseconds(400), milliseconds(40)), pacing(milliseconds(8000), milliseconds(50)),
            pacing(milliseconds(2000), milliseconds(40))};
  }
};

// What the sequence may do to the machine, each answer set by the test and each call counted.
struct Machine {
  bool port_held = false;
  bool recorded_kernel_alive = false;
  std::string restore_error;
  std::string elevated_kill_error;
  int restores = 0;
  int elevated_kills = 0;
  int tree_kills = 0;

  KernelHooks hooks() {
    KernelHooks h;
    h.port_listening = [this](std::uint16_t port) { return port == 7899 && port_held; };
    h.pid_alive = [this](std::uint32_t) { return recorded_kernel_alive; };
    h.own_kernel_alive = [this](const fs::path&, std::uint32_t) { return recorded_kernel_alive; };
    h.kill_process_tree = [this](std::uint32_t) { ++tree_kills; };
    h.restore_system_proxy = [this](const fs::path&) -> Status {
      ++restores;
      if (restore_error.empty()) return {};
      return error(restore_error);
    };
    h.stop_service_kernel = [](const fs::path&) {};
    h.elevated_taskkill = [this](const fs::path&, std::uint32_t) -> Status {
      ++elevated_kills;
      if (elevated_kill_error.empty()) return {};
      return error(elevated_kill_error);
    };
    return h;
  }
};

class Disconnect : public ::testing::Test {
 protected:
  Disconnect() : state_(dir_.path(), std::nullopt) {}

  void write_markers(const std::string& pid = "4242") {
    fs::create_directories(kernel_dir(dir_.path()));
    ASSERT_TRUE(write_file_atomic(kernel_dir(dir_.path()) / "mihomo.pid", pid).ok());
    ASSERT_TRUE(write_file_atomic(kernel_dir(dir_.path()) / "tun.stop", "stop").ok());
  }
  bool markers_left() {
    return fs::exists(kernel_dir(dir_.path()) / "mihomo.pid") ||
           fs::exists(kernel_dir(dir_.path()) / "tun.stop");
  }
  void hold(const std::string& mode, KernelHandle::Kind kind, const std::string& controller) {
    auto child = std::make_shared<FakeChild>();
    kernel_testing::hold_run(state_, child, mode, controller);
    std::lock_guard lock(state_.kernel.mu);
    state_.kernel.value.run->handle.kind = kind;
    if (kind == KernelHandle::Kind::Elevated) state_.kernel.value.run->handle.child.reset();
    child_ = child;
  }

  TempDir dir_;
  AppState state_;
  std::shared_ptr<FakeChild> child_;
  JumpClock clock_;
};

TEST_F(Disconnect, OutcomesAndTheirLogEntries) {
  struct Case {
    const char* what;
    const char* mode;  // null: no run held
    KernelHandle::Kind kind;
    bool port_held;
    bool kernel_stays;  // the recorded (elevated) kernel never goes
    const char* restore_error;
    const char* kill_error;
    const char* phase;
    const char* message;
    bool markers_kept;
  } cases[] = {
      {"rule mode", "rule", KernelHandle::Kind::Child, false, false, "", "", "off",
       "已断开。系统代理已按记录恢复。", false},
      {"global mode", "global", KernelHandle::Kind::Child, false, false, "", "", "off",
       "已断开。系统代理已按记录恢复。", false},
      {"TUN mode", "tun", KernelHandle::Kind::Child, false, false, "", "", "off",
       "已断开。TUN 已关闭，系统代理已按记录恢复。", false},
      {"nothing held", nullptr, KernelHandle::Kind::Child, false, false, "", "", "off",
       "已断开。TUN 已关闭，系统代理已按记录恢复。", false},
      {"restore fails after a clean stop", "rule", KernelHandle::Kind::Child, false, false, "E。",
       "", "failed", "已断开。系统代理恢复失败。E。", false},
      {"restore fails with nothing held", nullptr, KernelHandle::Kind::Child, false, false, "E。",
       "", "failed", "TUN 已关闭。系统代理恢复失败。E。", false},
      {"the port outlives the kernel", "rule", KernelHandle::Kind::Child, true, false, "", "",
       "failed", "127.0.0.1:7899 仍在监听。内核未确认退出。", true},
      {"the port outlives it and restore fails", "rule", KernelHandle::Kind::Child, true, false,
       "E。", "", "failed", "127.0.0.1:7899 仍在监听。内核未确认退出。", true},
      {"the watcher's kernel stays and the elevated kill is refused", "tun",
       KernelHandle::Kind::Elevated, true, true, "", "没有获得管理员权限，TUN 未能关闭。",
       "failed", "没有获得管理员权限，TUN 未能关闭。", true},
      {"the watcher's kernel stays, the kill fails, a free port", "tun",
       KernelHandle::Kind::Elevated, false, true, "E。", "K。", "failed",
       "TUN 未能关闭。TUN 未能关闭。内核进程还在。系统代理恢复失败。E。", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeController controller([](const kernel_testing::Received&) {
      return FakeController::Answer{204, ""};
    });
    write_markers();
    if (c.mode) hold(c.mode, c.kind, controller.address());
    Machine m;
    m.port_held = c.port_held;
    m.recorded_kernel_alive = c.kernel_stays;
    m.restore_error = c.restore_error;
    m.elevated_kill_error = c.kill_error;
    const std::uint64_t epoch = state_.kernel.value.epoch;
    const std::size_t logged = load_conn_log(dir_.path()).size();

    const KernelStatus s = run_disconnect(state_, m.hooks(), clock_.timing());

    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.ok, std::string(c.phase) == "off");
    EXPECT_EQ(state_.kernel.value.epoch, epoch + 1);
    EXPECT_FALSE(state_.kernel.value.run);
    EXPECT_EQ(m.restores, 1);
    EXPECT_EQ(markers_left(), c.markers_kept);
    const auto log = load_conn_log(dir_.path());
    ASSERT_EQ(log.size(), logged + 1);
    EXPECT_EQ(log.back().level, std::string(c.phase) == "off" ? "ok" : "error");
    EXPECT_EQ(log.back().message, c.message);
    if (c.mode && c.kind == KernelHandle::Kind::Child) {
      EXPECT_TRUE(child_->dead) << "the child is killed";
      EXPECT_EQ(m.tree_kills, 1);
    }
    if (c.mode) {
      // The controller was asked to close TUN, with the run's secret.
      const auto got = controller.requests();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].method, "PATCH");
      EXPECT_EQ(got[0].target, "/configs");
      EXPECT_EQ(got[0].body, R"({"tun":{"enable":false}})");
      EXPECT_EQ(got[0].headers.find("Authorization")->second,
                std::string("Bearer ") + kernel_testing::kSecret);
    }
    fs::remove_all(kernel_dir(dir_.path()));
  }
}

TEST_F(Disconnect, APidFileNamingAnythingButOurKernelIsNeverKilled) {
  // A zombie of ours, the program itself and another program (init).
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(kernel_testing::poll_until([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
           info.si_pid == zombie;
  }));
  const std::vector<std::string> pids = {std::to_string(zombie), std::to_string(::getpid()), "1"};
  for (const std::string& pid : pids) {
    SCOPED_TRACE(pid);
    write_markers(pid);
    KernelHooks h = default_kernel_hooks(state_);
    int kills = 0;
    h.elevated_taskkill = [&kills](const fs::path&, std::uint32_t) -> Status {
      ++kills;
      return {};
    };
    h.kill_process_tree = [&kills](std::uint32_t) { ++kills; };
    h.restore_system_proxy = [](const fs::path&) -> Status { return {}; };
    h.port_listening = [](std::uint16_t) { return false; };
    const KernelStatus s = run_disconnect(state_, h, clock_.timing());
    EXPECT_EQ(kills, 0);
    EXPECT_EQ(s.message, "已断开。TUN 已关闭，系统代理已按记录恢复。");
    EXPECT_FALSE(markers_left()) << "markers of no live kernel go";
  }
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(Disconnect, AKernelThatDiedIsNotKilledAgain) {
  // Its pid was reaped and may belong to another program now.
  hold("rule", KernelHandle::Kind::Child, "127.0.0.1:9");
  child_->dead = true;
  Machine m;
  const KernelStatus s = run_disconnect(state_, m.hooks(), clock_.timing());
  EXPECT_EQ(s.message, "已断开。系统代理已按记录恢复。");
  EXPECT_EQ(m.tree_kills, 0);
}

TEST_F(Disconnect, AFaultOnTheWayIsReportedAsNotDone) {
  Machine m;
  KernelHooks h = m.hooks();
  h.restore_system_proxy = [](const fs::path&) -> Status { throw std::runtime_error("boom"); };
  const KernelStatus s = run_disconnect(state_, h, clock_.timing());
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.message, "断开没有完成。");
  EXPECT_EQ(load_conn_log(dir_.path()).back().level, "error");
}

TEST(PatchTunOff, SendsNothingToAnAddressThatIsNoIpSocketAddress) {
  FakeController controller([](const kernel_testing::Received&) {
    return FakeController::Answer{204, ""};
  });
  const std::string port = std::to_string(controller.port());
  const std::vector<std::string> addresses = {"localhost:" + port, "127.0.0.1", "127.0.0.1:x",
                                              "127.0.0.256:" + port, "1.2.3:" + port};
  for (const std::string& address : addresses) {
    patch_tun_off(address, "s");
  }
  EXPECT_TRUE(controller.requests().empty());
  patch_tun_off("127.0.0.1:" + port, "s");
  EXPECT_EQ(controller.requests().size(), 1u);
}

}  // namespace
}  // namespace larkspan
