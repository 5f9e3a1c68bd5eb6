// The readiness wait and the log reading under it: the incremental log reader, the mixed-port
// checks, the wait's bounds on an injected clock, and every failure against the stand-in
// kernel's knobs.
#include "kernel/readiness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "client/text.h"
#include "kernel/kernel_files.h"
#include "kernel_fixture.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using kernel_testing::FakeController;
using kernel_testing::Received;
using kernel_testing::StandIn;
using kernel_testing::StandInConfig;
using Answer = FakeController::Answer;
using std::chrono::milliseconds;
using testing_support::TempDir;
using testing_support::write_text;

void append(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The excerpt of failure messages as the tests word it: " " and the last line of the log.
std::string last_line(std::string_view log) {
  while (log.ends_with('\n')) log.remove_suffix(1);
  return " " + std::string(log.substr(log.rfind('\n') + 1));
}

// --- log reading ---------------------------------------------------------------------------------

TEST(LogReader, ReadsWhatWasWrittenSinceTheOffset) {
  TempDir dir;
  const fs::path log = dir / "mihomo.log";
  write_text(log, "an earlier run\n");
  LogReader reader(log, 15);
  EXPECT_EQ(reader.read(), "");
  append(log, "line one\n");
  EXPECT_EQ(reader.read(), "line one\n");
  append(log, "line two");
  EXPECT_EQ(reader.read(), "line one\nline two");
}

TEST(LogReader, ReadsOnlyTheNewBytes) {
  TempDir dir;
  const fs::path log = dir / "mihomo.log";
  write_text(log, "first\n");
  LogReader reader(log, 0);
  ASSERT_EQ(reader.read(), "first\n");
  // Bytes already read are not read again, even when they changed in place.
  {
    std::fstream f(log, std::ios::binary | std::ios::in | std::ios::out);
    f.write("FIRST\n", 6);
  }
  append(log, "second\n");
  EXPECT_EQ(reader.read(), "first\nsecond\n");
}

TEST(LogReader, KeepsACharacterSplitAcrossTwoReadsWhole) {
  TempDir dir;
  const fs::path log = dir / "mihomo.log";
  write_text(log, "");
  LogReader reader(log, 0);
  const std::string word = "监听";  // 6 bytes
  append(log, "msg=" + word.substr(0, 4));
  EXPECT_EQ(reader.read(), "msg=监");
  append(log, word.substr(4, 1));
  EXPECT_EQ(reader.read(), "msg=监");
  append(log, word.substr(5) + "\n");
  EXPECT_EQ(reader.read(), "msg=监听\n");
  // Bytes that can never form a character are replaced as a decoding of the whole text does.
  append(log,
         "a\xff"
         "b\xe7\x9b"
         "c\n");
  EXPECT_EQ(reader.read(), utf8_lossy(testing_support::read_text(log)));
  EXPECT_NE(reader.read().find("a\uFFFDb\uFFFD"), std::string::npos);
}

TEST(LogReader, StartsAgainWhenTheFileShrank) {
  TempDir dir;
  const fs::path log = dir / "mihomo.log";
  write_text(log, "0123456789");
  LogReader reader(log, 4);
  append(log, "abcdef");
  ASSERT_EQ(reader.read(), "456789abcdef");
  // Cut below what was read, but not below the offset: again from the offset.
  write_text(log, "0123XY");
  EXPECT_EQ(reader.read(), "XY");
  // Replaced by a file shorter than the offset: from its first byte.
  write_text(log, "new");
  EXPECT_EQ(reader.read(), "new");
}

TEST(LogReader, AMissingFileReadsAsNothingUntilItAppears) {
  TempDir dir;
  EXPECT_EQ(kernel_log_offset(dir.path()), 0u);
  LogReader reader(kernel_log_path(dir.path()), kernel_log_offset(dir.path()));
  EXPECT_EQ(reader.read(), "");
  write_text(kernel_log_path(dir.path()), "started\n");
  EXPECT_EQ(reader.read(), "started\n");
  EXPECT_EQ(kernel_log_offset(dir.path()), 8u);
}

TEST(LogReader, DropsItsOldestLinesPastItsBound) {
  TempDir dir;
  const fs::path log = dir / "mihomo.log";
  write_text(log, "");
  LogReader reader(log, 0, 64);
  for (int i = 0; i < 40; ++i) append(log, "line " + std::to_string(i) + "\n");
  const std::string& text = reader.read();
  EXPECT_LE(text.size(), 64u);
  EXPECT_TRUE(text.starts_with("line ")) << text;
  EXPECT_TRUE(text.ends_with("line 39\n")) << text;
}

// --- mixed port lines ----------------------------------------------------------------------------

constexpr const char* kListening =
    R"(time="2025-01-01T00:00:00.000000000Z" level=info msg="Mixed(http+socks) proxy listening at: 127.0.0.1:7899")";

TEST(MixedPortLines, TheListeningLineNamesThePort) {
  EXPECT_TRUE(log_shows_mixed_listening(std::string("x\r\n") + kListening + "\r\n", 7899));
  EXPECT_FALSE(log_shows_mixed_listening(kListening, 7898));
  // Both texts must be on one line.
  EXPECT_FALSE(log_shows_mixed_listening(
      "Mixed(http+socks) proxy listening at: 0.0.0.0:1\nRESTful API listening at: 127.0.0.1:7899",
      7899));
}

TEST(MixedPortLines, BindFailures) {
  const std::string in_use =
      R"(level=error msg="Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7899: bind: address already in use")";
  const std::string windows =
      "level=error msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7899: bind: "
      "Only one usage of each socket address is normally permitted.\"";
  const std::string denied =
      R"(level=error msg="Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7899: bind: permission denied")";
  const std::string other_port =
      R"(level=error msg="Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7898: bind: permission denied")";
  const std::string taken = "127.0.0.1:7899 已被占用，内核没有绑上。内核已停止。";
  const std::string not_listening = "混合端口 127.0.0.1:7899 没有监听。内核已停止。";
  struct Case {
    std::string text;
    bool listening_now;
    std::optional<std::string> want;
  } cases[] = {
      {in_use, true, taken},
      {windows, true, taken},
      {in_use, false, std::nullopt},  // the port is free again: no verdict yet
      {denied, false, not_listening},
      {denied + "\n" + in_use, true, taken},
      {other_port, true, std::nullopt},
      {in_use + "\n" + kListening, true, std::nullopt},
      {"Start mixed without the word for failure :7899", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto listening = [&](std::uint16_t port) {
      EXPECT_EQ(port, 7899);
      return c.listening_now;
    };
    EXPECT_EQ(mixed_bind_failure(c.text, 7899, listening), c.want) << c.text;
  }
}

// --- the wait on fakes -------------------------------------------------------------------------

// A clock that only moves when the wait sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  KernelClock clock() {
    return {[this] { return now; },
            [this](milliseconds d) {
              now += d;
              ++sleeps;
            }};
  }
};

// A listener on a free port standing in for the mixed port: takes connections and closes them.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) ::close(c);
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class WaitOnFakes : public ::testing::Test {
 protected:
  WaitOnFakes() : state_(dir_.path(), std::nullopt), recording_(state_) {
    hooks().last_log_line = last_line;
    timing_.clock = clock_.clock();
    write_text(kernel_log_path(dir_.path()), "an earlier run\n");
    request_.log_offset = kernel_log_offset(dir_.path());
    request_.handle.child = child_;
    request_.controller = {controller_.address(), "s"};
    request_.mixed_port = mixed_.port();
  }
  KernelHooks& hooks() { return recording_.hooks; }
  void kernel_writes(const std::string& line) { append(kernel_log_path(dir_.path()), line + "\n"); }
  std::string listening_line() {
    return "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixed_.port());
  }
  Readiness wait() { return wait_for_kernel_ready(state_, request_, hooks(), timing_); }

  TempDir dir_;
  AppState state_;
  kernel_testing::RecordingHooks recording_;
  FakeClock clock_;
  ReadinessTiming timing_;
  ReadinessRequest request_;
  std::shared_ptr<kernel_testing::FakeChild> child_ = std::make_shared<kernel_testing::FakeChild>();
  Listener mixed_;
  std::string configs_ = R"({"sniffing":true,"tun":{"enable":false}})";
  FakeController controller_{[this](const Received& r) {
    if (r.target == "/version") return Answer{200, R"({"meta":true,"version":"v1.19.33"})"};
    return Answer{200, configs_};
  }};
};

TEST_F(WaitOnFakes, ReadyOnceEverySignIsThere) {
  kernel_writes(listening_line());
  const Readiness r = wait();
  EXPECT_EQ(r.outcome, Readiness::Outcome::Ready) << r.message;
  EXPECT_EQ(clock_.sleeps, 0);
}

TEST_F(WaitOnFakes, RunsOutAtTenSecondsWhenTheMixedPortNeverComes) {
  kernel_writes("level=info msg=\"Initial configuration complete, total time: 3ms\"");
  const auto start = clock_.now;
  const Readiness r = wait();
  EXPECT_EQ(r.outcome, Readiness::Outcome::Failed);
  EXPECT_EQ(r.message, "混合端口 127.0.0.1:" + std::to_string(mixed_.port()) +
                           " 没有监听。内核已停止。 level=info msg=\"Initial configuration "
                           "complete, total time: 3ms\"");
  EXPECT_EQ(clock_.now - start, std::chrono::seconds(10));
  EXPECT_TRUE(controller_.requests().empty()) << "no controller request without the listener";
}

TEST_F(WaitOnFakes, AControllerThatNeverPassesRunsOutAtTenSeconds) {
  kernel_writes(listening_line());
  configs_ = R"({"tun":{"enable":false}})";  // no "sniffing"
  const auto start = clock_.now;
  const Readiness r = wait();
  EXPECT_EQ(r.outcome, Readiness::Outcome::Failed);
  EXPECT_EQ(r.message, "内核没有在限定时间内就绪。 " + listening_line());
  EXPECT_EQ(clock_.now - start, std::chrono::seconds(10));
}

TEST_F(WaitOnFakes, TunModeMayWaitUntilTwentyFiveSeconds) {
  request_.tun = true;
  kernel_writes(listening_line());
  timing_.tick = milliseconds(500);  // fewer controller rounds; the bounds stay real
  const auto start = clock_.now;
  Readiness r = wait();
  EXPECT_EQ(r.outcome, Readiness::Outcome::Failed);
  EXPECT_EQ(r.message, "TUN 没有在限定时间内就绪。内核已停止，网络未改动。");
  EXPECT_EQ(clock_.now - start, std::chrono::seconds(25));

  // Without the mixed port a TUN start gets no longer than any other.
  TempDir other;
  AppState state(other.path(), std::nullopt);
  request_.log_offset = 0;
  clock_.now = {};
  r = wait_for_kernel_ready(state, request_, hooks(), timing_);
  EXPECT_EQ(r.outcome, Readiness::Outcome::Failed);
  EXPECT_EQ(clock_.now, std::chrono::steady_clock::time_point{} + std::chrono::seconds(10));
}

TEST_F(WaitOnFakes, ADisconnectEndsTheWaitAtItsNextTick) {
  timing_.clock.sleep = [this](milliseconds) { kernel_testing::drop_run(state_); };
  const Readiness r = wait();
  EXPECT_EQ(r.outcome, Readiness::Outcome::EpochChanged);
}

TEST_F(WaitOnFakes, AKernelGoneFromTheWatcherIsExplainedByTheElevationLog) {
  request_.handle = KernelHandle{KernelHandle::Kind::Elevated, nullptr};
  std::vector<std::uint32_t> asked;
  hooks().pid_alive = [&](std::uint32_t pid) {
    asked.push_back(pid);
    return false;
  };
  hooks().elevation_failure_message = [&](const fs::path& data_dir, std::string_view log) {
    EXPECT_EQ(data_dir, dir_.path());
    return "提权日志：" + std::string(log);
  };
  kernel_writes("watcher started");
  // No pid written yet: the watcher's kernel counts as alive.
  timing_.clock.sleep = [&](milliseconds) {
    clock_.now += milliseconds(20);
    write_text(dir_ / "kernel" / "mihomo.pid", "5151\r\n");
  };
  const Readiness r = wait();
  EXPECT_EQ(r.outcome, Readiness::Outcome::Failed);
  EXPECT_EQ(r.message, "提权日志：watcher started\n");
  EXPECT_EQ(asked, std::vector<std::uint32_t>{5151});
}

// --- the wait against the stand-in's knobs -------------------------------------------------------

class WaitOnStandIn : public ::testing::Test {
 protected:
  WaitOnStandIn() : state_(dir_.path(), std::nullopt), recording_(state_) {
    KernelHooks& h = recording_.hooks;
    h.last_log_line = last_line;
    h.elevation_failure_message = [last = h.last_log_line](const fs::path&, std::string_view log) {
      return "内核启动失败。" + last(log);
    };
    h.find_tun_start_error = [](std::string_view log) -> std::optional<std::string> {
      if (log.find("Start TUN listening error:") == std::string_view::npos) return std::nullopt;
      return "TUN 没有起来。";
    };
  }
  void SetUp() override {
    ASSERT_TRUE(kernel_testing::in_own_network()) << "needs a network namespace (run as root)";
  }

  /// Starts the stand-in with the configuration and knobs and waits for it in `tun` mode. With
  /// `settled`, the wait begins only once the kernel's log shows that text.
  Readiness start(const StandInConfig& config, std::vector<std::string> knobs, bool tun,
                  const char* settled = nullptr) {
    write_text(kernel_log_path(dir_.path()), "an earlier run\n");
    ReadinessRequest request;
    request.log_offset = kernel_log_offset(dir_.path());
    kernel_ = std::make_shared<StandIn>(dir_.path(), kernel_testing::stand_in_config(config),
                                        std::move(knobs));
    if (settled != nullptr) {
      EXPECT_TRUE(kernel_->log_shows(settled)) << kernel_->log();
    }
    request.handle.child = kernel_;
    request.tun = tun;
    request.controller = {"127.0.0.1:9090", kernel_testing::kSecret};
    return wait_for_kernel_ready(state_, request, recording_.hooks, timing_);
  }

  TempDir dir_;
  AppState state_;
  kernel_testing::RecordingHooks recording_;
  ReadinessTiming timing_;
  std::shared_ptr<StandIn> kernel_;
};

TEST_F(WaitOnStandIn, ReadyInEveryMode) {
  struct Case {
    std::string mode;
    bool tun;
  } cases[] = {{"rule", false}, {"global", false}, {"rule", true}};
  for (const auto& c : cases) {
    const Readiness r = start({.mode = c.mode, .tun = c.tun}, {}, c.tun);
    EXPECT_EQ(r.outcome, Readiness::Outcome::Ready) << c.mode << " " << c.tun << ": " << r.message;
    kernel_.reset();
  }
}

TEST_F(WaitOnStandIn, EachFailureHasItsText) {
  // A failure the kernel shows ends the wait at once, so those cases keep the real limits and
  // a kernel slow to start under load is still seen failing for its own reason. The two that
  // can only end by running out of time get short limits. A case whose verdict depends on a
  // line the kernel writes after its mixed port and controller are up (which would otherwise
  // look ready for a moment) is waited on once the kernel's log shows that line.
  const ReadinessTiming real_limits;
  constexpr const char* kRefused = "Start Mixed(http+socks) server error";
  constexpr const char* kMixedUp = "Mixed(http+socks) proxy listening at: 127.0.0.1:7899";
  constexpr const char* kTunUp = "[TUN] Tun adapter listening at:";
  struct Case {
    const char* what;
    StandInConfig config;
    std::vector<std::string> knobs;
    bool tun;
    std::string want;  // the message, or its beginning when it ends with "…"
    const char* settled = nullptr;  // the log text of the state the kernel then stays in
    bool times_out = false;
  } cases[] = {
      {"wrong version",
       {},
       {"LARKSPAN_STAND_IN_VERSION=v1.19.32"},
       false,
       "内核版本不是 v1.19.33（v1.19.32）。已停止。"},
      {"sniffing off",
       {},
       {"LARKSPAN_STAND_IN_SNIFFING_OFF=1"},
       false,
       "流量嗅探没有启用。内核已停止。"},
      {"sniffer not configured", {.sniffer = false}, {}, false, "流量嗅探没有启用。内核已停止。"},
      {"port not listening",
       {},
       {"LARKSPAN_STAND_IN_REFUSE_BIND=1"},
       false,
       "混合端口 127.0.0.1:7899 没有监听。内核已停止。 time=…",
       kRefused,
       true},
      {"TUN error",
       {.tun = true},
       {"LARKSPAN_STAND_IN_TUN_ERROR=configure tun interface: Access is denied."},
       true,
       "TUN 没有起来。"},
      {"TUN in rule mode",
       {.tun = true},
       {},
       false,
       "规则或全局模式不应启动 TUN。内核已停止，系统路由未改动。",
       kTunUp},
      {"TUN never up",
       {.tun = false},
       {},
       true,
       "TUN 没有在限定时间内就绪。内核已停止，网络未改动。",
       kMixedUp,
       true},
      {"kernel exited",
       {},
       {"LARKSPAN_STAND_IN_REFUSE_BIND=1", "LARKSPAN_STAND_IN_EXIT_AFTER_MS=200"},
       false,
       "内核启动失败。 time=…"},
  };
  for (const auto& c : cases) {
    timing_.ready_limit = c.times_out ? milliseconds(1500) : real_limits.ready_limit;
    timing_.tun_ready_limit = c.times_out ? milliseconds(2500) : real_limits.tun_ready_limit;
    const Readiness r = start(c.config, c.knobs, c.tun, c.settled);
    EXPECT_EQ(r.outcome, Readiness::Outcome::Failed) << c.what;
    if (c.want.ends_with("…")) {
      const std::string head = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(r.message.starts_with(head)) << c.what << ": " << r.message;
    } else {
      EXPECT_EQ(r.message, c.want) << c.what;
    }
    kernel_.reset();
  }
}

TEST_F(WaitOnStandIn, APortHeldByAnotherProgramIsNamed) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;  // earlier kernels of this process may have left the port in TIME_WAIT
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7899);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  const Readiness r = start({}, {}, false);
  ::close(blocker);
  EXPECT_EQ(r.outcome, Readiness::Outcome::Failed);
  EXPECT_EQ(r.message, "127.0.0.1:7899 已被占用，内核没有绑上。内核已停止。");
}

TEST_F(WaitOnStandIn, ASlowKernelIsGivenTheRealTenSeconds) {
  // Ready after a start of 2 s, well inside the bound.
  Readiness r = start({}, {"LARKSPAN_STAND_IN_START_DELAY_MS=2000"}, false);
  EXPECT_EQ(r.outcome, Readiness::Outcome::Ready) << r.message;
  kernel_.reset();
  // Not listening within 10 s.
  const auto begun = std::chrono::steady_clock::now();
  r = start({}, {"LARKSPAN_STAND_IN_START_DELAY_MS=12000"}, false);
  EXPECT_EQ(r.outcome, Readiness::Outcome::Failed);
  EXPECT_TRUE(r.message.starts_with("混合端口 127.0.0.1:7899 没有监听。内核已停止。")) << r.message;
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
}

}  // namespace
}  // namespace larkspan
