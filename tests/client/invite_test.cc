#include "client/invite.h"

#include <gtest/gtest.h>

#include <limits>

namespace larkspan {
namespace {

using nlohmann::json;

TEST(FormatCents, Table) {
  struct Case {
    std::int64_t in;
    const char* want;
  } cases[] = {
      {0, "¥0.00"},
      {5, "¥0.05"},
      {-150, "-¥1.50"},
      {123456789, "¥1,234,567.89"},
      {100000, "¥1,000.00"},
      {99999, "¥999.99"},
      {std::numeric_limits<std::int64_t>::max(), "¥92,233,720,368,547,758.07"},
      {std::numeric_limits<std::int64_t>::min(), "-¥92,233,720,368,547,758.08"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_cents(c.in), c.want) << c.in;
}

TEST(JsonTruthy, Table) {
  struct Case {
    json in;
    bool want;
  } cases[] = {
      {json(nullptr), false},
      {json(false), false},
      {json(true), true},
      {json(0), false},
      {json(-1), true},
      {json(1), true},
      {json::parse("18446744073709551615"), false},
      {json(1.0), false},
      {json(" 0 "), false},
      {json("FALSE"), false},
      {json(" "), false},
      {json("no"), true},
      {json("1"), true},
      {json::array(), true},
      {json::object(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(json_truthy(c.in), c.want) << c.in.dump();
}

TEST(InviteLinks, CleanAndBuild) {
  EXPECT_EQ(clean_invite_link("  https://a.test/r?c=1 "), "https://a.test/r?c=1");
  EXPECT_EQ(clean_invite_link("http://"), "http://");
  EXPECT_FALSE(clean_invite_link("HTTPS://a.test"));
  EXPECT_FALSE(clean_invite_link("https://a.test/x y"));
  EXPECT_FALSE(clean_invite_link("ftp://a.test"));
  EXPECT_FALSE(clean_invite_link("  "));

  EXPECT_EQ(build_invite_link(" https://site.test/// ", " AB12 "),
            "https://site.test/#/register?code=AB12");
  EXPECT_EQ(build_invite_link("https://site.test", "a b你"),
            "https://site.test/#/register?code=a%20b%E4%BD%A0");
  for (const char* bad : {"https://site.test/?x=1", "https://site.test/#/", "ftp://site.test",
                          "http://", "https://a b.test", ""}) {
    EXPECT_FALSE(build_invite_link(bad, "AB12")) << bad;
  }
  EXPECT_FALSE(build_invite_link("https://site.test", "  "));
}

TEST(InviteInfo, ShapesOfTheInvitationData) {
  struct Case {
    const char* name;
    json doc;
    InviteInfo want;
  } cases[] = {
      {"codes array and stat",
       {{"data",
         {{"codes", json::array({{{"code", " AB12 "}}})}, {"stat", json::array({0, 12345})}}}},
       {"", "AB12", "¥123.45"}},
      {"link of an entry",
       {{"data",
         {{"codes", json::array({{{"code", "C1"}, {"invite_url", "https://a.test/?r=C1"}}})}}}},
       {"https://a.test/?r=C1", "C1", ""}},
      {"code that is a link",
       {{"data", {{"codes", json::array({{{"code", " http://a.test/r/C2 "}}})}}}},
       {"http://a.test/r/C2", "", ""}},
      {"codes as one object", {{"data", {{"codes", {{"code", "C3"}}}}}}, {"", "C3", ""}},
      {"code in data itself",
       {{"data", {{"code", "C4"}, {"stat", json::array({1, "7"})}}}},
       {"", "C4", "¥0.07"}},
      {"data an array",
       {{"data", json::array({"x",
                              {{"url", "bad url"}},
                              {{"code", ""}},
                              {{"code", "C5"}, {"link", "https://b.test"}}})}},
       {"https://b.test", "C5", ""}},
      {"no data member", {{"codes", json::array({{{"code", "C6"}}})}}, {"", "C6", ""}},
      {"link and code from different entries",
       {{"data", {{"codes", json::array({{{"url", "https://c.test"}}, {{"code", "C7"}}})}}}},
       {"https://c.test", "C7", ""}},
      {"nothing", {{"data", {{"codes", json::array()}, {"stat", json::array({1})}}}}, {"", "", ""}},
      {"stat not an integer", {{"data", {{"stat", json::array({1, 1.5})}}}}, {"", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(invite_info_from_doc(c.doc), c.want) << c.name;
}

TEST(InviteDocuments, CreationSiteAndRecords) {
  for (const json& refused : {json(false), json(0), json(nullptr), json("0")}) {
    EXPECT_TRUE(invite_creation_refused({{"data", refused}})) << refused.dump();
  }
  EXPECT_FALSE(invite_creation_refused({{"data", true}}));
  EXPECT_FALSE(invite_creation_refused({{"status", "success"}}));

  EXPECT_EQ(site_url_from_doc({{"data", {{"app_url", " https://s.test/ "}}}}), "https://s.test/");
  EXPECT_EQ(site_url_from_doc({{"data", {{"x", 1}}}, {"app_url", "https://top.test"}}),
            "https://top.test");
  EXPECT_EQ(site_url_from_doc({{"data", {{"app_url", " "}}}}), std::nullopt);
  EXPECT_EQ(site_url_from_doc({{"data", {{"app_url", 5}}}}), std::nullopt);

  auto page = commission_page_from_doc(
      {{"data",
        json::array(
            {{{"id", 7}, {"trade_no", " T1 "}, {"get_amount", 1250}, {"created_at", 1714500000123}},
             {{"get_amount", -300}},
             {{"get_amount", 0}, {"trade_no", "  "}},
             {{"get_amount", "abc"}},
             "not an object"})},
       {"total", "60"}},
      100);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 60);
  ASSERT_EQ(page->records.size(), 5u);
  EXPECT_EQ(page->records[0], (CommissionRecord{7, 1714500000, "T1", "+¥12.50", 1250}));
  EXPECT_EQ(page->records[1], (CommissionRecord{1, 0, "Unknown", "-¥3.00", -300}));
  EXPECT_EQ(page->records[2].amount, "¥0.00");
  EXPECT_EQ(page->records[2].trade_no, "Unknown");
  EXPECT_EQ(page->records[3].amount, "Unknown");
  EXPECT_EQ(page->records[3].cents, std::nullopt);
  EXPECT_EQ(page->records[4], (CommissionRecord{4, 0, "Unknown", "Unknown", std::nullopt}));
  EXPECT_EQ(dump_compact(write_commission_record(page->records[0])),
            R"({"id":7,"createdAt":1714500000,"tradeNo":"T1","amount":"+¥12.50","cents":1250})");
  EXPECT_EQ(commission_page_from_doc({{"data", json::array({1, 2, 3})}}, 2)->records.size(), 2u);
  auto nested = commission_page_from_doc({{"data", {{"data", json::array()}, {"total", 3}}}}, 100);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->total, 3);
  EXPECT_FALSE(commission_page_from_doc({{"data", json::object()}}, 100));
  EXPECT_FALSE(commission_page_from_doc(json::array(), 100));
}

}  // namespace
}  // namespace larkspan
