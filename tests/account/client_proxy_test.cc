#include "account/client_proxy.h"

#include <gtest/gtest.h>

#include "app/settings_file.h"
#include "client/system_proxy.h"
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
  const auto port = static_cast<std::uint16_t>(listener.port());
  struct Case {
    Result<SystemProxy> proxy;
    std::optional<std::string> want;
  };
  fake_panel::TestServer closed;
  const auto closed_port = static_cast<std::uint16_t>(closed.port());
  closed.stop();
  const Case cases[] = {
      {SystemProxy{"localhost", port, true}, "http://localhost:" + std::to_string(port)},
      {SystemProxy{" 127.0.0.1 ", port, true}, "http://127.0.0.1:" + std::to_string(port)},
      {SystemProxy{"localhost", port, false}, std::nullopt},
      {SystemProxy{"localhost", closed_port, true}, std::nullopt},
      {SystemProxy{"localhost", 0, true}, std::nullopt},
      {SystemProxy{" [] ", port, true}, std::nullopt},
      {Result<SystemProxy>(error("无法打开系统代理注册表（拒绝访问）。")), std::nullopt},
  };
  for (const Case& c : cases) {
    env.set_system_proxy(c.proxy);
    EXPECT_EQ(pick_client_proxy(), c.want);
  }
  EXPECT_EQ(format_proxy_url(" [::1] ", 8080), "http://[::1]:8080");
  EXPECT_EQ(format_proxy_url("fe80::1", 1), "http://[fe80::1]:1");
  EXPECT_EQ(format_proxy_url("proxy.lan", 3128), "http://proxy.lan:3128");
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
