// Periods, money text and the tolerant readers of the panel's numbers and flags.
#include "client/shop_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace larkspan {
namespace {

using nlohmann::json;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

json parse(const char* text) { return json::parse(text); }

TEST(PeriodTable, KeysNamesLabelsAndBilling) {
  const auto& t = period_table();
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[0].key, "month_price");
  EXPECT_EQ(t[0].name, "monthly");
  EXPECT_EQ(t[0].label, "月付");
  EXPECT_EQ(t[5].key, "three_year_price");
  EXPECT_EQ(t[5].billing, "period");
  EXPECT_EQ(t[6].billing, "metered");
  EXPECT_EQ(t[7].label, "重置流量");
  EXPECT_EQ(t[7].billing, "unknown");
  ASSERT_NE(find_period("reset_price"), nullptr);
  EXPECT_EQ(find_period("half_year_price")->label, "半年");
  EXPECT_EQ(find_period("monthly"), nullptr);
  EXPECT_EQ(find_period("Month_price"), nullptr);
  EXPECT_EQ(find_period(" month_price"), nullptr);
}

TEST(MoneyText, Table) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {1999, "¥19.99"},
      {5, "¥0.05"},
      {0, "¥0.00"},
      {-150, "¥-1.50"},
      {-5, "¥-0.05"},
      {100, "¥1.00"},
      {kMax, "¥92233720368547758.07"},
      {kMin, "¥-92233720368547758.08"},
  };
  for (auto [fen, text] : cases) EXPECT_EQ(money_text(fen), text) << fen;
}

TEST(DecimalScaled, ExactForDecimalTexts) {
  struct Case {
    const char* text;
    int decimals;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"19.99", 2, 1999},
      {"1.005", 2, 101},  // a person rounds 1.005 yuan to 1.01
      {"1.004", 2, 100},
      {"-1.005", 2, -101},  // half away from zero
      {"-0.004", 2, 0},
      {"0.1", 2, 10},
      {"0.29", 2, 29},  // 0.29 * 100 is 28.999… in binary
      {"2.675", 2, 268},
      {"+3", 2, 300},
      {".5", 0, 1},
      {"5.", 0, 5},
      {"1e2", 0, 100},
      {"1.5E-1", 2, 15},
      {"2.5", 0, 3},
      {"-2.5", 0, -3},
      {"0.49999999999999994", 0, 0},
      {"0000012.340", 2, 1234},
      {"0.000", 2, 0},
      {"9223372036854775807", 0, kMax},
      {"9223372036854775808", 0, kMax},
      {"-9223372036854775808", 0, kMin},
      {"-9223372036854775809", 0, kMin},
      {"1e400", 2, kMax},
      {"-1e400", 2, kMin},
      {"1e-400", 2, 0},
      {"1e999999999999999999999", 2, kMax},
      {"92233720368547758.07", 2, kMax},
      {"92233720368547758.075", 2, kMax},
      {"99999999999999999.995", 2, kMax},
      {"", 2, std::nullopt},
      {"-", 2, std::nullopt},
      {".", 2, std::nullopt},
      {"e5", 2, std::nullopt},
      {"1e", 2, std::nullopt},
      {"1e+", 2, std::nullopt},
      {" 1", 2, std::nullopt},
      {"1,5", 2, std::nullopt},
      {"1_000", 2, std::nullopt},
      {"--1", 2, std::nullopt},
      {"inf", 2, std::nullopt},
      {"NaN", 2, std::nullopt},
      {"0x10", 2, std::nullopt},
      {"１", 2, std::nullopt},  // a full-width digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal_scaled(c.text, c.decimals), c.want) << '"' << c.text << '"';
  }
}

TEST(JsonDecimalScaled, NumbersByTheirShortestText) {
  EXPECT_EQ(json_decimal_scaled(parse("1.005"), 2), 101);
  EXPECT_EQ(json_decimal_scaled(parse("19.99"), 2), 1999);
  EXPECT_EQ(json_decimal_scaled(parse("0.6"), 2), 60);
  EXPECT_EQ(json_decimal_scaled(parse("2.5"), 2), 250);
  EXPECT_EQ(json_decimal_scaled(parse("30"), 2), 3000);
  EXPECT_EQ(json_decimal_scaled(parse("-3"), 2), -300);
  EXPECT_EQ(json_decimal_scaled(json(std::numeric_limits<double>::infinity()), 2), std::nullopt);
  EXPECT_EQ(json_decimal_scaled(json(std::nan("")), 2), std::nullopt);
  EXPECT_EQ(json_decimal_scaled(parse("18446744073709551615"), 0), kMax);
  EXPECT_EQ(json_decimal_scaled(json(" 19.99\u3000"), 2), 1999);
  EXPECT_EQ(json_decimal_scaled(json("19.99元"), 2), std::nullopt);
  EXPECT_EQ(json_decimal_scaled(json(""), 2), std::nullopt);
  EXPECT_EQ(json_decimal_scaled(json(true), 2), std::nullopt);
  EXPECT_EQ(json_decimal_scaled(json(nullptr), 2), std::nullopt);
  EXPECT_EQ(json_decimal_scaled(parse("[1]"), 2), std::nullopt);
}

TEST(JsonIntRounded, Table) {
  struct Case {
    const char* json_text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"12", 12},
      {"-12", -12},
      {"11.6", 12},
      {"1999.4", 1999},
      {"2.5", 3},
      {"-2.5", -3},
      {"-0.6", -1},
      {"0.5", 1},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"18446744073709551615", kMax},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"-9223372036854775808", kMin},
      {"\"12\"", 12},
      {"\" +12 \"", 12},
      {"\"-7\"", -7},
      {"\"12.0\"", std::nullopt},
      {"\"1e3\"", std::nullopt},
      {"\"1 2\"", std::nullopt},
      {"\"+-1\"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"9223372036854775808\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_int_rounded(parse(c.json_text)), c.want) << c.json_text;
}

TEST(JsonBool, Table) {
  struct Case {
    const char* json_text;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"true", true},
      {"false", false},
      {"1", true},
      {"0", false},
      {"-3", true},
      {"1.0", std::nullopt},
      {"0.0", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"\" 1 \"", true},
      {"\"true\"", true},
      {"\"TRUE\"", true},
      {"\"0\"", false},
      {"\"false\"", false},
      {"\"FALSE\"", false},
      {"\"True\"", std::nullopt},
      {"\"yes\"", std::nullopt},
      {"\"no\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_bool(parse(c.json_text)), c.want) << c.json_text;
}

TEST(JsonString, TextsAndNumbers) {
  EXPECT_EQ(json_string(json("  T2024 ")), "T2024");
  EXPECT_EQ(json_string(json(" \t")), std::nullopt);
  EXPECT_EQ(json_string(parse("12345")), "12345");
  EXPECT_EQ(json_string(parse("-5")), "-5");
  EXPECT_EQ(json_string(parse("1.5")), "1.5");
  EXPECT_EQ(json_string(parse("0.1")), "0.1");
  EXPECT_EQ(json_string(parse("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(json_string(json(true)), std::nullopt);
  EXPECT_EQ(json_string(json(nullptr)), std::nullopt);
  EXPECT_EQ(json_string(parse("{}")), std::nullopt);
}

TEST(JsonMember, AbsentAndNonObjects) {
  const json o = {{"a", 1}};
  EXPECT_EQ(json_member(o, "a"), 1);
  EXPECT_TRUE(json_member(o, "b").is_null());
  EXPECT_TRUE(json_member(json::array({1}), "a").is_null());
}

TEST(SaturatingProduct, ClampsAtTheMaximum) {
  EXPECT_EQ(saturating_product(20, 1999), 39980);
  EXPECT_EQ(saturating_product(100, kMax), kMax);
  EXPECT_EQ(saturating_product(0, kMax), 0);
}

}  // namespace
}  // namespace larkspan
