#include "app/conn_log.h"

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace larkspan {
namespace {

using testing_support::AppFixture;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

std::string entries(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"atMs":)" + std::to_string(i) + R"(,"level":"info","message":"m)" + std::to_string(i) +
         R"("})";
  }
  return s + "]";
}

TEST(ConnLog, LevelsTrimmingAndBlankMessages) {
  TempDir dir;
  append_conn_event(dir.path(), "ok", "  连接成功  ");
  append_conn_event(dir.path(), "OK", "upper");
  append_conn_event(dir.path(), "warn", "other");
  append_conn_event(dir.path(), "error", "bad");
  append_conn_event(dir.path(), "error", " \u3000 ");
  auto log = load_conn_log(dir.path());
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].message, "连接成功");
  EXPECT_EQ(log[0].level, "ok");
  EXPECT_EQ(log[1].level, "info");
  EXPECT_EQ(log[2].level, "info");
  EXPECT_EQ(log[3].level, "error");
  EXPECT_GT(log[0].atMs, 1600000000000u);
}

TEST(ConnLog, KeepsTheNewestTwoHundred) {
  TempDir dir;
  write_text(dir / "connection-log.json", entries(250));
  EXPECT_EQ(load_conn_log(dir.path()).size(), 250u);  // read whole
  append_conn_event(dir.path(), "info", "new");
  auto log = load_conn_log(dir.path());
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().message, "m51");
  EXPECT_EQ(log.back().message, "new");
}

TEST(ConnLog, DamagedFilesReadEmpty) {
  TempDir dir;
  for (const char* text : {"not json", R"([{"atMs":1,"message":"no level"}])",
                           R"([{"atMs":-1,"level":"ok","message":"x"}])",
                           R"([{"atMs":1.5,"level":"ok","message":"x"}])", R"({"a":1})"}) {
    write_text(dir / "connection-log.json", text);
    EXPECT_TRUE(load_conn_log(dir.path()).empty()) << text;
  }
  append_conn_event(dir.path(), "info", "only");
  ASSERT_EQ(load_conn_log(dir.path()).size(), 1u);
}

TEST(ConnLog, CommandsNoteLoadAndClear) {
  AppFixture f;
  EXPECT_EQ(f.call("load_connection_log").value, "[]");
  EXPECT_EQ(f.call("note_connection", {{"message", "  第一  "}}).value, "null");
  EXPECT_EQ(f.call("note_connection", {{"message", "   "}}).value, "null");
  f.call("note_connection", {{"message", "second"}});
  auto log = f.call("load_connection_log").json();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["message"], "second");  // newest first
  EXPECT_EQ(log[1]["message"], "第一");
  EXPECT_EQ(log[1]["level"], "info");
  EXPECT_EQ(f.call("clear_connection_log").value, "null");
  EXPECT_EQ(read_text(f.data_dir() / "connection-log.json"), "[]");
  EXPECT_EQ(f.call("load_connection_log").value, "[]");
}

TEST(ConnLog, ConcurrentAppendsLoseNothing) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) append_conn_event(dir.path(), "info", std::to_string(t));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_conn_log(dir.path()).size(), 160u);
}

}  // namespace
}  // namespace larkspan
