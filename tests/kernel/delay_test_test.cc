// The delay test: the controller's answers as the node list shows them, the request it sends,
// and a node measured through the stand-in kernel.
#include "kernel/delay_test.h"

#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "support/hanging_peer.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

using kernel_testing::FakeController;
using kernel_testing::Received;
using Answer = FakeController::Answer;

TEST(DelayReplyText, FromTheControllersAnswer) {
  struct Case {
    std::uint16_t status;
    const char* body;
    DelayReply want;
  } cases[] = {
      {200, R"({"delay":123})", {true, 123, "123 ms"}},
      {200, R"({"delay":0})", {false, std::nullopt, "测试失败。"}},
      {200, R"({"delay":-5})", {false, std::nullopt, "测试失败。"}},
      {200, R"({"delay":12.5})", {false, std::nullopt, "测试失败。"}},
      {200, R"({"delay":"123"})", {false, std::nullopt, "测试失败。"}},
      {200, "[123]", {false, std::nullopt, "测试失败。"}},
      {200, "", {false, std::nullopt, "测试失败。"}},
      {504, R"({"message":"Timeout"})", {false, std::nullopt, "超时。"}},
      {408, "", {false, std::nullopt, "超时。"}},
      {503,
       R"({"message":"An error occurred in the delay test"})",
       {false, std::nullopt, "An error occurred in the delay test"}},
      {503, R"({"message":"   "})", {false, std::nullopt, "测试失败（HTTP 503）。"}},
      {404, R"({"message":" Resource not found "})", {false, std::nullopt, "Resource not found"}},
      {401, "Unauthorized", {false, std::nullopt, "测试失败（HTTP 401）。"}},
      {500, R"({"message":7})", {false, std::nullopt, "测试失败（HTTP 500）。"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_delay_reply(c.status, c.body), c.want) << c.status << " " << c.body;
  }
}

TEST(DelayReplyText, JsonForm) {
  EXPECT_EQ(write_delay_reply({true, 123, "123 ms"}),
            R"({"ok":true,"delayMs":123,"message":"123 ms"})");
  EXPECT_EQ(write_delay_reply({false, std::nullopt, "超时。"}),
            R"({"ok":false,"delayMs":null,"message":"超时。"})");
}

class DelayRequest : public ::testing::Test {
 protected:
  DelayRequest() : state_(dir_.path(), std::nullopt), recording_(state_) {}
  DelayReply measure(std::string_view name, std::chrono::milliseconds limit = kDelayRequestLimit) {
    return test_proxy_delay(state_, name, "https://t.test/generate_204", recording_.hooks, limit);
  }

  testing_support::TempDir dir_;
  AppState state_;
  kernel_testing::RecordingHooks recording_;
  std::shared_ptr<kernel_testing::FakeChild> child_ = std::make_shared<kernel_testing::FakeChild>();
  FakeController fake_{[](const Received&) { return Answer{200, R"({"delay":42})"}; }};
};

TEST_F(DelayRequest, AsksTheControllerForTheTrimmedNode) {
  kernel_testing::hold_run(state_, child_, "rule", fake_.address(), "s3cret");
  EXPECT_EQ(measure("  HK 1/香港 "), (DelayReply{true, 42, "42 ms"}));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/proxies/HK%201%2F%E9%A6%99%E6%B8%AF/delay?url=https%3A%2F%2Ft.test%2Fgenerate_204"
            "&timeout=5000&expected=204");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer s3cret");
}

TEST_F(DelayRequest, RefusedBeforeAnyRequest) {
  EXPECT_EQ(measure("HK 1"), (DelayReply{false, std::nullopt, "请先连接后再测延迟。"}));
  kernel_testing::hold_run(state_, child_, "rule", fake_.address());
  EXPECT_EQ(measure(" \t "), (DelayReply{false, std::nullopt, "没有要测的节点。"}));
  child_->dead = true;
  EXPECT_EQ(measure("HK 1"), (DelayReply{false, std::nullopt, "请先连接后再测延迟。"}));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DelayRequest, AControllerThatDoesNotAnswer) {
  const DelayReply no_answer{false, std::nullopt, "内核没有响应。请先连接后再测延迟。"};
  kernel_testing::hold_run(state_, child_, "rule", testing_support::refused_host());
  EXPECT_EQ(measure("HK 1"), no_answer);
  testing_support::HangingPeer silent;
  kernel_testing::hold_run(state_, child_, "rule", "127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_EQ(measure("HK 1", std::chrono::milliseconds(200)), no_answer);
}

TEST(DelayAgainstStandIn, ANodeThroughTheKernel) {
  ASSERT_TRUE(kernel_testing::in_own_network()) << "needs a network namespace (run as root)";
  testing_support::TempDir dir;
  AppState state(dir.path(), std::nullopt);
  kernel_testing::RecordingHooks recording(state);
  kernel_testing::LocalService web;
  web.answer("/generate_204", 204, "");
  kernel_testing::HttpNode node;
  auto kernel = std::make_shared<kernel_testing::StandIn>(
      dir.path(), kernel_testing::stand_in_config({.node_port = node.port()}));
  ASSERT_TRUE(kernel->log_shows("RESTful API listening at: 127.0.0.1:9090"));
  kernel_testing::hold_run(state, kernel, "rule", "127.0.0.1:9090");
  const std::string base = "http://localhost:" + std::to_string(web.port());

  const DelayReply ok = test_proxy_delay(state, "HK 1", base + "/generate_204", recording.hooks);
  EXPECT_TRUE(ok.ok) << ok.message;
  ASSERT_TRUE(ok.delay_ms.has_value());
  EXPECT_GT(*ok.delay_ms, 0u);
  EXPECT_EQ(ok.message, std::to_string(*ok.delay_ms) + " ms");
  EXPECT_EQ(node.tunnels(), 1) << "measured through the node";
  EXPECT_GE(web.hits("/generate_204"), 1);

  // The node cannot reach the page: the kernel's own failure text.
  const std::string refused = testing_support::refused_host();
  const std::string unreachable =
      "http://localhost:" + refused.substr(refused.rfind(':') + 1) + "/generate_204";
  const DelayReply failed = test_proxy_delay(state, "HK 1", unreachable, recording.hooks);
  EXPECT_EQ(failed, (DelayReply{false, std::nullopt, "An error occurred in the delay test"}));

  const DelayReply unknown =
      test_proxy_delay(state, "没有这个节点", base + "/generate_204", recording.hooks);
  EXPECT_EQ(unknown, (DelayReply{false, std::nullopt, "Resource not found"}));

  // A page that takes the connection and never answers runs into the kernel's 5000 ms.
  testing_support::HangingPeer silent;
  const DelayReply timed_out = test_proxy_delay(state, "DIRECT", silent.url("/"), recording.hooks);
  EXPECT_EQ(timed_out, (DelayReply{false, std::nullopt, "超时。"}));
}

}  // namespace
}  // namespace larkspan
