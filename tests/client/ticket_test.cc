#include "client/ticket.h"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

using nlohmann::json;

TEST(TicketStatus, Labels) {
  EXPECT_EQ(ticket_status_label(0), "处理中");
  EXPECT_EQ(ticket_status_label(1), "已解决");
  EXPECT_EQ(ticket_status_label(2), "未知状态 2");
  EXPECT_EQ(ticket_status_label(-7), "未知状态 -7");
}

TEST(TicketTime, Forms) {
  struct Case {
    std::optional<json> in;
    const char* want;
  } cases[] = {
      {json(1714550400), "2024-05-01 08:00"},
      {json(1714550400123), "2024-05-01 08:00"},
      {json(10000000000), "2286-11-20 17:46"},
      {json(10000000001), "1970-04-26 17:46"},
      {json(-5), "时间未知"},
      {json(9223372036854775807), "时间未知"},  // milliseconds far past the year 9999
      {json(" 2024-05-01 08:00:00 "), "2024-05-01 08:00:00"},
      {json(""), "时间未知"},
      {json("   "), "时间未知"},
      {json(1.7e9), "时间未知"},
      {json(true), "时间未知"},
      {json(nullptr), "时间未知"},
      {json::parse("18446744073709551615"), "时间未知"},
      {std::nullopt, "时间未知"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_ticket_time(c.in ? &*c.in : nullptr), c.want) << (c.in ? c.in->dump() : "-");
  }
}

TEST(ParseTicket, StatusSubjectAndId) {
  struct Case {
    json in;
    std::optional<std::int32_t> status;  // none: the ticket is left out
  } cases[] = {
      {{{"id", 1}, {"subject", "a"}, {"status", " 1 "}}, 1},
      {{{"id", 1}, {"subject", "a"}, {"status", 2}}, 2},
      {{{"id", 1}, {"subject", "a"}, {"status", 2147483647}}, 2147483647},
      {{{"id", 1}, {"subject", "a"}, {"status", -2147483648}}, -2147483648},
      {{{"id", 1}, {"subject", "a"}, {"status", 2147483648}}, std::nullopt},
      {{{"id", 1}, {"subject", "a"}, {"status", 1.0}}, std::nullopt},
      {{{"id", 1}, {"subject", "a"}}, std::nullopt},
      {{{"id", 1}, {"subject", "   "}, {"status", 0}}, std::nullopt},
      {{{"id", 1}, {"subject", 5}, {"status", 0}}, std::nullopt},
      {{{"id", "x"}, {"subject", "a"}, {"status", 0}}, std::nullopt},
      {{{"subject", "a"}, {"status", 0}}, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = parse_ticket(c.in);
    ASSERT_EQ(t.has_value(), c.status.has_value()) << c.in.dump();
    if (t) {
      EXPECT_EQ(t->status, *c.status) << c.in.dump();
    }
  }
  auto t = parse_ticket({{"id", "  42 "},
                         {"subject", " 连不上 "},
                         {"status", " 1 "},
                         {"created_at", 1714550400},
                         {"level", "2"},
                         {"reply_status", 1.5}});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (TicketSummary{42, "连不上", 1, "已解决", "2024-05-01 08:00", 2, std::nullopt}));
  EXPECT_EQ(dump_compact(write_ticket_summary(*t)),
            R"({"id":42,"subject":"连不上","status":1,"statusLabel":"已解决",)"
            R"("created":"2024-05-01 08:00","level":2,"replyStatus":null})");
}

TEST(ParseTicketMessages, MineAndSkips) {
  const json messages = json::array({
      {{"id", 1}, {"message", " 你好 "}, {"is_me", true}, {"created_at", 1714550400}},
      {{"id", 2}, {"message", "b"}, {"is_me", 0}},
      {{"id", 3}, {"message", "c"}, {"is_me", -3}},
      {{"id", 4}, {"message", "d"}, {"is_me", "1"}},
      {{"id", 5}, {"message", "e"}, {"is_me", 1.0}},
      {{"message", "no id"}, {"is_me", false}},
      {{"id", 6}, {"message", "  "}},
      {{"id", 7}},
      json::object(),
      "text",
  });
  const auto got = parse_ticket_messages(messages);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], (TicketMessage{1, "你好", "2024-05-01 08:00", true}));
  EXPECT_EQ(got[1].mine, false);
  EXPECT_EQ(got[2].mine, true);
  EXPECT_EQ(got[3].mine, std::nullopt);
  EXPECT_EQ(got[4].mine, std::nullopt);
  EXPECT_EQ(got[5].id, 0);
  EXPECT_EQ(got[5].created, "时间未知");
  EXPECT_EQ(dump_compact(write_ticket_message(got[3])),
            R"({"id":4,"message":"d","created":"时间未知","mine":null})");
}

TEST(TicketDocuments, ListAndDetail) {
  auto nested = tickets_from_doc(
      {{"data",
        {{"data", json::array({{{"id", 1}, {"subject", "a"}, {"status", 0}}, {{"id", 2}}})}}}});
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->size(), 1u);
  auto only_bad = tickets_from_doc({{"data", json::array({{{"id", 1}, {"subject", " "}}})}});
  ASSERT_TRUE(only_bad);
  EXPECT_TRUE(only_bad->empty());
  EXPECT_FALSE(tickets_from_doc({{"data", json::object()}}));
  EXPECT_FALSE(tickets_from_doc(json::array()));

  auto detail = ticket_detail_from_doc(
      {{"data", {{"id", 1}, {"subject", "a"}, {"status", 0}, {"message", "not a list"}}}});
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->messages.empty());
  EXPECT_FALSE(ticket_detail_from_doc({{"data", nullptr}}));
  EXPECT_FALSE(ticket_detail_from_doc(json::object()));
}

TEST(TicketBodies, RefusedInputAndSortedKeys) {
  struct Case {
    const char* subject;
    std::int64_t level;
    const char* message;
    bool ok;
  } cases[] = {
      {"主题", 0, "内容", true},   {"主题", 2, "内容", true}, {"主题", 3, "内容", false},
      {"主题", -1, "内容", false}, {"   ", 1, "内容", false}, {"主题", 1, " \u3000 ", false},
      {"", 1, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ticket_save_body(c.subject, c.level, c.message).has_value(), c.ok)
        << c.subject << c.level << c.message;
  }
  auto body = ticket_save_body(" 主题 ", 1, " 内容 ");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(), R"({"level":1,"message":"内容","subject":"主题"})");
  EXPECT_FALSE(ticket_reply_body(1, "  "));
  EXPECT_EQ(ticket_reply_body(-4, " 谢谢 ")->dump(), R"({"id":-4,"message":"谢谢"})");
}

}  // namespace
}  // namespace larkspan
