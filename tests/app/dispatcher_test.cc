#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/app_fixture.h"

namespace larkspan {
namespace {

using nlohmann::json;
using testing_support::AppFixture;
using testing_support::RecordingReply;

TEST(Dispatcher, RoutesExactlyTheFortyFourNames) {
  const auto& table = command_table();
  std::set<std::string> names;
  int at_once = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    at_once += c.at_once ? 1 : 0;
  }
  EXPECT_EQ(table.size(), 44u);
  EXPECT_EQ(names.size(), 44u);
  EXPECT_EQ(at_once, 13);
}

TEST(Dispatcher, UnknownAndCaseChangedNamesAreNotHandled) {
  AppFixture f;
  for (const char* name : {"Login", "login ", " login", "LOAD_PREFS", "", "loadPrefs"}) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_FALSE(dispatch_command(f.app, {name, json::object(), reply})) << name;
    EXPECT_FALSE(reply->answered());
  }
}

json with(json j, const char* key, json value) {
  j[key] = std::move(value);
  return j;
}

TEST(Dispatcher, ArgumentErrorsNameTheKeyAndTheCommand) {
  AppFixture f;
  const json coupon = {{"code", "X"}, {"planId", 1}, {"period", "month_price"}, {"listCents", 1}};
  struct Case {
    const char* command;
    json args;
    const char* bad_key;  // nullptr: decoding passes
  } cases[] = {
      {"check_coupon", coupon, nullptr},
      {"check_coupon", with(coupon, "listCents", 1999.0), "listCents"},
      {"check_coupon", with(coupon, "listCents", "1999"), "listCents"},
      {"check_coupon", with(coupon, "planId", 9223372036854775808ull), "planId"},
      {"check_coupon", with(coupon, "planId", -9223372036854775807ll - 1), nullptr},
      {"check_coupon", json({{"code", "X"}, {"planId", 1}, {"period", "p"}}), "listCents"},
      {"check_coupon", with(coupon, "code", 5), "code"},
      {"place_order", json({{"planId", 1}, {"period", "p"}}), nullptr},
      {"place_order", json({{"planId", 1}, {"period", "p"}, {"couponCode", nullptr}}), nullptr},
      {"place_order", json({{"planId", 1}, {"period", "p"}, {"couponCode", 3}}), "couponCode"},
      {"load_notices", json({{"today", "2026-01-01"}, {"sessionHidden", {1, 2}}}), nullptr},
      {"load_notices", json({{"today", "2026-01-01"}, {"sessionHidden", {1, 2.5}}}),
       "sessionHidden"},
      {"load_notices", json({{"today", "2026-01-01"}, {"sessionHidden", 1}}), "sessionHidden"},
      {"note_connection", json::object(), "message"},
      {"save_local_profile", json({{"email", "a"}, {"nickname", "b"}}), "avatarDataUrl"},
  };
  for (const auto& c : cases) {
    auto a = f.call(c.command, c.args);
    if (c.bad_key == nullptr) {
      // Decoding passed, so the body ran: whatever it answered, it is no argument refusal.
      EXPECT_TRUE(a.resolved || a.value.find("的参数") == std::string::npos)
          << c.command << " " << a.value;
    } else {
      ASSERT_FALSE(a.resolved) << c.command << " " << c.args;
      EXPECT_NE(a.value.find(c.bad_key), std::string::npos) << a.value;
      EXPECT_NE(a.value.find(c.command), std::string::npos) << a.value;
    }
  }
}

TEST(Dispatcher, AtOnceCommandsAnswerOnTheCallingThreadAndTasksElsewhere) {
  AppFixture f;
  auto prefs = f.call("load_prefs");
  EXPECT_TRUE(prefs.resolved);
  EXPECT_EQ(prefs.thread, std::this_thread::get_id());
  auto task = f.call("refresh_home");
  EXPECT_NE(task.thread, std::this_thread::get_id());
}

TEST(Dispatcher, MissingStateRejectsOnlyTheCommandsThatUseIt) {
  testing_support::TempDir home;
  testing_support::FakeEnv env(home.path());
  App app(testing_support::test_settings());
  struct Case {
    const char* name;
    json args;
    bool resolved;
    std::string answer;
  } cases[] = {
      {"load_prefs", json::object(), false, state_missing_text()},
      {"login", json::object(), false, state_missing_text()},
      {"open_https", {{"url", " https://example.test/a "}}, true, "null"},
      {"uninstall_tun_helper", json::object(), false, "仅 macOS 可以移除这项服务。"},
  };
  for (const Case& c : cases) {
    auto reply = std::make_shared<RecordingReply>();
    ASSERT_TRUE(dispatch_command(app, {c.name, c.args, reply}));
    auto a = reply->wait();
    EXPECT_EQ(a.resolved, c.resolved) << c.name;
    EXPECT_EQ(a.value, c.answer) << c.name;
  }
  EXPECT_EQ(env.opened(), std::vector<std::string>{"https://example.test/a"});
}

TEST(Dispatcher, FiveHundredConcurrentTaskCallsAreEachAnsweredOnce) {
  AppFixture f;
  std::vector<std::shared_ptr<RecordingReply>> replies(500);
  std::vector<std::thread> callers;
  for (int t = 0; t < 5; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; i < 500; i += 5) {
        replies[i] = std::make_shared<RecordingReply>();
        const char* name = i % 2 ? "refresh_home" : "load_plans";
        EXPECT_TRUE(dispatch_command(f.app, {name, json::object(), replies[i]}));
      }
    });
  }
  for (auto& c : callers) c.join();
  for (auto& r : replies) {
    auto a = r->wait();
    EXPECT_FALSE(a.value.empty());  // resolved or rejected, but answered
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second answer would show now
  for (auto& r : replies) EXPECT_EQ(r->answer_count(), 1);
}

}  // namespace
}  // namespace larkspan
