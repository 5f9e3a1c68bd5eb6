#include "client/panel_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace larkspan {
namespace {

using nlohmann::json;

TEST(JsonI64, IntegersAndNumericTextsOnly) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    json in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {json(42), 42},
      {json(-7), -7},
      {json(kMax), kMax},
      {json(kMin), kMin},
      {json::parse("9223372036854775808"), std::nullopt},  // unsigned above the signed maximum
      {json::parse("18446744073709551615"), std::nullopt},
      {json(" 42 "), 42},
      {json("\u3000+42\u00a0"), 42},
      {json("-42"), -42},
      {json("007"), 7},
      {json("9223372036854775807"), kMax},
      {json("-9223372036854775808"), kMin},
      {json("9223372036854775808"), std::nullopt},
      {json("-9223372036854775809"), std::nullopt},
      {json(""), std::nullopt},
      {json("+"), std::nullopt},
      {json("-"), std::nullopt},
      {json("+-1"), std::nullopt},
      {json("1 2"), std::nullopt},
      {json("1.0"), std::nullopt},
      {json("0x10"), std::nullopt},
      {json("\uff11"), std::nullopt},  // a full-width digit
      {json(1.5), std::nullopt},
      {json(1e9), std::nullopt},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({1}), std::nullopt},
      {json::object({{"id", 1}}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_i64(c.in), c.want) << c.in.dump();
}

TEST(JsonI64, Member) {
  const json obj = {{"id", " 9 "}, {"x", 1.5}};
  EXPECT_EQ(json_i64_member(obj, "id"), 9);
  EXPECT_EQ(json_i64_member(obj, "x"), std::nullopt);
  EXPECT_EQ(json_i64_member(obj, "missing"), std::nullopt);
  EXPECT_EQ(json_i64_member(json::array({1}), "id"), std::nullopt);
}

TEST(ParseDecimal, UnsignedTakesPlusButNoMinus) {
  EXPECT_EQ(parse_decimal_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_decimal_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_decimal_u64("+1024"), 1024u);
  EXPECT_EQ(parse_decimal_u64("-0"), std::nullopt);
  EXPECT_EQ(parse_decimal_u64("++1"), std::nullopt);
}

}  // namespace
}  // namespace larkspan

namespace larkspan {
namespace {

TEST(PanelJson, ListAndSeconds) {
  using nlohmann::json;
  const json flat = {{"data", json::array({1})}};
  const json nested = {{"data", {{"data", json::array({2})}}}};
  EXPECT_EQ(*panel_list(flat), json::array({1}));
  EXPECT_EQ(*panel_list(nested), json::array({2}));
  for (const json& none : {json::array({1}), json::object(), json{{"data", json::object()}},
                           json{{"data", {{"data", "x"}}}}, json{{"list", json::array()}}}) {
    EXPECT_EQ(panel_list(none), nullptr) << none.dump();
  }
  EXPECT_EQ(panel_seconds(10'000'000'000), 10'000'000'000);
  EXPECT_EQ(panel_seconds(10'000'000'001), 10'000'000);
  EXPECT_EQ(panel_seconds(1714500000999), 1714500000);
  EXPECT_EQ(panel_seconds(-5), -5);
}

}  // namespace
}  // namespace larkspan
