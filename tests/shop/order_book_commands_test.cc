// check_order, load_orders, load_order_detail and cancel_order against the fake panel, and the
// shop's calls in the encrypted transport.
#include <gtest/gtest.h>

#include "support/panel_session.h"

namespace larkspan {
namespace {

using nlohmann::json;
using testing_support::PanelSession;

constexpr const char* kOutOfShape = "响应不在已冻结的形态内。Unknown";

class OrderBookCommandsTest : public ::testing::Test {
 protected:
  PanelSession s;

  std::string place(int plan, const char* period) {
    const json r = s.call("place_order", {{"planId", plan}, {"period", period}});
    EXPECT_EQ(r["ok"], true) << r;
    return r["tradeNo"];
  }
  json check(const std::string& trade_no) { return s.call("check_order", {{"tradeNo", trade_no}}); }
};

TEST_F(OrderBookCommandsTest, CheckOrderFollowsThePanelStatus) {
  const std::string trade = place(1, "month_price");
  struct Case {
    int status;
    json reply;
  };
  const Case cases[] = {
      {0,
       {{"ok", true}, {"relogin", false}, {"message", ""}, {"status", 0}, {"action", "pending"}}},
      {1,
       {{"ok", true},
        {"relogin", false},
        {"message", ""},
        {"status", 1},
        {"action", "processing"}}},
      {2,
       {{"ok", true}, {"relogin", false}, {"message", ""}, {"status", 2}, {"action", "cancelled"}}},
      {3,
       {{"ok", true}, {"relogin", false}, {"message", ""}, {"status", 3}, {"action", "refresh"}}},
      {4,
       {{"ok", true}, {"relogin", false}, {"message", ""}, {"status", 4}, {"action", "refresh"}}},
      {5,
       {{"ok", false},
        {"relogin", false},
        {"message", kOutOfShape},
        {"status", -1},
        {"action", ""}}},
      {-1,
       {{"ok", false},
        {"relogin", false},
        {"message", kOutOfShape},
        {"status", -1},
        {"action", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(s.panel.shop().set_order_status(trade, c.status));
    EXPECT_EQ(check(" " + trade + "\n"), c.reply);
  }
  const auto sent = s.panel.requests_to("/user/order/check");
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].query, "trade_no=" + trade);
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(OrderBookCommandsTest, TradeNumbersArePercentEncoded) {
  s.f.call("check_order", {{"tradeNo", "  T 1/é+~._-  "}});
  s.f.call("load_order_detail", {{"tradeNo", "T 1/é+~._-"}});
  EXPECT_EQ(s.panel.requests_to("/user/order/check").at(0).query, "trade_no=T%201%2F%C3%A9%2B~._-");
  EXPECT_EQ(s.panel.requests_to("/user/order/detail").at(0).query,
            "trade_no=T%201%2F%C3%A9%2B~._-");
}

TEST_F(OrderBookCommandsTest, BlankTradeNumbersSendNothing) {
  EXPECT_EQ(check(" "), json({{"ok", false},
                              {"relogin", false},
                              {"message", kOutOfShape},
                              {"status", -1},
                              {"action", ""}}));
  EXPECT_EQ(
      s.call("load_order_detail", {{"tradeNo", ""}}),
      json({{"ok", false}, {"relogin", false}, {"message", kOutOfShape}, {"order", nullptr}}));
  EXPECT_EQ(s.f.call("cancel_order", {{"tradeNo", "\u3000"}}).value,
            std::string(R"({"ok":false,"message":")") + kOutOfShape + R"("})");
  EXPECT_TRUE(s.panel.requests().empty());
}

TEST_F(OrderBookCommandsTest, LoadOrdersNewestFirstWithFallbacks) {
  const std::string first = place(1, "month_price");
  const std::string second = place(4, "year_price");
  s.panel.shop().add_order(PanelSession::kEmail, {{"trade_no", " RAW-1 "}, {"status", "1"}});
  s.panel.shop().add_order(PanelSession::kEmail, {{"status", 0}, {"total_amount", 100}});
  s.panel.shop().add_order("someone@else.test", {{"trade_no", "OTHER"}, {"status", 0}});
  auto a = s.f.call("load_orders");
  EXPECT_EQ(a.value,
            R"({"ok":true,"relogin":false,"message":"","orders":[)"
            R"({"tradeNo":"RAW-1","status":1,"statusLabel":"开通中","planName":"套餐未知",)"
            R"("planId":0,"period":"","periodLabel":"周期未知","amount":"金额未知",)"
            R"("created":"时间未知"},)"
            R"({"tradeNo":")" +
                second +
                R"(","status":0,"statusLabel":"待支付","planName":"年付特惠","planId":4,)"
                R"("period":"year_price","periodLabel":"年付","amount":"¥99.90",)"
                R"("created":"2023-11-14 22:15 UTC"},)"
                R"({"tradeNo":")" +
                first +
                R"(","status":0,"statusLabel":"待支付","planName":"基础套餐","planId":1,)"
                R"("period":"month_price","periodLabel":"月付","amount":"¥15.00",)"
                R"("created":"2023-11-14 22:14 UTC"}]})");
}

TEST_F(OrderBookCommandsTest, LoadOrdersWithoutAList) {
  s.panel.fail(
      "/user/order/fetch",
      {.kind = fake_panel::Fault::Kind::Status, .status = 500, .message = "数据库连接失败"});
  EXPECT_EQ(s.call("load_orders"), json({{"ok", false},
                                         {"relogin", false},
                                         {"message", "原文：HTTP 500：数据库连接失败"},
                                         {"orders", json::array()}}));
  EXPECT_TRUE(s.signed_in());
}

TEST_F(OrderBookCommandsTest, OrderDetail) {
  const std::string trade = place(2, "quarter_price");
  EXPECT_EQ(s.call("load_order_detail", {{"tradeNo", trade}}),
            json({{"ok", true},
                  {"relogin", false},
                  {"message", ""},
                  {"order",
                   {{"tradeNo", trade},
                    {"status", 0},
                    {"statusLabel", "待支付"},
                    {"planName", "高级套餐"},
                    {"planId", 2},
                    {"period", "quarter_price"},
                    {"periodLabel", "季付"},
                    {"amount", "¥85.00"},
                    {"created", "2023-11-14 22:14 UTC"}}}}));
  EXPECT_EQ(s.call("load_order_detail", {{"tradeNo", "NOPE"}}),
            json({{"ok", false},
                  {"relogin", false},
                  {"message", "原文：HTTP 400：订单不存在"},
                  {"order", nullptr}}));
  s.panel.shop().add_order(PanelSession::kEmail, {{"trade_no", "NOSTATUS"}});
  EXPECT_EQ(s.call("load_order_detail", {{"tradeNo", "NOSTATUS"}}),
            json({{"ok", false},
                  {"relogin", false},
                  {"message", "原文：HTTP 200：响应没有订单详情"},
                  {"order", nullptr}}));
}

TEST_F(OrderBookCommandsTest, CancelOrder) {
  const std::string trade = place(1, "month_price");
  EXPECT_EQ(s.f.call("cancel_order", {{"tradeNo", " " + trade + " "}}).value,
            R"({"ok":true,"message":"订单已取消。"})");
  EXPECT_EQ(s.panel.shop().orders_of(PanelSession::kEmail)[0]["status"], 2);
  EXPECT_EQ(s.panel.requests_to("/user/order/cancel").at(0).plain_body,
            R"({"trade_no":")" + trade + R"("})");
  EXPECT_EQ(s.f.call("cancel_order", {{"tradeNo", trade}}).value,
            R"({"ok":false,"message":"原文：HTTP 400：只可以取消待支付订单"})");
  EXPECT_EQ(check(trade)["action"], "cancelled");
}

TEST_F(OrderBookCommandsTest, CancelOrderUnauthorizedClearsTheSessionWithoutSayingSo) {
  const std::string trade = place(1, "month_price");
  s.panel.revoke_logins(PanelSession::kEmail);
  EXPECT_EQ(s.f.call("cancel_order", {{"tradeNo", trade}}).value,
            R"({"ok":false,"message":"原文：HTTP 401：未登录或登陆已过期。请重新登录。"})");
  EXPECT_FALSE(s.signed_in());
  EXPECT_FALSE(std::filesystem::exists(s.f.data_dir() / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(s.f.data_dir() / "subscribe-cache.yaml"));
}

TEST(ShopEncryptedTransport, QueriesInClearBodiesEncrypted) {
  const char* kPassword = "0a1b2c3d";
  PanelSession s({.transport_password = kPassword}, {{"LARKSPAN_SEC_PASSWORD", kPassword}});
  const json placed = s.call("place_order", {{"planId", 1}, {"period", "month_price"}});
  ASSERT_EQ(placed["ok"], true) << placed;
  const std::string trade = placed["tradeNo"];
  EXPECT_EQ(s.call("check_order", {{"tradeNo", trade}})["action"], "pending");
  EXPECT_EQ(s.call("load_plans")["plans"].size(), 4u);
  const auto save = s.panel.requests_to("/user/order/save");
  ASSERT_EQ(save.size(), 1u);
  EXPECT_TRUE(save[0].encrypted);
  EXPECT_EQ(save[0].plain_body, R"({"period":"month_price","plan_id":1})");
  EXPECT_NE(save[0].body, save[0].plain_body);
  const auto checked = s.panel.requests_to("/user/order/check");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_TRUE(checked[0].encrypted);
  EXPECT_EQ(checked[0].query, "trade_no=" + trade);
}

}  // namespace
}  // namespace larkspan
