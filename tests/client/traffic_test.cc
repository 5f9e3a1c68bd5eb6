#include "client/traffic.h"

#include <gtest/gtest.h>

#include <limits>

namespace larkspan {
namespace {

using nlohmann::json;
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(JsonU64, ByteCounts) {
  struct Case {
    json in;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {json(1024), 1024u},
      {json(0), 0u},
      {json::parse("18446744073709551615"), kU64Max},
      {json(" 1024 "), 1024u},
      {json("+7"), 7u},
      {json("18446744073709551615"), kU64Max},
      {json("18446744073709551616"), std::nullopt},
      {json(-1), std::nullopt},
      {json("-1"), std::nullopt},
      {json("-0"), std::nullopt},
      {json("+"), std::nullopt},
      {json(""), std::nullopt},
      {json("1 024"), std::nullopt},
      {json("1.5"), std::nullopt},
      {json(1.5), std::nullopt},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_u64(c.in), c.want) << c.in.dump();
}

TEST(ParseTrafficLog, RecordsAndFigures) {
  auto log =
      parse_traffic_log(200, json{{"status", "success"},
                                  {"data",
                                   {{{"u", " 1024 "}, {"d", 5}, {"record_at", 1700000000123}},
                                    {{"u", -1}, {"d", 1.5}, {"record_at", "1600000000"}},
                                    {{"record_at", -5}},
                                    {{"record_at", 0}},
                                    {{"u", 1}},
                                    "not a record",
                                    7}}}
                                 .dump());
  ASSERT_TRUE(log.ok()) << log.error().message;
  EXPECT_EQ(log->raw_count, 5u);
  EXPECT_EQ(log->dated, 2u);
  EXPECT_EQ(log->undated, 3u);
  EXPECT_EQ(log->earliest, 1600000000);
  EXPECT_EQ(log->latest, 1700000000);
  EXPECT_FALSE(log->paged);
  EXPECT_EQ(log->total, std::nullopt);
  EXPECT_EQ(log->rows[0], (TrafficRecord{1024, 5, 1700000000}));
  EXPECT_EQ(log->rows[1], (TrafficRecord{std::nullopt, std::nullopt, 1600000000}));
}

TEST(ParseTrafficLog, ListShapesTotalsAndPaging) {
  struct Case {
    const char* body;
    bool ok;
    std::size_t rows;
    std::optional<std::int64_t> total;
    bool paged;
  } cases[] = {
      {R"([{"u":1}])", true, 1, std::nullopt, false},
      {R"({"data":[],"total":"120"})", true, 0, 120, true},
      {R"({"data":{"data":[{}],"total":-3}})", true, 1, -3, true},
      {R"({"data":[],"total":1.5,"current_page":1})", true, 0, std::nullopt, true},
      {R"({"data":[],"per_page":null})", true, 0, std::nullopt, true},
      {R"({"data":{"data":[],"current_page":2}})", true, 0, std::nullopt, true},
      {R"({"data":{"rows":[]}})", false, 0, std::nullopt, false},
      {R"({"records":[]})", false, 0, std::nullopt, false},
      {R"("text")", false, 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto log = parse_traffic_log(200, c.body);
    ASSERT_EQ(log.ok(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(log.error().message, "HTTP 200：响应没有流量记录");
      continue;
    }
    EXPECT_EQ(log->rows.size(), c.rows) << c.body;
    EXPECT_EQ(log->total, c.total) << c.body;
    EXPECT_EQ(log->paged, c.paged) << c.body;
  }
  auto refused = parse_traffic_log(401, R"({"message":"未登录"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().unauthorized);
}

TrafficLog log_of(std::vector<TrafficRecord> rows, std::optional<std::int64_t> total = {},
                  bool paged = false) {
  TrafficLog log;
  log.rows = std::move(rows);
  log.total = total;
  log.paged = paged || total.has_value();
  log.recount();
  return log;
}

std::vector<TrafficRecord> records(int count, std::int64_t first_time) {
  std::vector<TrafficRecord> out;
  for (int i = 0; i < count; ++i) out.push_back({1, 1, first_time + i});
  return out;
}

TEST(TrafficPages, WhichPagesAreAsked) {
  // total 120, 50 a page: pages 2 and 3, then the rows reach the total.
  TrafficPages a(log_of(records(50, 1), 120));
  int asked = 0;
  for (int n = 2; a.wants(n); ++n, ++asked) ASSERT_TRUE(a.add(log_of(records(50, n * 100))));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(a.finish().raw_count, 150u);

  // total 1000: pages 2 to 6, at most 300 rows.
  TrafficPages b(log_of(records(50, 1), 1000));
  asked = 0;
  for (int n = 2; b.wants(n); ++n, ++asked) ASSERT_TRUE(b.add(log_of(records(50, n * 100))));
  EXPECT_EQ(asked, 5);
  const TrafficLog all = b.finish();
  EXPECT_EQ(all.raw_count, 300u);
  EXPECT_EQ(all.total, 1000);

  // A page far larger than asked fills the log: no further page.
  TrafficPages huge(log_of(records(static_cast<int>(TrafficPages::kMaxRows), 1), 1'000'000));
  EXPECT_FALSE(huge.wants(2));

  // Paged without a total, or a total already reached: no further page.
  EXPECT_FALSE(TrafficPages(log_of(records(50, 1), std::nullopt, true)).wants(2));
  EXPECT_FALSE(TrafficPages(log_of(records(50, 1), 50)).wants(2));
  EXPECT_FALSE(TrafficPages(log_of(records(50, 1))).wants(2));
}

TEST(TrafficPages, RepeatsAndEmptyPages) {
  const auto first = records(50, 1);
  TrafficPages same(log_of(first, 120));
  EXPECT_FALSE(same.add(log_of(first)));
  EXPECT_FALSE(same.wants(3));
  EXPECT_EQ(same.finish().raw_count, 50u);

  TrafficPages one_new(log_of(first, 120));
  auto mixed = records(3, 1);
  mixed.push_back({7, 7, 99999});
  EXPECT_TRUE(one_new.add(log_of(mixed)));
  EXPECT_EQ(one_new.finish().raw_count, 54u);  // the repeats are kept, and count twice

  TrafficPages empty(log_of(first, 120));
  EXPECT_FALSE(empty.add(log_of({})));
  EXPECT_FALSE(empty.wants(3));

  // Absence is part of a record's key: a missing upload differs from every upload.
  TrafficPages absent(log_of({{std::nullopt, 1, 5}}, 10));
  EXPECT_TRUE(absent.add(log_of({{0, 1, 5}})));
}

TEST(TrafficDays, SevenLocalDaysInUtcPlus8AcrossMidnight) {
  const std::int64_t now = 1715274000;  // 2024-05-10 01:00 in UTC+8
  const TrafficLog log = log_of({
      {10, 100, 1715272200},                     // 00:30 local today
      {20, std::nullopt, 1715270399},            // 23:59:59 local yesterday
      {1, 1, 1715120000},                        // 22:13:20 UTC belongs to the next local day
      {2, 2, 1714752000},                        // the first second of the seventh day back
      {4, 4, 1714751999},                        // one second earlier: outside the seven days
      {std::nullopt, std::nullopt, 1714924801},  // a day with no value has no row
      {99, 99, 0},                               // undated
  });
  const std::vector<TrafficDay> want = {
      {1715270400, 10, 100},
      {1715184000, 20, std::nullopt},
      {1715097600, 1, 1},
      {1714752000, 2, 2},
  };
  EXPECT_EQ(traffic_days(log, 28800, now), want);
  EXPECT_EQ(log.raw_count, 7u);
  EXPECT_EQ(log.dated, 6u);

  // UTC-5: one second before a UTC midnight is the local day starting 05:00 UTC that day.
  const TrafficLog west = log_of({{1, 1, 1715212799}});
  EXPECT_EQ(traffic_days(west, -18000, 1715212799), (std::vector<TrafficDay>{{1715144400, 1, 1}}));
  EXPECT_TRUE(traffic_days(log_of(records(3, 1000)), 0, now).empty());
}

TEST(TrafficDays, SumsSaturateNearTheLimit) {
  const TrafficLog log =
      log_of({{kU64Max - 5, 1, 100}, {10, kU64Max, 200}, {std::nullopt, 3, 300}});
  EXPECT_EQ(traffic_days(log, 0, 400), (std::vector<TrafficDay>{{0, kU64Max, kU64Max}}));
}

TEST(TrafficDays, AbsurdOffsetsDoNotOverflow) {
  const TrafficLog log = log_of({{1, 1, 100}});
  for (std::int64_t offset :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    (void)traffic_days(log, offset, std::numeric_limits<std::int64_t>::max());
  }
}

TEST(TrafficDump, Line) {
  const TrafficLog log = log_of({{1, 1, 5}, {1, 1, 9}, {1, 1, 0}});
  EXPECT_EQ(traffic_dump_line(log, 1),
            "traffic raw=3 dated=2 undated=1 earliest=5 latest=9 paged=false total=-1 ui=1");
  EXPECT_EQ(traffic_dump_line(TrafficLog{}, 0),
            "traffic raw=0 dated=0 undated=0 earliest=0 latest=0 paged=false total=-1 ui=0");
}

}  // namespace
}  // namespace larkspan
