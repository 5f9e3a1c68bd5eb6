// Reading the panel's plan objects: what is on sale, prices in both forms, traffic and
// features.
#include "client/plans.h"

#include <gtest/gtest.h>

#include "client/shop_values.h"

namespace larkspan {
namespace {

using nlohmann::json;

std::vector<std::string> amounts(const PlanItem& p) {
  std::vector<std::string> out;
  for (const auto& price : p.prices) out.push_back(price.period + "=" + price.amount);
  return out;
}

std::vector<std::string> texts(const std::vector<PlanFeature>& features) {
  std::vector<std::string> out;
  for (const auto& f : features) out.push_back(f.text);
  return out;
}

json plan(json extra) {
  json p = {{"id", 1}, {"name", "标准"}, {"month_price", 1000}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

TEST(TrafficText, Table) {
  struct Case {
    const char* json_text;
    const char* want;
  };
  const Case cases[] = {
      {"null", "流量未知"},
      {"-1", "流量未知"},
      {"\"abc\"", "流量未知"},
      {"0", "0 GB"},
      {"100", "100 GB"},
      {"1048575", "1048575 GB"},
      {"1048576", "0.00 GB"},
      {"1073741824", "1 GB"},
      {"1073741825", "1.00 GB"},
      {"1610612736", "1.50 GB"},
      {"\"1610612736\"", "1.50 GB"},
      {"10737418240", "10 GB"},
      {"1099511627775", "1023.99 GB"},
      // Large counts stay exact: no product of the whole count is ever formed.
      {"92233720368547758", "85899345.91 GB"},
      {"9223372036854775807", "8589934591.99 GB"},
      {"9223372036854775806.6", "8589934591.99 GB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(traffic_text(json::parse(c.json_text)), c.want) << c.json_text;
}

TEST(PlanPeriodFen, BothForms) {
  struct Case {
    const char* name;
    json plan;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"fen", {{"month_price", 1999}}, 1999},
      {"fen as text", {{"month_price", "1999"}}, 1999},
      {"fractional fen rounded", {{"month_price", 1999.4}}, 1999},
      {"yuan text when the key is null",
       {{"month_price", nullptr}, {"prices", {{"monthly", "19.99"}}}},
       1999},
      {"yuan text when the key is not a number",
       {{"month_price", "19.99"}, {"prices", {{"monthly", " 19.99 "}}}},
       1999},
      {"yuan number", {{"prices", {{"monthly", 19.99}}}}, 1999},
      {"three decimals round as a person would", {{"prices", {{"monthly", 1.005}}}}, 101},
      {"three decimals as text", {{"prices", {{"monthly", "1.005"}}}}, 101},
      {"small negative yuan", {{"prices", {{"monthly", -0.004}}}}, 0},
      {"yuan exponent", {{"prices", {{"monthly", "2e1"}}}}, 2000},
      {"huge yuan clamped", {{"prices", {{"monthly", "1e30"}}}}, 9223372036854775807},
      {"empty yuan text", {{"prices", {{"monthly", ""}}}}, std::nullopt},
      {"yuan flag", {{"prices", {{"monthly", true}}}}, std::nullopt},
      {"prices not an object", {{"prices", json::array({1})}}, std::nullopt},
      {"nothing", json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_period_fen(c.plan, "month_price", "monthly"), c.want);
  }
}

TEST(ParsePlan, OnSaleAndComplete) {
  struct Case {
    const char* name;
    json extra;
    bool kept;
  };
  const Case cases[] = {
      {"plain", json::object(), true},
      {"sell text 0", {{"sell", "0"}}, false},
      {"sell number 0", {{"sell", 0}}, false},
      {"sell false", {{"sell", false}}, false},
      {"sell text no is unclear", {{"sell", "no"}}, true},
      {"sell 0.0 is unclear", {{"sell", 0.0}}, true},
      {"sell object is unclear", {{"sell", json::object()}}, true},
      {"show 0", {{"show", 0}}, false},
      {"show FALSE", {{"show", "FALSE"}}, false},
      {"show 1", {{"show", 1}}, true},
      {"id text", {{"id", "12"}}, true},
      {"id 11.6", {{"id", 11.6}}, true},
      {"id text 12.0", {{"id", "12.0"}}, false},
      {"id true", {{"id", true}}, false},
      {"blank name", {{"name", " \u3000"}}, false},
      {"name not a text", {{"name", 5}}, false},
      {"negative only price", {{"month_price", -100}, {"prices", {{"monthly", 10}}}}, false},
      {"only an empty yuan text", {{"month_price", nullptr}, {"prices", {{"yearly", ""}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_plan(plan(c.extra)).has_value(), c.kept);
  }
  EXPECT_FALSE(parse_plan(json::array()));
  EXPECT_EQ(parse_plan(plan({{"id", 11.6}}))->id, 12);
  EXPECT_EQ(parse_plan(plan({{"name", "  旗舰  "}}))->name, "旗舰");
}

TEST(ParsePlan, PricesInTableOrder) {
  const auto p = parse_plan({{"id", 7},
                             {"name", "全能"},
                             {"reset_price", 500},
                             {"year_price", 19900},
                             {"month_price", -1},
                             {"onetime_price", "3000"},
                             {"prices", {{"monthly", "9.9"}, {"quarterly", 29.9}}}});
  ASSERT_TRUE(p);
  EXPECT_EQ(amounts(*p), (std::vector<std::string>{"quarter_price=¥29.90", "year_price=¥199.00",
                                                   "onetime_price=¥30.00", "reset_price=¥5.00"}));
  EXPECT_EQ(p->prices[0], (PlanPrice{"quarter_price", "季付", "¥29.90", "period"}));
  EXPECT_EQ(p->prices[2], (PlanPrice{"onetime_price", "一次性", "¥30.00", "metered"}));
  EXPECT_EQ(p->prices[3], (PlanPrice{"reset_price", "重置流量", "¥5.00", "unknown"}));
}

TEST(PlanFeatureList, Sources) {
  struct Case {
    const char* name;
    json extra;
    std::vector<std::string> want;
  };
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n";
  std::vector<std::string> first24;
  for (int i = 1; i <= 24; ++i) first24.push_back("line " + std::to_string(i));
  const Case cases[] = {
      {"derived lines",
       {{"speed_limit", 0}, {"device_limit", 3}, {"reset_traffic_method", nullptr}},
       {"速率不限", "设备 3 台", "流量重置跟随系统"}},
      {"speed and reset numbers",
       {{"speed_limit", "300"}, {"device_limit", -1}, {"reset_traffic_method", 7}},
       {"速率 300 Mbps", "设备不限", "流量重置 Unknown 7"}},
      {"reset text", {{"reset_traffic_method", "月初"}}, {"流量重置 Unknown"}},
      {"reset codes", {{"reset_traffic_method", "3"}}, {"每年1月1日重置流量"}},
      {"content replaces the derived lines",
       {{"content", "<p>A</p>"}, {"speed_limit", 100}, {"capacity_limit", 2.5}},
       {"A", "名额 3"}},
      {"content array",
       {{"content", json::array({{{"feature", "X"}, {"support", 0}}, "Y"})}, {"speed_limit", 1}},
       {"X"}},
      {"content array without one usable object keeps the derived lines",
       {{"content", json::array({"Y"})}, {"speed_limit", 1}},
       {"速率 1 Mbps"}},
      {"tags after content",
       {{"content", "A"}, {"tags", json::array({" 热销 ", "true", "{", 3, {{"feature", "Z"}}})}},
       {"A", "热销", "Z"}},
      {"tags text", {{"tags", "甲<br>乙"}}, {"甲", "乙"}},
      {"capacity text as given", {{"capacity_limit", " 仅剩 5 个 "}}, {"仅剩 5 个"}},
      {"capacity 0 adds nothing", {{"capacity_limit", 0}}, {}},
      {"blank capacity adds nothing", {{"capacity_limit", "  "}}, {}},
      {"30 lines, capacity cut away", {{"content", thirty}, {"capacity_limit", 9}}, first24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(plan_feature_list(plan(c.extra))), c.want);
  }
  const auto x =
      plan_feature_list(plan({{"content", json::array({{{"feature", "X"}, {"support", 0}}})}}));
  ASSERT_EQ(x.size(), 1u);
  EXPECT_FALSE(x[0].supported);
}

TEST(ParsePlanList, DataArrayOnly) {
  const json doc = {{"status", "success"},
                    {"data", json::array({plan({{"id", 1}}), "junk", plan({{"sell", 0}}),
                                          plan({{"id", 3}, {"name", "乙"}})})}};
  const auto list = parse_plan_list(doc);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, 1);
  EXPECT_EQ((*list)[1].id, 3);
  EXPECT_EQ(parse_plan_list({{"data", json::array()}})->size(), 0u);
  EXPECT_FALSE(parse_plan_list({{"data", json::object()}}));
  EXPECT_FALSE(parse_plan_list({{"plans", json::array()}}));
  EXPECT_FALSE(parse_plan_list(json::array()));
}

TEST(PlanItemJson, KeysInOrder) {
  const auto p = parse_plan(plan({{"transfer_enable", 1073741824}, {"content", "高速"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(
      dump_compact(plan_item_json(*p)),
      R"({"id":1,"name":"标准","traffic":"1 GB","features":[{"text":"高速","supported":true}],)"
      R"("prices":[{"period":"month_price","label":"月付","amount":"¥10.00","billing":"period"}]})");
}

}  // namespace
}  // namespace larkspan
