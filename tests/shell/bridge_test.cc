// The shell's part of the command road: which addresses are the program's own page, how a
// bridge message reaches the dispatcher, and what the page's script receives back.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace larkspan::shell {
namespace {

using testing_support::AppFixture;
using testing_support::RecordingReply;

TEST(Bridge, OwnPageAndWebLinks) {
  struct Case {
    const char* uri;
    bool own;
    bool web;
  } cases[] = {
      {"larkspan://localhost/index.html", true, false},
      {"larkspan://localhost/", true, false},
      {"larkspan://localhost", true, false},
      {"larkspan://localhost/#home", true, false},
      {"larkspan://localhost.evil/index.html", false, false},
      {"larkspan://localhost:8080/index.html", false, false},
      {"larkspan://other/index.html", false, false},
      {"https://example.com/", false, true},
      {"http://example.com/a?b=c", false, true},
      {"HTTPS://example.com/", false, true},
      {"https://exa mple.com/", false, false},
      {"https://example.com/\n", false, false},
      {"https://example.com/\xe3\x80\x80x", false, false},  // ideographic space
      {"file:///etc/passwd", false, false},
      {"mailto:a@b", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
    EXPECT_EQ(is_web_link(c.uri), c.web) << c.uri;
  }
}

TEST(Bridge, MessagesBecomeCallsOrOurRejections) {
  struct Case {
    const char* message;
    bool ok;
    const char* name;
    const char* args;
  } cases[] = {
      {R"({"command":"load_prefs","args":{}})", true, "load_prefs", "{}"},
      {R"({"command":"open_https","args":{"url":"https://x"}})", true, "open_https",
       R"({"url":"https://x"})"},
      {R"({"command":"load_prefs"})", true, "load_prefs", "{}"},
      {R"({"command":"x","args":[1]})", true, "x", "[1]"},  // the dispatcher judges args
      {R"({"command":1,"args":{}})", false, "", ""},
      {R"({"args":{}})", false, "", ""},
      {R"("load_prefs")", false, "", ""},
      {"", false, "", ""},
      {"{", false, "", ""},
  };
  for (const Case& c : cases) {
    auto call = command_call_from_message(c.message, std::make_shared<RecordingReply>());
    ASSERT_EQ(call.ok(), c.ok) << c.message;
    if (!c.ok) {
      EXPECT_EQ(call.error(), "命令格式不对。");
      continue;
    }
    EXPECT_EQ(call->name, c.name);
    EXPECT_EQ(call->args, nlohmann::json::parse(c.args));
  }
}

TEST(Bridge, EnvelopesCarryTheValueOrTheText) {
  EXPECT_EQ(resolve_envelope("null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(resolve_envelope(R"({"a":"中"})"), R"({"ok":true,"value":{"a":"中"}})");
  EXPECT_EQ(reject_envelope("未知命令：x。"), R"({"ok":false,"error":"未知命令：x。"})");
  EXPECT_EQ(reject_envelope("a\"b\n"), R"({"ok":false,"error":"a\"b\n"})");
}

TEST(Bridge, CarriesMessagesToTheDispatcher) {
  AppFixture fx;
  struct Case {
    const char* message;
    bool resolved;
    std::string text;  // rejection text; empty for a resolved call
  } cases[] = {
      {R"({"command":"load_prefs","args":{}})", true, ""},
      {R"({"command":"no_such","args":{}})", false, unknown_command_text("no_such")},
      {R"({"command":"open_https","args":{}})", false,
       "命令 open_https 的参数 url 缺失（需要文本）。"},
      {R"({"command":7})", false, "命令格式不对。"},
  };
  for (const Case& c : cases) {
    auto reply = std::make_shared<RecordingReply>();
    carry_message(fx.app, c.message, reply);
    auto answer = reply->wait();
    EXPECT_EQ(answer.resolved, c.resolved) << c.message;
    EXPECT_EQ(reply->answer_count(), 1) << c.message;
    if (c.resolved) {
      EXPECT_EQ(answer.json()["loggedIn"], false);
      EXPECT_EQ(answer.json()["apiBase"], "https://main.invalid/api/v1");
    } else {
      EXPECT_EQ(answer.value, c.text) << c.message;
    }
  }
}

}  // namespace
}  // namespace larkspan::shell
