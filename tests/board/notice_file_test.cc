// The notice-state commands through the dispatcher: the file they write, the day check, and
// files they must not replace.
#include "board/notice_file.h"

#include <gtest/gtest.h>

#include "account/session_guard.h"
#include "support/app_fixture.h"

namespace larkspan {
namespace {

using nlohmann::json;
using testing_support::AppFixture;
using testing_support::read_text;
using testing_support::write_text;

class NoticeStateCommands : public ::testing::Test {
 protected:
  AppFixture f;
  std::filesystem::path file() { return f.data_dir() / kNoticeStateFile; }
  testing_support::Answer call(const char* name, json args) { return f.call(name, args); }
  void expect_null(const testing_support::Answer& a) {
    EXPECT_TRUE(a.resolved) << a.value;
    EXPECT_EQ(a.value, "null");
  }
};

TEST_F(NoticeStateCommands, FirstDismissCreatesTheFile) {
  EXPECT_EQ(load_notice_state(f.data_dir()), NoticeStateFile{});
  expect_null(call("dismiss_notice", {{"id", 7}}));
  EXPECT_EQ(read_text(file()),
            "{\n  \"v\": 1,\n  \"dismissed\": [\n    7\n  ],\n  \"snoozes\": []\n}");
}

TEST_F(NoticeStateCommands, SnoozeReplayAndDismissCycle) {
  const json day = "2025-03-02";
  expect_null(call("snooze_notice", {{"id", 5}, {"day", day}}));
  EXPECT_EQ(load_notice_state(f.data_dir()).snoozes,
            (std::vector<NoticeSnoozeFile>{{5, "2025-03-02", 1}}));
  expect_null(call("note_notice_replay", {{"id", 5}, {"day", day}}));
  EXPECT_EQ(load_notice_state(f.data_dir()).snoozes[0].count, 2u);
  const std::string after_replay = read_text(file());
  expect_null(call("note_notice_replay", {{"id", 5}, {"day", day}}));
  expect_null(call("note_notice_replay", {{"id", 9}, {"day", "2025-03-03"}}));
  EXPECT_EQ(read_text(file()), after_replay);
  expect_null(call("dismiss_notice", {{"id", 5}}));
  const NoticeStateFile st = load_notice_state(f.data_dir());
  EXPECT_EQ(st.dismissed, std::vector<std::int64_t>{5});
  EXPECT_TRUE(st.snoozes.empty());
}

TEST_F(NoticeStateCommands, BadDaysAndArgumentsAreRefusedBeforeTheFile) {
  for (const char* day : {"2025-3-2", "2025/03/02", "２０２５-03-02", "2025-03-02 "}) {
    for (const char* name : {"snooze_notice", "note_notice_replay"}) {
      auto a = call(name, {{"id", 1}, {"day", day}});
      EXPECT_FALSE(a.resolved);
      EXPECT_EQ(a.value, "日期无效。") << name << " " << day;
    }
  }
  EXPECT_FALSE(call("dismiss_notice", {{"id", "1"}}).resolved);
  EXPECT_FALSE(call("dismiss_notice", {{"id", 1.0}}).resolved);
  EXPECT_FALSE(call("snooze_notice", {{"id", 1}, {"day", 20250302}}).resolved);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(NoticeStateCommands, FilesThatDoNotReadAreNotReplaced) {
  struct Case {
    const char* name;
    const char* content;
    bool refused;
  } cases[] = {
      {"newer version", R"({"v": 2, "dismissed": [1, 2, 3]})", true},
      {"damaged", "{\"v\": 1, \"dismissed\": [1.5]}", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file().string() + ".damaged");
    write_text(file(), c.content);
    // The board shows such a file as empty ...
    EXPECT_EQ(load_notice_state(f.data_dir()), NoticeStateFile{}) << c.name;
    // ... replay changes nothing in it ...
    expect_null(call("note_notice_replay", {{"id", 1}, {"day", "2025-03-02"}}));
    EXPECT_EQ(read_text(file()), c.content) << c.name;
    for (const char* name : {"dismiss_notice", "snooze_notice"}) {
      write_text(file(), c.content);
      auto a = call(name, {{"id", 4}, {"day", "2025-03-02"}});
      if (c.refused) {
        EXPECT_FALSE(a.resolved) << c.name;
        EXPECT_EQ(a.value, "公告状态文件来自其它版本（v=2），未改动。");
        EXPECT_EQ(read_text(file()), c.content) << c.name;
      } else {
        expect_null(a);
        EXPECT_EQ(read_text(file().string() + ".damaged"), c.content) << c.name << " " << name;
        EXPECT_EQ(load_notice_state(f.data_dir()).v, 1u);
      }
    }
  }
}

TEST_F(NoticeStateCommands, UnreadableFileRefusesTheWritersWithTheReadError) {
  // A directory in the file's place cannot be read (and the tests run as root, for whom file
  // modes do not forbid reading).
  std::filesystem::create_directories(file());
  EXPECT_EQ(load_notice_state(f.data_dir()), NoticeStateFile{});
  for (const char* name : {"dismiss_notice", "snooze_notice"}) {
    auto a = call(name, {{"id", 4}, {"day", "2025-03-02"}});
    EXPECT_FALSE(a.resolved);
    EXPECT_TRUE(a.value.starts_with("无法读取公告状态文件，未改动。")) << a.value;
  }
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(NoticeStateCommands, SaveFailureKeepsThePreviousFile) {
  expect_null(call("dismiss_notice", {{"id", 1}}));
  const std::string before = read_text(file());
  f.env.fail_replace = "磁盘已满";
  auto a = call("dismiss_notice", {{"id", 2}});
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.value, "磁盘已满");
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(NoticeStateCommands, SurvivesLogout) {
  Session s;
  s.api_base = "https://panel.invalid/api/v1";
  s.auth_data = "Bearer x";
  s.email = "u@example.test";
  ASSERT_TRUE(commit_session(*f.state, s));
  expect_null(call("dismiss_notice", {{"id", 3}}));
  auto out = call("logout", json::object());
  ASSERT_TRUE(out.resolved) << out.value;
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "session.json"));
  EXPECT_EQ(load_notice_state(f.data_dir()).dismissed, std::vector<std::int64_t>{3});
}

}  // namespace
}  // namespace larkspan
