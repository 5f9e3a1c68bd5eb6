// Login, registration, refresh, password reset and e-mail codes against the fake panel, and
// the session and prefetch state they leave behind.
#include "account/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

#include "account/prefetch.h"
#include "account/session_store.h"
#include "client/json_util.h"
#include "client/text.h"
#include "fake_panel.h"
#include "support/app_fixture.h"
#include "support/tls_fixtures.h"

namespace larkspan {
namespace {

using fake_panel::FakePanel;
using fake_panel::Fault;
using nlohmann::json;
using testing_support::AppFixture;
using testing_support::read_text;
using testing_support::wait_prefetch;

constexpr const char* kEmail = "user@example.test";
constexpr const char* kPassword = " s3cret pass ";
constexpr const char* kBuiltinPassword = "0a1b2c3d";

// Settings whose built-in hosts are the given loopback ports, trusting the test CA, with the
// environment given as a table.
Settings make_settings(int main_port, int alt_port, std::map<std::string, std::string> env = {}) {
  Settings s = testing_support::test_settings();
  s.panel_host = "127.0.0.1:" + std::to_string(main_port);
  s.alternate_panel_host = "127.0.0.1:" + std::to_string(alt_port);
  s.DEFAULT_API_BASE = "https://" + s.panel_host + "/api/v1";
  s.BUILTIN_ORIGINS = {"https://" + s.alternate_panel_host, "https://" + s.panel_host};
  s.BUILTIN_TRANSPORT_PASSWORD = kBuiltinPassword;
  s.ca_file = testing_support::tls_fixture("ca.pem");
  s.environment = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

FakePanel::Options tls_panel(int port = 0) {
  return {.transport_password = kBuiltinPassword,
          .tls = testing_support::test_server_tls(),
          .port = port};
}

json login_args(const std::string& base, std::string email = kEmail,
                std::string password = kPassword) {
  return {{"email", email}, {"password", password}, {"apiBase", base}};
}

template <class F>
void poll_until(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(done());
}

// A call dispatched now and answered later.
std::shared_ptr<testing_support::RecordingReply> call_async(AppFixture& f, const std::string& name,
                                                            json args = json::object()) {
  auto reply = std::make_shared<testing_support::RecordingReply>();
  EXPECT_TRUE(dispatch_command(f.app, {name, std::move(args), reply}));
  return reply;
}

class AccountTest : public ::testing::Test {
 protected:
  // A plain panel on a host that is not built in, and an app whose built-in hosts are elsewhere.
  FakePanel panel;
  AppFixture f{make_settings(1, 2)};

  void SetUp() override { panel.add_account({.email = kEmail, .password = kPassword}); }
  std::filesystem::path file(const char* name) { return f.data_dir() / name; }
};

TEST_F(AccountTest, LoginStoresTheSessionAndPrefetchesTheSubscription) {
  auto a = f.call("login", login_args("  " + panel.origin() + "/ "));
  ASSERT_TRUE(a.resolved);
  EXPECT_EQ(a.value,
            Json({{"ok", true},
                  {"relogin", false},
                  {"message", "登录成功。已刷新账号、套餐和流量。"},
                  {"email", kEmail},
                  {"plan", "标准套餐"},
                  {"traffic", "上行 1.50 KiB · 下行 1.00 MiB · 已用 1.00 MiB / 总量 100.00 GiB"},
                  {"expires", "2030-01-01 00:00 UTC"},
                  {"resetDay", "12 天"},
                  {"apiBase", panel.api_base()},
                  {"kernel", "未连接。mihomo 尚未启动。"}})
                .dump());
  const auto login = panel.requests_to("/passport/auth/login").at(0);
  EXPECT_EQ(login.body, Json({{"email", kEmail}, {"password", kPassword}}).dump());
  auto saved = parse_session_file(read_text(file("session.json")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->auth_data, panel.auth_data_of(kEmail));
  EXPECT_EQ(saved->plan, "标准套餐");
  EXPECT_EQ(f.state->session_copy(), saved);
  EXPECT_NE(read_text(file("api-base.json")).find(panel.api_base()), std::string::npos);
  wait_prefetch(*f.state);
  EXPECT_EQ(read_subscribe_cache(f.data_dir()), trim_copy(fake_panel::sample_subscription()));
  // Both hold what only the user may read.
  for (const char* name : {"session.json", "subscribe-cache.yaml"}) {
    EXPECT_EQ(std::filesystem::status(file(name)).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }

  auto prefs = f.call("load_prefs");
  EXPECT_EQ(prefs.json()["loggedIn"], true);
  EXPECT_EQ(prefs.json()["email"], kEmail);
  // A new base reaches the running session and its file.
  ASSERT_TRUE(f.call("set_api_base", {{"apiBase", "https://other.example.test"}}).resolved);
  EXPECT_EQ(f.state->session_copy()->api_base, "https://other.example.test/api/v1");
  EXPECT_EQ(parse_session_file(read_text(file("session.json")))->api_base,
            "https://other.example.test/api/v1");
  auto out = f.call("logout");
  EXPECT_EQ(out.json()["loggedIn"], false);
  EXPECT_FALSE(std::filesystem::exists(file("session.json")));
  EXPECT_FALSE(std::filesystem::exists(file("subscribe-cache.yaml")));
}

TEST_F(AccountTest, AnUnflushedFolderDoesNotFailTheSave) {
  f.env.fail_flush_dir = "flush refused";
  testing::internal::CaptureStderr();
  auto a = f.call("login", login_args(panel.api_base())).json();
  wait_prefetch(*f.state);
  auto r = f.call("refresh_home").json();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a["ok"], true) << a;
  EXPECT_EQ(r["ok"], true) << r;
  ASSERT_TRUE(f.state->session_copy());
  EXPECT_EQ(parse_session_file(read_text(file("session.json"))), f.state->session_copy());
  EXPECT_NE(warnings.find("flush refused"), std::string::npos) << warnings;
}

TEST_F(AccountTest, LoginFailures) {
  auto bad_base = f.call("login", login_args("https://bad host/"));
  EXPECT_EQ(bad_base.json()["message"], "API 基址无效。示例：https://127.0.0.1:1/api/v1");
  EXPECT_EQ(bad_base.json()["apiBase"], "https://bad host/");
  EXPECT_FALSE(std::filesystem::exists(file("api-base.json")));

  auto blank = f.call("login", login_args(panel.api_base(), "  ", "x"));
  EXPECT_EQ(blank.json()["message"], "登录失败。请填写邮箱和密码。");
  EXPECT_TRUE(std::filesystem::exists(file("api-base.json")));
  EXPECT_TRUE(panel.requests().empty());

  auto wrong = f.call("login", login_args(panel.api_base(), kEmail, "nope"));
  EXPECT_EQ(wrong.json()["message"], "登录失败。原文：HTTP 400：邮箱或密码错误");
  EXPECT_EQ(wrong.json()["ok"], false);
  EXPECT_EQ(wrong.json()["relogin"], false);

  // A panel text that repeats the password never shows it.
  panel.fail("/passport/auth/login", {.kind = Fault::Kind::Status,
                                      .status = 400,
                                      .message = "密码" + std::string(kPassword) + "错了"});
  auto echoed = f.call("login", login_args(panel.api_base()));
  EXPECT_EQ(echoed.json()["message"], "登录失败。原文：HTTP 400：密码[redacted]错了");

  panel.stop();
  auto down = f.call("login", login_args(panel.api_base()));
  EXPECT_TRUE(down.json()["message"].get<std::string>().starts_with("登录失败。网络错误。原文："));
  EXPECT_FALSE(f.state->session_copy());
}

TEST_F(AccountTest, LoginWhoseRefreshFails) {
  // A panel error on the refresh keeps the new session with unknown account texts.
  panel.fail("/user/getSubscribe", {.kind = Fault::Kind::Status, .status = 500, .times = 1});
  auto a = f.call("login", login_args(panel.api_base()));
  EXPECT_EQ(a.json()["ok"], false);
  EXPECT_EQ(a.json()["relogin"], false);
  EXPECT_EQ(a.json()["message"], "刷新失败。原文：HTTP 500：服务器开小差了");
  EXPECT_EQ(a.json()["plan"], "Unknown");
  EXPECT_EQ(a.json()["email"], kEmail);
  ASSERT_TRUE(f.state->session_copy());
  EXPECT_EQ(f.state->session_copy()->traffic, "Unknown");
  wait_prefetch(*f.state);
  EXPECT_TRUE(read_subscribe_cache(f.data_dir()));

  // A 401 on the refresh of a fresh login leaves the program logged out.
  f.call("logout");
  panel.fail("/user/getSubscribe", {.kind = Fault::Kind::Unauthorized, .times = 1});
  auto b = f.call("login", login_args(panel.api_base()));
  EXPECT_EQ(b.json()["relogin"], true);
  EXPECT_EQ(b.json()["email"], "");
  EXPECT_EQ(b.json()["message"], "刷新失败。原文：HTTP 401：未登录或登陆已过期。请重新登录。");
  EXPECT_FALSE(f.state->session_copy());
  EXPECT_FALSE(std::filesystem::exists(file("session.json")));
  EXPECT_FALSE(std::filesystem::exists(file("subscribe-cache.yaml")));
}

TEST_F(AccountTest, RefreshHome) {
  auto out = f.call("refresh_home");
  EXPECT_EQ(out.json()["relogin"], true);
  EXPECT_EQ(out.json()["message"], "尚未登录。");
  EXPECT_EQ(out.json()["apiBase"], "https://127.0.0.1:1/api/v1");

  ASSERT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  auto ok = f.call("refresh_home");
  EXPECT_EQ(ok.json()["ok"], true);
  EXPECT_EQ(ok.json()["message"], "已刷新账号、套餐和流量。");

  // A transport failure keeps the session and shows its texts as they were.
  panel.stop();
  auto down = f.call("refresh_home");
  EXPECT_EQ(down.json()["ok"], false);
  EXPECT_EQ(down.json()["relogin"], false);
  EXPECT_TRUE(down.json()["message"].get<std::string>().starts_with("刷新失败。网络错误。原文："));
  EXPECT_EQ(down.json()["plan"], "标准套餐");
  EXPECT_TRUE(f.state->session_copy());
  EXPECT_TRUE(std::filesystem::exists(file("session.json")));
  EXPECT_TRUE(std::filesystem::exists(file("subscribe-cache.yaml")));
}

TEST_F(AccountTest, UnauthorizedRefreshForgetsTheSession) {
  ASSERT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  ASSERT_TRUE(std::filesystem::exists(file("subscribe-cache.yaml")));
  std::uint64_t generation;
  {
    std::lock_guard lock(f.state->prefetch->mu);
    generation = f.state->prefetch->slot.generation;
  }
  panel.revoke_logins(kEmail);
  auto r = f.call("refresh_home");
  EXPECT_EQ(r.json()["relogin"], true);
  EXPECT_EQ(r.json()["email"], "");
  EXPECT_FALSE(f.state->session_copy());
  EXPECT_FALSE(std::filesystem::exists(file("session.json")));
  EXPECT_FALSE(std::filesystem::exists(file("subscribe-cache.yaml")));
  std::lock_guard lock(f.state->prefetch->mu);
  EXPECT_GT(f.state->prefetch->slot.generation, generation);
}

TEST_F(AccountTest, StaleUnauthorizedAnswerKeepsTheNewerLogin) {
  panel.add_account({.email = "second@example.test", .password = "pw2"});
  ASSERT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  // The first session's refresh is held at the panel and will be answered with 401.
  panel.fail("/user/getSubscribe", {.kind = Fault::Kind::Unauthorized, .hold = true, .times = 1});
  auto stale = call_async(f, "refresh_home");
  poll_until([&] { return panel.requests_to("/user/getSubscribe").size() == 3; });
  f.call("logout");
  ASSERT_EQ(
      f.call("login", login_args(panel.api_base(), "second@example.test", "pw2")).json()["ok"],
      true);
  wait_prefetch(*f.state);
  const auto second = f.state->session_copy();
  panel.release();
  EXPECT_EQ(stale->wait().json()["relogin"], true);
  EXPECT_EQ(f.state->session_copy(), second);
  EXPECT_EQ(parse_session_file(read_text(file("session.json"))), second);
  EXPECT_TRUE(std::filesystem::exists(file("subscribe-cache.yaml")));
}

TEST_F(AccountTest, RefreshKeepsABaseSetWhileItRan) {
  ASSERT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  {
    // An older refresh's texts, which this one must replace.
    std::lock_guard lock(f.state->session.mu);
    f.state->session.value->plan = "旧套餐";
  }
  panel.fail("/user/getSubscribe", {.kind = Fault::Kind::Hang, .hold = true, .times = 1});
  auto held = call_async(f, "refresh_home");
  poll_until([&] { return panel.requests_to("/user/getSubscribe").size() == 3; });
  const std::string chosen = "https://chosen.example.test/api/v1";
  ASSERT_TRUE(f.call("set_api_base", {{"apiBase", chosen}}).resolved);
  panel.release();
  auto r = held->wait().json();
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["apiBase"], chosen);
  EXPECT_EQ(r["plan"], "标准套餐");
  const auto slot = f.state->session_copy();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->api_base, chosen);
  EXPECT_EQ(slot->plan, "标准套餐");
  EXPECT_EQ(parse_session_file(read_text(file("session.json"))), slot);
  EXPECT_EQ(f.call("load_prefs").json()["apiBase"], chosen);
  EXPECT_NE(read_text(file("api-base.json")).find(chosen), std::string::npos);
}

TEST_F(AccountTest, RefreshAfterLogoutWritesNothing) {
  ASSERT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  panel.fail("/user/getSubscribe", {.kind = Fault::Kind::Hang, .hold = true, .times = 1});
  auto stale = call_async(f, "refresh_home");
  poll_until([&] { return panel.requests_to("/user/getSubscribe").size() == 3; });
  f.call("logout");
  panel.release();
  auto r = stale->wait().json();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["relogin"], true);
  EXPECT_FALSE(f.state->session_copy());
  EXPECT_FALSE(std::filesystem::exists(file("session.json")));
}

TEST_F(AccountTest, LogoutDuringPrefetchWritesNoCache) {
  panel.fail("/subscribe", {.kind = Fault::Kind::Hang, .hold = true, .times = 1});
  ASSERT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  poll_until([&] { return panel.requests_to("/subscribe").size() == 1; });
  auto run = current_prefetch(*f.state->prefetch);
  ASSERT_TRUE(run);
  f.call("logout");
  EXPECT_FALSE(current_prefetch(*f.state->prefetch));
  panel.release();
  wait_prefetch(*f.state);
  EXPECT_FALSE(std::filesystem::exists(file("subscribe-cache.yaml")));

  // A new login starts a new run that writes the cache again.
  ASSERT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  EXPECT_TRUE(std::filesystem::exists(file("subscribe-cache.yaml")));
}

// An Env whose chosen calls throw, as a fault deep inside a task would.
class ThrowingEnv : public testing_support::FakeEnv {
 public:
  using FakeEnv::FakeEnv;

  Result<platform::ProxyValues> read_proxy_values() override {
    if (throw_on_proxy) throw std::runtime_error("system proxy unreadable");
    return FakeEnv::read_proxy_values();
  }
  Status write_and_flush(const std::filesystem::path& path, std::string_view bytes,
                         platform::FileAccess access) override {
    if (path.filename() == throw_on_write) throw std::runtime_error("disk gone");
    return FakeEnv::write_and_flush(path, bytes, access);
  }

  std::atomic<bool> throw_on_proxy = false;
  std::string throw_on_write;
};

TEST_F(AccountTest, APrefetchThatThrowsStillEndsItsRun) {
  ThrowingEnv env(f.home.path());
  env.throw_on_proxy = true;
  ASSERT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  EXPECT_FALSE(current_prefetch(*f.state->prefetch));
  EXPECT_FALSE(std::filesystem::exists(file("subscribe-cache.yaml")));
  // The program goes on, and the next run fetches the subscription.
  env.throw_on_proxy = false;
  start_prefetch(f.app, *f.state);
  wait_prefetch(*f.state);
  EXPECT_TRUE(std::filesystem::exists(file("subscribe-cache.yaml")));
}

TEST_F(AccountTest, ACommandThatThrowsStillAnswers) {
  ThrowingEnv env(f.home.path());
  env.throw_on_write = "session.json.tmp";
  const auto a = f.call("login", login_args(panel.api_base()));
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.value, "内部错误：disk gone");
  // Nothing half-made stays behind, and the next call works.
  EXPECT_FALSE(std::filesystem::exists(file("session.json")));
  env.throw_on_write.clear();
  EXPECT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  // The login's prefetch writes through `env`, which ends with this test body.
  wait_prefetch(*f.state);
}

TEST_F(AccountTest, OnePrefetchAtATime) {
  ASSERT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  panel.clear_requests();
  panel.fail("/subscribe", {.kind = Fault::Kind::Hang, .hold = true, .times = 1});
  start_prefetch(f.app, *f.state);
  start_prefetch(f.app, *f.state);
  poll_until([&] { return panel.requests_to("/subscribe").size() == 1; });
  panel.release();
  wait_prefetch(*f.state);
  EXPECT_EQ(panel.requests_to("/user/getSubscribe").size(), 1u);
  start_prefetch(f.app, *f.state);
  wait_prefetch(*f.state);
  EXPECT_EQ(panel.requests_to("/user/getSubscribe").size(), 2u);
}

TEST_F(AccountTest, RestartRestoresTheSessionAndPrefetches) {
  ASSERT_EQ(f.call("login", login_args(panel.api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  std::filesystem::remove(file("subscribe-cache.yaml"));
  // A second program on the same data directory: the set-up hook's restore and prefetch.
  App again(make_settings(1, 2));
  AppState& state =
      again.install_state(std::make_unique<AppState>(f.data_dir(), restore_session(f.data_dir())));
  ASSERT_EQ(state.session_copy(), f.state->session_copy());
  start_prefetch(again, state);
  wait_prefetch(state);
  EXPECT_EQ(read_subscribe_cache(f.data_dir()), trim_copy(fake_panel::sample_subscription()));
}

TEST_F(AccountTest, Register) {
  struct Refusal {
    json args;
    const char* message;
  };
  auto args = [&](std::string email, std::string pw, std::string confirm, std::string code) {
    return json{{"email", email},    {"password", pw},   {"confirmPassword", confirm},
                {"emailCode", code}, {"inviteCode", ""}, {"apiBase", "bad base"}};
  };
  const Refusal refusals[] = {
      {args(" ", "a", "b", ""), "请填写邮箱。"},
      {args("n@x.test", "", "", ""), "请填写密码。"},
      {args("n@x.test", "pw", "pw ", "1"), "两次输入的密码不一致。"},
      {args("n@x.test", "pw", "pw", "  "), "请填写邮箱验证码。"},
  };
  for (const Refusal& r : refusals) {
    auto a = f.call("register", r.args);
    EXPECT_EQ(a.json()["message"], r.message);
    EXPECT_EQ(a.json()["apiBase"], "bad base");
  }
  EXPECT_FALSE(std::filesystem::exists(file("api-base.json")));

  json ok = {{"email", " new@example.test "}, {"password", " pw "}, {"confirmPassword", " pw "},
             {"emailCode", " 246810 "},       {"inviteCode", "  "}, {"apiBase", panel.api_base()}};
  auto a = f.call("register", ok);
  EXPECT_EQ(a.json()["ok"], true);
  EXPECT_EQ(a.json()["message"], "注册成功。已刷新账号、套餐和流量。");
  EXPECT_EQ(panel.requests_to("/passport/auth/register").at(0).body,
            R"({"email":"new@example.test","email_code":"246810","password":" pw "})");
  wait_prefetch(*f.state);

  ok["email"] = "third@example.test";
  ok["emailCode"] = "111111";
  ok["inviteCode"] = " AB12 ";
  auto wrong = f.call("register", ok);
  EXPECT_EQ(wrong.json()["message"], "注册失败。原文：HTTP 400：邮箱验证码有误");
  EXPECT_EQ(wrong.json()["email"], "");
  EXPECT_EQ(
      panel.requests_to("/passport/auth/register").at(1).body,
      R"({"email":"third@example.test","email_code":"111111","invite_code":"AB12","password":" pw "})");
}

TEST_F(AccountTest, ForgetAndEmailCode) {
  auto args = [&](std::string email, std::string pw, std::string confirm, std::string code,
                  std::string base) {
    return json{{"email", email},
                {"password", pw},
                {"confirmPassword", confirm},
                {"emailCode", code},
                {"apiBase", base}};
  };
  const std::pair<json, const char*> refusals[] = {
      {args("  ", "", "", "", ""), "请填写邮箱。"},
      {args(kEmail, "", "", "", ""), "请填写密码。"},
      {args(kEmail, "a", "a ", "", ""), "两次输入的密码不一致。"},
      {args(kEmail, "a", "a", " ", ""), "请填写邮箱验证码。"},
      {args(kEmail, "a", "a", "1", "bad base"), "API 基址无效。示例：https://127.0.0.1:1/api/v1"},
  };
  for (const auto& [a, message] : refusals) {
    EXPECT_EQ(f.call("forget", a).value, Json({{"ok", false}, {"message", message}}).dump());
  }
  EXPECT_TRUE(panel.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(file("api-base.json")));

  auto done = f.call("forget", args(" " + std::string(kEmail), " new pw", " new pw", " 246810 ",
                                    panel.api_base()));
  EXPECT_EQ(done.value, Json({{"ok", true}, {"message", "密码已重置。请用新密码登录。"}}).dump());
  EXPECT_EQ(panel.requests_to("/passport/auth/forget").at(0).body,
            R"({"email":"user@example.test","email_code":"246810","password":" new pw"})");
  EXPECT_EQ(panel.account(kEmail)->password, " new pw");

  panel.fail("/passport/auth/forget",
             {.kind = Fault::Kind::Fail, .message = "code 246810 for  new pw used"});
  auto echoed = f.call("forget", args(kEmail, " new pw", " new pw", "246810", panel.api_base()));
  EXPECT_EQ(echoed.json()["message"],
            "重置失败。原文：HTTP 200：code [redacted] for [redacted] used");

  auto code = f.call("send_email_verify", {{"email", " a@b.test "}, {"apiBase", panel.api_base()}});
  EXPECT_EQ(code.value, Json({{"ok", true}, {"message", "验证码已发送，请查收邮箱。"}}).dump());
  EXPECT_EQ(panel.requests_to("/passport/comm/sendEmailVerify").at(0).body,
            R"({"email":"a@b.test"})");
  auto blank = f.call("send_email_verify", {{"email", " "}, {"apiBase", panel.api_base()}});
  EXPECT_EQ(blank.json()["message"], "请填写邮箱。");
  auto refused = f.call("send_email_verify", {{"email", "nobody"}, {"apiBase", panel.api_base()}});
  EXPECT_EQ(refused.json()["message"], "验证码发送失败。原文：HTTP 400：邮箱格式不正确");
}

TEST(RefreshAccount, TokenAndEmailRules) {
  AppFixture f{make_settings(1, 2)};
  fake_panel::TestServer server;
  std::string data;
  server.handle([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"success","data":)" + data + "}", "application/json");
  });
  struct Case {
    std::string token;  // reported by the panel
    std::string email;
    std::string want_token;
    std::string want_email;
  };
  const Case cases[] = {
      {"fresh-token", "new@example.test", "fresh-token", "new@example.test"},
      {"abcdefgh", "Unknown", "old-token", "old@example.test"},
      {"Bearer abcdefgh", "", "old-token", "old@example.test"},
      {"  ", "x@example.test", "old-token", "x@example.test"},
  };
  for (const Case& c : cases) {
    data = R"({"subscribe_url":"https://s.test/x","plan":null,"token":")" + c.token +
           R"(","email":")" + c.email + R"("})";
    Session s{.api_base = server.url("/api/v1"),
              .auth_data = "Bearer abcdefgh",
              .token = "old-token",
              .email = "old@example.test"};
    auto r = refresh_account(f.app, *f.state, s.api_base, s);
    ASSERT_TRUE(r.ok()) << c.token;
    EXPECT_EQ(*r, "已刷新账号、套餐和流量。");
    EXPECT_EQ(s.token, c.want_token) << c.token;
    EXPECT_EQ(s.email, c.want_email) << c.email;
    EXPECT_EQ(s.plan, "无套餐");
  }
}

// The service's own hosts: HTTPS with the test CA, the encrypted form with the built-in
// transport password, and the move between the two origins.
class BuiltinHostsTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakePanel> main_panel = std::make_unique<FakePanel>(tls_panel());
  std::unique_ptr<FakePanel> alt_panel = std::make_unique<FakePanel>(tls_panel());
  AppFixture f{make_settings(main_panel->port(), alt_panel->port())};

  void SetUp() override {
    main_panel->add_account({.email = kEmail, .password = kPassword});
    alt_panel->add_account({.email = kEmail, .password = kPassword});
  }
  std::string base_of(const FakePanel& p) { return p.api_base(); }
  std::optional<Session> saved() {
    return parse_session_file(read_text(f.data_dir() / "session.json"));
  }
};

TEST_F(BuiltinHostsTest, EncryptedLoginRefreshAndCommands) {
  auto a = f.call("login", login_args(main_panel->origin()));
  ASSERT_EQ(a.json()["ok"], true) << a.value;
  for (const auto& r : main_panel->requests()) {
    if (r.endpoint != "/subscribe") {
      EXPECT_TRUE(r.encrypted) << r.endpoint;
    }
  }
  const auto login = main_panel->requests_to("/passport/auth/login").at(0);
  EXPECT_EQ(login.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(login.header("x-encrypt-response"), "1");
  wait_prefetch(*f.state);
  EXPECT_TRUE(read_subscribe_cache(f.data_dir()));
  EXPECT_EQ(f.call("refresh_home").json()["ok"], true);
  auto code = f.call("send_email_verify", {{"email", kEmail}, {"apiBase", main_panel->api_base()}});
  EXPECT_EQ(code.json()["ok"], true);
  EXPECT_TRUE(main_panel->requests_to("/passport/comm/sendEmailVerify").at(0).encrypted);
  json reg = {{"email", "r@example.test"}, {"password", "pw"}, {"confirmPassword", "pw"},
              {"emailCode", "246810"},     {"inviteCode", ""}, {"apiBase", main_panel->api_base()}};
  EXPECT_EQ(f.call("register", reg).json()["ok"], true);
  EXPECT_EQ(main_panel->requests_to("/passport/auth/register").at(0).plain_body,
            R"({"email":"r@example.test","email_code":"246810","password":"pw"})");
  wait_prefetch(*f.state);
  json forget = {{"email", kEmail},
                 {"password", "n"},
                 {"confirmPassword", "n"},
                 {"emailCode", "246810"},
                 {"apiBase", main_panel->api_base()}};
  EXPECT_EQ(f.call("forget", forget).json()["ok"], true);
}

TEST_F(BuiltinHostsTest, FailOverToTheOtherOriginAndBack) {
  ASSERT_EQ(f.call("login", login_args(main_panel->api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  const std::string auth = f.state->session_copy()->auth_data;
  alt_panel->add_auth(kEmail, auth);
  const int main_port = main_panel->port();
  const std::string main_base = main_panel->api_base();
  main_panel.reset();  // the main host stops answering

  auto moved = f.call("refresh_home");
  EXPECT_EQ(moved.json()["ok"], true) << moved.value;
  EXPECT_EQ(moved.json()["apiBase"], alt_panel->api_base());
  EXPECT_EQ(f.state->session_copy()->api_base, alt_panel->api_base());
  EXPECT_EQ(saved()->api_base, alt_panel->api_base());
  EXPECT_EQ(f.call("load_prefs").json()["apiBase"], alt_panel->api_base());
  EXPECT_NE(read_text(f.data_dir() / "api-base.json").find(alt_panel->api_base()),
            std::string::npos);

  // The main host comes back and the alternate one goes away: the move goes back.
  main_panel = std::make_unique<FakePanel>(tls_panel(main_port));
  main_panel->add_account({.email = kEmail, .password = kPassword});
  main_panel->add_auth(kEmail, auth);
  alt_panel.reset();
  auto back = f.call("refresh_home");
  EXPECT_EQ(back.json()["ok"], true) << back.value;
  EXPECT_EQ(f.state->session_copy()->api_base, main_base);
  EXPECT_EQ(saved()->api_base, main_base);
}

TEST_F(BuiltinHostsTest, FailOverLeavesABaseSetWhileItRan) {
  ASSERT_EQ(f.call("login", login_args(main_panel->api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  alt_panel->add_auth(kEmail, f.state->session_copy()->auth_data);
  main_panel.reset();
  // The move's answer from the other origin waits while the user picks a base of their own.
  alt_panel->fail("/user/getSubscribe", {.kind = Fault::Kind::Hang, .hold = true, .times = 1});
  auto held = call_async(f, "refresh_home");
  poll_until([&] { return alt_panel->requests_to("/user/getSubscribe").size() == 1; });
  const std::string chosen = "https://chosen.example.test/api/v1";
  ASSERT_TRUE(f.call("set_api_base", {{"apiBase", chosen}}).resolved);
  alt_panel->release();
  auto r = held->wait().json();
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["apiBase"], chosen);
  EXPECT_EQ(f.state->session_copy()->api_base, chosen);
  EXPECT_EQ(saved(), f.state->session_copy());
  EXPECT_EQ(f.call("load_prefs").json()["apiBase"], chosen);
  EXPECT_NE(read_text(f.data_dir() / "api-base.json").find(chosen), std::string::npos);
}

TEST_F(BuiltinHostsTest, NoMoveOnPanelErrorsOrARefusalThere) {
  ASSERT_EQ(f.call("login", login_args(main_panel->api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  const std::string main_base = main_panel->api_base();
  // A panel answer is not a reason to move.
  main_panel->fail("/user/getSubscribe", {.kind = Fault::Kind::Status, .status = 502, .times = 1});
  EXPECT_EQ(f.call("refresh_home").json()["message"], "刷新失败。原文：HTTP 502：服务器开小差了");
  EXPECT_TRUE(alt_panel->requests().empty());

  // The other origin answers 401: that answer counts and nothing is saved.
  main_panel.reset();
  auto r = f.call("refresh_home");
  EXPECT_EQ(r.json()["relogin"], true);
  EXPECT_EQ(alt_panel->requests_to("/user/getSubscribe").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "session.json"));
  EXPECT_EQ(f.call("load_prefs").json()["apiBase"], main_base);
}

TEST_F(BuiltinHostsTest, BothOriginsDownGiveTheFirstError) {
  ASSERT_EQ(f.call("login", login_args(main_panel->api_base())).json()["ok"], true);
  wait_prefetch(*f.state);
  const std::string main_port = std::to_string(main_panel->port());
  const std::string alt_port = std::to_string(alt_panel->port());
  const Session before = *f.state->session_copy();
  main_panel.reset();
  alt_panel.reset();
  auto r = f.call("refresh_home").json();
  const std::string message = r["message"];
  EXPECT_TRUE(message.starts_with("刷新失败。网络错误。原文：")) << message;
  EXPECT_NE(message.find("port " + main_port), std::string::npos) << message;
  EXPECT_EQ(message.find("port " + alt_port), std::string::npos) << message;
  EXPECT_EQ(f.state->session_copy(), before);
}

}  // namespace
}  // namespace larkspan
