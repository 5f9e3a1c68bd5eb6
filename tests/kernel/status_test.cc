// The status poll: the traffic sample and its rates, the DNS label, and the watchdog paths
// (a dead kernel, TUN switched off, another program changing the network), against fake
// controllers and the stand-in kernel.
#include "kernel/status.h"

#include <gtest/gtest.h>

#include "app/conn_log.h"
#include "client/http.h"
#include "kernel_fixture.h"
#include "support/hanging_peer.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

using kernel_testing::FakeChild;
using kernel_testing::FakeController;
using kernel_testing::Received;
using kernel_testing::RecordingHooks;
using Answer = FakeController::Answer;
using std::chrono::milliseconds;

TEST(TrafficSample, CountsConnectionsByTheirFirstChain) {
  auto s = parse_connections(200, R"({"uploadTotal":10,"downloadTotal":20,"memory":0,
    "connections":[{"chains":["DIRECT"]},{"chains":["DIRECT","g"]},{"chains":["HK 1","节点选择"]},
      {"chains":["REJECT"]},{"chains":["REJECT-DROP"]},{"chains":["direct"]},{"chains":[]},
      {"chains":[""]},{"chains":[7]},{"chains":"DIRECT"},{"id":"x"},"DIRECT",null]})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (ConnectionsSample{10, 20, 0, 2, 2}));
}

TEST(TrafficSample, ReadsWhatItCanAndRefusesWhatIsNoReading) {
  struct Case {
    std::uint16_t status;
    const char* body;
    std::optional<ConnectionsSample> want;
  } cases[] = {
      {200, "{}", ConnectionsSample{}},
      // The kernel writes null for an empty list and 0 for memory it does not track here.
      {200, R"({"uploadTotal":5,"downloadTotal":6,"memory":0,"connections":null})",
       ConnectionsSample{5, 6, 0, 0, 0}},
      {200, R"({"uploadTotal":-5,"downloadTotal":6.5,"memory":"7"})", ConnectionsSample{}},
      {200, R"({"uploadTotal":18446744073709551615})",
       ConnectionsSample{18446744073709551615u, 0, 0, 0, 0}},
      {200, "[1,2]", ConnectionsSample{}},
      {200, "not json", std::nullopt},
      {200, "", std::nullopt},
      {401, R"({"message":"Unauthorized"})", std::nullopt},
      {500, R"({"uploadTotal":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_connections(c.status, c.body), c.want) << c.status << " " << c.body;
  }
}

TEST(TrafficRate, NeverNegativeNorWrapping) {
  EXPECT_EQ(rate_per_second(3000, 1000, 2.0), 1000u);
  EXPECT_EQ(rate_per_second(1000, 1001, 2.0), 0u);
  EXPECT_EQ(rate_per_second(1000, 1000, 0.5), 0u);
  EXPECT_EQ(rate_per_second(1001, 1000, 0.4), 2u);  // 2.5, truncated
  EXPECT_EQ(rate_per_second(18446744073709551615u, 0, 0.001), 18446744073709551615u);
}

TEST(TunState, OffOnlyWhenTheControllerSaysSo) {
  using nlohmann::json;
  EXPECT_TRUE(tun_reported_off(json::parse(R"({"tun":{"enable":false}})")));
  EXPECT_TRUE(tun_reported_off(json::parse(R"({"tun":false})")));
  for (const char* on : {R"({"tun":{"enable":true}})", R"({"tun":{}})", R"({"tun":"off"})",
                         R"({"tun":{"enable":"false"}})", "{}", "[]", "null"}) {
    EXPECT_FALSE(tun_reported_off(json::parse(on))) << on;
  }
}

TEST(DnsModeLabel, TheEnhancedModeOfTheDnsBlock) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"dns:\n  enable: true\n  enhanced-mode: \"FAKE-IP\"\n", "Fake-IP"},
      {"dns:\r\n  enhanced-mode: normal\r\n", "Normal"},
      {"dns:\n  enhanced-mode: 'hosts'\n", "Hosts"},
      {"dns:\n  enhanced-mode: Redir-Host\n", "Redir-Host"},
      {"dns:\n  enhanced-mode: Mixed\n", "mixed"},
      {"dns:\n  # a comment\n\n  enhanced-mode: fake-ip\n", "Fake-IP"},
      {"dns:\nenhanced-mode: fake-ip\n", ""},
      {"dns:\n  enable: true\nmode: rule\n  enhanced-mode: fake-ip\n", ""},
      {"dns: {enable: true, enhanced-mode: fake-ip}\nmode: rule\n", ""},
      {"dns:\n  enhanced-mode: \"\"\n", ""},
      {"mode: rule\n  enhanced-mode: fake-ip\n", ""},
      {"tun:\n  dns:\n    enhanced-mode: fake-ip\n", "Fake-IP"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_mode_label(c.text), c.want) << c.text;
}

// --- the poll against a fake controller ------------------------------------------------------

class StatusPoll : public ::testing::Test {
 protected:
  StatusPoll() : state_(dir_.path(), std::nullopt), recording_(state_) {
    timing_.now = [this] { return now_; };
  }

  /// Holds a run for a fake child whose controller is `fake_`, in `mode`.
  void hold(const std::string& mode) {
    kernel_testing::hold_run(state_, child_, mode, fake_.address());
    std::lock_guard lock(state_.kernel.mu);
    start_ = state_.kernel.value.run->sample_time;
    now_ = start_;
  }
  KernelStatus poll_at(milliseconds since_start) {
    now_ = start_ + since_start;
    return query_kernel_status(state_, recording_.hooks, timing_);
  }
  void traffic(std::uint64_t up, std::uint64_t down, int status = 200) {
    up_ = up;
    down_ = down;
    traffic_status_ = status;
  }
  std::vector<ConnEvent> log() { return load_conn_log(dir_.path()); }

  testing_support::TempDir dir_;
  AppState state_;
  RecordingHooks recording_;
  StatusTiming timing_;
  std::chrono::steady_clock::time_point start_, now_;
  std::shared_ptr<FakeChild> child_ = std::make_shared<FakeChild>();
  std::atomic<std::uint64_t> up_{0}, down_{0};
  std::atomic<int> traffic_status_{200};
  std::atomic<bool> tun_on_{true};
  FakeController fake_{[this](const Received& r) {
    if (r.target == "/connections") {
      return Answer{traffic_status_, R"({"downloadTotal":)" + std::to_string(down_) +
                                         R"(,"uploadTotal":)" + std::to_string(up_) +
                                         R"(,"memory":0,"connections":[{"chains":["DIRECT"]}]})"};
    }
    if (r.target == "/configs") {
      return Answer{200, tun_on_ ? R"({"tun":{"enable":true}})" : R"({"tun":{"enable":false}})"};
    }
    return Answer{404, ""};
  }};
};

TEST_F(StatusPoll, OffWithoutARunAndNothingLogged) {
  const KernelStatus s = query_kernel_status(state_, recording_.hooks, timing_);
  EXPECT_EQ(write_kernel_status(s), write_kernel_status(status_off()));
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(StatusPoll, RatesComeFromTwoSamples) {
  testing_support::write_text(dir_ / "kernel" / "config.yaml", kernel_testing::stand_in_config({}));
  hold("rule");
  traffic(1000, 4000);
  KernelStatus s = poll_at(milliseconds(1000));
  EXPECT_EQ(s.phase, "on");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(s.upload_bps, 1000u);
  EXPECT_EQ(s.download_bps, 4000u);
  EXPECT_EQ(s.upload_total, 1000u);
  EXPECT_EQ(s.download_total, 4000u);
  EXPECT_EQ(s.direct_connections, 1u);
  EXPECT_EQ(s.proxy_connections, 0u);
  EXPECT_EQ(s.memory_bytes, 0u) << "the kernel's own figure, not a made-up one";
  EXPECT_EQ(s.connected_at_ms, 1700000000123u);
  EXPECT_EQ(s.dns_mode, "Fake-IP");

  // 0.2 s later: the rates stand, the totals are the new ones, nothing is stored.
  traffic(1200, 4400);
  s = poll_at(milliseconds(1200));
  EXPECT_EQ(s.upload_bps, 1000u);
  EXPECT_EQ(s.download_bps, 4000u);
  EXPECT_EQ(s.upload_total, 1200u);

  // Two seconds after the stored sample.
  traffic(5000, 8000);
  s = poll_at(milliseconds(3000));
  EXPECT_EQ(s.upload_bps, 2000u);
  EXPECT_EQ(s.download_bps, 2000u);

  // Counters that went down (the kernel restarted them) give 0, not a huge figure.
  traffic(10, 10);
  s = poll_at(milliseconds(4000));
  EXPECT_EQ(s.upload_bps, 0u);
  EXPECT_EQ(s.upload_total, 10u);
  EXPECT_TRUE(fake_.requests().size() >= 4u);
  EXPECT_TRUE(log().empty());
}

TEST_F(StatusPoll, AFailedTrafficReadKeepsThePreviousSample) {
  hold("global");
  traffic(1000, 2000);
  ASSERT_EQ(poll_at(milliseconds(1000)).upload_bps, 1000u);
  for (int status : {401, 500}) {
    traffic(0, 0, status);
    const KernelStatus s = poll_at(milliseconds(2000));
    EXPECT_EQ(s.phase, "on") << status;
    EXPECT_EQ(s.upload_total, 1000u) << status;
    EXPECT_EQ(s.download_total, 2000u) << status;
    EXPECT_EQ(s.upload_bps, 0u) << status;
    EXPECT_FALSE(s.proxy_connections.has_value()) << status;
    EXPECT_FALSE(s.direct_connections.has_value()) << status;
    EXPECT_FALSE(s.memory_bytes.has_value()) << status;
  }
  // The next good read measures from the last good one: (3000 - 1000) / 2 s.
  traffic(3000, 2000);
  const KernelStatus s = poll_at(milliseconds(3000));
  EXPECT_EQ(s.upload_bps, 1000u);
  EXPECT_EQ(s.download_bps, 0u);
}

TEST_F(StatusPoll, ASilentControllerGivesNoCountsButStaysOn) {
  testing_support::HangingPeer silent;
  kernel_testing::hold_run(state_, child_, "rule", "127.0.0.1:" + std::to_string(silent.port()));
  timing_.traffic_limit = milliseconds(100);
  timing_.now = std::chrono::steady_clock::now;
  const KernelStatus s = query_kernel_status(state_, recording_.hooks, timing_);
  EXPECT_EQ(s.phase, "on");
  EXPECT_FALSE(s.memory_bytes.has_value());
  EXPECT_EQ(*recording_.disconnects, 0);
}

TEST_F(StatusPoll, ADeadKernelIsDisconnectedAndReported) {
  struct Case {
    std::string phase;
    std::string disconnect_message;
    std::string want;
  } cases[] = {
      {"off", "已断开。系统代理已按记录恢复。", "内核已退出。TUN 已尝试关闭，系统代理已尝试恢复。"},
      {"failed", "127.0.0.1:7899 仍在监听。内核未确认退出。",
       "内核已退出。127.0.0.1:7899 仍在监听。内核未确认退出。"},
  };
  for (const auto& c : cases) {
    child_ = std::make_shared<FakeChild>();
    hold("rule");
    recording_.disconnect_status->phase = c.phase;
    recording_.disconnect_status->message = c.disconnect_message;
    child_->dead = true;
    const int before = *recording_.disconnects;
    const KernelStatus s = poll_at(milliseconds(1000));
    EXPECT_EQ(s.phase, "failed");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.message, c.want);
    EXPECT_EQ(*recording_.disconnects, before + 1);
    EXPECT_EQ(log().back().level, "error");
    EXPECT_EQ(log().back().message, c.want);
    // The disconnect took the run: the next poll is plain off.
    EXPECT_EQ(poll_at(milliseconds(2000)).phase, "off");
  }
}

TEST_F(StatusPoll, TunSwitchedOffEndsATunConnectionOnly) {
  tun_on_ = false;
  hold("rule");
  EXPECT_EQ(poll_at(milliseconds(1000)).phase, "on") << "the TUN check is for TUN mode only";
  EXPECT_EQ(*recording_.disconnects, 0);

  struct Case {
    std::string phase;
    std::string disconnect_message;
    std::string want;
  } cases[] = {
      {"off", "已断开。TUN 已关闭，系统代理已按记录恢复。",
       "TUN 已关闭，不能保持已连接。内核已停止。"},
      {"failed", "TUN 未能关闭。内核进程还在。",
       "TUN 已关闭，不能保持已连接。TUN 未能关闭。内核进程还在。"},
  };
  for (const auto& c : cases) {
    hold("tun");
    recording_.disconnect_status->phase = c.phase;
    recording_.disconnect_status->message = c.disconnect_message;
    const KernelStatus s = poll_at(milliseconds(1000));
    EXPECT_EQ(s.phase, "failed");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.message, c.want);
    EXPECT_EQ(log().back().message, c.want);
  }
  EXPECT_EQ(*recording_.disconnects, 2);
}

TEST_F(StatusPoll, DriftDisconnectsWithTheDriftMessage) {
  const std::string drift = "系统代理被其他程序改成 10.0.0.1:8080。";
  NetSnapshot seen;
  recording_.hooks.read_network = [&]() -> std::optional<NetworkCheck> {
    return [&](const NetSnapshot& snapshot) -> std::optional<std::string> {
      seen = snapshot;
      return drift;
    };
  };
  hold("global");
  {
    std::lock_guard lock(state_.kernel.mu);
    state_.kernel.value.run->snapshot.default_alias = "eth0";
  }
  KernelStatus s = poll_at(milliseconds(1000));
  EXPECT_EQ(seen.default_alias, "eth0") << "checked against the run's snapshot";
  EXPECT_EQ(s.phase, "off");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.message, drift);
  EXPECT_EQ(log().back().message, drift);
  EXPECT_EQ(log().back().level, "error");

  hold("global");
  recording_.disconnect_status->phase = "failed";
  recording_.disconnect_status->message = "已断开。系统代理恢复失败。拒绝访问。";
  s = poll_at(milliseconds(1000));
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.message, drift + "已断开。系统代理恢复失败。拒绝访问。");
}

TEST_F(StatusPoll, DriftIsNotCheckedWhenTheRunChangedDuringTheNetworkRead) {
  int checks = 0;
  std::function<void()> meanwhile;
  recording_.hooks.read_network = [&]() -> std::optional<NetworkCheck> {
    meanwhile();
    return [&](const NetSnapshot&) -> std::optional<std::string> {
      ++checks;
      return "漂移。";
    };
  };
  // A mode switch replaced the snapshot meanwhile.
  hold("rule");
  meanwhile = [&] {
    std::lock_guard lock(state_.kernel.mu);
    state_.kernel.value.run->mode = "global";
  };
  EXPECT_EQ(poll_at(milliseconds(1000)).phase, "on");
  // A disconnect came meanwhile: the poll still answers from what it read.
  hold("rule");
  meanwhile = [&] { kernel_testing::drop_run(state_); };
  EXPECT_EQ(poll_at(milliseconds(1000)).phase, "on");
  // A read that failed.
  hold("rule");
  recording_.hooks.read_network = []() -> std::optional<NetworkCheck> {
    throw std::runtime_error("blocking pool gone");
  };
  EXPECT_EQ(poll_at(milliseconds(1000)).phase, "on");
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(*recording_.disconnects, 0);
}

TEST_F(StatusPoll, ADisconnectDuringTheTrafficReadAnswersOff) {
  hold("rule");
  fake_.set_script([this](const Received&) {
    kernel_testing::drop_run(state_);
    return Answer{200, "{}"};
  });
  EXPECT_EQ(write_kernel_status(poll_at(milliseconds(1000))), write_kernel_status(status_off()));
  EXPECT_EQ(*recording_.disconnects, 0);
  EXPECT_TRUE(log().empty());
}

// --- the poll against the stand-in kernel ----------------------------------------------------

TEST(StatusAgainstStandIn, TrafficThroughTheKernelAndItsDeath) {
  ASSERT_TRUE(kernel_testing::in_own_network()) << "needs a network namespace (run as root)";
  testing_support::TempDir dir;
  AppState state(dir.path(), std::nullopt);
  RecordingHooks recording(state);
  kernel_testing::LocalService web;
  web.answer("/page", 200, std::string(50000, 'x'));
  auto kernel =
      std::make_shared<kernel_testing::StandIn>(dir.path(), kernel_testing::stand_in_config({}));
  ASSERT_TRUE(kernel->log_shows("Mixed(http+socks) proxy listening at: 127.0.0.1:7899"));
  kernel_testing::hold_run(state, kernel, "rule", "127.0.0.1:9090");

  std::chrono::steady_clock::time_point now;
  {
    std::lock_guard lock(state.kernel.mu);
    now = state.kernel.value.run->sample_time;
  }
  StatusTiming timing;
  timing.now = [&] { return now; };
  now += std::chrono::seconds(1);
  const KernelStatus first = query_kernel_status(state, recording.hooks, timing);
  ASSERT_EQ(first.phase, "on") << first.message;
  ASSERT_TRUE(first.memory_bytes.has_value());

  http::Request req;
  req.url = web.url("/page");
  req.proxy = http::ProxyMode::Explicit;
  req.proxy_url = "http://127.0.0.1:7899";
  auto fetched = http::perform(req);
  ASSERT_TRUE(fetched.ok()) << fetched.error().text();
  ASSERT_EQ(fetched->body.size(), 50000u);

  now += std::chrono::seconds(2);
  const KernelStatus second = query_kernel_status(state, recording.hooks, timing);
  ASSERT_EQ(second.phase, "on");
  EXPECT_GE(second.download_total, first.download_total + 50000);
  EXPECT_EQ(second.download_bps, (second.download_total - first.download_total) / 2);
  EXPECT_EQ(second.upload_bps, (second.upload_total - first.upload_total) / 2);
  EXPECT_EQ(second.dns_mode, "Fake-IP");

  kernel->kill();
  kernel->wait();
  const KernelStatus dead = query_kernel_status(state, recording.hooks, timing);
  EXPECT_EQ(dead.phase, "failed");
  EXPECT_EQ(dead.message, "内核已退出。TUN 已尝试关闭，系统代理已尝试恢复。");
  EXPECT_EQ(*recording.disconnects, 1);
}

}  // namespace
}  // namespace larkspan
