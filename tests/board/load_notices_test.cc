// load_notices against the fake panel: the board from every page, its paging bound, failing
// pages with and without the local test notice, the encrypted page query, and the state.
#include <gtest/gtest.h>

#include "board/notice_file.h"
#include "support/signed_in_panel.h"

namespace larkspan {
namespace {

using fake_panel::Fault;
using fake_panel::PageFault;
using nlohmann::json;
using testing_support::SignedInPanel;

constexpr const char* kNotices = "/user/notice/fetch";

json args(json hidden = json::array(), const char* today = "2025-03-02") {
  return {{"today", today}, {"sessionHidden", std::move(hidden)}};
}

json failure() {
  return {{"ok", false},
          {"items", json::array()},
          {"dismissed", json::array()},
          {"snoozes", json::array()},
          {"bannerId", nullptr},
          {"modalId", nullptr}};
}

json numbered(int count, int first = 1) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"id", first + i}, {"title", "公告 " + std::to_string(first + i)}});
  }
  return list;
}

std::vector<int> ids_of(const json& reply) {
  std::vector<int> ids;
  for (const json& item : reply["items"]) ids.push_back(item["id"].get<int>());
  return ids;
}

TEST(LoadNotices, TheSampleBoardAsPlainText) {
  SignedInPanel p;
  const json board = p.call("load_notices", args());
  ASSERT_EQ(board["ok"], true);
  EXPECT_EQ(ids_of(board), (std::vector<int>{3, 2}));  // hidden and repeated ids left out
  const json& first = board["items"][0];
  EXPECT_EQ(first["body"], "本周六 02:00 至 04:00 维护，期间可能断线。\n\nA&B <p> 不是标签 中");
  EXPECT_EQ(first["tags"], json::array({"弹窗", "维护"}));
  EXPECT_EQ(first["createdAt"], 1700000000);
  EXPECT_EQ(board["items"][1]["body"], "香港、日本新增节点\n详情");
  EXPECT_EQ(board["items"][1]["title"], "新节点上线");
  EXPECT_EQ(board["bannerId"], 3);
  EXPECT_EQ(board["modalId"], 3);
  // One page held fewer than five entries: one request, with the page in the query.
  const auto sent = p.panel.requests_to(kNotices);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "current=1");
  EXPECT_EQ(sent[0].header("Authorization"), SignedInPanel::kAuth);
}

TEST(LoadNotices, AtMostTwentyPages) {
  SignedInPanel p;
  p.panel.board().set_notices(numbered(500), 10);
  const json board = p.call("load_notices", args());
  EXPECT_EQ(board["items"].size(), 200u);
  const auto sent = p.panel.requests_to(kNotices);
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ(sent.back().query, "current=20");
}

TEST(LoadNotices, TotalEndsThePaging) {
  SignedInPanel p;
  p.panel.board().set_notices(numbered(12), 5, "7");
  EXPECT_EQ(p.call("load_notices", args())["items"].size(), 10u);
  EXPECT_EQ(p.panel.requests_to(kNotices).size(), 2u);
}

TEST(LoadNotices, AFailingPage) {
  struct Case {
    const char* name;
    bool popup;
    PageFault fault;
  } cases[] = {
      {"server error", false, {.kind = PageFault::Kind::Status, .status = 502}},
      {"refusal", false, {.kind = PageFault::Kind::Fail}},
      {"not JSON", false, {.kind = PageFault::Kind::NonJson}},
      {"broken transfer", false, {.kind = PageFault::Kind::Drop}},
      {"server error, test notice on", true, {.kind = PageFault::Kind::Status}},
  };
  for (const Case& c : cases) {
    SignedInPanel p;
    p.panel.board().set_notices(numbered(15), 5);
    p.panel.board().fail_page(kNotices, 3, c.fault);
    ASSERT_TRUE(save_notice_state(p.f.data_dir(), {1, {1}, {{-9001, "2025-03-02", 1}}}));
    if (c.popup) p.set_env("LARKSPAN_NOTICE_POPUP", "TRUE");
    const json board = p.call("load_notices", args());
    EXPECT_EQ(p.panel.requests_to(kNotices).size(), 3u) << c.name;
    if (!c.popup) {
      EXPECT_EQ(board, failure()) << c.name;
      continue;
    }
    // Pages 1 and 2 go with the failure; the test notice stands alone with the real state.
    EXPECT_EQ(board["ok"], true);
    EXPECT_EQ(ids_of(board), std::vector<int>{-9001});
    EXPECT_EQ(board["items"][0]["title"], "冒烟弹窗");
    EXPECT_EQ(board["dismissed"], json::array({1}));
    EXPECT_EQ(board["snoozes"].size(), 1u);
    EXPECT_EQ(board["bannerId"], -9001);
    EXPECT_EQ(board["modalId"], -9001);
  }
}

TEST(LoadNotices, TestNoticeJoinsAGoodBoardOnce) {
  SignedInPanel p;
  p.set_env("LARKSPAN_NOTICE_POPUP", "1");
  EXPECT_EQ(ids_of(p.call("load_notices", args())), (std::vector<int>{3, 2, -9001}));
  p.panel.board().set_notices(json::array({{{"id", -9001}, {"title", "面板的"}}}));
  EXPECT_EQ(ids_of(p.call("load_notices", args())), std::vector<int>{-9001});
  for (const char* off : {"yes", " 1", "true "}) {
    p.set_env("LARKSPAN_NOTICE_POPUP", off);
    p.panel.board().set_notices(numbered(1));
    EXPECT_EQ(ids_of(p.call("load_notices", args())), std::vector<int>{1}) << off;
  }
}

TEST(LoadNotices, UnauthorizedGivesTheEmptyBoardAndKeepsTheSession) {
  SignedInPanel p;
  p.panel.fail(kNotices, {.kind = Fault::Kind::Unauthorized});
  EXPECT_EQ(p.call("load_notices", args()), failure());
  EXPECT_TRUE(p.signed_in());
  EXPECT_TRUE(std::filesystem::exists(p.f.data_dir() / "session.json"));
}

TEST(LoadNotices, SignedOutAsksNothing) {
  SignedInPanel p;
  p.set_env("LARKSPAN_NOTICE_POPUP", "1");
  p.f.call("logout");
  EXPECT_EQ(p.call("load_notices", args()), failure());
  EXPECT_TRUE(p.panel.requests_to(kNotices).empty());
}

TEST(LoadNotices, StateAndSessionHidden) {
  SignedInPanel p;
  p.panel.board().set_notices(json::array({
      {{"id", 5}, {"tags", "弹窗"}, {"created_at", 100}},
      {{"id", 7}, {"tags", "弹窗"}, {"created_at", 100}},
  }));
  EXPECT_EQ(p.call("load_notices", args())["modalId"], 7);
  EXPECT_EQ(p.call("load_notices", args(json::array({7})))["modalId"], nullptr);
  ASSERT_TRUE(p.f.call("snooze_notice", {{"id", 7}, {"day", "2025-03-02"}}).resolved);
  json board = p.call("load_notices", args());
  EXPECT_EQ(board["modalId"], 7);  // postponed once: it may come back once
  EXPECT_EQ(board["snoozes"], json::array({{{"id", 7}, {"day", "2025-03-02"}, {"count", 1}}}));
  ASSERT_TRUE(p.f.call("note_notice_replay", {{"id", 7}, {"day", "2025-03-02"}}).resolved);
  EXPECT_EQ(p.call("load_notices", args())["modalId"], nullptr);
  EXPECT_EQ(p.call("load_notices", args(json::array(), "2025-03-03"))["modalId"], 7);
  ASSERT_TRUE(p.f.call("dismiss_notice", {{"id", 5}}).resolved);
  board = p.call("load_notices", args());
  EXPECT_EQ(board["bannerId"], 7);
  EXPECT_EQ(board["dismissed"], json::array({5}));
  EXPECT_EQ(ids_of(board), (std::vector<int>{5, 7}));  // dismissed notices stay listed
}

TEST(LoadNotices, ArgumentsAreChecked) {
  SignedInPanel p;
  for (const json& bad : {json{{"today", "2025-03-02"}, {"sessionHidden", json::array({1.5})}},
                          json{{"today", "2025-03-02"}, {"sessionHidden", "1"}},
                          json{{"sessionHidden", json::array()}}}) {
    EXPECT_FALSE(p.f.call("load_notices", bad).resolved) << bad.dump();
  }
  EXPECT_TRUE(p.panel.requests_to(kNotices).empty());
}

TEST(LoadNotices, EncryptedTransportCarriesThePageInsideTheQuery) {
  SignedInPanel p({.transport_password = "board-pass"});
  p.set_env("LARKSPAN_SEC_PASSWORD", "board-pass");
  p.panel.board().set_notices(numbered(7), 5);
  const json board = p.call("load_notices", args());
  EXPECT_EQ(ids_of(board), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  const auto sent = p.panel.requests_to(kNotices);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_TRUE(r.encrypted);
    EXPECT_TRUE(r.query.starts_with("q=")) << r.query;
    EXPECT_EQ(r.query.find("current"), std::string::npos);
    EXPECT_EQ(r.header("x-encrypt-response"), "1");
  }
}

}  // namespace
}  // namespace larkspan
