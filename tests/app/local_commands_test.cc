#include <gtest/gtest.h>

#include "account/prefs.h"
#include "account/session_store.h"
#include "support/app_fixture.h"

namespace larkspan {
namespace {

using nlohmann::json;
using testing_support::AppFixture;
using testing_support::read_text;
using testing_support::write_text;

Session sample_session() {
  Session s;
  s.api_base = "https://main.invalid/api/v1/";
  s.auth_data = "Bearer abc";
  s.token = "tok";
  s.email = "u@example.com";
  s.plan = "Unknown";
  return s;
}

void log_in(AppFixture& f, const Session& s) {
  ASSERT_TRUE(save_session(f.data_dir(), s).ok());
  std::lock_guard lock(f.state->session.mu);
  f.state->session.value = s;
}

TEST(LoadPrefs, LoggedOutAndLoggedIn) {
  AppFixture f;
  EXPECT_EQ(f.call("load_prefs").value,
            R"({"apiBase":"https://main.invalid/api/v1","loggedIn":false,"email":""})");
  ASSERT_TRUE(save_api_base(f.data_dir(), "https://saved.example/api/v1").ok());
  EXPECT_EQ(f.call("load_prefs").json()["apiBase"], "https://saved.example/api/v1");
  log_in(f, sample_session());
  EXPECT_EQ(
      f.call("load_prefs").value,
      R"({"apiBase":"https://main.invalid/api/v1/","loggedIn":true,"email":"u@example.com"})");
}

TEST(Logout, ClearsFilesSlotAndPrefetchGeneration) {
  AppFixture f;
  log_in(f, sample_session());
  write_text(f.data_dir() / "subscribe-cache.yaml", "proxies: []");
  auto a = f.call("logout");
  ASSERT_TRUE(a.resolved) << a.value;
  EXPECT_EQ(a.json()["loggedIn"], false);
  EXPECT_EQ(a.json()["apiBase"], "https://main.invalid/api/v1");
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "subscribe-cache.yaml"));
  EXPECT_FALSE(f.state->session_copy().has_value());
  EXPECT_EQ(f.state->prefetch->slot.generation, 1u);
  EXPECT_EQ(f.state->kernel.value.epoch, 1u);
}

TEST(Logout, UndeletableSessionFileKeepsTheSession) {
  AppFixture f;
  log_in(f, sample_session());
  // A non-empty folder in place of the file cannot be removed as a file.
  std::filesystem::remove(f.data_dir() / "session.json");
  write_text(f.data_dir() / "session.json" / "x", "x");
  auto a = f.call("logout");
  EXPECT_FALSE(a.resolved);
  EXPECT_FALSE(a.value.empty());
  EXPECT_EQ(f.call("load_prefs").json()["loggedIn"], true);
  EXPECT_EQ(f.state->kernel.value.epoch, 1u);
}

TEST(OpenHttps, OnlyPlainHttpLinksReachTheSystem) {
  AppFixture f;
  struct Case {
    const char* url;
    const char* opened;  // nullptr: refused
  } cases[] = {
      {"  https://pay.example/x?y=1  ", "https://pay.example/x?y=1"},
      {"http://", "http://"},
      {"HTTPS://pay.example", nullptr},
      {"ftp://pay.example", nullptr},
      {"https://pay.example/a b", nullptr},
      {"https://pay.example/a\tb", nullptr},
      {"https://pay.example/a\nb", nullptr},
      {"https://pay.example/\x01", nullptr},
      {"https://pay.example/a\u3000b", nullptr},
      {"javascript:alert(1)", nullptr},
  };
  for (const auto& c : cases) {
    auto a = f.call("open_https", {{"url", c.url}});
    if (c.opened == nullptr) {
      EXPECT_FALSE(a.resolved) << c.url;
      EXPECT_EQ(a.value, "链接不是 http(s)，未打开。") << c.url;
    } else {
      EXPECT_TRUE(a.resolved) << c.url;
      EXPECT_EQ(a.value, "null");
      EXPECT_EQ(f.env.opened().back(), c.opened);
    }
  }
  EXPECT_EQ(f.env.opened().size(), 2u);
  f.env.fail_open = "no handler";
  auto a = f.call("open_https", {{"url", "https://x.example"}});
  EXPECT_EQ(a.value, "无法用系统浏览器打开。no handler");
}

TEST(UninstallTunHelper, AlwaysRejects) {
  AppFixture f;
  auto a = f.call("uninstall_tun_helper");
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.value, "仅 macOS 可以移除这项服务。");
}

TEST(SetApiBase, LoggedOutWritesOnlyThePrefsFile) {
  AppFixture f;
  auto a = f.call("set_api_base", {{"apiBase", " https://new.example/ "}});
  ASSERT_TRUE(a.resolved) << a.value;
  EXPECT_EQ(a.value, "\"https://new.example/api/v1\"");
  EXPECT_EQ(read_text(f.data_dir() / "api-base.json"),
            "{\n  \"api_base\": \"https://new.example/api/v1\"\n}");
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "session.json"));
  auto bad = f.call("set_api_base", {{"apiBase", "ftp://x"}});
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.value, "API 基址无效。示例：https://main.invalid/api/v1");
}

TEST(SetApiBase, LoggedInMovesTheSession) {
  AppFixture f;
  Session s = sample_session();
  log_in(f, s);
  ASSERT_TRUE(f.call("set_api_base", {{"apiBase", "https://new.example"}}).resolved);
  auto saved = parse_session_file(read_text(f.data_dir() / "session.json"));
  ASSERT_TRUE(saved.has_value());
  s.api_base = "https://new.example/api/v1";
  EXPECT_EQ(*saved, s);
  EXPECT_EQ(f.state->session_copy()->api_base, s.api_base);
}

}  // namespace
}  // namespace larkspan
