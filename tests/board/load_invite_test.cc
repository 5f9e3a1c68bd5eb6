// load_invite against the fake panel: the link from a code and a site address, code creation,
// the two configuration paths, the commission pages and what a failing page leaves.
#include <gtest/gtest.h>

#include "support/signed_in_panel.h"

namespace larkspan {
namespace {

using fake_panel::Fault;
using fake_panel::PageFault;
using nlohmann::json;
using testing_support::SignedInPanel;

constexpr const char* kDetails = "/user/invite/details";

json codes(std::vector<std::string> list) {
  json c = json::array();
  for (auto& code : list) c.push_back({{"code", code}});
  return {{"codes", c}, {"stat", json::array({0, 12345})}};
}

json commission(int count) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"id", i + 1}, {"trade_no", "T" + std::to_string(i)}, {"get_amount", 100}});
  }
  return list;
}

std::size_t asked(const SignedInPanel& p, const char* endpoint) {
  return p.panel.requests_to(endpoint).size();
}

TEST(LoadInvite, TheSample) {
  SignedInPanel p;
  EXPECT_EQ(p.call("load_invite"), json({{"ok", true},
                                         {"relogin", false},
                                         {"message", ""},
                                         {"link", p.panel.origin() + "/#/register?code=LARK8X2Q"},
                                         {"code", "LARK8X2Q"},
                                         {"confirmedCommission", "¥123.45"},
                                         {"gap", ""},
                                         {"records",
                                          {{{"id", 1},
                                            {"createdAt", 1714500000},
                                            {"tradeNo", "2024050112345678"},
                                            {"amount", "+¥12.50"},
                                            {"cents", 1250}},
                                           {{"id", 2},
                                            {"createdAt", 1714600000},
                                            {"tradeNo", "2024050298765432"},
                                            {"amount", "+¥8.00"},
                                            {"cents", 800}}}},
                                         {"recordsGap", ""},
                                         {"recordsTotal", 2}}));
  EXPECT_EQ(asked(p, "/user/invite/save"), 0u);
  EXPECT_EQ(asked(p, "/guest/comm/config"), 0u);
  EXPECT_EQ(p.panel.requests_to(kDetails).at(0).query, "current=1&page_size=50");
}

TEST(LoadInvite, CodeCreation) {
  {
    SignedInPanel p;
    p.panel.board().set_invite(codes({}));
    const json reply = p.call("load_invite");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_TRUE(reply["code"].get<std::string>().starts_with("NEW")) << reply;
    EXPECT_EQ(asked(p, "/user/invite/save"), 1u);
    EXPECT_EQ(asked(p, "/user/invite/fetch"), 2u);
  }
  for (const json& refused : {json(0), json(false), json(nullptr), json("0")}) {
    SignedInPanel p;
    p.panel.board().set_invite(codes({}));
    p.panel.board().set_invite_save(refused);
    const json reply = p.call("load_invite");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["relogin"], false);
    EXPECT_EQ(reply["message"], "原文：HTTP 200：邀请码创建失败。") << refused;
    EXPECT_EQ(reply["link"], "");
    EXPECT_EQ(reply["records"], json::array());
    EXPECT_EQ(reply["recordsTotal"], nullptr);
    EXPECT_EQ(asked(p, kDetails), 0u);
  }
  {
    SignedInPanel p;
    p.panel.board().set_invite(codes({}));
    p.panel.board().set_invite_save(true, codes({"  "}));
    const json reply = p.call("load_invite");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["gap"], "面板没有返回邀请码。");
    EXPECT_EQ(asked(p, "/user/invite/save"), 1u);
  }
}

TEST(LoadInvite, TheTwoConfigurationPaths) {
  struct Case {
    const char* name;
    std::optional<Fault> user_fault;
    std::optional<json> user_config;
    std::optional<json> guest_config;
    std::string link;  // "" when none; "ORIGIN" stands for the guest site
    std::string gap;
  } cases[] = {
      {"user config without app_url, guest one with", std::nullopt, json{{"currency", "CNY"}},
       json{{"app_url", " https://guest.test/ "}}, "https://guest.test/#/register?code=AB%2012",
       ""},
      {"user config failing", Fault{.kind = Fault::Kind::Status}, std::nullopt,
       json{{"app_url", "https://guest.test"}}, "https://guest.test/#/register?code=AB%2012", ""},
      {"neither names a site", std::nullopt, json::object(), std::nullopt, "",
       "面板未返回站点地址，无法拼出邀请链接。"},
      {"unusable site", std::nullopt, json{{"app_url", "https://site.test/?x=1"}}, std::nullopt, "",
       "面板返回的站点地址无法用于邀请链接。"},
  };
  for (const Case& c : cases) {
    SignedInPanel p;
    p.panel.board().set_invite(codes({" AB 12 "}));
    if (c.user_fault) p.panel.fail("/user/comm/config", *c.user_fault);
    if (c.user_config) p.panel.board().set_user_config(*c.user_config);
    if (c.guest_config) p.panel.board().set_guest_config(*c.guest_config);
    const json reply = p.call("load_invite");
    EXPECT_EQ(reply["ok"], true) << c.name;
    EXPECT_EQ(reply["code"], "AB 12") << c.name;
    EXPECT_EQ(reply["link"], c.link) << c.name;
    EXPECT_EQ(reply["gap"], c.gap) << c.name;
  }
  {
    // Both paths failing with server errors.
    SignedInPanel p;
    p.panel.fail("/user/comm/config", {.kind = Fault::Kind::Status});
    p.panel.fail("/guest/comm/config", {.kind = Fault::Kind::NonJson, .status = 502});
    const json reply = p.call("load_invite");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["gap"], "面板未返回站点地址，无法拼出邀请链接。");
    EXPECT_EQ(reply["records"].size(), 2u);
  }
  {
    // A new-login request on the first path ends the command.
    SignedInPanel p;
    p.panel.fail("/user/comm/config", {.kind = Fault::Kind::Unauthorized});
    const json reply = p.call("load_invite");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["relogin"], true);
    EXPECT_EQ(reply["code"], "");
    EXPECT_FALSE(p.signed_in());
    EXPECT_EQ(asked(p, "/guest/comm/config"), 0u);
  }
}

TEST(LoadInvite, LinkOfTheInvitationDataNeedsNoSite) {
  SignedInPanel p;
  p.panel.board().set_invite(
      {{"codes", json::array({{{"code", "C1"}, {"invite_url", "https://a.test/?r=C1"}}})}});
  const json reply = p.call("load_invite");
  EXPECT_EQ(reply["link"], "https://a.test/?r=C1");
  EXPECT_EQ(reply["confirmedCommission"], "");
  EXPECT_EQ(asked(p, "/user/comm/config"), 0u);
}

TEST(LoadInvite, CommissionPages) {
  struct Case {
    int records;
    json total;
    std::size_t pages;
    std::size_t kept;
    json reply_total;
  } cases[] = {
      {60, 60, 2, 60, 60},
      {0, "count", 1, 0, 0},
      {250, nullptr, 5, 250, nullptr},
      {400, nullptr, 5, 250, nullptr},
      {80, -1, 1, 50, -1},
  };
  for (const Case& c : cases) {
    SignedInPanel p;
    p.panel.board().set_commission(commission(c.records), c.total);
    const json reply = p.call("load_invite");
    EXPECT_EQ(asked(p, kDetails), c.pages) << c.records;
    EXPECT_EQ(reply["records"].size(), c.kept) << c.records;
    EXPECT_EQ(reply["recordsTotal"], c.reply_total) << c.records;
    EXPECT_EQ(reply["recordsGap"], "");
  }
}

TEST(LoadInvite, AFailingRecordsPageLeavesTheRest) {
  struct Case {
    PageFault fault;
    std::string gap_prefix;
  } cases[] = {
      {{.kind = PageFault::Kind::Drop}, "返佣记录读取失败。"},
      {{.kind = PageFault::Kind::Status, .status = 500, .message = "坏了"},
       "返佣记录读取失败。HTTP 500：坏了"},
      {{.kind = PageFault::Kind::NonJson}, "返佣记录读取失败。HTTP 200：<html>"},
  };
  for (const Case& c : cases) {
    SignedInPanel p;
    p.panel.board().set_commission(commission(80), 80);
    p.panel.board().fail_page(kDetails, 2, c.fault);
    const json reply = p.call("load_invite");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["code"], "LARK8X2Q");
    EXPECT_FALSE(reply["link"].get<std::string>().empty());
    EXPECT_EQ(reply["records"], json::array());
    EXPECT_EQ(reply["recordsTotal"], nullptr);
    const std::string gap = reply["recordsGap"];
    EXPECT_TRUE(gap.starts_with(c.gap_prefix)) << gap;
    EXPECT_GT(gap.size(), std::string("返佣记录读取失败。").size()) << gap;
  }
  {
    SignedInPanel p;
    p.panel.board().set_commission(json{{"rows", 1}}, nullptr);
    EXPECT_EQ(p.call("load_invite")["recordsGap"], "返佣记录读取失败。HTTP 200：响应没有返佣记录");
  }
  {
    SignedInPanel p;
    p.panel.board().set_commission(commission(80), 80);
    p.panel.board().fail_page(kDetails, 2, {.kind = PageFault::Kind::Unauthorized});
    const json reply = p.call("load_invite");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["relogin"], true);
    EXPECT_EQ(reply["link"], "");
    EXPECT_FALSE(p.signed_in());
  }
}

TEST(LoadInvite, SignedOutAndAFailedFetch) {
  {
    SignedInPanel p;
    p.f.call("logout");
    EXPECT_EQ(p.call("load_invite"), json({{"ok", false},
                                           {"relogin", true},
                                           {"message", "尚未登录。"},
                                           {"link", ""},
                                           {"code", ""},
                                           {"confirmedCommission", ""},
                                           {"gap", ""},
                                           {"records", json::array()},
                                           {"recordsGap", ""},
                                           {"recordsTotal", nullptr}}));
    EXPECT_TRUE(p.panel.requests().empty());
  }
  {
    SignedInPanel p;
    p.panel.fail("/user/invite/fetch", {.kind = Fault::Kind::Fail, .message = "Not in Whitelist"});
    const json reply = p.call("load_invite");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["message"], "原文：Unknown：HTTP 200：Not in Whitelist");
    EXPECT_EQ(asked(p, kDetails), 0u);
  }
}

}  // namespace
}  // namespace larkspan
