// place_order, load_payment_methods and checkout_order against the fake panel: what is sent,
// the replies, the three checkout kinds and which cashier links reach the system's opener.
#include <gtest/gtest.h>

#include "support/panel_session.h"

namespace larkspan {
namespace {

using nlohmann::json;
using testing_support::PanelSession;

constexpr const char* kOutOfShape = "响应不在已冻结的形态内。Unknown";
constexpr const char* kMethods =
    R"([{"id":1,"name":"支付宝","recommend":true,"detail":"手续费 2.5%"},)"
    R"({"id":2,"name":"微信支付","recommend":false,"detail":"手续费 0.6% + ¥0.50"},)"
    R"({"id":3,"name":"USDT","recommend":false,"detail":""}])";

class OrderCommandsTest : public ::testing::Test {
 protected:
  PanelSession s;

  // Places an order and gives its trade number.
  std::string place(int plan, const char* period, json coupon = nullptr) {
    const json r =
        s.call("place_order", {{"planId", plan}, {"period", period}, {"couponCode", coupon}});
    EXPECT_EQ(r["ok"], true) << r;
    return r["tradeNo"];
  }
  json checkout(const std::string& trade_no, int method) {
    return s.call("checkout_order", {{"tradeNo", trade_no}, {"method", method}});
  }
};

TEST_F(OrderCommandsTest, PlaceOrderAnswersTheTradeAndTheMethods) {
  auto a = s.f.call("place_order", {{"planId", 1}, {"period", "month_price"}});
  const auto orders = s.panel.shop().orders_of(PanelSession::kEmail);
  ASSERT_EQ(orders.size(), 1u);
  const std::string trade_no = orders[0]["trade_no"];
  EXPECT_EQ(a.value, R"({"ok":true,"relogin":false,"message":"","tradeNo":")" + trade_no +
                         R"(","methods":)" + kMethods + "}");
  EXPECT_EQ(orders[0]["total_amount"], 1500);
  EXPECT_EQ(s.panel.requests_to("/user/order/getPaymentMethod").size(), 1u);
}

TEST_F(OrderCommandsTest, PlaceOrderBodies) {
  struct Case {
    json args;
    const char* body;
  };
  const Case cases[] = {
      {{{"planId", 1}, {"period", " quarter_price "}, {"couponCode", " SAVE20 "}},
       R"({"coupon_code":"SAVE20","period":"quarter_price","plan_id":1})"},
      {{{"planId", 2}, {"period", "reset_price"}, {"couponCode", "  "}},
       R"({"period":"reset_price","plan_id":2})"},
      {{{"planId", 3}, {"period", "onetime_price"}, {"couponCode", nullptr}},
       R"({"period":"onetime_price","plan_id":3})"},
      {{{"planId", 1}, {"period", "year_price"}}, R"({"period":"year_price","plan_id":1})"},
  };
  for (const Case& c : cases) {
    s.panel.clear_requests();
    const json r = s.call("place_order", c.args);
    EXPECT_EQ(r["ok"], true) << r;
    const auto sent = s.panel.requests_to("/user/order/save");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].plain_body, c.body);
  }
  // The coupon priced the first order.
  const auto orders = s.panel.shop().orders_of(PanelSession::kEmail);
  EXPECT_EQ(orders.back()["total_amount"], 4200 - 840);
}

TEST_F(OrderCommandsTest, PlaceOrderRefusesPeriodsOutsideTheTable) {
  for (const char* period : {"monthly", "Month_price", "", "week_price"}) {
    const json r = s.call("place_order", {{"planId", 1}, {"period", period}});
    EXPECT_EQ(r, json({{"ok", false},
                       {"relogin", false},
                       {"message", kOutOfShape},
                       {"tradeNo", ""},
                       {"methods", json::array()}}))
        << period;
  }
  EXPECT_TRUE(s.panel.requests().empty());
}

TEST_F(OrderCommandsTest, PlaceOrderPanelRefusal) {
  const json r = s.call("place_order", {{"planId", 5}, {"period", "month_price"}});
  EXPECT_EQ(r, json({{"ok", false},
                     {"relogin", false},
                     {"message", "原文：HTTP 400：该订阅已售罄，请更换其它订阅"},
                     {"tradeNo", ""},
                     {"methods", json::array()}}));
  EXPECT_TRUE(s.panel.requests_to("/user/order/getPaymentMethod").empty());
}

TEST_F(OrderCommandsTest, MethodsUnauthorizedAfterTheOrderWasSavedKeepsTheTrade) {
  s.panel.fail("/user/order/getPaymentMethod",
               {.kind = fake_panel::Fault::Kind::Unauthorized, .times = 1});
  const json r = s.call("place_order", {{"planId", 1}, {"period", "month_price"}});
  const auto orders = s.panel.shop().orders_of(PanelSession::kEmail);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(r, json({{"ok", false},
                     {"relogin", true},
                     {"message", "原文：HTTP 401：未登录或登陆已过期。请重新登录。"},
                     {"tradeNo", orders[0]["trade_no"]},
                     {"methods", json::array()}}));
  EXPECT_FALSE(s.signed_in());
  EXPECT_FALSE(std::filesystem::exists(s.f.data_dir() / "session.json"));
}

TEST_F(OrderCommandsTest, LoadPaymentMethods) {
  auto a = s.f.call("load_payment_methods");
  EXPECT_EQ(a.value,
            std::string(R"({"ok":true,"relogin":false,"message":"","tradeNo":"","methods":)") +
                kMethods + "}");
  s.panel.fail("/user/order/getPaymentMethod",
               {.kind = fake_panel::Fault::Kind::Fail, .message = "IP WhiteList", .times = 1});
  EXPECT_EQ(s.f.call("load_payment_methods").value,
            R"({"ok":false,"relogin":false,"message":"原文：Unknown：HTTP 200：IP WhiteList",)"
            R"("tradeNo":"","methods":[]})");
}

TEST_F(OrderCommandsTest, CheckoutKinds) {
  const std::string link_trade = place(1, "month_price");
  const json link = checkout(" " + link_trade + " ", 1);
  const std::string cashier = s.panel.origin() + "/cashier/" + link_trade;
  EXPECT_EQ(link, json({{"ok", true},
                        {"relogin", false},
                        {"message", ""},
                        {"kind", "browser"},
                        {"data", cashier}}));
  EXPECT_EQ(s.f.env.opened(), std::vector<std::string>{cashier});

  const std::string qr_trade = place(2, "month_price");
  EXPECT_EQ(checkout(qr_trade, 2), json({{"ok", true},
                                         {"relogin", false},
                                         {"message", ""},
                                         {"kind", "qr"},
                                         {"data", "weixin://wxpay/bizpayurl?pr=" + qr_trade}}));
  const std::string poll_trade = place(3, "onetime_price");
  EXPECT_EQ(
      checkout(poll_trade, 3),
      json({{"ok", true}, {"relogin", false}, {"message", ""}, {"kind", "poll"}, {"data", ""}}));
  // A free order is done at once.
  const std::string free_trade = place(1, "month_price", "FREE");
  EXPECT_EQ(checkout(free_trade, 1)["kind"], "poll");
  EXPECT_EQ(s.panel.shop().orders_of(PanelSession::kEmail)[0]["status"], 3);
  EXPECT_EQ(s.f.env.opened().size(), 1u);

  const auto sent = s.panel.requests_to("/user/order/checkout");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].plain_body, R"({"method":1,"trade_no":")" + link_trade + R"("})");
}

TEST_F(OrderCommandsTest, CashierLinksThatAreNeverOpened) {
  const std::string trade = place(1, "month_price");
  struct Case {
    const char* name;
    json answer;
    json reply;
  };
  const std::string bad_link = "原文：HTTP 200：支付跳转不是 http(s) 链接";
  const Case cases[] = {
      {"script link",
       {{"type", 1}, {"data", "javascript:alert(1)"}},
       {{"ok", false}, {"relogin", false}, {"message", bad_link}, {"kind", ""}, {"data", ""}}},
      {"number link",
       {{"type", 1}, {"data", 5}},
       {{"ok", false}, {"relogin", false}, {"message", bad_link}, {"kind", ""}, {"data", ""}}},
      {"upper-case scheme",
       {{"type", 1}, {"data", "HTTPS://pay.example/x"}},
       {{"ok", false},
        {"relogin", false},
        {"message", "支付链接不是 http(s)，未打开。"},
        {"kind", "browser"},
        {"data", "HTTPS://pay.example/x"}}},
      {"white space inside",
       {{"type", 1}, {"data", "https://pay.example/a b"}},
       {{"ok", false},
        {"relogin", false},
        {"message", "支付链接不是 http(s)，未打开。"},
        {"kind", "browser"},
        {"data", "https://pay.example/a b"}}},
      {"control character inside",
       {{"type", 1}, {"data", "https://pay.example/a\x01"}},
       {{"ok", false},
        {"relogin", false},
        {"message", "支付链接不是 http(s)，未打开。"},
        {"kind", "browser"},
        {"data", "https://pay.example/a\x01"}}},
      {"unknown type",
       {{"type", 2}, {"data", "https://pay.example"}},
       {{"ok", false}, {"relogin", false}, {"message", kOutOfShape}, {"kind", ""}, {"data", ""}}},
      {"type beyond 32 bits",
       {{"type", 4294967295}},
       {{"ok", false}, {"relogin", false}, {"message", kOutOfShape}, {"kind", ""}, {"data", ""}}},
      {"no type",
       {{"data", "PAYLOAD"}},
       {{"ok", false},
        {"relogin", false},
        {"message", "原文：HTTP 200：响应没有 checkout type"},
        {"kind", ""},
        {"data", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.panel.shop().answer_checkout_with(c.answer);
    EXPECT_EQ(checkout(trade, 1), c.reply);
  }
  EXPECT_TRUE(s.f.env.opened().empty());
  EXPECT_TRUE(s.signed_in());
}

TEST_F(OrderCommandsTest, CheckoutLinkFoundElsewhereInTheAnswer) {
  const std::string trade = place(1, "month_price");
  s.panel.shop().answer_checkout_with(
      json{{"type", 1},
           {"data", true},
           {"extra", {{"z", "ftp://no"}, {"a", " https://pay.example/found "}}}});
  EXPECT_EQ(checkout(trade, 1)["data"], "https://pay.example/found");
  EXPECT_EQ(s.f.env.opened(), std::vector<std::string>{"https://pay.example/found"});
}

TEST_F(OrderCommandsTest, CheckoutOpenerFailure) {
  const std::string trade = place(1, "month_price");
  s.f.env.fail_open = "没有默认浏览器";
  const json r = checkout(trade, 1);
  EXPECT_EQ(r, json({{"ok", false},
                     {"relogin", false},
                     {"message", "无法用系统浏览器打开收银台。没有默认浏览器"},
                     {"kind", "browser"},
                     {"data", s.panel.origin() + "/cashier/" + trade}}));
  EXPECT_TRUE(s.signed_in());
}

TEST_F(OrderCommandsTest, CheckoutOfABlankTradeSendsNothing) {
  EXPECT_EQ(checkout(" \t", 1), json({{"ok", false},
                                      {"relogin", false},
                                      {"message", kOutOfShape},
                                      {"kind", ""},
                                      {"data", ""}}));
  EXPECT_TRUE(s.panel.requests().empty());
}

TEST_F(OrderCommandsTest, CheckoutUnauthorized) {
  const std::string trade = place(1, "month_price");
  s.panel.revoke_logins(PanelSession::kEmail);
  const json r = checkout(trade, 1);
  EXPECT_EQ(r["relogin"], true);
  EXPECT_EQ(r["kind"], "");
  EXPECT_FALSE(s.signed_in());
  EXPECT_TRUE(s.f.env.opened().empty());
}

}  // namespace
}  // namespace larkspan
