// load_nodes against the fake panel: the list from a fresh download, the replies of its
// failures and what they leave of the session.
#include <gtest/gtest.h>

#include "account/session_guard.h"
#include "client/json_util.h"
#include "fake_panel.h"
#include "support/app_fixture.h"

namespace larkspan {
namespace {

using fake_panel::FakePanel;
using fake_panel::Fault;
using nlohmann::json;
using testing_support::AppFixture;

constexpr const char* kEmail = "user@example.test";
constexpr const char* kAuth = "Bearer nodes-test-login";

constexpr const char* kSubscription =
    "proxies:\n"
    "  - {name: \" 香港 A \", type: ss, server: 127.0.0.1, port: 1}\n"
    "  - {name: direct-out, type: DIRECT}\n"
    "  - {name: JP-B-01, type: trojan, server: 127.0.0.1, port: 2}\n"
    "  - {name: 香港 A, type: vmess, server: 127.0.0.1, port: 3}\n"
    "proxy-groups:\n"
    "  - {name: 节点选择, type: select, proxies: [香港 A, JP-B-01]}\n"
    "  - {name: 日本线路, type: select, proxies: [JP-B-01]}\n";

Settings no_proxy_settings() {
  Settings s = testing_support::test_settings();
  s.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return s;
}

class LoadNodesTest : public ::testing::Test {
 protected:
  FakePanel panel;
  AppFixture f{no_proxy_settings()};

  void SetUp() override {
    panel.add_account({.email = kEmail, .password = "pw"});
    panel.add_auth(kEmail, kAuth);
    start_session();
  }
  void start_session() {
    Session s;
    s.api_base = panel.api_base();
    s.auth_data = kAuth;
    s.token = panel.token_of(kEmail);
    s.email = kEmail;
    ASSERT_TRUE(commit_session(*f.state, s));
  }
  std::filesystem::path file(const char* name) { return f.data_dir() / name; }
  json load() {
    auto a = f.call("load_nodes");
    EXPECT_TRUE(a.resolved) << a.value;
    return a.json();
  }
};

TEST_F(LoadNodesTest, WithoutSession) {
  f.call("logout");
  EXPECT_EQ(
      load(),
      json(
          {{"ok", false}, {"relogin", true}, {"message", "尚未登录。"}, {"nodes", json::array()}}));
  EXPECT_TRUE(panel.requests().empty());
}

TEST_F(LoadNodesTest, ListsTheNodesOfAFreshDownload) {
  const json want = {
      {"ok", true},
      {"relogin", false},
      {"message", ""},
      {"nodes",
       {{{"id", "香港 A"}, {"name", "香港 A"}, {"tag", "ss"}, {"region", "hk"}},
        {{"id", "JP-B-01"}, {"name", "JP-B-01"}, {"tag", "日本线路"}, {"region", "jp"}},
        {{"id", "香港 A#2"}, {"name", "香港 A"}, {"tag", "vmess"}, {"region", "hk"}}}}};
  for (bool base64 : {false, true}) {
    SCOPED_TRACE(base64 ? "base64" : "plain");
    panel.set_subscription(kSubscription, base64);
    EXPECT_EQ(load(), want);
  }
  // Each call asks the panel again and never keeps a cache.
  EXPECT_EQ(panel.requests_to("/subscribe").size(), 2u);
  EXPECT_EQ(panel.requests_to("/user/getSubscribe").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(file("subscribe-cache.yaml")));
  EXPECT_TRUE(f.state->session_copy());
}

TEST_F(LoadNodesTest, UnauthorizedEndsTheSession) {
  struct Case {
    const char* endpoint;
    const char* message;
  };
  const Case cases[] = {
      {"/user/getSubscribe", "节点列表读取失败。原文：HTTP 401：未登录或登陆已过期。请重新登录。"},
      {"/subscribe", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    start_session();
    testing_support::write_text(file("subscribe-cache.yaml"), "proxies: []\n");
    panel.fail(c.endpoint, {.kind = Fault::Kind::Unauthorized, .times = 1});
    const json r = load();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["relogin"], true);
    EXPECT_EQ(r["nodes"], json::array());
    const std::string message = r["message"];
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_TRUE(message.starts_with("节点列表读取失败。")) << message;
    EXPECT_FALSE(f.state->session_copy());
    EXPECT_FALSE(std::filesystem::exists(file("session.json")));
    EXPECT_FALSE(std::filesystem::exists(file("subscribe-cache.yaml")));
  }
}

TEST_F(LoadNodesTest, UnparsableSubscriptionKeepsTheSession) {
  const std::pair<const char*, bool> cases[] = {
      {"just some words, neither YAML nor Base64", false},
      // Base64 that the download takes, of a text that holds no mapping of nodes.
      {"- proxies\n- none here\n", true},
  };
  for (const auto& [text, base64] : cases) {
    SCOPED_TRACE(text);
    panel.set_subscription(text, base64);
    EXPECT_EQ(load(), json({{"ok", false},
                            {"relogin", false},
                            {"message", "订阅内容无法解析。"},
                            {"nodes", json::array()}}));
    EXPECT_TRUE(f.state->session_copy());
  }
}

TEST_F(LoadNodesTest, NetworkFailureKeepsTheSession) {
  panel.stop();
  const json r = load();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["relogin"], false);
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("节点列表读取失败。网络错误。原文："))
      << r["message"];
  EXPECT_TRUE(f.state->session_copy());
  EXPECT_TRUE(std::filesystem::exists(file("session.json")));
}

}  // namespace
}  // namespace larkspan
