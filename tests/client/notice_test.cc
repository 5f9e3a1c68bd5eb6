#include "client/notice.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspan {
namespace {

using nlohmann::json;

TEST(HtmlToText, TagsLinesAndScripts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<p>Hello<br/>World</p>", "Hello\nWorld"},
      {"<div>A</div><div>B</div>", "A\n\nB"},
      {"<p>A</p><p></p><p></p><p></p><p>B</p>", "A\n\nB"},
      {"<b>bold</b> <a href=\"https://x.test/\">link</a> <img src=\"https://x.test/i.png\">",
       "bold link"},
      {"a<STYLE type=x>p{color:red}</Style >b", "ab"},
      {"a<script>alert('<p>')</script>b", "ab"},
      {"keep<script>alert(1)", "keep"},
      {"a<script>x</scrip>y", "a"},
      {"a < b", "a < b"},
      {"x<y", "x<y"},
      {"<>a</ >b", "ab"},
      {"<BR>a<Br />b<H2>c</h2>", "a\nb\nc"},
      {"  \r\n<p>  lots   of\tspace </p>\r\n\r\n  ", "lots of space"},
      {"<ul><li>一</li><li>二</li></ul>", "一\n\n二"},
      {"&lt;p&gt;not a tag&lt;/p&gt;", "<p>not a tag</p>"},
      {"&lt;script&gt;x&lt;/script&gt;y", "<script>x</script>y"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.in), c.want) << c.in;
}

TEST(HtmlToText, Entities) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"A&amp;B &lt;p&gt; &#x4E2D; &foo; &#xD800; &", "A&B <p> 中 &foo; &#xD800; &"},
      {"&#20013;&#X4e2d;&#x+4E2D;&#+20013;", "中中中中"},
      {"&quot;&apos;&#39;&nbsp;x", "\"'' x"},
      {"&#x110000;&#4294967296;&#x;&#;&#-1;&;", "&#x110000;&#4294967296;&#x;&#;&#-1;&;"},
      {"&&amp;", "&&"},
      {"&amp;lt;", "&lt;"},  // decoded once only
      {"x&amp", "x&amp"},
      {"&#x1F600;", "\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.in), c.want) << c.in;
}

TEST(HtmlToText, LongHostileTextsStayLinear) {
  // A quadratic scan over 2 MB of these would not finish within the test's time-out.
  const std::string amps(2'000'000, '&');
  EXPECT_EQ(html_to_text(amps + ";"), amps + ";");
  const std::string lts(2'000'000, '<');
  EXPECT_EQ(html_to_text(lts), lts);
  std::string tags;
  for (int i = 0; i < 200'000; ++i) tags += "<style>";
  EXPECT_EQ(html_to_text("a" + tags), "a");
}

TEST(NoticeSummary, CutAt48Characters) {
  const std::string s48(48, 'x');
  EXPECT_EQ(notice_summary(s48), s48);
  EXPECT_EQ(notice_summary(s48 + "y"), s48 + "…");
  std::string zh;
  for (int i = 0; i < 60; ++i) zh += "中";
  std::string zh48;
  for (int i = 0; i < 48; ++i) zh48 += "中";
  EXPECT_EQ(notice_summary(zh), zh48 + "…");
  EXPECT_EQ(notice_summary("Hello\nWorld"), "Hello World");
  EXPECT_EQ(notice_summary(""), "");
}

TEST(SplitTags, CommasOfBothWidths) {
  EXPECT_EQ(split_tags("弹窗, 重要，,公告"), (std::vector<std::string>{"弹窗", "重要", "公告"}));
  EXPECT_TRUE(split_tags(" , ，").empty());
  EXPECT_EQ(split_tags("one"), std::vector<std::string>{"one"});
}

json page_body(json data, json extra = json::object()) {
  json doc = {{"status", "success"}, {"data", std::move(data)}};
  for (auto& [k, v] : extra.items()) doc[k] = v;
  return doc;
}

TEST(ParseNotices, EntriesAndTheirFields) {
  const json list = json::array({
      {{"id", " 42 "},
       {"title", "  标题 "},
       {"content", "<p>Hello<br/>World</p>"},
       {"tags", "弹窗, 重要，,公告"},
       {"created_at", 1700000000123}},
      {{"id", 2}, {"show", false}},
      {{"id", 3}, {"show", 0}, {"tags", json::array({" 弹窗 ", 3, ""})}, {"created_at", "17"}},
      {{"id", "18446744073709551615"}},
      {{"id", 18446744073709551615ull}},
      {{"title", "no id"}},
      json::object(),
      "text",
      {{"id", 4}, {"created_at", 1.5e9}, {"title", 7}, {"content", 7}},
  });
  auto page = parse_notices(200, page_body(list, {{"total", "9"}}).dump());
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_TRUE(page->has_total);
  EXPECT_EQ(page->total, 9);
  ASSERT_EQ(page->items.size(), 3u);
  const NoticeItem& a = page->items[0];
  EXPECT_EQ(a.id, 42);
  EXPECT_EQ(a.title, "标题");
  EXPECT_EQ(a.body, "Hello\nWorld");
  EXPECT_EQ(a.summary, "Hello World");
  EXPECT_EQ(a.tags, (std::vector<std::string>{"弹窗", "重要", "公告"}));
  EXPECT_EQ(a.created_at, 1700000000);
  EXPECT_EQ(page->items[1].id, 3);
  EXPECT_EQ(page->items[1].tags, std::vector<std::string>{"弹窗"});
  EXPECT_EQ(page->items[1].created_at, 17);
  EXPECT_EQ(page->items[2], (NoticeItem{4, "", "", "", {}, 0}));
}

TEST(ParseNotices, ListTotalAndEnvelope) {
  auto nested =
      parse_notices(200, page_body({{"data", json::array({{{"id", 1}}})}, {"total", -1}}).dump());
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->items.size(), 1u);
  EXPECT_TRUE(nested->has_total);
  EXPECT_EQ(nested->total, -1);

  auto no_total = parse_notices(200, page_body(json::array(), {{"total", 1.5}}).dump());
  ASSERT_TRUE(no_total.ok());
  EXPECT_FALSE(no_total->has_total);

  struct Bad {
    std::uint16_t status;
    std::string body;
    std::string message;
    bool unauthorized;
  } bad[] = {
      {200, R"({"data":{}})", "HTTP 200：响应没有公告列表", false},
      {200, R"({"data":"x"})", "HTTP 200：响应没有公告列表", false},
      {200, R"([1,2])", "HTTP 200：响应没有公告列表", false},
      {200, R"({})", "HTTP 200：响应没有公告列表", false},
      {200, R"({"status":"fail","message":"坏了"})", "HTTP 200：坏了", false},
      {500, R"({"message":"服务器错误"})", "HTTP 500：服务器错误", false},
      {401, R"({"message":"未登录"})", "HTTP 401：未登录", true},
      {200, "<html>", "HTTP 200：<html>", false},
  };
  for (const Bad& b : bad) {
    auto r = parse_notices(b.status, b.body);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_EQ(r.error().message, b.message);
    EXPECT_EQ(r.error().unauthorized, b.unauthorized) << b.body;
  }
  // A "status" that is not a text is no refusal.
  EXPECT_TRUE(parse_notices(200, R"({"status":1,"data":[]})").ok());
}

NoticePage page_of(std::vector<std::int64_t> ids, std::optional<std::int64_t> total = {}) {
  NoticePage p;
  for (std::int64_t id : ids) p.items.push_back({id, "t" + std::to_string(id), "", "", {}, 0});
  if (total) {
    p.has_total = true;
    p.total = *total;
  }
  return p;
}

TEST(NoticeBoardPaging, WhenToAskForAnotherPage) {
  struct Case {
    const char* name;
    std::vector<NoticePage> pages;
    int asked;  // pages taken before add_page said stop
    std::size_t items;
  } cases[] = {
      {"fewer than five", {page_of({1, 2, 3, 4})}, 1, 4},
      {"total reached", {page_of({1, 2, 3, 4, 5}, 5)}, 1, 5},
      {"negative total", {page_of({1, 2, 3, 4, 5}, -1)}, 1, 5},
      {"total on page one only", {page_of({1, 2, 3, 4, 5}, 7), page_of({6, 7, 8, 9, 10})}, 2, 10},
      {"repeats still count as entries",
       {page_of({1, 2, 3, 4, 5}), page_of({1, 2, 3, 4, 5}), page_of({6})},
       3,
       6},
  };
  for (Case& c : cases) {
    NoticeBoard board;
    int n = 0;
    bool more = true;
    while (more && n < static_cast<int>(c.pages.size())) {
      ++n;
      more = board.add_page(n, std::move(c.pages[n - 1]));
    }
    EXPECT_FALSE(more) << c.name;
    EXPECT_EQ(n, c.asked) << c.name;
    EXPECT_EQ(board.items().size(), c.items) << c.name;
  }
}

TEST(NoticeBoardPaging, TwentyPagesAtMostAndTheFirstOfAnIdWins) {
  NoticeBoard board;
  int n = 0;
  for (bool more = true; more;) {
    ++n;
    ASSERT_LE(n, 100);
    // Ten notices a page, no total, and page 2 repeats an id of page 1 with another title.
    NoticePage p = page_of({n * 100 + 0, n * 100 + 1, n * 100 + 2, n * 100 + 3, n * 100 + 4,
                            n * 100 + 5, n * 100 + 6, n * 100 + 7, n * 100 + 8, n * 100 + 9});
    if (n == 2) p.items[0] = {101, "late copy", "", "", {}, 0};
    more = board.add_page(n, std::move(p));
  }
  EXPECT_EQ(n, NoticeBoard::kMaxPages);
  EXPECT_EQ(board.items().size(), 199u);
  EXPECT_EQ(board.items()[1].title, "t101");
}

TEST(NoticeBoardPaging, StopsOnceTheBoardIsFull) {
  NoticeBoard board;
  NoticePage big = page_of({1, 2, 3, 4, 5});
  for (NoticeItem& n : big.items) n.body = std::string(2 * 1024 * 1024, 'x');
  EXPECT_FALSE(board.add_page(1, std::move(big)));
  EXPECT_EQ(board.items().size(), 4u);  // 8 MiB reached: the fifth is left out

  // Tiny notices count too: a page of 200,000 of them stops at the size bound.
  NoticeBoard tiny;
  NoticePage many;
  for (std::int64_t i = 0; i < 200'000; ++i) many.items.push_back({i, "", "", "", {}, 0});
  EXPECT_FALSE(tiny.add_page(1, std::move(many)));
  EXPECT_EQ(tiny.items().size(), NoticeBoard::kMaxBytes / NoticeBoard::kBytesPerNotice);
}

NoticeItem popup(std::int64_t id, std::int64_t created_at, std::string tag = "首页弹窗") {
  return {id, "", "", "", {"x", std::move(tag)}, created_at};
}

TEST(NoticeChoice, BannerAndPopup) {
  const std::vector<NoticeItem> items = {
      {1, "", "", "", {}, 999},  // newest, but no pop-up tag
      popup(5, 100),
      popup(7, 100),
      popup(3, 50),
  };
  NoticeStateFile none;
  struct Case {
    const char* name;
    std::vector<std::int64_t> dismissed;
    std::vector<NoticeSnoozeFile> snoozes;
    std::vector<std::int64_t> hidden;
    std::optional<std::int64_t> banner;
    std::optional<std::int64_t> modal;
  } cases[] = {
      {"equal times: the greater id", {}, {}, {}, 1, 7},
      {"the best one hidden: no fallback", {}, {}, {7}, 1, std::nullopt},
      {"another one hidden", {}, {}, {5}, 1, 7},
      {"dismissed are never chosen", {1, 7}, {}, {}, 5, 5},
      {"snoozed once today", {}, {{7, "2025-03-02", 1}}, {}, 1, 7},
      {"shown twice today", {}, {{7, "2025-03-02", 2}}, {}, 1, std::nullopt},
      {"twice on another day", {}, {{7, "2025-03-01", 2}}, {}, 1, 7},
      {"first snooze of the day decides",
       {},
       {{7, "2025-03-02", 1}, {7, "2025-03-02", 5}},
       {},
       1,
       7},
      {"all dismissed", {1, 3, 5, 7}, {}, {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    NoticeStateFile st;
    st.dismissed = c.dismissed;
    st.snoozes = c.snoozes;
    EXPECT_EQ(pick_banner_id(items, st.dismissed), c.banner) << c.name;
    EXPECT_EQ(pick_modal_id(items, st, "2025-03-02", c.hidden), c.modal) << c.name;
  }
  // Equal time and id: the earlier one in the list (both have the same id, so only the id
  // can be seen), and no tag means no pop-up.
  EXPECT_EQ(pick_modal_id({{1, "", "", "", {"弹"}, 1}}, none, "", {}), std::nullopt);
}

TEST(NoticeBoardReply, KeysInOrder) {
  NoticeStateFile st;
  st.dismissed = {3};
  st.snoozes = {{5, "2025-03-02", 1}};
  const std::string got =
      dump_compact(notice_board_json({{5, "T", "S", "B", {"弹窗"}, 9}}, st, 5, std::nullopt));
  EXPECT_EQ(got,
            R"({"ok":true,"items":[{"id":5,"title":"T","summary":"S","body":"B","tags":["弹窗"],)"
            R"("createdAt":9}],"dismissed":[3],"snoozes":[{"id":5,"day":"2025-03-02","count":1}],)"
            R"("bannerId":5,"modalId":null})");
  EXPECT_EQ(
      dump_compact(notice_board_failure_json()),
      R"({"ok":false,"items":[],"dismissed":[],"snoozes":[],"bannerId":null,"modalId":null})");
}

}  // namespace
}  // namespace larkspan
