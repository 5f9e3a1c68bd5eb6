// Panel orders read into the page's record, the status codes and the payment page's actions.
#include "client/orders.h"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

using nlohmann::json;

json order(json extra) {
  json o = {{"trade_no", "T1"}, {"status", 0}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

TEST(ParseOrder, RefusedWithoutTradeNumberOrStatus) {
  const json refused[] = {
      {{"status", 0}},
      order({{"trade_no", "  "}}),
      order({{"trade_no", nullptr}}),
      order({{"trade_no", true}}),
      {{"trade_no", "T1"}},
      order({{"status", "paid"}}),
      order({{"status", 2147483648}}),
      order({{"status", -2147483649}}),
      order({{"status", true}}),
      json::array(),
      json("T1"),
  };
  for (const json& o : refused) EXPECT_FALSE(parse_order(o)) << o.dump();
}

TEST(ParseOrder, Fallbacks) {
  const auto o = parse_order(order({}));
  ASSERT_TRUE(o);
  EXPECT_EQ(dump_compact(order_json(*o)),
            R"({"tradeNo":"T1","status":0,"statusLabel":"待支付","planName":"套餐未知","planId":0,)"
            R"("period":"","periodLabel":"周期未知","amount":"金额未知","created":"时间未知"})");
}

TEST(ParseOrder, FieldTable) {
  auto trade = [](const OrderItem& o) { return o.trade_no; };
  auto status = [](const OrderItem& o) { return std::to_string(o.status) + " " + o.status_label; };
  auto plan = [](const OrderItem& o) { return o.plan_name + " #" + std::to_string(o.plan_id); };
  auto period = [](const OrderItem& o) { return o.period + "|" + o.period_label; };
  auto amount = [](const OrderItem& o) { return o.amount; };
  auto created = [](const OrderItem& o) { return o.created; };
  const struct {
    const char* name;
    json extra;
    std::string (*field)(const OrderItem&);
    const char* want;
  } cases[] = {
      {"numeric trade number", {{"trade_no", 12345}}, trade, "12345"},
      {"trimmed trade number", {{"trade_no", " T 9 "}}, trade, "T 9"},
      {"status text", {{"status", "3"}}, status, "3 已完成"},
      {"status 2.5", {{"status", 2.5}}, status, "3 已完成"},
      {"status 4", {{"status", 4}}, status, "4 已折抵"},
      {"status 7", {{"status", 7}}, status, "7 未知状态 7"},
      {"status -1", {{"status", -1}}, status, "-1 未知状态 -1"},
      {"nested plan", {{"plan", {{"name", " 旗舰 "}, {"id", 9}}}}, plan, "旗舰 #9"},
      {"blank nested name, flat name",
       {{"plan", {{"name", " "}}}, {"plan_name", " 基础 "}},
       plan,
       "基础 #0"},
      {"plan_id text beats plan.id",
       {{"plan_id", "4"}, {"plan", {{"id", 7}}}},
       plan,
       "套餐未知 #4"},
      {"plan_id unusable, plan.id text",
       {{"plan_id", "x"}, {"plan", {{"id", "7"}}}},
       plan,
       "套餐未知 #7"},
      {"plan.id true", {{"plan", {{"id", true}}}}, plan, "套餐未知 #0"},
      {"plan_id 12.5", {{"plan_id", 12.5}}, plan, "套餐未知 #13"},
      {"period key", {{"period", "month_price"}}, period, "month_price|月付"},
      {"period trimmed", {{"period", " reset_price "}}, period, "reset_price|重置流量"},
      {"period name is not a key", {{"period", "monthly"}}, period, "monthly|monthly"},
      {"empty period", {{"period", ""}}, period, "|周期未知"},
      {"period number", {{"period", 3}}, period, "|周期未知"},
      {"amount", {{"total_amount", 1999}}, amount, "¥19.99"},
      {"amount text", {{"total_amount", "1999"}}, amount, "¥19.99"},
      {"amount fraction", {{"total_amount", 1998.6}}, amount, "¥19.99"},
      {"amount 5", {{"total_amount", 5}}, amount, "¥0.05"},
      {"amount null", {{"total_amount", nullptr}}, amount, "金额未知"},
      {"seconds", {{"created_at", 1700000000}}, created, "2023-11-14 22:13 UTC"},
      {"milliseconds", {{"created_at", 1700000000000}}, created, "2023-11-14 22:13 UTC"},
      {"the last seconds value", {{"created_at", 10000000000}}, created, "2286-11-20 17:46 UTC"},
      {"the first milliseconds value",
       {{"created_at", 10000000001}},
       created,
       "1970-04-26 17:46 UTC"},
      {"milliseconds after 9999", {{"created_at", 253402300800000}}, created, "时间未知"},
      {"a seconds-sized year 10000 reads as milliseconds",
       {{"created_at", 253402300800}},
       created,
       "1978-01-11 21:31 UTC"},
      {"negative", {{"created_at", -5}}, created, "时间未知"},
      {"fraction", {{"created_at", 1.7e9}}, created, "时间未知"},
      {"above 64 bits", {{"created_at", 18446744073709551615u}}, created, "时间未知"},
      {"empty text", {{"created_at", ""}}, created, "时间未知"},
      {"panel text", {{"created_at", " 2024-01-02 "}}, created, "2024-01-02"},
      {"numeric text kept", {{"created_at", "1700000000"}}, created, "1700000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = parse_order(order(c.extra));
    ASSERT_TRUE(o);
    EXPECT_EQ(c.field(*o), c.want);
  }
}

TEST(ParseOrderList, WhereTheListIs) {
  const json three =
      json::array({order({{"trade_no", "A"}}), {{"status", 0}}, order({{"trade_no", "C"}})});
  auto names = [](const std::optional<std::vector<OrderItem>>& list) {
    std::vector<std::string> out;
    for (const auto& o : list.value()) out.push_back(o.trade_no);
    return out;
  };
  EXPECT_EQ(names(parse_order_list({{"data", three}})), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(names(parse_order_list({{"data", {{"data", three}, {"total", 3}}}})),
            (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(names(parse_order_list({{"data", json::array()}})), std::vector<std::string>{});
  EXPECT_FALSE(parse_order_list({{"data", nullptr}}));
  EXPECT_FALSE(parse_order_list({{"data", {{"list", three}}}}));
  EXPECT_FALSE(parse_order_list({{"status", "success"}}));
  EXPECT_FALSE(parse_order_list(three));
}

TEST(OrderCheckStatus, Table) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> status;
    std::optional<std::string_view> action;
  };
  const Case cases[] = {
      {R"({"data":0})", 0, "pending"},
      {R"({"data":"1"})", 1, "processing"},
      {R"({"data":{"status":2}})", 2, "cancelled"},
      {R"({"data":3})", 3, "refresh"},
      {R"({"data":4})", 4, "refresh"},
      {R"({"data":1.5})", 2, "cancelled"},
      {R"({"data":5})", 5, std::nullopt},
      {R"({"data":-1})", -1, std::nullopt},
      {R"({"data":4294967296})", 4294967296, std::nullopt},
      {R"({"data":null})", std::nullopt, std::nullopt},
      {R"({"data":true})", std::nullopt, std::nullopt},
      {R"({"data":[0]})", std::nullopt, std::nullopt},
      {R"({"data":{"state":0}})", std::nullopt, std::nullopt},
      {R"({"data":"paid"})", std::nullopt, std::nullopt},
      {R"({"status":"success"})", std::nullopt, std::nullopt},
      {R"([0])", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto status = order_check_status(json::parse(c.body));
    EXPECT_EQ(status, c.status);
    if (status) {
      EXPECT_EQ(order_action(*status), c.action);
    }
  }
}

}  // namespace
}  // namespace larkspan
