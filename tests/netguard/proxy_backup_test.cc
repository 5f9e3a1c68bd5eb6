// The backup file of the system proxy: its form, how it is written, and the restore at start.
#include "netguard/proxy_backup.h"

#include <gtest/gtest.h>

#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

using platform::ProxyValues;
using testing_support::FakeEnv;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

ProxyBackup full_backup() {
  ProxyBackup b = windows_backup("0x1", "10.0.0.2:8080", "<local>", "linux");
  b.macos.push_back({"Wi-Fi", true, "10.0.0.3", "3128", false, "", "", true, "h\"s", "1080"});
  b.linux = GnomeProxy{"manual", "a", "1", "b", "2", "c", "3"};
  return b;
}

TEST(ProxyBackupFile, WrittenCompactlyInFieldOrderAndReadBack) {
  const ProxyBackup simple = windows_backup("0x1", "10.0.0.2:8080", "<local>");
  EXPECT_EQ(serialize_proxy_backup(simple),
            R"({"platform":"windows","macos":[],"linux":null,"windows":)"
            R"({"enable":"0x1","server":"10.0.0.2:8080","bypass":"<local>"}})");
  for (const ProxyBackup& b : {simple, full_backup()}) {
    auto back = parse_proxy_backup(serialize_proxy_backup(b));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, b);
  }
}

TEST(ProxyBackupFile, ReaderAcceptsMoreThanTheWriterProduces) {
  struct Case {
    const char* text;
    std::optional<WinProxy> windows;
    std::string platform = "windows";
  } cases[] = {
      {R"( {"windows":{"bypass":"b","x":[1,{}],"server":"","enable":"0x0"},"platform":"windows",)"
       R"("extra":{"deep":[[[]]]}} )",
       WinProxy{"0x0", "", "b"}},
      {R"({"platform":"windows"})", std::nullopt},
      {R"({"platform":"windows","linux":null,"windows":null})", std::nullopt},
      {R"(["linux",[],null,["0x1","s","b"]])", WinProxy{"0x1", "s", "b"}, "linux"},
      {R"({"platform":"windows","windows":{"enable":"\u00e9","server":"","bypass":""}})",
       WinProxy{"é", "", ""}},
  };
  for (const Case& c : cases) {
    auto b = parse_proxy_backup(c.text);
    ASSERT_TRUE(b) << c.text << ": " << b.error();
    EXPECT_EQ(b->platform, c.platform);
    EXPECT_EQ(b->windows, c.windows) << c.text;
  }
}

TEST(ProxyBackupFile, BrokenFilesAreErrorsThatSayWhy) {
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"", "end of input"},
      {R"({"platform":"windows","windows":{"enable":"0x1","serv)", "line 1, column"},
      {R"({"windows":{"enable":"0x1","server":"","bypass":""}})", "platform"},
      {R"({"platform":"windows","windows":{"enable":"0x1","bypass":""}})", "server"},
      {R"({"platform":"windows","windows":{"enable":null,"server":"","bypass":""}})", "enable"},
      {R"({"platform":"windows","platform":"linux"})", "duplicate"},
      {R"({"platform":"windows","windows":{"enable":"1","enable":"0","server":"","bypass":""}})",
       "duplicate"},
      {R"({"platform":"windows"} x)", "line 1"},
      {"\xEF\xBB\xBF{\"platform\":\"windows\"}", "byte-order mark"},
      {"{\"platform\":\"win\xFF\"}", "line 1"},
      {R"({"platform":"windows","macos":null})", "macos"},
      {R"({"platform":"windows","macos":[{"name":"x"}]})", "web_enabled"},
      {R"({"platform":"windows","linux":{"mode":"none"}})", "http_host"},
      {R"(["windows",[],null])", "length"},
      {R"("windows")", "type"},
      {std::string(60000, '['), "nested"},
      {R"({"platform":"windows","pad":")" + std::string(70000, 'x') + "\"}", "larger"},
  };
  for (const Case& c : cases) {
    auto b = parse_proxy_backup(c.text);
    ASSERT_FALSE(b) << c.text.substr(0, 80);
    EXPECT_NE(b.error().find(c.says), std::string::npos)
        << c.text.substr(0, 80) << ": " << b.error();
  }
}

TEST(WriteProxyBackup, NeverReplacesAnExistingBackup) {
  TempDir dir;
  const auto path = proxy_backup_path(dir.path());
  ASSERT_TRUE(write_proxy_backup(dir.path(), windows_backup("0x1", "first:1", "<local>")));
  ASSERT_TRUE(write_proxy_backup(dir.path(), windows_backup("0x0", "second:2", "<local>")));
  EXPECT_NE(read_text(path).find("first:1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // Even a backup that no longer parses stays what it is.
  write_text(path, "{torn");
  ASSERT_TRUE(write_proxy_backup(dir.path(), windows_backup("0x0", "third:3", "<local>")));
  EXPECT_EQ(read_text(path), "{torn");
}

TEST(WriteProxyBackup, FailuresSayTheBackupCouldNotBeRecorded) {
  TempDir dir;
  write_text(dir / "kernel", "a file where the folder should be");
  Status st = write_proxy_backup(dir.path(), windows_backup("0x1", "a:1", "<local>"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("无法记录系统代理。")) << st.error();
}

TEST(RestoreSystemProxy, WithoutABackupNothingIsWritten) {
  TempDir dir;
  FakeEnv env(dir.path());
  env.set_proxy_values({"0x1", "10.0.0.2:8080", "<local>"});
  EXPECT_TRUE(restore_system_proxy(dir.path()));
  EXPECT_EQ(env.proxy_writes(), 0);
}

TEST(RestoreSystemProxy, ATornBackupIsKeptAsideAndANewOneCanBeWritten) {
  TempDir dir;
  FakeEnv env(dir.path());
  env.set_proxy_values({"0x1", "127.0.0.1:7899", "<local>"});
  const auto path = proxy_backup_path(dir.path());
  const std::string torn = R"({"platform":"linux","windows":{"enable":"0x1","ser)";
  write_text(path, torn);
  Status st = restore_system_proxy(dir.path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("系统代理备份无法使用（")) << st.error();
  EXPECT_NE(st.error().find("proxy-backup.json.broken"), std::string::npos) << st.error();
  EXPECT_EQ(env.proxy_writes(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_text(path.string() + ".broken"), torn);

  // A second torn file gets a name of its own; the first is not overwritten.
  write_text(path, "");
  EXPECT_FALSE(restore_system_proxy(dir.path()));
  EXPECT_TRUE(std::filesystem::exists(path.string() + ".broken-2"));
  EXPECT_EQ(read_text(path.string() + ".broken"), torn);

  // The next takeover records the values of that moment.
  ASSERT_TRUE(apply_system_proxy(dir.path(), 7899));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(RestoreSystemProxy, ABackupOfAnotherSystemIsKeptAsideUnapplied) {
  TempDir dir;
  FakeEnv env(dir.path());
  const auto path = proxy_backup_path(dir.path());
  write_text(path, serialize_proxy_backup(windows_backup("0x1", "10.0.0.2:8080", "<local>")));
  Status st = restore_system_proxy(dir.path());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("windows"), std::string::npos) << st.error();
  EXPECT_EQ(env.proxy_writes(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path.string() + ".broken"));
}

TEST(RestoreSystemProxy, ABackupWithoutValuesIsDeleted) {
  TempDir dir;
  FakeEnv env(dir.path());
  const auto path = proxy_backup_path(dir.path());
  write_text(path, R"({"platform":"linux"})");
  EXPECT_TRUE(restore_system_proxy(dir.path()));
  EXPECT_EQ(env.proxy_writes(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RestoreSystemProxy, WritesTheSavedValues) {
  struct Case {
    WinProxy saved;
    ProxyValues want;
  } cases[] = {
      {{"0x1", "10.0.0.2:8080", "*.corp"}, {"0x1", "10.0.0.2:8080", "*.corp"}},
      {{"0x0", "10.0.0.2:8080", "<local>"}, {"0x0", "10.0.0.2:8080", "<local>"}},
      {{"0x10", "a:1", "b"}, {"0x1", "a:1", "b"}},
      {{"1", "a:1", "b"}, {"0x1", "a:1", "b"}},
      {{"0x2", "a:1", "b"}, {"0x2", "a:1", "b"}},  // the desktop's automatic mode
      {{"0X2", "a:1", "b"}, {"0x0", "a:1", "b"}},
      {{"on", "a:1", "b"}, {"0x0", "a:1", "b"}},
      // No server list before the takeover: ours stays, switched off.
      {{"0x0", "", "<local>"}, {"0x0", "127.0.0.1:7899", "<local>"}},
      // The user's own empty bypass list comes back empty.
      {{"0x1", "a:1", ""}, {"0x1", "a:1", ""}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeEnv env(dir.path());
    env.set_proxy_values({"0x1", "127.0.0.1:7899", "<local>"});
    const auto path = proxy_backup_path(dir.path());
    write_text(path, serialize_proxy_backup(
                         windows_backup(c.saved.enable, c.saved.server, c.saved.bypass, "linux")));
    ASSERT_TRUE(restore_system_proxy(dir.path())) << c.saved.enable;
    const ProxyValues now = env.proxy_values();
    EXPECT_EQ(now.enable, c.want.enable) << c.saved.enable;
    EXPECT_EQ(now.server, c.want.server) << c.saved.server;
    EXPECT_EQ(now.bypass, c.want.bypass) << c.saved.bypass;
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(RestoreSystemProxy, AFailedRestoreKeepsTheBackupForTheNextStart) {
  TempDir dir;
  FakeEnv env(dir.path());
  env.set_proxy_values({"0x1", "127.0.0.1:7899", "<local>"});
  const auto path = proxy_backup_path(dir.path());
  const std::string saved =
      serialize_proxy_backup(windows_backup("0x0", "10.0.0.2:8080", "*.corp", "linux"));
  write_text(path, saved);

  env.fail_proxy_open = "5";
  Status open_failed = restore_system_proxy(dir.path());
  ASSERT_FALSE(open_failed);
  EXPECT_EQ(open_failed.error(), "无法打开系统代理注册表（5）。");
  EXPECT_EQ(read_text(path), saved);

  env.fail_proxy_open.clear();
  env.fail_proxy_write = "5";
  env.fail_proxy_write_at = 2;  // the bypass list
  Status write_failed = restore_system_proxy(dir.path());
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error(), "无法写入系统代理（5）。");
  EXPECT_EQ(read_text(path), saved);

  env.fail_proxy_write_at = -1;
  EXPECT_TRUE(restore_system_proxy(dir.path()));
  EXPECT_EQ(env.proxy_values().bypass, "*.corp");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace larkspan
