// The ticket commands against the fake panel: list, detail, a new ticket, a reply, closing it,
// a refused reply to a closed ticket, refused input and the frame's failures.
#include <gtest/gtest.h>

#include "support/signed_in_panel.h"

namespace larkspan {
namespace {

using fake_panel::Fault;
using nlohmann::json;
using testing_support::SignedInPanel;

constexpr const char* kRefused = "响应不在已冻结的形态内。Unknown";

json ok_reply(const char* message) { return {{"ok", true}, {"message", message}}; }
json failed_reply(const std::string& message) { return {{"ok", false}, {"message", message}}; }

TEST(Tickets, ListAndDetailOfTheSample) {
  SignedInPanel p;
  EXPECT_EQ(p.call("load_tickets"), json({{"ok", true},
                                          {"relogin", false},
                                          {"message", ""},
                                          {"tickets",
                                           {{{"id", 1},
                                             {"subject", "无法连接节点"},
                                             {"status", 0},
                                             {"statusLabel", "处理中"},
                                             {"created", "2024-04-30 18:00"},
                                             {"level", 1},
                                             {"replyStatus", 0}},
                                            {{"id", 2},
                                             {"subject", "发票问题"},
                                             {"status", 1},
                                             {"statusLabel", "已解决"},
                                             {"created", "2024-04-24 23:06"},
                                             {"level", 0},
                                             {"replyStatus", 1}}}}}));
  const json one = p.call("load_ticket", {{"id", 1}});
  EXPECT_EQ(one["ticket"]["subject"], "无法连接节点");
  EXPECT_EQ(one["messages"], json({{{"id", 1},
                                    {"message", "香港节点连不上。"},
                                    {"created", "2024-04-30 18:00"},
                                    {"mine", true}},
                                   {{"id", 2},
                                    {"message", "请更新订阅后重试。"},
                                    {"created", "2024-04-30 19:00"},
                                    {"mine", false}}}));
  EXPECT_EQ(p.panel.requests_to("/user/ticket/fetch").back().query, "id=1");
}

TEST(Tickets, NewTicketReplyAndClose) {
  SignedInPanel p;
  EXPECT_EQ(
      p.call("save_ticket", {{"subject", " 速度慢 "}, {"level", 2}, {"message", " 晚上很慢 "}}),
      ok_reply("工单已提交。"));
  EXPECT_EQ(p.panel.requests_to("/user/ticket/save").at(0).plain_body,
            R"({"level":2,"message":"晚上很慢","subject":"速度慢"})");
  const json list = p.call("load_tickets");
  ASSERT_EQ(list["tickets"].size(), 3u);
  const std::int64_t id = list["tickets"][2]["id"];
  EXPECT_EQ(list["tickets"][2]["subject"], "速度慢");

  EXPECT_EQ(p.call("reply_ticket", {{"id", id}, {"message", "  补充：只有晚上  "}}),
            ok_reply("已回复。"));
  EXPECT_EQ(p.panel.requests_to("/user/ticket/reply").at(0).plain_body,
            R"({"id":)" + std::to_string(id) + R"(,"message":"补充：只有晚上"})");
  const json detail = p.call("load_ticket", {{"id", id}});
  ASSERT_EQ(detail["messages"].size(), 2u);
  EXPECT_EQ(detail["messages"][1]["message"], "补充：只有晚上");

  EXPECT_EQ(p.call("close_ticket", {{"id", id}}), ok_reply("工单已关闭。"));
  EXPECT_EQ(p.call("load_ticket", {{"id", id}})["ticket"]["statusLabel"], "已解决");
  EXPECT_EQ(p.call("reply_ticket", {{"id", id}, {"message", "还在吗"}}),
            failed_reply("原文：HTTP 400：工单已关闭，无法回复"));
  EXPECT_EQ(p.panel.board().ticket(id)["message"].size(), 2u);
}

TEST(Tickets, RefusedInputSendsNothing) {
  SignedInPanel p;
  struct Case {
    const char* name;
    json args;
  } cases[] = {
      {"save_ticket", {{"subject", "   "}, {"level", 1}, {"message", "内容"}}},
      {"save_ticket", {{"subject", "主题"}, {"level", 1}, {"message", "\u3000"}}},
      {"save_ticket", {{"subject", "主题"}, {"level", 3}, {"message", "内容"}}},
      {"save_ticket", {{"subject", "主题"}, {"level", -1}, {"message", "内容"}}},
      {"reply_ticket", {{"id", 1}, {"message", "  "}}},
  };
  for (const Case& c : cases) EXPECT_EQ(p.call(c.name, c.args), failed_reply(kRefused)) << c.args;
  EXPECT_TRUE(p.panel.requests_to("/user/ticket/save").empty());
  EXPECT_TRUE(p.panel.requests_to("/user/ticket/reply").empty());
  EXPECT_TRUE(p.signed_in());
  EXPECT_FALSE(
      p.f.call("save_ticket", {{"subject", "a"}, {"level", "1"}, {"message", "b"}}).resolved);
}

TEST(Tickets, UnknownTicketAndMissingList) {
  SignedInPanel p;
  EXPECT_EQ(p.call("load_ticket", {{"id", -99}}), json({{"ok", false},
                                                        {"relogin", false},
                                                        {"message", "原文：HTTP 400：工单不存在"},
                                                        {"ticket", nullptr},
                                                        {"messages", json::array()}}));
  EXPECT_EQ(p.panel.requests_to("/user/ticket/fetch").back().query, "id=-99");
  p.panel.board().set_tickets(json::array({{{"id", 1}, {"subject", " "}, {"status", 0}}}));
  EXPECT_EQ(p.call("load_tickets")["tickets"], json::array());
}

TEST(Tickets, SignedOutAndNewLoginRequests) {
  {
    SignedInPanel p;
    p.f.call("logout");
    EXPECT_EQ(p.call("load_tickets"), json({{"ok", false},
                                            {"relogin", true},
                                            {"message", "尚未登录。"},
                                            {"tickets", json::array()}}));
    EXPECT_EQ(p.call("load_ticket", {{"id", 1}})["ticket"], nullptr);
    // Even with arguments it would refuse, the reply is the signed-out one.
    EXPECT_EQ(p.call("save_ticket", {{"subject", ""}, {"level", 9}, {"message", ""}}),
              failed_reply("尚未登录。"));
    EXPECT_EQ(p.call("close_ticket", {{"id", 1}}), failed_reply("尚未登录。"));
    EXPECT_TRUE(p.panel.requests().empty());
  }
  for (const char* name : {"load_tickets", "close_ticket"}) {
    SignedInPanel p;
    p.panel.fail(std::string("/user/ticket/") + (name[0] == 'l' ? "fetch" : "close"),
                 {.kind = Fault::Kind::Unauthorized});
    const json reply = p.call(name, {{"id", 1}});
    EXPECT_EQ(reply["message"], "原文：HTTP 401：未登录或登陆已过期。请重新登录。") << name;
    EXPECT_EQ(reply.contains("relogin"), name[0] == 'l') << name;
    EXPECT_FALSE(p.signed_in()) << name;
    EXPECT_FALSE(std::filesystem::exists(p.f.data_dir() / "session.json")) << name;
  }
}

TEST(Tickets, LateNewLoginRequestLeavesANewerLoginAlone) {
  SignedInPanel p;
  p.panel.fail("/user/ticket/fetch", {.kind = Fault::Kind::Unauthorized, .hold = true, .times = 1});
  auto reply = std::make_shared<testing_support::RecordingReply>();
  ASSERT_TRUE(dispatch_command(p.f.app, {"load_tickets", json::object(), reply}));
  while (p.panel.requests_to("/user/ticket/fetch").empty()) std::this_thread::yield();
  p.panel.add_auth(SignedInPanel::kEmail, "Bearer newer-login");
  p.sign_in("Bearer newer-login");
  p.panel.release();
  const json answer = reply->wait().json();
  EXPECT_EQ(answer["relogin"], true);
  ASSERT_TRUE(p.signed_in());
  EXPECT_EQ(p.f.state->session_copy()->auth_data, "Bearer newer-login");
  EXPECT_EQ(p.call("load_tickets")["ok"], true);
}

}  // namespace
}  // namespace larkspan
