#include "client/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/tls_fixtures.h"
#include "test_server.h"

namespace larkspan::http {
namespace {

using fake_panel::TestServer;

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.timeout = std::chrono::seconds(10);
  return r;
}

TEST(HttpTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  TestServer server;
  std::string seen_method, seen_body, seen_accept, seen_ua;
  server.handle([&](const httplib::Request& req, httplib::Response& res) {
    seen_method = req.method;
    seen_body = req.body;
    seen_accept = req.get_header_value("Accept");
    seen_ua = req.get_header_value("User-Agent");
    res.status = 418;
    res.set_header("X-Thing", "yes");
    res.set_content("teapot", "text/plain");
  });
  Request r = get(server.url("/x"));
  r.method = "POST";
  r.body = "{}";
  r.headers = {{"Accept", "application/json"}, {"User-Agent", "LarkspanNet/0.1.0"}};
  auto res = perform(r);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->body, "teapot");
  EXPECT_EQ(res->header("x-thing"), "yes");
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_body, "{}");
  EXPECT_EQ(seen_accept, "application/json");
  EXPECT_EQ(seen_ua, "LarkspanNet/0.1.0");
}

TEST(HttpTest, BodyCapAnnouncedAndStreamed) {
  TestServer server;
  constexpr std::size_t kCap = 8 * 1024 * 1024;
  server.handle([&](const httplib::Request& req, httplib::Response& res) {
    const std::size_t n = req.path == "/exact" ? kCap : kCap + 1;
    if (req.path == "/announced" || req.path == "/exact") {
      res.set_content(std::string(n, 'a'), "text/plain");
      return;
    }
    // Streamed without a length: chunked.
    res.set_chunked_content_provider("text/plain", [n](size_t offset, httplib::DataSink& sink) {
      const std::size_t step = std::min<std::size_t>(64 * 1024, n - offset);
      sink.write(std::string(step, 'b').data(), step);
      if (offset + step >= n) sink.done();
      return true;
    });
  });
  auto exact = perform(get(server.url("/exact")));
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->body.size(), kCap);
  for (const char* path : {"/announced", "/streamed"}) {
    auto res = perform(get(server.url(path)));
    ASSERT_FALSE(res.ok()) << path;
    EXPECT_EQ(res.error().kind, Error::Kind::BodyTooLarge) << path;
    EXPECT_EQ(res.error().status, 200) << path;
  }
}

TEST(HttpTest, AuthorizationStaysWithTheFirstHost) {
  TestServer other;
  std::string other_auth = "unset";
  other.handle([&](const httplib::Request& req, httplib::Response& res) {
    other_auth = req.get_header_value("Authorization");
    res.set_content("landed", "text/plain");
  });
  TestServer first;
  std::string first_auth;
  first.handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/same") {
      res.set_redirect("/final");
      return;
    }
    if (req.path == "/final") {
      first_auth = req.get_header_value("Authorization");
      res.set_content("same host", "text/plain");
      return;
    }
    res.set_redirect(other.url("/elsewhere"));
  });
  Request r = get(first.url("/away"));
  r.headers = {{"Authorization", "Bearer secret"}};
  auto away = perform(r);
  ASSERT_TRUE(away.ok()) << away.error().text();
  EXPECT_EQ(away->body, "landed");
  EXPECT_EQ(other_auth, "");

  r.url = first.url("/same");
  auto same = perform(r);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(first_auth, "Bearer secret");
}

TEST(HttpTest, RedirectLimitAndConnectionErrors) {
  TestServer loop;
  loop.handle([&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/again"); });
  auto res = perform(get(loop.url("/start")));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, Error::Kind::Send);

  Request direct = get(loop.url("/start"));
  direct.max_redirects = 0;
  auto first = perform(direct);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 302);

  const int port = loop.port();
  loop.stop();
  auto refused = perform(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Error::Kind::Send);
  EXPECT_FALSE(refused.error().text().empty());
}

TEST(HttpTest, ProxyVariablesAreReadInTheirOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, "https://a.test/", std::nullopt},
      {{{"https_proxy", " "}, {"HTTPS_PROXY", "up:1"}}, "https://a.test/", "http://up:1"},
      {{{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:1"}}, "https://a.test/", "http://low:1"},
      {{{"https_proxy", "low:1"}}, "http://a.test/", std::nullopt},
      {{{"http_proxy", "h:2"}, {"all_proxy", "socks5://s:3"}}, "http://a.test/", "http://h:2"},
      {{{"http_proxy", "h:2"}, {"all_proxy", "socks5://s:3"}}, "https://a.test/", "socks5://s:3"},
      {{{"https_proxy", "ftp://bad:1"}, {"ALL_PROXY", "all:4"}}, "https://a.test/", "http://all:4"},
      {{{"NO_PROXY", "a.test"}, {"all_proxy", "all:4"}}, "https://a.test/", "http://all:4"},
  };
  for (const Case& c : cases) {
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.vars.find(std::string(name));
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(environment_proxy_for(c.url, env), c.want) << c.url;
  }
}

TEST(HttpTest, RequestsGoThroughTheChosenProxyOnly) {
  TestServer proxy;
  std::atomic<int> through{0};
  proxy.handle([&](const httplib::Request&, httplib::Response& res) {
    ++through;
    res.set_content("via proxy", "text/plain");
  });
  TestServer target;
  target.handle([&](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  const std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.port());
  // An http URL whose host is not loopback, so the fixed no-proxy list does not apply.
  Request r = get("http://panel.test:1/x");
  r.proxy = ProxyMode::Explicit;
  r.proxy_url = proxy_url;
  auto via = perform(r);
  ASSERT_TRUE(via.ok()) << via.error().text();
  EXPECT_EQ(via->body, "via proxy");

  // The environment's proxy never applies to loopback, and None ignores the environment.
  r.url = target.url("/x");
  r.proxy = ProxyMode::Environment;
  r.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "http_proxy") return proxy_url;
    return std::nullopt;
  };
  auto loop = perform(r);
  ASSERT_TRUE(loop.ok());
  EXPECT_EQ(loop->body, "direct");

  r.proxy = ProxyMode::Explicit;
  r.proxy_url = "ftp://nope";
  auto bad = perform(r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, Error::Kind::Build);
  EXPECT_EQ(through.load(), 1);
}

TEST(HttpTest, TlsIsVerifiedAgainstTheConfiguredAuthority) {
  TestServer server(testing_support::test_server_tls());
  server.handle([&](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  Request r = get("https://localhost:" + std::to_string(server.port()) + "/");
  r.ca_file = testing_support::tls_fixture("ca.pem");
  auto ok = perform(r);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->body, "secure");

  r.ca_file = testing_support::tls_fixture("other-ca.pem");
  auto untrusted = perform(r);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, Error::Kind::Send);
}

}  // namespace
}  // namespace larkspan::http
