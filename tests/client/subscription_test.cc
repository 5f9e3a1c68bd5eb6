#include "client/subscription.h"
#include "client/subscription_text.h"
#include "client/yaml_doc.h"

#include <gtest/gtest.h>

#include "client/crypto.h"
#include "client/text.h"
#include "fake_panel.h"
#include "support/app_fixture.h"
#include "test_server.h"

namespace larkspan {
namespace {

using fake_panel::FakePanel;
using fake_panel::TestServer;

Settings plain_settings(std::string sec_password = "") {
  Settings s = testing_support::test_settings();
  s.environment = [sec_password](std::string_view name) -> std::optional<std::string> {
    if (name == "LARKSPAN_SEC_PASSWORD" && !sec_password.empty()) return sec_password;
    return std::nullopt;
  };
  return s;
}

TEST(Subscription, FlagMeta) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://s.test/sub", "https://s.test/sub?flag=meta"},
      {"https://s.test/sub?", "https://s.test/sub?flag=meta"},
      {"https://s.test/sub?a=1&", "https://s.test/sub?a=1&flag=meta"},
      {"https://s.test/sub?a=1&flag=meta", "https://s.test/sub?a=1&flag=meta"},
      {"https://s.test/sub?flag=Meta", "https://s.test/sub?flag=Meta&flag=meta"},
      {"https://s.test/sub?flag=metas", "https://s.test/sub?flag=metas&flag=meta"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(add_flag_meta(in), want);
}

TEST(Subscription, DecodeAndBytes) {
  const std::string yaml = "proxies:\n  - name: a\n";
  std::string b64 = base64_encode(yaml);
  std::string split;
  for (std::size_t i = 0; i < b64.size(); i += 4) split += b64.substr(i, 4) + "\r\n";
  EXPECT_EQ(decode_subscription(split), yaml);
  EXPECT_FALSE(decode_subscription(base64_encode("nodes: []\nother: 1\n")));
  EXPECT_FALSE(decode_subscription(base64_encode("proxies")));  // 12 characters
  EXPECT_FALSE(decode_subscription(b64.substr(1)));

  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1536), "1.50 KiB");
  EXPECT_EQ(format_bytes(1048576), "1.00 MiB");
  EXPECT_EQ(format_bytes(1ULL << 50), "1024.00 TiB");

  auto doc = yaml::parse("{name: \"香港\", type: !custom ss, port: 1, other: [1]}");
  ASSERT_TRUE(doc.ok());
  const yaml::Value& n = *doc;
  EXPECT_EQ(yaml_string_field(n, "name"), "香港");
  EXPECT_EQ(yaml_string_field(n, "type"), "ss");
  EXPECT_FALSE(yaml_string_field(n, "port"));
  EXPECT_FALSE(yaml_string_field(n, "other"));
  EXPECT_FALSE(yaml_string_field(n, "none"));
}

TEST(SubscribeInfo, FromTheFakePanel) {
  for (const char* password : {"", "pw123456"}) {
    FakePanel panel({.transport_password = password});
    panel.add_account({.email = "u@example.test", .password = "pw"});
    const Settings s = plain_settings(password);
    PassportRequest req{R"({"email":"u@example.test","password":"pw"})",
                        panel.api_base(),
                        "/passport/auth/login",
                        {},
                        load_security_config(s, panel.api_base())};
    auto raw = passport_post(s, req);
    ASSERT_TRUE(raw.ok());
    auto login = parse_login_response(raw->status, raw->body);
    ASSERT_TRUE(login.ok()) << raw->body;
    auto info =
        fetch_subscribe_info(s, panel.api_base(), {login->auth_data, login->token}, std::nullopt);
    ASSERT_TRUE(info.ok()) << info.error().text << info.error().api.message;
    EXPECT_EQ(info->email, "u@example.test");
    EXPECT_EQ(info->plan, "标准套餐");
    EXPECT_EQ(info->traffic, "上行 1.50 KiB · 下行 1.00 MiB · 已用 1.00 MiB / 总量 100.00 GiB");
    EXPECT_EQ(info->expires, "2030-01-01 00:00 UTC");
    EXPECT_EQ(info->reset_day, "12 天");
    EXPECT_EQ(info->token, panel.token_of("u@example.test"));
    const auto seen = panel.requests_to("/user/getSubscribe").at(0);
    EXPECT_EQ(seen.encrypted, password[0] != '\0');
    EXPECT_FALSE(seen.has_header("Content-Type"));

    auto text = download_subscription(s, info->subscribe_url, std::nullopt);
    ASSERT_TRUE(text.ok()) << text.error().api.message;
    EXPECT_EQ(*text, trim_copy(fake_panel::sample_subscription()));
    const auto dl = panel.requests_to("/subscribe").at(0);
    EXPECT_NE(dl.query.find("flag=meta"), std::string::npos);
    EXPECT_EQ(dl.header("User-Agent"), "LarkspanNet/0.1.0 mihomo");
    EXPECT_FALSE(dl.has_header("Authorization"));
  }
}

TEST(SubscribeInfo, ShapesOfTheRecord) {
  TestServer server;
  std::string data;
  server.handle([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"success","data":)" + data + "}", "application/json");
  });
  struct Case {
    std::string data;
    std::string plan, traffic, expires, reset_day, email;
  };
  const std::string url = R"("subscribe_url":" https://s.test/x ")";
  const Case cases[] = {
      {"{" + url + R"(,"plan":null,"u":1536,"expired_at":null,"reset_day":0})", "无套餐",
       "上行 1.50 KiB · 下行 Unknown · 已用 Unknown / 总量 Unknown", "未设置", "0 天", "Unknown"},
      {"{" + url + R"(,"plan":{"name":"  "},"expired_at":-5,"reset_day":null,"email":""})",
       "Unknown", "上行 Unknown · 下行 Unknown · 已用 Unknown / 总量 Unknown", "Unknown", "无",
       "Unknown"},
      {"{" + url + R"(,"plan":3,"u":1.5,"d":-1,"expired_at":"1","email":" e@x "})", "Unknown",
       "上行 Unknown · 下行 Unknown · 已用 Unknown / 总量 Unknown", "Unknown", "Unknown", "e@x"},
  };
  const Settings s = plain_settings();
  const std::string base = server.url("/api/v1");
  for (const Case& c : cases) {
    data = c.data;
    auto info = fetch_subscribe_info(s, base, {"Bearer abcdefgh", "tok"}, std::nullopt);
    ASSERT_TRUE(info.ok()) << c.data;
    EXPECT_EQ(info->subscribe_url, "https://s.test/x");
    EXPECT_EQ(info->plan, c.plan) << c.data;
    EXPECT_EQ(info->traffic, c.traffic) << c.data;
    EXPECT_EQ(info->expires, c.expires) << c.data;
    EXPECT_EQ(info->reset_day, c.reset_day) << c.data;
    EXPECT_EQ(info->email, c.email) << c.data;
    EXPECT_FALSE(info->token);
  }
  data = R"({"subscribe_url":"  "})";
  auto missing = fetch_subscribe_info(s, base, {"Bearer abcdefgh", "tok"}, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().api.message,
            "HTTP 200：响应没有 data.subscribe_url，已拒绝手拼订阅地址");
  EXPECT_FALSE(missing.error().api.unauthorized);
}

TEST(SubscribeInfo, EncryptedAndPlainBothUnreachable) {
  TestServer server;
  const std::string base = server.url("/api/v1");
  server.stop();
  auto r = fetch_subscribe_info(plain_settings("secret-pw"), base, {"Bearer abcdefgh", "tok"},
                                std::nullopt);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind, ClientError::Kind::Network);
  EXPECT_NE(r.error().text.find("；明文接口 [url] 也失败："), std::string::npos) << r.error().text;
  EXPECT_EQ(r.error().text.find("127.0.0.1:" + std::to_string(server.port()) + "/api"),
            std::string::npos);
}

TEST(Download, RefusalsAndAnswers) {
  for (const char* bad : {"", "https://s.test/a b", "https://s.test/a#x", "HTTPS://s.test/a",
                          "ftp://s.test/a", "https://s.test/\ta"}) {
    auto r = download_subscription(plain_settings(), bad, std::nullopt);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, ClientError::Kind::SubscribeUrlRejected) << bad;
  }
  TestServer server;
  int status = 200;
  std::string body;
  server.handle([&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "text/plain");
  });
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;  // result text, or the error message
    bool unauthorized = false;
    bool unavailable = false;
    ClientError::Kind kind = ClientError::Kind::Api;
  };
  const std::string url = server.url("/sub?token=tok/0123456789&x=abc");
  const Case cases[] = {
      {200, "\n\nproxies: []\n", true, "proxies: []"},
      {200, base64_encode("proxies:\n  - {name: a}\n"), true, "proxies:\n  - {name: a}\n"},
      {200, base64_encode("just text here, no nodes"), false, "", false, false,
       ClientError::Kind::OutOfShape},
      {200, "\xff\xfe", false, "", false, false, ClientError::Kind::OutOfShape},
      {401, "expired", false, "HTTP 401：expired", true, false},
      {403, "  ", false, "HTTP 403：（空）", false, true},
      {403, "token is error", false, "HTTP 403：token is error", false, true},
      {403, "banned", false, "HTTP 403：banned", false, false},
      {500, "failed at " + url, false, "HTTP 500：failed at [url]", false, false},
      // The token of the query, as it is, JSON-escaped or percent-encoded, at the cut or not.
      {404, "no user for tok/0123456789", false, "HTTP 404：no user for [redacted]"},
      {404, R"({"t":"tok\/0123456789"})", false, R"(HTTP 404：{"t":"[redacted]"})"},
      {404, "t=tok%2F0123456789", false, "HTTP 404：t=[redacted]"},
      {404, std::string(490, '.') + "tok/0123456789 and more", false,
       "HTTP 404：" + std::string(490, '.') + "[redacted]…"},
  };
  for (const Case& c : cases) {
    status = c.status;
    body = c.body;
    auto r = download_subscription(plain_settings(), url, std::nullopt);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
      continue;
    }
    ASSERT_EQ(r.error().kind, c.kind) << c.body;
    if (c.kind != ClientError::Kind::Api) continue;
    EXPECT_EQ(r.error().api.message, c.text);
    EXPECT_EQ(r.error().api.unauthorized, c.unauthorized) << c.body;
    EXPECT_EQ(r.error().api.subscription_unavailable, c.unavailable) << c.body;
  }
}

TEST(Download, HandsOnTheDocumentOfItsText) {
  TestServer server;
  std::string body;
  server.handle([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  const std::string yaml = "proxies:\n- {name: a, type: ss}\nmode: rule\n";
  struct Case {
    std::string body;
    bool has_document;  // a Base64 answer may decode to a text that is not a mapping
  };
  const Case cases[] = {
      {"\n" + yaml + "\n", true},
      {base64_encode(yaml), true},
      {base64_encode("- proxies\n- none here\n"), false},
  };
  for (const Case& c : cases) {
    body = c.body;
    auto got = download_subscription_document(plain_settings(), server.url("/s"), std::nullopt);
    ASSERT_TRUE(got.ok()) << c.body;
    auto text = download_subscription(plain_settings(), server.url("/s"), std::nullopt);
    ASSERT_TRUE(text.ok()) << c.body;
    EXPECT_EQ(got->text, *text);
    ASSERT_EQ(got->document.has_value(), c.has_document) << c.body;
    if (!c.has_document) continue;
    EXPECT_EQ(yaml::emit(*got->document).value(), yaml::emit(yaml::parse(*text).value()).value());
  }
}

}  // namespace
}  // namespace larkspan
