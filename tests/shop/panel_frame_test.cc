// The panel command frame against a scripted loopback panel: what reaches the panel, how each
// kind of failure reads, and when the session is forgotten.
#include "shop/panel_frame.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "account/session_guard.h"
#include "support/app_fixture.h"
#include "test_server.h"

namespace larkspan {
namespace {

using nlohmann::json;
using testing_support::AppFixture;

constexpr const char* kAuth = "Bearer frame-test-login";
constexpr const char* kOutOfShape = "响应不在已冻结的形态内。Unknown";

Settings quiet_settings() {
  Settings s = testing_support::test_settings();
  s.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return s;
}

struct Seen {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::string authorization;
  std::string content_type;
};

// A panel that answers every request with the scripted status and body and records it.
class ScriptedPanel {
 public:
  ScriptedPanel() {
    server_.handle([this](const httplib::Request& req, httplib::Response& res) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        const auto q = req.target.find('?');
        seen_.push_back(
            {req.method, req.path, q == std::string::npos ? "" : req.target.substr(q + 1), req.body,
             req.get_header_value("Authorization"), req.get_header_value("Content-Type")});
        hook = on_request_;
        res.status = status_;
        res.set_content(body_, "application/json");
      }
      if (hook) hook();
    });
  }
  std::string api_base() const { return server_.url("/api/v1"); }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void on_request(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_request_ = std::move(hook);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void stop() { server_.stop(); }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"status":"success","data":null})";
  std::vector<Seen> seen_;
  std::function<void()> on_request_;
  fake_panel::TestServer server_;
};

class PanelFrameTest : public ::testing::Test {
 protected:
  ScriptedPanel panel;
  AppFixture f{quiet_settings()};

  void SetUp() override { sign_in(panel.api_base(), kAuth); }
  void sign_in(const std::string& base, const std::string& auth) {
    Session s;
    s.api_base = base;
    s.auth_data = auth;
    s.token = "frame-token";
    s.email = "user@example.test";
    ASSERT_TRUE(commit_session(*f.state, s));
    testing_support::write_text(f.data_dir() / "subscribe-cache.yaml", "proxies: []\n");
  }
  bool signed_in() { return f.state->session_copy().has_value(); }
  bool files_kept() {
    return std::filesystem::exists(f.data_dir() / "session.json") &&
           std::filesystem::exists(f.data_dir() / "subscribe-cache.yaml");
  }
  // A command that reads the "data" member of a GET.
  PanelOutcome<json> read_data(bool arguments_ok = true) {
    return run_panel_command<json>(f.app, *f.state, arguments_ok,
                                   [](PanelCall& call) -> PanelResult<json> {
                                     auto reply = call.get("/user/plan/fetch");
                                     if (!reply) return reply.error();
                                     return reply->data();
                                   });
  }
};

TEST_F(PanelFrameTest, SignedOutSendsNothingAndChecksNothing) {
  f.call("logout");
  for (bool arguments_ok : {true, false}) {
    bool ran = false;
    auto out = run_panel_command<int>(f.app, *f.state, arguments_ok, [&](PanelCall&) {
      ran = true;
      return PanelResult<int>(1);
    });
    EXPECT_EQ(out.head, (ReplyHead{false, true, "尚未登录。"}));
    EXPECT_FALSE(out.value);
    EXPECT_FALSE(ran);
  }
  EXPECT_TRUE(panel.seen().empty());
}

TEST_F(PanelFrameTest, StoredBaseThatNoLongerNormalisesKeepsTheSession) {
  sign_in("ftp://panel.example.test", kAuth);
  auto out = read_data(false);
  EXPECT_EQ(out.head, (ReplyHead{false, false, "API 基址无效。示例：https://main.invalid/api/v1"}));
  EXPECT_TRUE(panel.seen().empty());
  EXPECT_TRUE(signed_in());
}

TEST_F(PanelFrameTest, RefusedArgumentsSendNothing) {
  auto out = read_data(false);
  EXPECT_EQ(out.head, (ReplyHead{false, false, kOutOfShape}));
  EXPECT_TRUE(panel.seen().empty());
  EXPECT_TRUE(signed_in());
  EXPECT_TRUE(files_kept());
}

TEST_F(PanelFrameTest, ReplyTable) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    ReplyHead head;
    json data;  // when ok
  };
  const Case cases[] = {
      {"success",
       200,
       R"({"status":"success","message":"操作成功","data":[1,2]})",
       {true, false, ""},
       json{1, 2}},
      {"no status member", 200, R"({"data":{"a":1}})", {true, false, ""}, json{{"a", 1}}},
      {"status not a text", 200, R"({"status":false,"data":3})", {true, false, ""}, json(3)},
      {"fail envelope",
       200,
       R"({"status":"fail","message":"  余额不足  "})",
       {false, false, "原文：HTTP 200：余额不足"},
       nullptr},
      {"marked panel text",
       200,
       R"({"status":"fail","message":"IP not in WhiteList"})",
       {false, false, "原文：Unknown：HTTP 200：IP not in WhiteList"},
       nullptr},
      {"marked status error",
       403,
       R"({"message":"数据无法还原"})",
       {false, false, "原文：Unknown：HTTP 403：数据无法还原"},
       nullptr},
      {"server error", 500, "", {false, false, "原文：HTTP 500：（空）"}, nullptr},
      {"not json",
       502,
       "<html>bad gateway</html>",
       {false, false, "原文：HTTP 502：<html>bad gateway</html>"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel.answer(c.status, c.body);
    auto out = read_data();
    EXPECT_EQ(out.head, c.head);
    if (c.head.ok) {
      ASSERT_TRUE(out.value);
      EXPECT_EQ(*out.value, c.data);
    } else {
      EXPECT_FALSE(out.value);
    }
    EXPECT_TRUE(signed_in());
    EXPECT_TRUE(files_kept());
  }
}

TEST_F(PanelFrameTest, ShapeErrorNamesTheReplyStatus) {
  panel.answer(200, R"({"status":"success","data":{}})");
  auto out = run_panel_command<int>(f.app, *f.state, true, [](PanelCall& call) -> PanelResult<int> {
    auto reply = call.get("/user/plan/fetch");
    if (!reply) return reply.error();
    return shape_error(*reply, "响应没有套餐列表");
  });
  EXPECT_EQ(out.head, (ReplyHead{false, false, "原文：HTTP 200：响应没有套餐列表"}));
  EXPECT_TRUE(signed_in());
}

TEST_F(PanelFrameTest, UnauthorizedForgetsTheLoginThatWasUsed) {
  panel.answer(401, R"({"status":"fail","message":"未登录或登陆已过期"})");
  auto out = read_data();
  EXPECT_EQ(out.head, (ReplyHead{false, true, "原文：HTTP 401：未登录或登陆已过期。请重新登录。"}));
  EXPECT_FALSE(signed_in());
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "subscribe-cache.yaml"));
  // Afterwards every command answers as signed out.
  EXPECT_EQ(read_data().head, (ReplyHead{false, true, "尚未登录。"}));
  EXPECT_EQ(panel.seen().size(), 1u);
}

TEST_F(PanelFrameTest, UnauthorizedLeavesANewerLoginAlone) {
  panel.answer(401, R"({"status":"fail","message":"未登录或登陆已过期"})");
  // A new login lands while the old one's request is on its way.
  panel.on_request([&] { sign_in(panel.api_base(), "Bearer the-newer-login"); });
  auto out = read_data();
  EXPECT_TRUE(out.head.relogin);
  EXPECT_FALSE(out.head.ok);
  ASSERT_TRUE(signed_in());
  EXPECT_EQ(f.state->session_copy()->auth_data, "Bearer the-newer-login");
  EXPECT_TRUE(files_kept());
  // The request carried the copy taken at the start, not the newer login.
  ASSERT_EQ(panel.seen().size(), 1u);
  EXPECT_EQ(panel.seen()[0].authorization, kAuth);
}

TEST_F(PanelFrameTest, NetworkFailureIsReportedUnmarked) {
  panel.stop();
  auto out = read_data();
  EXPECT_FALSE(out.head.ok);
  EXPECT_FALSE(out.head.relogin);
  EXPECT_TRUE(out.head.message.starts_with("网络错误。原文：")) << out.head.message;
  EXPECT_TRUE(signed_in());
}

TEST_F(PanelFrameTest, RequestsOnTheWire) {
  panel.answer(200, R"({"status":"success","data":true})");
  auto out = run_panel_command<std::monostate>(
      f.app, *f.state, true, [](PanelCall& call) -> PanelResult<std::monostate> {
        json body;
        body["plan_id"] = 3;
        body["period"] = "month_price";
        body["coupon_code"] = "春季";
        if (auto r = call.post("/user/order/save", body); !r) return r.error();
        if (auto r = call.post_only("/user/order/cancel", {{"trade_no", "T 1"}}); !r) {
          return r.error();
        }
        if (auto r = call.get("/user/order/check", "trade_no=T%201"); !r) return r.error();
        return std::monostate{};
      });
  EXPECT_EQ(out.head, ok_head());
  const auto seen = panel.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/user/order/save");
  EXPECT_EQ(seen[0].body, R"({"coupon_code":"春季","period":"month_price","plan_id":3})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].authorization, kAuth);
  EXPECT_EQ(seen[1].body, R"({"trade_no":"T 1"})");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].path, "/api/v1/user/order/check");
  EXPECT_EQ(seen[2].query, "trade_no=T%201");
  EXPECT_EQ(seen[2].body, "");
}

TEST_F(PanelFrameTest, PostOnlyChecksTheEnvelope) {
  panel.answer(200, R"({"status":"fail","message":"订单已支付"})");
  auto out = run_panel_command<std::monostate>(
      f.app, *f.state, true, [](PanelCall& call) -> PanelResult<std::monostate> {
        return call.post_only("/user/order/cancel", {{"trade_no", "T1"}});
      });
  EXPECT_EQ(out.head, (ReplyHead{false, false, "原文：HTTP 200：订单已支付"}));
}

}  // namespace
}  // namespace larkspan
