#include "client/envelope.h"

#include <gtest/gtest.h>

#include "client/errors.h"
#include "client/http.h"

namespace larkspan {
namespace {

TEST(Envelope, SuccessAndFailureTable) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string message;  // when failing
    bool unauthorized;
  };
  const std::string long_text(600, 'x');
  const Case cases[] = {
      {200, R"({"status":"success","data":{"a":1}})", true, "", false},
      {200, R"({"data":{"a":1}})", true, "", false},
      {200, R"({"status":false,"data":1})", true, "", false},
      {200, R"([1,2])", true, "", false},
      {200, R"({"status":"fail","message":"  余额不足  "})", false, "HTTP 200：余额不足", false},
      {200, R"({"status":"Success"})", false, R"(HTTP 200：{"status":"Success"})", false},
      {500, "", false, "HTTP 500：（空）", false},
      {502, "  " + long_text + "  ", false, "HTTP 502：" + std::string(500, 'x') + "…", false},
      {401, "<html>", false, "HTTP 401：<html>", true},
      {401, R"({"status":"success","data":{}})", false,
       R"(HTTP 401：{"status":"success","data":{}})", true},
      {403, R"({"message":"HTTP 403 forbidden"})", false, "HTTP 403 forbidden", false},
      {422, R"({"message":"same","error":"same"})", false, "HTTP 422：same", false},
      {422, R"({"message":"m","error":"e","errors":{"z":"zz","b":["b1",2,"b2"]}})", false,
       "HTTP 422：m；e；b: b1；b: b2；z: zz", false},
      {400, R"({"message":"  ","error":7})", false, R"(HTTP 400：{"message":"  ","error":7})",
       false},
  };
  for (const Case& c : cases) {
    auto doc = parse_envelope(static_cast<std::uint16_t>(c.status), c.body);
    auto post = parse_post_envelope(static_cast<std::uint16_t>(c.status), c.body);
    ASSERT_EQ(doc.ok(), c.ok) << c.body;
    EXPECT_EQ(post.ok(), c.ok) << c.body;
    if (c.ok) continue;
    EXPECT_EQ(doc.error().message, c.message) << c.body;
    EXPECT_EQ(doc.error().status, c.status);
    EXPECT_EQ(doc.error().unauthorized, c.unauthorized) << c.body;
    EXPECT_FALSE(doc.error().subscription_unavailable);
  }
}

TEST(Envelope, LoginData) {
  struct Case {
    std::string data;
    bool ok;
    bool is_admin;
    ClientError::Kind kind;
  };
  const Case cases[] = {
      {R"({"auth_data":" Bearer abc ","token":" t1 ","is_admin":1})", true, true, {}},
      {R"({"auth_data":"Bearer abc","token":"t1","is_admin":true})", true, true, {}},
      {R"({"auth_data":"Bearer abc","token":"t1","is_admin":1.0})", true, false, {}},
      {R"({"auth_data":"Bearer abc","token":"t1","is_admin":"1"})", true, false, {}},
      {R"({"auth_data":"Bearer abc","token":"t1"})", true, false, {}},
      {R"({"auth_data":"Bearer abc"})", false, false, ClientError::Kind::Api},
      {R"("x")", false, false, ClientError::Kind::Api},
      {R"({"auth_data":"abc","token":"t1"})", false, false, ClientError::Kind::InvalidAuthData},
      {R"({"auth_data":"Bearer t1","token":"t1"})", false, false,
       ClientError::Kind::TokenAsAuthorization},
  };
  for (const Case& c : cases) {
    const std::string body = R"({"status":"success","data":)" + c.data + "}";
    auto login = parse_login_response(200, body);
    ASSERT_EQ(login.ok(), c.ok) << c.data;
    if (c.ok) {
      EXPECT_EQ(login->auth_data, "Bearer abc");
      EXPECT_EQ(login->token, "t1");
      EXPECT_EQ(login->is_admin, c.is_admin) << c.data;
    } else {
      EXPECT_EQ(login.error().kind, c.kind) << c.data;
    }
  }
  auto missing = parse_login_response(200, R"({"data":{"token":"t"}})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().api.message, "HTTP 200：响应缺少 auth_data 或 token");
}

TEST(ErrorText, EveryVariant) {
  const std::string base = "https://api.example.test/api/v1";
  auto api = [](bool unauthorized, bool unavailable) {
    return ClientError::from_api(make_api_error(403, "坏了", unauthorized, unavailable));
  };
  struct Case {
    ClientError e;
    std::string message;
    bool relogin;
  };
  const Case cases[] = {
      {ClientError::of(ClientError::Kind::NotImplemented), "该步骤尚未实现。", false},
      {ClientError::invalid_api_base(), "API 基址无效。示例：" + base, false},
      {ClientError::of(ClientError::Kind::InvalidAuthData),
       "auth_data 无效（须已含 Bearer 前缀）。未保存会话。", false},
      {ClientError::of(ClientError::Kind::TokenAsAuthorization),
       "已拒绝保存：订阅 token 不能当作 Authorization。", false},
      {ClientError::of(ClientError::Kind::SubscribeUrlRejected),
       "订阅地址无效。已拒绝手拼 /s/{token}。", false},
      {ClientError::of(ClientError::Kind::NumberOutOfRange), "响应不在已冻结的形态内。Unknown",
       false},
      {ClientError::of(ClientError::Kind::MissingCredentials), "请填写邮箱和密码。", false},
      {ClientError::missing_field("email"), "请填写邮箱。", false},
      {ClientError::missing_field("password"), "请填写密码。", false},
      {ClientError::missing_field("email_code"), "请填写邮箱验证码。", false},
      {ClientError::missing_field("other"), "请填写完整后再提交。", false},
      {ClientError::network("timed out"), "网络错误。原文：timed out", false},
      {api(false, false), "原文：HTTP 403：坏了", false},
      {api(true, false), "原文：HTTP 403：坏了。请重新登录。", true},
      {api(true, true), "原文：HTTP 403：坏了。订阅不可用，可刷新或重新登录。。请重新登录。", true},
  };
  for (const Case& c : cases) {
    ErrorMessage m = client_error_message(c.e, base);
    EXPECT_EQ(m.message, c.message);
    EXPECT_EQ(m.relogin, c.relogin) << c.message;
  }
}

TEST(ErrorText, MarkUnknown) {
  EXPECT_EQ(mark_unknown_error(ClientError::network("IP not in WhiteList")).text,
            "Unknown：IP not in WhiteList");
  auto api =
      mark_unknown_error(ClientError::from_api(make_api_error(400, "订单无法还原", true, false)));
  EXPECT_EQ(api.api.message, "Unknown：HTTP 400：订单无法还原");
  EXPECT_TRUE(api.api.unauthorized);
  EXPECT_EQ(mark_unknown_error(ClientError::network("plain")).text, "plain");
  EXPECT_EQ(mark_unknown_error(ClientError::missing_field("whitelist")).text, "whitelist");
}

TEST(Redaction, NoSecretOrUrlSurvives) {
  EXPECT_EQ(redact_urls("see https://a.test/x?token=1 and http://b\tthen"),
            "see [url] and [url]\tthen");
  EXPECT_EQ(redact_urls("url:https://a.test/路径　after"), "url:[url]　after");
  EXPECT_EQ(redact_secrets("aaaa", "aa"), "[redacted][redacted]");
  EXPECT_EQ(redact_secrets("text", ""), "text");
  EXPECT_EQ(redact_secret_list("pw=hunter2 code=123456", {"", "hunter2", "123456"}),
            "pw=[redacted] code=[redacted]");
  auto net = redact_error_secrets(ClientError::network("bad hunter2"), {"hunter2"});
  EXPECT_EQ(net.text, "bad [redacted]");
  auto api = redact_error_secrets(
      ClientError::from_api(make_api_error(400, "密码 hunter2 不对", false, false)), {"hunter2"});
  EXPECT_EQ(api.api.message, "HTTP 400：密码 [redacted] 不对");
  auto field = redact_error_secrets(ClientError::missing_field("hunter2"), {"hunter2"});
  EXPECT_EQ(field.text, "hunter2");

  http::Error e;
  e.message = "Couldn't connect to server";
  e.detail = "Failed to connect to 127.0.0.1 port 1";
  EXPECT_EQ(http_error_text(e),
            "Couldn't connect to server（Failed to connect to 127.0.0.1 port 1）");
  e.detail = "server";
  EXPECT_EQ(http_error_text(e), "Couldn't connect to server");
  e.detail = "proxy http://user:pw@proxy:1";
  EXPECT_EQ(http_error_text(e), "HTTP 客户端错误");
  e.detail = "bad PassWord";
  EXPECT_EQ(http_error_text(e), "HTTP 客户端错误");
}

TEST(Redaction, EveryWrittenFormOfASecretGoes) {
  const std::string secret = "p\"w/é\\ 1";
  for (const char* form : {
           "p\"w/é\\ 1",              // as it is
           "p\\\"w/é\\\\ 1",          // inside a JSON string
           "p\\\"w\\/é\\\\ 1",        // with the slash escaped
           "p\\\"w/\\u00e9\\\\ 1",    // ASCII only
           "p\\\"w\\/\\u00E9\\\\ 1",  // upper-case hex, slash escaped
           "p%22w%2F%C3%A9%5C%201",   // percent-encoded
           "p%22w%2f%c3%a9%5c%201",   // lower-case hex
           "p%22w%2F%C3%A9%5C+1",     // form-encoded
       }) {
    EXPECT_EQ(redact_secrets(std::string("x ") + form + " y", secret), "x [redacted] y") << form;
  }
  // One pass however many hits: a one-letter secret in a long text.
  EXPECT_EQ(redact_secrets(std::string(100000, 'a'), "a").size(), 100000 * 10u);
  EXPECT_EQ(apply_redaction("see https://h.test/s?t=tok12345 tok12345",
                            {.urls = true, .secrets = {"tok12345"}}),
            "see [url] [redacted]");
}

// A secret near the 500th character is removed before the cut, so no part of it stays.
TEST(Redaction, HappensBeforeThePreviewIsCut) {
  const std::string password(30, 'q');
  const std::string lead(490, '.');
  const Redaction r{.urls = false, .secrets = {password}};
  EXPECT_EQ(body_preview(lead + password + " tail", r), lead + "[redacted]…");
  const nlohmann::json doc = {{"message", lead + password}};
  EXPECT_EQ(error_message_from_json(doc, doc.dump(), r), lead + "[redacted]");

  // A sign-in reply that echoes the typed password, however long, shows none of it.
  for (std::size_t length : {1u, 8u, 499u, 600u}) {
    const std::string typed(length, 'k');
    for (const std::string& body :
         {"bad password " + typed, nlohmann::json({{"message", "bad password " + typed}}).dump()}) {
      auto login = parse_login_response(422, body, {.urls = false, .secrets = {typed}});
      ASSERT_FALSE(login.ok());
      EXPECT_EQ(login.error().api.message, "HTTP 422：bad password [redacted]") << length;
    }
  }
}

TEST(Preview, CutsAtFiveHundredCharacters) {
  const std::string han(500, 'a');
  EXPECT_EQ(cut_preview(han), han);
  std::string chinese;
  for (int i = 0; i < 501; ++i) chinese += "字";
  std::string want;
  for (int i = 0; i < 500; ++i) want += "字";
  EXPECT_EQ(cut_preview(chinese), want + "…");
  EXPECT_EQ(body_preview("  \xff ok "), "\xEF\xBF\xBD ok");
  EXPECT_EQ(body_preview(" \n "), "（空）");
  EXPECT_EQ(make_api_error(500, "  ", false, false).message, "HTTP 500：（空）");
}

}  // namespace
}  // namespace larkspan
