#include "account/client_proxy.h"

#include <gtest/gtest.h>

#include "app/settings_file.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace larkspan {
namespace {

using testing_support::FakeEnv;
using testing_support::TempDir;

TEST(ClientProxy, OnlyAnEnabledListeningSystemProxy) {
  TempDir home;
  FakeEnv env(home.path());
  fake_panel::TestServer listener;
  const std::string port = std::to_string(listener.port());
  fake_panel::TestServer closed;
  const std::string closed_port = std::to_string(closed.port());
  closed.stop();
  struct Case {
    platform::ProxyValues values;
    std::string open_error;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"0x1", "localhost:" + port, "<local>"}, "", "http://localhost:" + port},
      {{"0x1", "http=127.0.0.1:7899; https= 127.0.0.1:" + port, {}},
       "",
       "http://127.0.0.1:" + port},
      {{"0x0", "localhost:" + port, {}}, "", std::nullopt},
      {{std::nullopt, "localhost:" + port, {}}, "", std::nullopt},
      {{"0x1", "localhost:" + closed_port, {}}, "", std::nullopt},
      {{"0x1", "localhost:0", {}}, "", std::nullopt},
      {{"0x1", "[]:" + port, {}}, "", std::nullopt},
      {{"0x1", "localhost:" + port, {}}, "拒绝访问", std::nullopt},
  };
  for (const Case& c : cases) {
    env.set_proxy_values(c.values);
    env.fail_proxy_open = c.open_error;
    EXPECT_EQ(pick_client_proxy(), c.want) << c.values.server.value_or("");
  }
}

TEST(ProgramSettings, OverrideFileFromTheEnvironment) {
  TempDir dir;
  const auto file = dir / "settings.json";
  testing_support::write_text(file, R"({"panel_host":"127.0.0.1:9","ca_file":"/tmp/ca.pem"})");
  auto lookup = [&](std::string value) {
    return [value](std::string_view name) -> std::optional<std::string> {
      if (name == kSettingsFileVariable && !value.empty()) return value;
      return std::nullopt;
    };
  };
  auto s = load_program_settings(lookup(file.string()));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->DEFAULT_API_BASE, "https://127.0.0.1:9/api/v1");
  EXPECT_EQ(s->ca_file, "/tmp/ca.pem");
  EXPECT_EQ(s->BUILTIN_TRANSPORT_PASSWORD, builtin_settings().BUILTIN_TRANSPORT_PASSWORD);
  EXPECT_EQ(builtin_settings().BUILTIN_TRANSPORT_PASSWORD.size(), 8u);

  auto defaults = load_program_settings(lookup(""));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->DEFAULT_API_BASE, builtin_settings().DEFAULT_API_BASE);
  EXPECT_FALSE(load_program_settings(lookup((dir / "missing.json").string())).ok());
  testing_support::write_text(file, R"({"ca_file":3})");
  EXPECT_FALSE(load_program_settings(lookup(file.string())).ok());
}

}  // namespace
}  // namespace larkspan
