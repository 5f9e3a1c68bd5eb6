// load_plans and check_coupon against the fake panel, and the answer of every shop command
// without a session.
#include <gtest/gtest.h>

#include "support/panel_session.h"

namespace larkspan {
namespace {

using nlohmann::json;
using testing_support::PanelSession;

constexpr const char* kOutOfShape = "响应不在已冻结的形态内。Unknown";

class CatalogueCommandsTest : public ::testing::Test {
 protected:
  PanelSession s;
};

TEST_F(CatalogueCommandsTest, SignedOutEveryCommandAnswersReloginAndSendsNothing) {
  s.f.call("logout");
  const std::string head = R"({"ok":false,"relogin":true,"message":"尚未登录。")";
  struct Case {
    const char* command;
    json args;
    std::string reply;
  };
  const Case cases[] = {
      {"load_plans", json::object(), head + R"(,"plans":[]})"},
      {"check_coupon",
       {{"code", "SAVE20"}, {"planId", 1}, {"period", "month_price"}, {"listCents", 1500}},
       head + R"(,"offCents":0,"payableCents":1500})"},
      // Arguments that would be refused are not even looked at.
      {"check_coupon",
       {{"code", " "}, {"planId", 1}, {"period", ""}, {"listCents", -1}},
       head + R"(,"offCents":0,"payableCents":-1})"},
      {"place_order",
       {{"planId", 1}, {"period", "month_price"}},
       head + R"(,"tradeNo":"","methods":[]})"},
      {"place_order",
       {{"planId", 1}, {"period", "monthly"}, {"couponCode", "X"}},
       head + R"(,"tradeNo":"","methods":[]})"},
      {"load_payment_methods", json::object(), head + R"(,"tradeNo":"","methods":[]})"},
      {"checkout_order", {{"tradeNo", "T1"}, {"method", 1}}, head + R"(,"kind":"","data":""})"},
      {"check_order", {{"tradeNo", "T1"}}, head + R"(,"status":-1,"action":""})"},
      {"load_orders", json::object(), head + R"(,"orders":[]})"},
      {"load_order_detail", {{"tradeNo", "T1"}}, head + R"(,"order":null})"},
      {"cancel_order", {{"tradeNo", "T1"}}, R"({"ok":false,"message":"尚未登录。"})"},
      {"cancel_order", {{"tradeNo", ""}}, R"({"ok":false,"message":"尚未登录。"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto a = s.f.call(c.command, c.args);
    ASSERT_TRUE(a.resolved) << a.value;
    EXPECT_EQ(a.value, c.reply);
  }
  EXPECT_TRUE(s.panel.requests().empty());
}

TEST_F(CatalogueCommandsTest, LoadPlansListsThePlansOnSale) {
  const json r = s.call("load_plans");
  EXPECT_EQ(r["ok"], true);
  std::vector<std::pair<int, std::string>> listed;
  for (const auto& p : r["plans"]) listed.emplace_back(p["id"], p["name"]);
  // The plan not on sale (5) and the hidden one (6) are left out; the panel's order is kept.
  EXPECT_EQ(listed, (std::vector<std::pair<int, std::string>>{
                        {1, "基础套餐"}, {2, "高级套餐"}, {3, "不限时流量包"}, {4, "年付特惠"}}));
  EXPECT_EQ(r["plans"][0]["prices"].size(), 7u);
  EXPECT_EQ(r["plans"][0]["prices"][6], json({{"period", "reset_price"},
                                              {"label", "重置流量"},
                                              {"amount", "¥5.00"},
                                              {"billing", "unknown"}}));
  EXPECT_EQ(r["plans"][1]["features"][2], json({{"text", "BT 下载"}, {"supported", false}}));
  EXPECT_EQ(r["plans"][2]["prices"], json::array({{{"period", "onetime_price"},
                                                   {"label", "一次性"},
                                                   {"amount", "¥9.90"},
                                                   {"billing", "metered"}}}));
  // Yuan prices of the nested form are exact fen.
  EXPECT_EQ(r["plans"][3]["prices"][0]["amount"], "¥99.90");
  EXPECT_EQ(r["plans"][3]["traffic"], "1500 GB");
  const auto sent = s.panel.requests_to("/user/plan/fetch");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].header("Authorization"), PanelSession::kAuth);
}

TEST_F(CatalogueCommandsTest, LoadPlansReplyInDeclarationOrder) {
  s.panel.shop().set_plans(json::parse(
      R"([{"id":"9","name":" 月付 ","month_price":"1999","transfer_enable":1610612736,
           "content":"<p>A &amp; B</p>","sell":"1","show":1},
          {"id":10,"name":"no price"}])"));
  auto a = s.f.call("load_plans");
  EXPECT_EQ(a.value, R"({"ok":true,"relogin":false,"message":"","plans":[{"id":9,"name":"月付",)"
                     R"("traffic":"1.50 GB","features":[{"text":"A & B","supported":true}],)"
                     R"("prices":[{"period":"month_price","label":"月付","amount":"¥19.99",)"
                     R"("billing":"period"}]}]})");
}

TEST_F(CatalogueCommandsTest, LoadPlansFailures) {
  s.panel.shop().set_plans(json::object());
  EXPECT_EQ(
      s.f.call("load_plans").value,
      R"({"ok":false,"relogin":false,"message":"原文：HTTP 200：响应没有套餐列表","plans":[]})");
  EXPECT_TRUE(s.signed_in());
  s.panel.fail("/user/plan/fetch", {.kind = fake_panel::Fault::Kind::Unauthorized, .times = 1});
  EXPECT_EQ(
      s.f.call("load_plans").value,
      R"({"ok":false,"relogin":true,"message":"原文：HTTP 401：未登录或登陆已过期。请重新登录。","plans":[]})");
  EXPECT_FALSE(s.signed_in());
  EXPECT_FALSE(std::filesystem::exists(s.f.data_dir() / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(s.f.data_dir() / "subscribe-cache.yaml"));
}

TEST_F(CatalogueCommandsTest, CouponPrices) {
  struct Case {
    const char* code;
    int plan;
    const char* period;
    int list;
    std::string reply;
  };
  const std::string ok = R"({"ok":true,"relogin":false,"message":"")";
  const Case cases[] = {
      {"SAVE20", 1, "month_price", 1500, ok + R"(,"offCents":300,"payableCents":1200})"},
      {" MINUS5 ", 2, " year_price ", 30000, ok + R"(,"offCents":500,"payableCents":29500})"},
      {"MINUS5", 3, "onetime_price", 300,
       R"({"ok":false,"relogin":false,)"
       R"("message":"原文：HTTP 400：该订阅无法使用此优惠码",)"
       R"("offCents":0,"payableCents":300})"},
      {"FREE", 1, "month_price", 1500, ok + R"(,"offCents":1500,"payableCents":0})"},
      {"NOPE", 1, "month_price", 1500,
       R"({"ok":false,"relogin":false,)"
       R"("message":"原文：HTTP 400：优惠券无效",)"
       R"("offCents":0,"payableCents":1500})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto a = s.f.call(
        "check_coupon",
        {{"code", c.code}, {"planId", c.plan}, {"period", c.period}, {"listCents", c.list}});
    EXPECT_EQ(a.value, c.reply);
  }
  // Sorted keys, trimmed texts.
  const auto sent = s.panel.requests_to("/user/coupon/check");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].plain_body, R"({"code":"MINUS5","period":"year_price","plan_id":2})");
  EXPECT_TRUE(s.signed_in());
}

TEST_F(CatalogueCommandsTest, CouponArgumentsRefusedBeforeSending) {
  struct Case {
    const char* code;
    const char* period;
    long long list;
  };
  const Case cases[] = {
      {"SAVE20", "month_price", -1}, {" \u3000", "month_price", 100}, {"SAVE20", " ", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const json r =
        s.call("check_coupon",
               {{"code", c.code}, {"planId", 1}, {"period", c.period}, {"listCents", c.list}});
    EXPECT_EQ(r, json({{"ok", false},
                       {"relogin", false},
                       {"message", kOutOfShape},
                       {"offCents", 0},
                       {"payableCents", c.list}}));
  }
  EXPECT_TRUE(s.panel.requests().empty());
  EXPECT_TRUE(s.signed_in());
}

TEST_F(CatalogueCommandsTest, CouponArgumentsOfTheWrongTypeAreRejectedByTheDispatcher) {
  for (const json& list : {json(1999.0), json("1999")}) {
    auto a = s.f.call(
        "check_coupon",
        {{"code", "SAVE20"}, {"planId", 1}, {"period", "month_price"}, {"listCents", list}});
    EXPECT_FALSE(a.resolved);
    EXPECT_NE(a.value.find("listCents"), std::string::npos) << a.value;
  }
  EXPECT_TRUE(s.panel.requests().empty());
}

}  // namespace
}  // namespace larkspan
