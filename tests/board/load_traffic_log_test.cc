// load_traffic_log against the fake panel: the unpaged and the paged log, a failing page, the
// replies of the frame's failures and the diagnostic line.
#include <gtest/gtest.h>

#include "support/signed_in_panel.h"

namespace larkspan {
namespace {

using fake_panel::Fault;
using fake_panel::PageFault;
using nlohmann::json;
using testing_support::SignedInPanel;

constexpr const char* kTraffic = "/user/stat/getTrafficLog";
constexpr std::int64_t kNow = 1715274000;  // 2024-05-10 01:00 in UTC+8

json args(std::int64_t offset = 28800, std::int64_t now = kNow) {
  return {{"offsetSecs", offset}, {"nowUnix", now}};
}

json records(int count, std::int64_t first_time) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"u", 1}, {"d", 2}, {"record_at", first_time + i}});
  }
  return list;
}

std::vector<std::string> queries(const SignedInPanel& p) {
  std::vector<std::string> out;
  for (const auto& r : p.panel.requests_to(kTraffic)) out.push_back(r.query);
  return out;
}

json failed(const std::string& message, bool relogin) {
  return {{"ok", false},           {"relogin", relogin}, {"message", message},
          {"rows", json::array()}, {"rawCount", 0},      {"earliest", 0},
          {"latest", 0},           {"paged", false},     {"total", -1}};
}

TEST(LoadTrafficLog, UnpagedLogByLocalDay) {
  SignedInPanel p;
  p.panel.board().set_traffic_log(json::array({{{"u", "1024"}, {"d", 1}, {"record_at", 1715272200}},
                                               {{"u", 1}, {"record_at", 1715270399000}},
                                               {{"d", 5}, {"record_at", 0}}}),
                                  false);
  const json reply = p.call("load_traffic_log", args());
  EXPECT_EQ(reply,
            json({{"ok", true},
                  {"relogin", false},
                  {"message", ""},
                  {"rows",
                   {{{"recordAt", 1715270400}, {"uploadBytes", 1024}, {"downloadBytes", 1}},
                    {{"recordAt", 1715184000}, {"uploadBytes", 1}, {"downloadBytes", nullptr}}}},
                  {"rawCount", 3},
                  {"earliest", 1715270399},
                  {"latest", 1715272200},
                  {"paged", false},
                  {"total", -1}}));
  EXPECT_EQ(queries(p), std::vector<std::string>{""});
}

TEST(LoadTrafficLog, PagedLogAsksOnlyWhatTheTotalNeeds) {
  struct Case {
    std::int64_t total;
    int records;
    std::vector<std::string> queries;
    int raw;
  } cases[] = {
      {120, 120, {"", "current=2&page_size=50", "current=3&page_size=50"}, 120},
      {1000,
       1000,
       {"", "current=2&page_size=50", "current=3&page_size=50", "current=4&page_size=50",
        "current=5&page_size=50", "current=6&page_size=50"},
       300},
      {40, 40, {""}, 40},
  };
  for (const Case& c : cases) {
    SignedInPanel p;
    p.panel.board().set_traffic_log(records(c.records, 1714752000), true, 50, c.total);
    const json reply = p.call("load_traffic_log", args());
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["paged"], true);
    EXPECT_EQ(reply["total"], c.total);
    EXPECT_EQ(reply["rawCount"], c.raw) << c.total;
    EXPECT_EQ(queries(p), c.queries) << c.total;
  }
}

TEST(LoadTrafficLog, APageThatRepeatsTheFirstEndsThePaging) {
  SignedInPanel p;
  // Page 2 holds the same 50 records as page 1.
  json twice = records(50, 1714752000);
  for (const json& r : records(50, 1714752000)) twice.push_back(r);
  p.panel.board().set_traffic_log(twice, true, 50, 500);
  const json reply = p.call("load_traffic_log", args());
  EXPECT_EQ(reply["rawCount"], 50);
  EXPECT_EQ(reply["rows"][0]["uploadBytes"], 50);
  EXPECT_EQ(queries(p).size(), 2u);
}

TEST(LoadTrafficLog, AFailingLaterPageFailsTheWholeLog) {
  SignedInPanel p;
  p.panel.board().set_traffic_log(records(200, 1714752000), true, 50, 200);
  p.panel.board().fail_page(kTraffic, 3,
                            {.kind = PageFault::Kind::Status, .status = 502, .message = "坏网关"});
  EXPECT_EQ(p.call("load_traffic_log", args()), failed("原文：HTTP 502：坏网关", false));
  EXPECT_EQ(queries(p).size(), 3u);
  EXPECT_TRUE(p.signed_in());
}

TEST(LoadTrafficLog, FrameFailures) {
  {
    SignedInPanel p;
    p.panel.board().set_traffic_log(json{{"rows", json::array()}}, false);
    EXPECT_EQ(p.call("load_traffic_log", args()),
              failed("原文：HTTP 200：响应没有流量记录", false));
  }
  {
    SignedInPanel p;
    p.panel.fail(kTraffic, {.kind = Fault::Kind::Fail, .message = "IP not in whitelist"});
    EXPECT_EQ(p.call("load_traffic_log", args()),
              failed("原文：Unknown：HTTP 200：IP not in whitelist", false));
  }
  {
    SignedInPanel p;
    p.panel.board().fail_page(kTraffic, 1, {.kind = PageFault::Kind::Drop});
    const json reply = p.call("load_traffic_log", args());
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with("网络错误。原文：")) << reply;
  }
  {
    SignedInPanel p;
    p.panel.fail(kTraffic, {.kind = Fault::Kind::Unauthorized});
    EXPECT_EQ(p.call("load_traffic_log", args()),
              failed("原文：HTTP 401：未登录或登陆已过期。请重新登录。", true));
    EXPECT_FALSE(p.signed_in());
    EXPECT_FALSE(std::filesystem::exists(p.f.data_dir() / "session.json"));
  }
  {
    SignedInPanel p;
    p.f.call("logout");
    EXPECT_EQ(p.call("load_traffic_log", args()), failed("尚未登录。", true));
    EXPECT_TRUE(p.panel.requests_to(kTraffic).empty());
  }
}

TEST(LoadTrafficLog, ArgumentsAreIntegers) {
  SignedInPanel p;
  for (const json& bad :
       {json{{"offsetSecs", 28800.0}, {"nowUnix", kNow}},
        json{{"offsetSecs", "28800"}, {"nowUnix", kNow}}, json{{"offsetSecs", 28800}}}) {
    EXPECT_FALSE(p.f.call("load_traffic_log", bad).resolved) << bad.dump();
  }
  EXPECT_TRUE(p.panel.requests_to(kTraffic).empty());
}

TEST(LoadTrafficLog, DumpLineOnlyWhenAsked) {
  SignedInPanel p;
  p.panel.board().set_traffic_log(json::array({{{"u", 1}, {"record_at", 1715272200}},
                                               {{"u", 1}, {"record_at", 1715270399}},
                                               {{"u", 1}}}),
                                  false);
  testing::internal::CaptureStdout();
  p.call("load_traffic_log", args());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  p.set_env("LARKSPAN_TRAFFIC_DUMP", "True");
  testing::internal::CaptureStdout();
  p.call("load_traffic_log", args());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "traffic raw=3 dated=2 undated=1 earliest=1715270399 latest=1715272200 paged=false "
            "total=-1 ui=2\n");
}

}  // namespace
}  // namespace larkspan
