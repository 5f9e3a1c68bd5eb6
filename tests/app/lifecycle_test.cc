// The set-up hook and the exit event, without a window: a fake shell stands in for it.
#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include "app/data_dir.h"
#include "support/app_fixture.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

using testing_support::FakeEnv;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::test_settings;
using testing_support::write_text;

class FakeWindow : public ShellWindow {
 public:
  Status set_light_theme() override {
    ++light;
    return error("the theme cannot be set");  // ignored by the hook
  }
  int light = 0;
};

class FakeShell : public Shell {
 public:
  ShellWindow* window(std::string_view label) override {
    return has_main && label == "main" ? &main : nullptr;
  }
  bool has_main = true;
  FakeWindow main;
};

class SetupTest : public testing::Test {
 protected:
  SetupTest() : env(home.path()), app(test_settings()) {}
  std::filesystem::path data_dir() const { return home / kAppIdentifier; }

  TempDir home;
  FakeEnv env;
  App app;
  FakeShell shell;
};

TEST_F(SetupTest, FirstStartCreatesTheDataDirectoryAndStartsLoggedOut) {
  ASSERT_TRUE(setup_app(app, shell).ok());
  ASSERT_NE(app.state(), nullptr);
  EXPECT_EQ(app.state()->data_dir, data_dir());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_EQ(std::filesystem::status(data_dir()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(app.state()->session_copy().has_value());
  EXPECT_EQ(app.state()->prefetch->slot.generation, 0u);
  EXPECT_EQ(app.state()->kernel.value.epoch, 0u);
  EXPECT_FALSE(app.state()->kernel.value.starting);
  EXPECT_EQ(shell.main.light, 1);
}

TEST_F(SetupTest, WithoutTheWindowTheThemeIsSkipped) {
  shell.has_main = false;
  ASSERT_TRUE(setup_app(app, shell).ok());
  EXPECT_NE(app.state(), nullptr);
  EXPECT_EQ(shell.main.light, 0);
}

TEST_F(SetupTest, ADataDirectoryThatCannotBeMadeFailsTheStart) {
  write_text(data_dir(), "a file where the folder belongs");
  EXPECT_FALSE(setup_app(app, shell).ok());
  EXPECT_EQ(app.state(), nullptr);
}

TEST_F(SetupTest, StaleKernelMarkersWithoutAPidAreCleared) {
  write_text(data_dir() / "kernel" / "mihomo.pid", "");
  write_text(data_dir() / "kernel" / "tun.stop", "stop");
  ASSERT_TRUE(setup_app(app, shell).ok());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "kernel" / "mihomo.pid"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "kernel" / "tun.stop"));
}

std::string session_json(const std::string& v, const std::string& api_base,
                         const std::string& auth_data) {
  return "{\"v\":" + v + ",\"api_base\":\"" + api_base + "\",\"auth_data\":\"" + auth_data +
         "\",\"token\":\"t\",\"is_admin\":false,\"email\":\"u@example.com\"}";
}

TEST(SessionRestore, KeepsOnlyAUsableSession) {
  struct Case {
    const char* what;
    std::string text;
    bool restored;
    bool file_kept;
  } cases[] = {
      {"usable", session_json("1", "https://p.example/api/v1", "Bearer a"), true, true},
      {"trailing slash kept as stored", session_json("1", "https://p.example/", "Bearer a"), true,
       true},
      {"schema 2", session_json("2", "https://p.example/api/v1", "Bearer a"), false, false},
      {"empty auth_data", session_json("1", "https://p.example/api/v1", ""), false, false},
      {"rejected base", session_json("1", "ftp://p.example", "Bearer a"), false, false},
      {"not JSON", "{", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    FakeEnv env(home.path());
    App app(test_settings());
    FakeShell shell;
    const auto file = home / kAppIdentifier / "session.json";
    write_text(file, c.text);
    ASSERT_TRUE(setup_app(app, shell).ok());
    auto session = app.state()->session_copy();
    EXPECT_EQ(session.has_value(), c.restored);
    // A restored session starts the prefetch, which must end before the fake Env goes.
    if (session) testing_support::wait_prefetch(*app.state());
    EXPECT_EQ(std::filesystem::exists(file), c.file_kept);
    if (session) {
      auto stored = nlohmann::json::parse(c.text);
      EXPECT_EQ(session->api_base, stored["api_base"]);
      EXPECT_EQ(session->auth_data, "Bearer a");
      EXPECT_EQ(session->email, "u@example.com");
      EXPECT_EQ(read_text(file), c.text);
    }
  }
}

TEST_F(SetupTest, AnUnreadableSessionFileIsKept) {
  // A folder where session.json belongs reads as an error, like a file locked by another
  // program: logged out, and the entry is left alone.
  std::filesystem::create_directories(data_dir() / "session.json");
  ASSERT_TRUE(setup_app(app, shell).ok());
  EXPECT_FALSE(app.state()->session_copy().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "session.json"));
}

TEST_F(SetupTest, ExitRunsTheDisconnectSequenceOnceTheStateExists) {
  on_run_event(app, RunEvent::Exit);  // no state yet: nothing to do
  ASSERT_TRUE(setup_app(app, shell).ok());
  on_run_event(app, RunEvent::ExitRequested);
  EXPECT_EQ(app.state()->kernel.value.epoch, 0u);
  on_run_event(app, RunEvent::Exit);
  EXPECT_EQ(app.state()->kernel.value.epoch, 1u);
  EXPECT_FALSE(app.state()->kernel.value.run.has_value());
}

}  // namespace
}  // namespace larkspan
