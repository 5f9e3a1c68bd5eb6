#include "account/update_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "client/text.h"
#include "support/app_fixture.h"
#include "support/hanging_peer.h"
#include "support/tls_fixtures.h"
#include "test_server.h"

namespace larkspan {
namespace {

using fake_panel::TestServer;
using nlohmann::json;
using std::chrono::milliseconds;
using testing_support::AppFixture;
using testing_support::HangingPeer;
using testing_support::refused_host;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Settings website(const std::string& host,
                 const std::string& ca_file = testing_support::tls_fixture("ca.pem")) {
  return settings_with_override(json({{"website_host", host}, {"ca_file", ca_file}}).dump())
      .value();
}

TEST(UpdateCheck, ParseVersion) {
  struct Case {
    const char* text;
    std::optional<VersionTriple> expected;
  } cases[] = {
      {"1.4.0", VersionTriple{1, 4, 0}},
      {"v2.0.0-rc1", VersionTriple{2, 0, 0}},
      {"release 10.20.30 (build 7)", VersionTriple{10, 20, 30}},
      {"1.2.3.4", VersionTriple{1, 2, 3}},
      {"1.2.x 3.4.5", VersionTriple{3, 4, 5}},
      {"1..2.3.4", VersionTriple{2, 3, 4}},
      {"99999999999999999999999.1.2", VersionTriple{kMax, 1, 2}},
      {"18446744073709551615.0.18446744073709551616", VersionTriple{kMax, 0, kMax}},
      {"1.2.", std::nullopt},  // shorter than five bytes
      {"1.2", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"", std::nullopt},
      {"beta", std::nullopt},
      {"\xEF\xBC\x91.2.3", std::nullopt},  // a full-width digit is not a digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
}

TEST(UpdateCheck, ReadUrlField) {
  const json obj = {{"a", " https://dl.test/x.exe\n"},
                    {"b", "http://dl.test"},
                    {"c", "ftp://dl.test"},
                    {"d", "HTTPS://dl.test"},
                    {"e", 5},
                    {"f", "\xE3\x80\x80https://dl.test/u"}};
  EXPECT_EQ(read_url_field(obj, "a"), "https://dl.test/x.exe");
  EXPECT_EQ(read_url_field(obj, "b"), "http://dl.test");
  EXPECT_EQ(read_url_field(obj, "f"), "https://dl.test/u");  // trimmed of Unicode space
  for (const char* key : {"c", "d", "e", "missing"}) {
    EXPECT_EQ(read_url_field(obj, key), std::nullopt) << key;
  }
  EXPECT_EQ(read_url_field(json::array({"https://dl.test"}), "0"), std::nullopt);
  EXPECT_EQ(read_url_field(json("https://dl.test"), "a"), std::nullopt);
}

TEST(UpdateCheck, ManifestTable) {
  TestServer site(testing_support::test_server_tls());
  const std::string host = "127.0.0.1:" + std::to_string(site.port());
  const Settings settings = website(host);
  const std::string page = "https://" + host + "/download/";
  ASSERT_EQ(settings.update_manifest_url, "https://" + host + "/client-update.json");
  ASSERT_EQ(settings.download_page_url, page);

  struct Case {
    const char* name;
    int status;
    std::string manifest;
    std::string current;
    std::string latest;  // empty: the neutral reply
    bool newer;
    std::string download;  // empty: the default page
  } cases[] = {
      {"newer", 200, R"({"version":"1.4.0"})", " 1.3.9 ", "v1.4.0", true, ""},
      {"numeric, not textual", 200, R"({"version":"1.9.9"})", "1.10.0", "v1.9.9", false, ""},
      {"equal", 200, R"({"version":"1.4.0"})", "v1.4.0", "v1.4.0", false, ""},
      {"suffix dropped", 200, R"({"version":"v2.0.0-rc1"})", "1.0.0", "v2.0.0", true, ""},
      {"saturated", 200, R"({"version":"99999999999999999999999.0.0"})", "1.0.0",
       "v18446744073709551615.0.0", true, ""},
      {"latest when no version", 200, R"({"latest":"1.5.0"})", "1.4.0", "v1.5.0", true, ""},
      {"windows link first", 200,
       R"({"version":"1.5.0","downloads":{"windows":" https://dl.test/win.exe "},)"
       R"("download_url":"https://dl.test/"})",
       "1.4.0", "v1.5.0", true, "https://dl.test/win.exe"},
      {"windows link of another scheme", 200,
       R"({"version":"1.5.0","downloads":{"windows":"ftp://dl.test/win.exe"},)"
       R"("download_url":"http://dl.test/all"})",
       "1.4.0", "v1.5.0", true, "http://dl.test/all"},
      {"downloads not an object", 200,
       R"({"version":"1.5.0","downloads":"https://dl.test/x","download_url":"https://dl.test/y"})",
       "1.4.0", "v1.5.0", true, "https://dl.test/y"},
      {"no link counts", 200,
       R"({"version":"1.5.0","downloads":{"windows":5},"download_url":"mailto:x@dl.test"})",
       "1.4.0", "v1.5.0", true, ""},
      // Every failure gives the neutral reply.
      {"numeric version", 200, R"({"version":2,"latest":"2.0.0"})", "1.0.0", "", false, ""},
      {"unusable version, usable latest", 200, R"({"version":"two","latest":"2.0.0"})", "1.0.0", "",
       false, ""},
      {"no version at all", 200, R"({"download_url":"https://dl.test/"})", "1.0.0", "", false, ""},
      {"current without a version", 200, R"({"version":"2.0.0"})", "beta", "", false, ""},
      {"empty current", 200, R"({"version":"2.0.0"})", "  ", "", false, ""},
      {"http error", 500, R"({"version":"2.0.0"})", "1.0.0", "", false, ""},
      {"not json", 200, "version 2.0.0", "1.0.0", "", false, ""},
      {"not an object", 200, R"(["2.0.0"])", "1.0.0", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.handle([&](const httplib::Request& req, httplib::Response& res) {
      res.status = req.path == "/client-update.json" ? c.status : 404;
      res.set_content(c.manifest, "application/json");
    });
    const UpdateInfo got = check_app_update(settings, c.current);
    UpdateInfo want;
    want.current = std::string(trim(c.current));
    want.latest = c.latest;
    want.newer = c.newer;
    want.download_url = c.download.empty() ? page : c.download;
    EXPECT_EQ(got, want) << serialize_update_info(got);
  }
}

TEST(UpdateCheck, UnreachableSitesGiveTheNeutralReply) {
  HangingPeer hanging;
  const std::string hanging_host = "127.0.0.1:" + std::to_string(hanging.port());
  TestServer site(testing_support::test_server_tls());
  site.handle([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"9.9.9"})", "application/json");
  });
  const std::string site_host = "127.0.0.1:" + std::to_string(site.port());
  const Settings cases[] = {
      website(refused_host()), website(hanging_host),
      website(site_host, testing_support::tls_fixture("other-ca.pem")),  // the site is not trusted
      website(site_host, "/no/such/ca.pem"),                             // no client at all
  };
  for (const Settings& s : cases) {
    EXPECT_EQ(check_app_update(s, " 1.0.0 ", milliseconds(300)),
              update_reply_default("1.0.0", s.download_page_url))
        << s.website_host << " " << s.ca_file;
  }
}

TEST(UpdateCheck, CommandReply) {
  TestServer site(testing_support::test_server_tls());
  site.handle([](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Accept"), "application/json");
    EXPECT_EQ(req.get_header_value("User-Agent"), "LarkspanNet/0.1.0");
    res.set_content(R"({"version":"1.4.0","download_url":"https://dl.test/新版"})",
                    "application/json");
  });
  AppFixture f(website("127.0.0.1:" + std::to_string(site.port())));
  auto a = f.call("check_app_update", {{"current", "1.3.9"}});
  ASSERT_TRUE(a.resolved) << a.value;
  EXPECT_EQ(a.value, R"({"ok":true,"message":"","current":"1.3.9","latest":"v1.4.0","newer":true,)"
                     R"("downloadUrl":"https://dl.test/新版"})");
}

}  // namespace
}  // namespace larkspan
