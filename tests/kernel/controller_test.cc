// The controller client: the request forms, the answers it turns into values, its bounds, and
// the real stand-in kernel's controller.
#include "kernel/controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "client/panel.h"
#include "kernel_fixture.h"
#include "support/hanging_peer.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

using kernel_testing::FakeController;
using kernel_testing::Received;
using Answer = FakeController::Answer;

const ControllerClient kQuick = make_controller_client(std::chrono::milliseconds(2000));

TEST(Controller, GetGivesTheBodyOfA2xxAndTheStatusOfAnythingElse) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;
  } cases[] = {
      {200, R"({"version":"v1.19.33"})", true, R"({"version":"v1.19.33"})"},
      {204, "", true, ""},
      {401, R"({"message":"Unauthorized"})", false, "HTTP 401"},
      {404, R"({"message":"Resource not found"})", false, "HTTP 404"},
      {503, "", false, "HTTP 503"},
  };
  for (const auto& c : cases) {
    FakeController fake([&](const Received&) { return Answer{c.status, c.body}; });
    auto got = controller_get(kQuick, {fake.address(), "s3cret"}, "/version");
    ASSERT_EQ(got.ok(), c.ok) << c.status;
    EXPECT_EQ(got.ok() ? *got : got.error(), c.want) << c.status;
  }
}

TEST(Controller, SendsTheBearerSecretAndNoHeaderOfItsOwn) {
  FakeController fake([](const Received&) { return Answer{204, ""}; });
  ASSERT_TRUE(controller_get(kQuick, {fake.address(), "s3cret"}, "/configs").ok());
  auto status = controller_send(kQuick, {fake.address(), "s3cret"}, "PATCH", "/configs",
                                mode_patch_body("global", "global"));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, 204);

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer s3cret");
    EXPECT_EQ(r.headers.count("User-Agent"), 0u);
    EXPECT_EQ(r.headers.count("Accept"), 0u);
  }
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers.count("Content-Type"), 0u);
  EXPECT_EQ(requests[1].method, "PATCH");
  EXPECT_EQ(requests[1].target, "/configs");
  EXPECT_EQ(requests[1].body, R"({"mode":"global","tun":{"enable":false}})");
  EXPECT_EQ(requests[1].headers.find("Content-Type")->second, "application/json");
}

TEST(Controller, GoesStraightToLoopbackWhateverTheProxyVariablesSay) {
  FakeController fake([](const Received&) { return Answer{200, "{}"}; });
  const std::string refused = "http://" + testing_support::refused_host();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, refused.c_str(), 1);
  }
  auto got = controller_get(kQuick, {fake.address(), "s"}, "/version");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(Controller, TransportFailuresComeBackAsTextsWithoutTheUrl) {
  const std::string refused = testing_support::refused_host();
  auto get = controller_get(kQuick, {refused, "s"}, "/version");
  ASSERT_FALSE(get.ok());
  EXPECT_FALSE(get.error().empty());
  EXPECT_EQ(get.error().find("http://"), std::string::npos) << get.error();

  auto send = controller_send(kQuick, {refused, "s"}, "PUT", "/proxies/GLOBAL", "{}");
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error().find("/proxies/GLOBAL"), std::string::npos) << send.error();

  // A controller that takes the connection and never answers ends at the request limit.
  testing_support::HangingPeer silent;
  auto hung = controller_get(make_controller_client(std::chrono::milliseconds(200)),
                             {"127.0.0.1:" + std::to_string(silent.port()), "s"}, "/version");
  EXPECT_FALSE(hung.ok());
}

TEST(Controller, RepliesAreBoundedInSize) {
  FakeController fake([](const Received&) { return Answer{200, std::string(70000, 'x')}; });
  ControllerClient small = controller_client_without_connect_limit(std::chrono::seconds(2), 65536);
  EXPECT_FALSE(controller_get(small, {fake.address(), "s"}, "/connections").ok());
  // A request whose body is not read still has its status.
  auto status = controller_send(small, {fake.address(), "s"}, "PATCH", "/configs", "{}");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, 200);
}

TEST(Controller, JsonRepliesAreBoundedInDepth) {
  EXPECT_FALSE(parse_controller_json(std::string(60000, '[')).has_value());
  EXPECT_FALSE(parse_controller_json(std::string(65, '[') + std::string(65, ']')).has_value());
  EXPECT_TRUE(parse_controller_json(std::string(64, '[') + std::string(64, ']')).has_value());
  // Brackets inside strings do not count.
  auto text = parse_controller_json(R"({"a":"[[[[\"[[[[","b":[1]})");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ((*text)["b"][0], 1);
  EXPECT_FALSE(parse_controller_json("{\"a\":").has_value());
}

TEST(Controller, ModeBodiesAndDelayPaths) {
  EXPECT_EQ(mode_patch_body("global", "global"), R"({"mode":"global","tun":{"enable":false}})");
  EXPECT_EQ(mode_patch_body("rule", "rule"), R"({"mode":"rule","tun":{"enable":false}})");
  EXPECT_EQ(mode_patch_body("tun", "rule"), R"({"mode":"rule"})");
  EXPECT_EQ(delay_path("HK 1/香港", "https://t.test/generate_204"),
            "/proxies/HK%201%2F%E9%A6%99%E6%B8%AF/delay?url=https%3A%2F%2Ft.test%2Fgenerate_204"
            "&timeout=5000&expected=204");
}

// --- the stand-in kernel's controller ----------------------------------------------------------

class ControllerAgainstStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel_testing::in_own_network()) << "needs a network namespace (run as root)";
  }
  testing_support::TempDir dir_;
  const ControllerTarget target_{"127.0.0.1:9090", kernel_testing::kSecret};
};

TEST_F(ControllerAgainstStandIn, AnswersAsTheKernelDoes) {
  kernel_testing::StandIn kernel(dir_.path(), kernel_testing::stand_in_config({}));
  ASSERT_TRUE(kernel.log_shows("RESTful API listening at: 127.0.0.1:9090"));

  auto version = controller_get(kQuick, target_, "/version");
  ASSERT_TRUE(version.ok()) << version.error();
  auto doc = parse_controller_json(*version);
  ASSERT_TRUE(doc && doc->is_object());
  EXPECT_NE((*doc)["version"].get<std::string>().find("1.19.33"), std::string::npos);

  auto wrong = controller_get(kQuick, {target_.address, "wrong"}, "/version");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "HTTP 401");

  auto patched =
      controller_send(kQuick, target_, "PATCH", "/configs", mode_patch_body("global", "global"));
  ASSERT_TRUE(patched.ok()) << patched.error();
  EXPECT_EQ(*patched, 204);
  auto configs = parse_controller_json(*controller_get(kQuick, target_, "/configs"));
  ASSERT_TRUE(configs);
  EXPECT_EQ((*configs)["mode"], "global");

  struct Put {
    std::string group;
    std::string name;
    std::uint16_t status;
  } puts[] = {
      {"节点选择", "DIRECT", 204},
      {"没有这个组", "HK 1", 404},
      {"节点选择", "没有这个节点", 400},
  };
  for (const auto& p : puts) {
    auto status = controller_send(kQuick, target_, "PUT", "/proxies/" + url_encode(p.group),
                                  nlohmann::json{{"name", p.name}}.dump());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, p.status) << p.group << " " << p.name;
  }
}

}  // namespace
}  // namespace larkspan
