#include "client/panel.h"

#include <gtest/gtest.h>

#include "client/text.h"
#include "fake_panel.h"
#include "support/app_fixture.h"
#include "support/crypto_vector.h"

namespace larkspan {
namespace {

using fake_panel::FakePanel;
using fake_panel::Fault;

Settings env_settings(std::string sec_password = "") {
  Settings s = testing_support::test_settings();
  s.environment = [sec_password](std::string_view name) -> std::optional<std::string> {
    if (name == "LARKSPAN_SEC_PASSWORD" && !sec_password.empty()) return sec_password;
    return std::nullopt;
  };
  return s;
}

TEST(CheckAuthHeader, Table) {
  struct Case {
    const char* auth;
    const char* token;
    std::optional<ClientError::Kind> error;
  };
  const Case cases[] = {
      {"Bearer ", "", ClientError::Kind::InvalidAuthData},
      {"  Bearer x  ", "", std::nullopt},
      {"bearer xyz", "", ClientError::Kind::InvalidAuthData},
      {"Token xyz", "t", ClientError::Kind::InvalidAuthData},
      {"Bearer tok", " tok ", ClientError::Kind::TokenAsAuthorization},
      {" tok ", "tok", ClientError::Kind::InvalidAuthData},
      {"Bearer abc", "abc2", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = check_auth_header({c.auth, c.token});
    ASSERT_EQ(r.ok(), !c.error) << c.auth;
    if (c.error) {
      EXPECT_EQ(r.error().kind, *c.error) << c.auth;
    } else {
      EXPECT_EQ(*r, trim_copy(c.auth));
    }
  }
  // Exactly "Bearer " plus the token is refused even when the token is the whole value.
  EXPECT_EQ(check_auth_header({"tok", "tok"}).error().kind, ClientError::Kind::InvalidAuthData);
}

SessionCredentials login(const Settings& s, FakePanel& panel, const std::string& base) {
  panel.add_account({.email = "u@example.test", .password = "pw"});
  PassportRequest req{R"({"email":"u@example.test","password":"pw"})",
                      base,
                      "/passport/auth/login",
                      {"pw"},
                      load_security_config(s, base)};
  auto raw = passport_post(s, req);
  EXPECT_TRUE(raw.ok());
  auto data = parse_login_response(raw->status, raw->body);
  EXPECT_TRUE(data.ok()) << raw->body;
  return {data->auth_data, data->token};
}

TEST(SendPanelRequest, PlainForm) {
  FakePanel panel;
  const Settings s = env_settings();
  const SessionCredentials creds = login(s, panel, panel.api_base());
  const auto sent_login = panel.requests_to("/passport/auth/login").at(0);
  EXPECT_EQ(sent_login.header("Accept"), "application/json");
  EXPECT_EQ(sent_login.header("Content-Type"), "application/json");
  EXPECT_EQ(sent_login.header("User-Agent"), "LarkspanNet/0.1.0");
  EXPECT_FALSE(sent_login.has_header("Authorization"));
  EXPECT_FALSE(sent_login.encrypted);

  PanelRequest get{"GET",        "/user/getSubscribe", "current=1&page_size=50",
                   std::nullopt, panel.api_base(),     creds};
  auto r = send_panel_request(s, get);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  auto seen = panel.requests_to("/user/getSubscribe").at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.query, "current=1&page_size=50");
  EXPECT_EQ(seen.header("Authorization"), creds.auth_data);
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_FALSE(seen.has_header("Content-Type"));

  for (const char* method : {"post", "Post"}) {
    PanelRequest post{method,       "/guest/comm/config", std::nullopt,
                      std::nullopt, panel.api_base(),     creds};
    ASSERT_TRUE(send_panel_request(s, post).ok());
  }
  PanelRequest put{"PUT",        "/guest/comm/config", std::nullopt,
                   std::nullopt, panel.api_base(),     creds};
  ASSERT_TRUE(send_panel_request(s, put).ok());
  auto config = panel.requests_to("/guest/comm/config");
  ASSERT_EQ(config.size(), 3u);
  EXPECT_EQ(config[0].method, "POST");
  EXPECT_EQ(config[0].body, "");
  EXPECT_EQ(config[0].header("Content-Type"), "application/json");
  EXPECT_EQ(config[1].method, "POST");
  EXPECT_EQ(config[2].method, "GET");

  // Bad credentials never leave the program.
  panel.clear_requests();
  PanelRequest bad{"GET",        "/user/getSubscribe", std::nullopt,
                   std::nullopt, panel.api_base(),     {"Bearer t", "t"}};
  EXPECT_EQ(send_panel_request(s, bad).error().kind, ClientError::Kind::TokenAsAuthorization);
  EXPECT_TRUE(panel.requests().empty());
}

TEST(SendPanelRequest, EncryptedForm) {
  FakePanel panel({.transport_password = testing_support::kVectorPassword});
  const Settings s = env_settings(testing_support::kVectorPassword);
  const SessionCredentials creds = login(s, panel, panel.api_base());
  const auto sent_login = panel.requests_to("/passport/auth/login").at(0);
  EXPECT_TRUE(sent_login.encrypted);
  EXPECT_EQ(sent_login.path, testing_support::kVectorLoginDigest);
  EXPECT_EQ(sent_login.plain_body, R"({"email":"u@example.test","password":"pw"})");
  // The sealed body never shows the JSON it carries (a two-letter password alone may turn up
  // in random cipher text by chance).
  EXPECT_EQ(sent_login.body.find(R"("password")"), std::string::npos);
  EXPECT_EQ(sent_login.header("x-salt").size(), 16u);
  EXPECT_EQ(sent_login.header("x-encrypt-response"), "1");
  EXPECT_EQ(sent_login.header("x-origin-content-type"), "application/json");
  EXPECT_EQ(sent_login.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sent_login.header("Accept"), "*/*");

  PanelRequest get{"GET",        "/user/getSubscribe", "current=1&page_size=50",
                   std::nullopt, panel.api_base(),     creds};
  auto r = send_panel_request(s, get);
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto doc = parse_envelope(r->status, r->body);
  ASSERT_TRUE(doc.ok()) << r->body;
  EXPECT_TRUE((*doc)["data"].contains("subscribe_url"));
  auto seen = panel.requests_to("/user/getSubscribe").at(0);
  EXPECT_TRUE(seen.encrypted);
  EXPECT_EQ(seen.query, "current=1&page_size=50");
  EXPECT_EQ(seen.path.size(), 41u);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_FALSE(seen.has_header("x-origin-content-type"));

  PanelRequest post{"POST",       "/guest/comm/config", std::nullopt,
                    std::nullopt, panel.api_base(),     creds};
  ASSERT_TRUE(send_panel_request(s, post).ok());
  EXPECT_EQ(panel.requests_to("/guest/comm/config").at(0).plain_body, "{}");
}

TEST(SendPanelRequest, BodyCapAndTransportErrors) {
  FakePanel panel;
  const Settings s = env_settings();
  const SessionCredentials creds = login(s, panel, panel.api_base());
  PanelRequest get{"GET",        "/user/getSubscribe", std::nullopt,
                   std::nullopt, panel.api_base(),     creds};
  for (auto kind : {Fault::Kind::Oversized, Fault::Kind::OversizedStreamed}) {
    panel.fail("/user/getSubscribe", {.kind = kind, .times = 1});
    auto r = send_panel_request(s, get);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ClientError::Kind::Api);
    EXPECT_EQ(r.error().api.message, "HTTP 200：响应超过 8 MiB");
    EXPECT_FALSE(r.error().api.unauthorized);
  }
  panel.stop();
  auto down = send_panel_request(s, get);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind, ClientError::Kind::Network);
  EXPECT_EQ(down.error().text.find(creds.auth_data.substr(7)), std::string::npos);
}

TEST(SendPanelRequest, UsesTheProxyVariablesOfTheEnvironment) {
  fake_panel::TestServer proxy;
  std::string seen_target, seen_auth;
  proxy.handle([&](const httplib::Request& req, httplib::Response& res) {
    seen_target = req.target;
    seen_auth = req.get_header_value("Authorization");
    res.set_content(R"({"status":"success","data":{}})", "application/json");
  });
  Settings s = testing_support::test_settings();
  const std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.port());
  s.environment = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return proxy_url;
    if (name == "http_proxy") return std::string("  ");
    return std::nullopt;
  };
  PanelRequest get{"GET",
                   "/user/info",
                   std::nullopt,
                   std::nullopt,
                   "http://panel.test/api/v1",
                   {"Bearer abcdefgh", ""}};
  auto r = send_panel_request(s, get);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(seen_target, "http://panel.test/api/v1/user/info");
  EXPECT_EQ(seen_auth, "Bearer abcdefgh");
}

}  // namespace
}  // namespace larkspan
