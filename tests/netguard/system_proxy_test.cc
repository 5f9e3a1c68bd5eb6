// The system proxy's reading rules, labels and URLs, and the takeover with its backup.
#include "netguard/system_proxy.h"

#include <gtest/gtest.h>

#include "netguard/proxy_backup.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace larkspan {

void PrintTo(const SystemProxy& p, std::ostream* os) {
  *os << "{" << p.host << ", " << p.port << ", " << p.enabled << "}";
}

namespace {

using platform::ProxyValues;
using testing_support::FakeEnv;
using testing_support::read_text;
using testing_support::TempDir;

TEST(SystemProxy, ReadingTheStoredValues) {
  struct Case {
    ProxyValues values;
    SystemProxy want;
  } cases[] = {
      {{"0x1", "http=127.0.0.1:7899;https=10.0.0.2:8080", {}}, {"10.0.0.2", 8080, true}},
      {{"0x1", "127.0.0.1:7899", {}}, {"127.0.0.1", 7899, true}},
      {{"0x1", "[::1]:7899 localhost:7899", {}}, {"[::1]", 7899, true}},
      {{"0x1", "[::1]:8080", {}}, {"[::1]", 8080, true}},
      {{"0x1", ",http=proxy.lan:+3128,\t", {}}, {"proxy.lan", 3128, true}},
      {{"0x1", "http = proxy.lan : 3128", {}}, {"", 0, true}},  // spaces separate entries
      {{"0x1", "10.0.0.2:0", {}}, {"", 0, true}},
      {{"0x1", "10.0.0.2:99999", {}}, {"", 0, true}},
      {{"0x1", "10.0.0.2", {}}, {"", 0, true}},
      {{"0x1", "10.0.0.2:-1;10.0.0.3:+", {}}, {"", 0, true}},
      {{"0x1", ":8080;http=:8080", {}}, {"", 0, true}},
      {{"0x1", std::nullopt, {}}, {"", 0, true}},
      {{std::nullopt, "10.0.0.2:8080", {}}, {"", 0, false}},
      {{"0x0", "10.0.0.2:8080", {}}, {"", 0, false}},
      {{"0x2", "10.0.0.2:8080", {}}, {"", 0, false}},
      {{"0x10", "10.0.0.2:8080", {}}, {"10.0.0.2", 8080, true}},
      {{" 1 ", "10.0.0.2:8080", {}}, {"10.0.0.2", 8080, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_system_proxy(c.values), c.want)
        << c.values.enable.value_or("-") << " " << c.values.server.value_or("-");
  }
}

TEST(SystemProxy, OwnEndpointLabelAndUrl) {
  EXPECT_TRUE(is_own_local_proxy("127.0.0.1", 7899));
  EXPECT_TRUE(is_own_local_proxy(" LocalHost ", 7899));
  EXPECT_TRUE(is_own_local_proxy("[::1]", 7899));
  EXPECT_TRUE(is_own_local_proxy("[[::1]]", 7899));
  EXPECT_FALSE(is_own_local_proxy("127.0.0.1", 7890));
  EXPECT_FALSE(is_own_local_proxy("127.0.0.2", 7899));
  EXPECT_FALSE(is_own_local_proxy("0:0:0:0:0:0:0:1", 7899));

  EXPECT_EQ(system_proxy_label({"127.0.0.1", 7899, true}), "127.0.0.1:7899");
  EXPECT_EQ(system_proxy_label({"[::1]", 8080, true}), "[::1]:8080");
  EXPECT_EQ(system_proxy_label({"", 0, true}), "系统代理已开启");
  EXPECT_EQ(system_proxy_label({"10.0.0.2", 8080, false}), "系统代理未开启");

  EXPECT_EQ(format_proxy_url("[::1]", 8080), "http://[::1]:8080");
  EXPECT_EQ(format_proxy_url(" [[fe80::1]] ", 1), "http://[fe80::1]:1");
  EXPECT_EQ(format_proxy_url("proxy.lan", 3128), "http://proxy.lan:3128");
  EXPECT_EQ(format_proxy_url("[proxy.lan]", 3128), "http://proxy.lan:3128");

  EXPECT_EQ(proxy_still_on_message({"10.0.0.2", 8080, true}, "无法写入系统代理（5）。"),
            "系统代理仍是 10.0.0.2:8080。无法关掉它。无法写入系统代理（5）。"
            "已拒绝连接，内核未启动，系统路由未改动。");
  EXPECT_EQ(
      proxy_read_failed_message("无法打开系统代理注册表（5）。"),
      "无法读取系统代理。无法打开系统代理注册表（5）。已拒绝连接，内核未启动，系统路由未改动。");
}

TEST(SystemProxy, ReadFailureIsTheOpenText) {
  TempDir home;
  FakeEnv env(home.path());
  env.fail_proxy_open = "5";
  auto proxy = read_system_proxy();
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error(), "无法打开系统代理注册表（5）。");
}

TEST(ApplySystemProxy, BacksUpTheUsersValuesBeforeChangingThem) {
  TempDir home;
  FakeEnv env(home.path());
  env.set_proxy_values({"0x1", "http=10.0.0.2:8080", "*.corp;<local>"});
  auto previous = apply_system_proxy(home.path(), 7899);
  ASSERT_TRUE(previous) << previous.error();
  EXPECT_EQ(previous->windows, (WinProxy{"0x1", "http=10.0.0.2:8080", "*.corp;<local>"}));
  EXPECT_EQ(read_text(proxy_backup_path(home.path())),
            R"({"platform":"linux","macos":[],"linux":null,"windows":{"enable":"0x1",)"
            R"("server":"http=10.0.0.2:8080","bypass":"*.corp;<local>"}})");
  const ProxyValues now = env.proxy_values();
  EXPECT_EQ(now.enable, "0x1");
  EXPECT_EQ(now.server, "127.0.0.1:7899");
  EXPECT_EQ(now.bypass, "<local>");
  EXPECT_TRUE(*read_system_proxy() == (SystemProxy{"127.0.0.1", 7899, true}));

  // A second takeover (a mode switch) keeps the first backup: the user's own values.
  auto again = apply_system_proxy(home.path(), 7899);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->windows->server, "127.0.0.1:7899");
  EXPECT_NE(read_text(proxy_backup_path(home.path())).find("10.0.0.2:8080"), std::string::npos);

  // Restoring puts the user's values back, the bypass list as it was.
  ASSERT_TRUE(restore_system_proxy(home.path()));
  EXPECT_EQ(env.proxy_values().enable, "0x1");
  EXPECT_EQ(env.proxy_values().server, "http=10.0.0.2:8080");
  EXPECT_EQ(env.proxy_values().bypass, "*.corp;<local>");
  EXPECT_FALSE(std::filesystem::exists(proxy_backup_path(home.path())));
}

TEST(ApplySystemProxy, MissingValuesAreBackedUpWithTheirDefaults) {
  TempDir home;
  FakeEnv env(home.path());
  auto previous = apply_system_proxy(home.path(), 7899);
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->windows, (WinProxy{"0x0", "", "<local>"}));
}

TEST(ApplySystemProxy, NothingChangesWhenTheSettingCannotBeRead) {
  TempDir home;
  FakeEnv env(home.path());
  env.fail_proxy_open = "5";
  auto previous = apply_system_proxy(home.path(), 7899);
  ASSERT_FALSE(previous);
  EXPECT_EQ(previous.error(), "无法打开系统代理注册表（5）。");
  EXPECT_EQ(env.proxy_writes(), 0);
  EXPECT_FALSE(std::filesystem::exists(proxy_backup_path(home.path())));
}

TEST(ApplySystemProxy, ABackupThatCannotBeWrittenStopsTheChange) {
  TempDir home;
  FakeEnv env(home.path());
  env.set_proxy_values({"0x1", "10.0.0.2:8080", "<local>"});
  // The kernel folder cannot be made: a file stands in its place.
  testing_support::write_text(home / "kernel", "not a folder");
  auto previous = apply_system_proxy(home.path(), 7899);
  ASSERT_FALSE(previous);
  EXPECT_TRUE(previous.error().starts_with("无法记录系统代理。")) << previous.error();
  EXPECT_EQ(env.proxy_writes(), 0);
  EXPECT_EQ(env.proxy_values().server, "10.0.0.2:8080");
}

TEST(ApplySystemProxy, AFailedWriteLeavesTheBackupForTheRestore) {
  TempDir home;
  FakeEnv env(home.path());
  env.set_proxy_values({"0x0", "10.0.0.2:8080", "*.corp"});
  env.fail_proxy_write = "5";
  env.fail_proxy_write_at = 1;  // the server list
  auto previous = apply_system_proxy(home.path(), 7899);
  ASSERT_FALSE(previous);
  EXPECT_EQ(previous.error(), "无法写入系统代理（5）。");
  EXPECT_EQ(env.proxy_values().enable, "0x1");  // written before the failure

  env.fail_proxy_write_at = -1;
  ASSERT_TRUE(restore_system_proxy(home.path()));
  EXPECT_EQ(env.proxy_values().enable, "0x0");
  EXPECT_EQ(env.proxy_values().server, "10.0.0.2:8080");
  EXPECT_EQ(env.proxy_values().bypass, "*.corp");
}

TEST(DisableForeignSystemProxy, OnlyTheEnableFlagChanges) {
  TempDir home;
  FakeEnv env(home.path());
  env.set_proxy_values({"0x1", "10.0.0.2:8080", "*.corp"});
  auto previous = disable_foreign_system_proxy(home.path());
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->windows, (WinProxy{"0x1", "10.0.0.2:8080", "*.corp"}));
  EXPECT_EQ(env.proxy_writes(), 1);
  EXPECT_EQ(env.proxy_values().enable, "0x0");
  EXPECT_EQ(env.proxy_values().server, "10.0.0.2:8080");
  EXPECT_EQ(env.proxy_values().bypass, "*.corp");

  // A takeover after it (TUN start, then a switch to rule mode) still restores the foreign
  // proxy that was on before either.
  ASSERT_TRUE(apply_system_proxy(home.path(), 7899));
  ASSERT_TRUE(restore_system_proxy(home.path()));
  EXPECT_EQ(env.proxy_values().enable, "0x1");
  EXPECT_EQ(env.proxy_values().server, "10.0.0.2:8080");
}

}  // namespace
}  // namespace larkspan
