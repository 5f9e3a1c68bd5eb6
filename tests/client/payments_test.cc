// Coupon arithmetic, the trade number of a placed order and the payment methods' fee texts.
#include "client/payments.h"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

using nlohmann::json;

TEST(PriceWithCoupon, Table) {
  struct Case {
    const char* name;
    const char* body;
    std::int64_t list;
    std::optional<CouponPrice> want;
  };
  const Case cases[] = {
      {"amount larger than the price", R"({"data":{"discount_amount":500}})", 300, {{300, 0}}},
      {"negative amount", R"({"data":{"discount_amount":-10}})", 1999, {{0, 1999}}},
      {"amount beats type",
       R"({"data":{"discount_amount":100,"type":2,"value":50}})",
       1999,
       {{100, 1899}}},
      {"fixed when the amount is null",
       R"({"data":{"discount_amount":null,"type":1,"value":250}})",
       1999,
       {{250, 1749}}},
      {"fixed larger than the price", R"({"data":{"type":1,"value":5000}})", 1999, {{1999, 0}}},
      {"percentage truncates", R"({"data":{"type":2,"value":20}})", 1999, {{399, 1600}}},
      {"percentage above 100", R"({"data":{"type":2,"value":150}})", 1999, {{1999, 0}}},
      {"percentage of a huge price saturates",
       R"({"data":{"type":2,"value":100}})",
       9223372036854775807,
       {{92233720368547758, 9131138316486228049}}},
      {"numbers as texts", R"({"data":{"type":"2","value":"20"}})", 1999, {{399, 1600}}},
      {"value 19.5 counts as 20", R"({"data":{"type":2,"value":19.5}})", 1999, {{399, 1600}}},
      {"negative value", R"({"data":{"type":1,"value":-5}})", 1999, {{0, 1999}}},
      {"zero price", R"({"data":{"type":2,"value":20}})", 0, {{0, 0}}},
      {"top level without data", R"({"type":1,"value":100})", 1999, {{100, 1899}}},
      {"unknown type", R"({"data":{"type":3,"value":100}})", 1999, std::nullopt},
      {"no type", R"({"data":{"value":100}})", 1999, std::nullopt},
      {"data null", R"({"data":null,"type":1,"value":1})", 1999, std::nullopt},
      {"data an array", R"({"data":[{"type":1,"value":1}]})", 1999, std::nullopt},
      {"data empty", R"({"data":{}})", 1999, std::nullopt},
      {"not an object", R"([1])", 1999, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = price_with_coupon(json::parse(c.body), c.list);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->off_fen, c.want->off_fen);
      EXPECT_EQ(got->payable_fen, c.want->payable_fen);
    }
  }
}

TEST(OrderTradeNo, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"data":"  20240101123 "})", "20240101123"},
      {R"({"data":{"trade_no":" T1 "}})", "T1"},
      {R"({"data":{"trade_no":2024010112}})", "2024010112"},
      {R"({"data":2024})", "2024"},
      {R"({"data":{"trade_no":""}})", std::nullopt},
      {R"({"data":{"id":1}})", std::nullopt},
      {R"({"data":"  "})", std::nullopt},
      {R"({"data":true})", std::nullopt},
      {R"({"data":["T1"]})", std::nullopt},
      {R"({"status":"success"})", std::nullopt},
      {R"("T1")", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(order_trade_no(json::parse(body)), want) << body;
}

TEST(FeeDetail, Table) {
  struct Case {
    std::int64_t fixed;
    std::int64_t percent;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, ""},
      {100, 0, "手续费 ¥1.00"},
      {0, 300, "手续费 3%"},
      {50, 200, "手续费 2% + ¥0.50"},
      {-50, 0, "手续费 ¥-0.50"},
      {-50, 200, "手续费 2%"},
      {0, -100, "手续费 ¥0.00"},
      {0, 250, "手续费 2.5%"},
      {0, 60, "手续费 0.6%"},
      {10, 123, "手续费 1.23% + ¥0.10"},
      {0, 5, "手续费 0.05%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fee_detail(c.fixed, c.percent), c.want) << c.fixed << " " << c.percent;
  }
}

TEST(ParsePaymentMethod, Table) {
  struct Case {
    const char* json_text;
    std::optional<PaymentMethod> want;
  };
  const Case cases[] = {
      {R"({"id":"3","name":" 支付宝 "})", PaymentMethod{3, "支付宝", false, ""}},
      {R"({"id":1,"name":"  "})", std::nullopt},
      {R"({"id":"x","name":"A"})", std::nullopt},
      {R"({"name":"A"})", std::nullopt},
      {R"({"id":1,"name":"A","is_recommend":0,"recommend":1})", PaymentMethod{1, "A", false, ""}},
      {R"({"id":1,"name":"A","is_recommend":"yes","recommend":1})",
       PaymentMethod{1, "A", true, ""}},
      {R"({"id":1,"name":"A","recommend":"TRUE"})", PaymentMethod{1, "A", true, ""}},
      {R"({"id":1,"name":"A","handling_fee_fixed":"1.5","handling_fee_percent":0})",
       PaymentMethod{1, "A", false, ""}},
      {R"({"id":1,"name":"A","handling_fee_fixed":50,"handling_fee_percent":2.5})",
       PaymentMethod{1, "A", false, "手续费 2.5% + ¥0.50"}},
      {R"({"id":1,"name":"A","handling_fee_percent":"0.60"})",
       PaymentMethod{1, "A", false, "手续费 0.6%"}},
      {R"({"id":1,"name":"A","handling_fee_percent":"3"})",
       PaymentMethod{1, "A", false, "手续费 3%"}},
      {R"({"id":1,"name":"A","handling_fee_percent":null,"handling_fee_fixed":100})",
       PaymentMethod{1, "A", false, "手续费 ¥1.00"}},
      {R"(["A"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_payment_method(json::parse(c.json_text)), c.want) << c.json_text;
  }
}

TEST(ParsePaymentMethods, DataArrayOnly) {
  const auto list = parse_payment_methods(
      json::parse(R"({"data":[{"id":2,"name":"B"},"x",{"id":1,"name":"A","is_recommend":1}]})"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(dump_compact(payment_method_json((*list)[1])),
            R"({"id":1,"name":"A","recommend":true,"detail":""})");
  EXPECT_EQ(parse_payment_methods(json::parse(R"({"data":[]})"))->size(), 0u);
  EXPECT_FALSE(parse_payment_methods(json::parse(R"({"data":{"list":[]}})")));
  EXPECT_FALSE(parse_payment_methods(json::parse(R"([])")));
}

}  // namespace
}  // namespace larkspan
