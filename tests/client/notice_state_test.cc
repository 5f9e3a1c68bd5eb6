#include "client/notice_state.h"

#include <gtest/gtest.h>

#include <limits>

namespace larkspan {
namespace {

using Kind = NoticeStateProblem::Kind;

TEST(DayText, Shape) {
  for (const char* ok : {"2025-03-02", "2025-13-45", "0000-00-00"}) EXPECT_TRUE(is_day_text(ok));
  for (const char* bad : {"2025-3-2", "2025/03/02", "２０２５-03-02", "2025-03-02 ", "2025-03-0a",
                          "", "20250-3-02"}) {
    EXPECT_FALSE(is_day_text(bad)) << bad;
  }
}

TEST(NoticeStateText, ReadsBothFormsAndDropsBadDays) {
  struct Case {
    const char* text;
    NoticeStateFile want;
  } cases[] = {
      {R"({"v":1})", {1, {}, {}}},
      {R"({"snoozes":[[5,"2025-03-01",2]],"x":{"a":1,"a":2},"dismissed":[3,3,-9],"v":1})",
       {1, {3, 3, -9}, {{5, "2025-03-01", 2}}}},
      {R"({"v":1,"snoozes":[{"id":1,"day":"2025-03-01 ","count":1},{"count":4294967295,"day":"2025-03-02","id":2,"note":0}]})",
       {1, {}, {{2, "2025-03-02", 4294967295u}}}},
      {R"([1])", {1, {}, {}}},
      {R"([1,[7],[{"id":1,"day":"2025-03-01","count":1}]])", {1, {7}, {{1, "2025-03-01", 1}}}},
      {" \n{\"v\":1}\n ", {1, {}, {}}},
      // A repeat inside a skipped member of a snooze is skipped with it.
      {R"({"v":1,"snoozes":[{"id":1,"day":"2025-03-01","count":1,"note":{"a":1,"a":2}}]})",
       {1, {}, {{1, "2025-03-01", 1}}}},
  };
  for (const Case& c : cases) {
    auto got = parse_notice_state(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(NoticeStateText, RefusesDamagedFilesAndOtherVersions) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {R"({"v":2})", Kind::OtherVersion},
      {R"({"v":0,"dismissed":[1]})", Kind::OtherVersion},
      {R"([2,[],[]])", Kind::OtherVersion},
      {R"({"v":2,"dismissed":[1.5]})", Kind::Damaged},
      {R"({"v":1,"dismissed":[1.5]})", Kind::Damaged},
      {R"({"v":1,"snoozes":[{"id":1,"day":"2025-03-01"}]})", Kind::Damaged},
      {R"({"v":1,"snoozes":[[1,"2025-03-01"]]})", Kind::Damaged},
      {R"({"v":1,"snoozes":[[1,"2025-03-01",1,0]]})", Kind::Damaged},
      {R"({"v":1,"snoozes":[{"id":1,"id":2,"day":"2025-03-01","count":1}]})", Kind::Damaged},
      {R"([1,[],[{"id":1,"day":"2025-03-01","day":"2025-03-02","count":1}]])", Kind::Damaged},
      {R"({"v":1,"v":1})", Kind::Damaged},
      {R"({"v":1} x)", Kind::Damaged},
      {R"({"v":1,"dismissed":null})", Kind::Damaged},
      {R"({"v":1,"dismissed":[9223372036854775808]})", Kind::Damaged},
      {R"({"v":4294967296})", Kind::Damaged},
      {R"({"v":"1"})", Kind::Damaged},
      {R"({"dismissed":[]})", Kind::Damaged},
      {R"([])", Kind::Damaged},
      {R"([1,[],[],0])", Kind::Damaged},
      {"\xEF\xBB\xBF{\"v\":1}", Kind::Damaged},
      {"", Kind::Damaged},
      {"null", Kind::Damaged},
  };
  for (const Case& c : cases) {
    auto got = parse_notice_state(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().kind, c.kind) << c.text;
  }
  EXPECT_EQ(parse_notice_state(R"({"v":7})").error().v, 7u);
}

TEST(NoticeStateText, DeepNestingIsRefusedWithoutBlowingUp) {
  // 60 KB of "[": memory in proportion to the depth squared would be gigabytes.
  EXPECT_FALSE(parse_notice_state(std::string(60'000, '[')).ok());
  // Nesting inside a skipped member is skipped with it, up to the reader's cap of every
  // stored file; past it the file is damaged like any other unreadable text.
  auto nested = [](std::size_t depth) {
    return R"({"v":1,"other":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parse_notice_state(nested(200)).ok());
  EXPECT_EQ(parse_notice_state(nested(50'000)).error().kind, Kind::Damaged);
}

TEST(NoticeStateText, WritesTheFileLayout) {
  EXPECT_EQ(serialize_notice_state({}),
            "{\n  \"v\": 1,\n  \"dismissed\": [],\n  \"snoozes\": []\n}");
  NoticeStateFile st{9, {7, -1}, {{5, "2025-03-02", 1}}};
  EXPECT_EQ(serialize_notice_state(st),
            "{\n  \"v\": 1,\n  \"dismissed\": [\n    7,\n    -1\n  ],\n  \"snoozes\": [\n    {\n"
            "      \"id\": 5,\n      \"day\": \"2025-03-02\",\n      \"count\": 1\n    }\n  ]\n}");
  auto back = parse_notice_state(serialize_notice_state(st));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->dismissed, st.dismissed);
  EXPECT_EQ(back->snoozes, st.snoozes);
}

TEST(NoticeStateRules, Dismiss) {
  NoticeStateFile st{1, {3}, {{7, "2025-03-01", 1}, {8, "2025-03-02", 1}, {7, "2025-03-02", 2}}};
  apply_dismiss(st, 7);
  EXPECT_EQ(st.dismissed, (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(st.snoozes, (std::vector<NoticeSnoozeFile>{{8, "2025-03-02", 1}}));
  st.snoozes.push_back({3, "2025-03-02", 1});
  apply_dismiss(st, 3);  // already there: unchanged list, its snoozes still go
  EXPECT_EQ(st.dismissed, (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(st.snoozes.size(), 1u);
}

TEST(NoticeStateRules, FourHundredDismissedKeptNewest) {
  struct Case {
    std::size_t stored;
    std::int64_t add;
    std::size_t size;
    std::int64_t first;
    std::int64_t last;
  } cases[] = {
      {400, 1000, 400, 1, 1000},   // the oldest goes, the new one is last
      {400, 200, 400, 0, 399},     // already among them: nothing dropped
      {450, 1000, 400, 51, 1000},  // a hand-written longer list is cut at the next dismiss
      {10, 1000, 11, 0, 1000},
  };
  for (const Case& c : cases) {
    NoticeStateFile st;
    for (std::size_t i = 0; i < c.stored; ++i) st.dismissed.push_back(static_cast<std::int64_t>(i));
    apply_dismiss(st, c.add);
    EXPECT_EQ(st.dismissed.size(), c.size) << c.stored;
    EXPECT_EQ(st.dismissed.front(), c.first) << c.stored;
    EXPECT_EQ(st.dismissed.back(), c.last) << c.stored;
  }
}

TEST(NoticeStateRules, SnoozeCountsPerDay) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    NoticeStateFile before;
    std::int64_t id;
    std::vector<NoticeSnoozeFile> after;
  } cases[] = {
      {"old day goes, id starts again",
       {1, {}, {{5, "2025-03-01", 1}, {6, "2025-03-02", 1}}},
       5,
       {{6, "2025-03-02", 1}, {5, "2025-03-02", 1}}},
      {"second snooze of the day", {1, {}, {{5, "2025-03-02", 1}}}, 5, {{5, "2025-03-02", 2}}},
      {"count saturates", {1, {}, {{5, "2025-03-02", kMax}}}, 5, {{5, "2025-03-02", kMax}}},
      {"dismissed: nothing changes", {1, {5}, {{6, "2025-03-01", 1}}}, 5, {{6, "2025-03-01", 1}}},
  };
  for (Case& c : cases) {
    apply_snooze(c.before, c.id, "2025-03-02");
    EXPECT_EQ(c.before.snoozes, c.after) << c.name;
  }
}

TEST(NoticeStateRules, ReplayRaisesOneToTwoOnly) {
  NoticeStateFile st{1, {}, {{5, "2025-03-02", 1}, {6, "2025-03-02", 0}}};
  EXPECT_TRUE(apply_replay(st, 5, "2025-03-02"));
  EXPECT_EQ(st.snoozes[0].count, 2u);
  EXPECT_FALSE(apply_replay(st, 5, "2025-03-02"));
  EXPECT_FALSE(apply_replay(st, 6, "2025-03-02"));
  EXPECT_FALSE(apply_replay(st, 5, "2025-03-03"));
  EXPECT_EQ(st.snoozes[0].count, 2u);
}

}  // namespace
}  // namespace larkspan
