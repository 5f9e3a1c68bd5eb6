// The Windows backend against the system itself: the data folder, the atomic replace, the
// Internet Settings values with the backup that restores them, hidden children with their
// logs and tools with their output, loopback sockets, and the shell's opener.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/data_dir.h"
#include "app/files.h"
#include "netguard/kernel_process.h"
#include "netguard/leftovers.h"
#include "netguard/proxy_backup.h"
#include "netguard/system_proxy.h"
#include "platform/env.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::system_env;
using wintest::eventually;
using wintest::read_text;
using wintest::TempDir;
using wintest::utf8;
using wintest::write_text;

std::string self() { return utf8(wintest::self_exe()); }

// --- data folder ---------------------------------------------------------------------------

TEST(ConfigHome, IsTheRoamingApplicationDataFolderAndTheDataFolderLiesInIt) {
  auto home = system_env().config_home();
  ASSERT_TRUE(home.ok()) << home.error();
  // The system gives the same folder to every program in APPDATA.
  wchar_t appdata[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(*home, fs::path(std::wstring(appdata, n)));
  EXPECT_TRUE(fs::is_directory(*home));
  auto data = larkspan::resolve_data_dir();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, *home / "net.larkspan.client");
}

// --- atomic replace ------------------------------------------------------------------------

TEST(WriteFileAtomic, ReplacesAnExistingFileWholeInAFolderWithAnyName) {
  TempDir tmp;
  const fs::path dir = wintest::make_dir(tmp, L" 数据 (1)");
  const fs::path target = dir / L"session.json";
  write_text(target, "an older and longer content");
  ASSERT_TRUE(larkspan::write_file_atomic(target, "new").ok());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(fs::exists(dir / L"session.json.tmp"));
  auto back = larkspan::read_file(target);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, "new");
}

TEST(WriteFileAtomic, ATargetHeldOpenWithoutDeleteSharingKeepsItsContentUntilItIsFree) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_text(target, "old");
  HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const larkspan::Status first = larkspan::write_file_atomic(target, "new");
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().find("(os error "), std::string::npos) << first.error();
  ::CloseHandle(held);
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(read_text(dir / "state.json.tmp"), "new");
  ASSERT_TRUE(larkspan::write_file_atomic(target, "new").ok());
  EXPECT_EQ(read_text(target), "new");
}

TEST(WriteFileAtomic, IntoAMissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  const larkspan::Status st = larkspan::write_file_atomic(dir / "missing" / "a.json", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 3)"), std::string::npos) << st.error();
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  TempDir dir;
  write_text(dir / "a", "a");
  write_text(dir / "b", "b");
  const larkspan::Status taken = system_env().rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(read_text(dir / "a"), "a");
  EXPECT_EQ(read_text(dir / "b"), "b");
  ASSERT_TRUE(system_env().rename_no_replace(dir / "a", dir / "c").ok());
  EXPECT_EQ(read_text(dir / "c"), "a");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// --- system proxy ----------------------------------------------------------------------------

constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kNames[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"};

struct RawValue {
  bool present = false;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Keeps the user's three values as they were and puts them back after each test, so the
// tests may also run on a real Windows account.
class ProxyRegistry : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    for (int i = 0; i < 3; ++i) {
      DWORD size = 0;
      RawValue& v = saved_[i];
      if (::RegQueryValueExW(key_, kNames[i], nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS) {
        continue;
      }
      v.data.resize(size);
      v.present = ::RegQueryValueExW(key_, kNames[i], nullptr, &v.type, v.data.data(), &size) ==
                  ERROR_SUCCESS;
    }
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      const RawValue& v = saved_[i];
      if (v.present) {
        ::RegSetValueExW(key_, kNames[i], 0, v.type, v.data.data(),
                         static_cast<DWORD>(v.data.size()));
      } else {
        ::RegDeleteValueW(key_, kNames[i]);
      }
    }
    ::RegCloseKey(key_);
  }

  void set_raw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }
  void set_text(const wchar_t* name, std::wstring_view text, DWORD type = REG_SZ) {
    set_raw(name, type, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)));
  }
  void remove(const wchar_t* name) { ::RegDeleteValueW(key_, name); }
  RawValue raw(const wchar_t* name) {
    RawValue v;
    DWORD size = 0;
    if (::RegQueryValueExW(key_, name, nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS) return v;
    v.data.resize(size);
    v.present =
        ::RegQueryValueExW(key_, name, nullptr, &v.type, v.data.data(), &size) == ERROR_SUCCESS;
    return v;
  }
  platform::ProxyValues read() {
    auto v = system_env().read_proxy_values();
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? *v : platform::ProxyValues{};
  }

  HKEY key_ = nullptr;
  RawValue saved_[3];
};

TEST_F(ProxyRegistry, TheThreeValuesRoundTripAsTheirRegistryTypes) {
  const platform::ProxyChange change{16u, "http=127.0.0.1:7899;https=[::1]:8080",
                                     "<local>;*.例子.cn"};
  ASSERT_FALSE(system_env().write_proxy_values(change).has_value());
  const platform::ProxyValues v = read();
  EXPECT_EQ(v.enable, "0x10");
  EXPECT_EQ(v.server, "http=127.0.0.1:7899;https=[::1]:8080");
  EXPECT_EQ(v.bypass, "<local>;*.例子.cn");
  const RawValue enable = raw(L"ProxyEnable");
  EXPECT_EQ(enable.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(enable.data, (std::vector<BYTE>{16, 0, 0, 0}));
  // The stored size counts the terminating NUL.
  const RawValue server = raw(L"ProxyServer");
  EXPECT_EQ(server.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(server.data.size(),
            (std::string_view("http=127.0.0.1:7899;https=[::1]:8080").size() + 1) * 2);

  // A change names only what it changes.
  ASSERT_FALSE(system_env().write_proxy_values({0u, std::nullopt, std::nullopt}).has_value());
  const platform::ProxyValues off = read();
  EXPECT_EQ(off.enable, "0x0");
  EXPECT_EQ(off.server, v.server);
  EXPECT_EQ(off.bypass, v.bypass);
}

TEST_F(ProxyRegistry, ValuesOfAnotherTypeOrMissingReadAsNoneAndTextsAsStored) {
  set_text(L"ProxyEnable", std::wstring_view(L"1", 2));
  set_text(L"ProxyServer", std::wstring_view(L"%HOST%:8080", 12), REG_EXPAND_SZ);
  remove(L"ProxyOverride");
  platform::ProxyValues v = read();
  EXPECT_EQ(v.enable, std::nullopt);
  EXPECT_EQ(v.server, std::nullopt);
  EXPECT_EQ(v.bypass, std::nullopt);

  const BYTE four[4] = {1, 0, 0, 0};
  set_raw(L"ProxyEnable", REG_BINARY, four, 4);
  set_text(L"ProxyServer", std::wstring_view(L"", 1));  // only its NUL
  set_text(L"ProxyOverride", L"ab\0cd", REG_SZ);
  v = read();
  EXPECT_EQ(v.enable, std::nullopt);
  EXPECT_EQ(v.server, "");
  EXPECT_EQ(v.bypass, "ab");

  // Stored without a NUL, and with a surrogate that has no partner.
  set_text(L"ProxyServer", L"10.0.0.2:8080");
  const wchar_t lone[] = {L'a', 0xD800, L'b', 0};
  set_text(L"ProxyOverride", std::wstring_view(lone, 4));
  v = read();
  EXPECT_EQ(v.server, "10.0.0.2:8080");
  EXPECT_EQ(v.bypass,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(ProxyRegistry, TheBackupTakenAtTheChangePutsTheUsersValuesBack) {
  const DWORD zero = 0;
  set_raw(L"ProxyEnable", REG_DWORD, &zero, 4);
  set_text(L"ProxyServer", std::wstring_view(L"10.0.0.2:8080", 14));
  set_text(L"ProxyOverride", std::wstring_view(L"<local>;intranet", 17));
  TempDir data;

  auto replaced = larkspan::apply_system_proxy(data.path(), larkspan::kMixedPort);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(replaced->windows, (larkspan::WinProxy{"0x0", "10.0.0.2:8080", "<local>;intranet"}));
  auto now = larkspan::read_system_proxy();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, (larkspan::SystemProxy{"127.0.0.1", 7899, true}));
  EXPECT_EQ(read().bypass, "<local>");
  auto stored = larkspan::read_file(larkspan::proxy_backup_path(data.path()));
  ASSERT_TRUE(stored.ok());
  auto backup = larkspan::parse_proxy_backup(*stored);
  ASSERT_TRUE(backup.ok()) << backup.error();
  EXPECT_EQ(*backup, *replaced);
  EXPECT_EQ(backup->platform, "windows");

  ASSERT_TRUE(larkspan::restore_system_proxy(data.path()).ok());
  const platform::ProxyValues back = read();
  EXPECT_EQ(back.enable, "0x0");
  EXPECT_EQ(back.server, "10.0.0.2:8080");
  EXPECT_EQ(back.bypass, "<local>;intranet");
  EXPECT_FALSE(fs::exists(larkspan::proxy_backup_path(data.path())));
}

// --- hidden children ---------------------------------------------------------------------------

TEST(SpawnKernelProcess, RunsHiddenInItsFolderWithItsOutputAppendedToTheLogUntilItIsEnded) {
  TempDir tmp;
  const fs::path data = wintest::make_dir(tmp, L" 用户");
  const fs::path dir = larkspan::kernel_dir(data);
  const fs::path exe = wintest::copy_self(dir / L"bin" / L"mihomo.exe");
  write_text(dir / L"mihomo.log", "earlier run\n");
  auto handle = larkspan::spawn_kernel_process(exe, dir / L"config.yaml", dir);
  ASSERT_TRUE(handle.ok()) << handle.error();
  auto& child = *handle->child;
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = read_text(dir / L"mihomo.log");
    return log.find("leaf:") != std::string::npos;
  })) << log;
  EXPECT_TRUE(log.starts_with("earlier run\n")) << log;
  EXPECT_EQ(wintest::line_value(log, "args:"),
            wintest::args_line({"-d", utf8(dir), "-f", utf8(dir / L"config.yaml")}).substr(5));
  EXPECT_EQ(wintest::line_value(log, "cwd:"), utf8(dir));
  EXPECT_EQ(wintest::line_value(log, "stdin:"), "empty");
  EXPECT_EQ(wintest::line_value(log, "console:"), "none");
  EXPECT_NE(log.find("kernel-stderr"), std::string::npos);
  const auto leaf = wintest::pid_value(log, "leaf:");
  ASSERT_TRUE(leaf && *leaf != 0) << log;

  EXPECT_FALSE(child.exited());
  EXPECT_TRUE(system_env().process_alive(child.pid()));
  EXPECT_TRUE(system_env().process_runs(child.pid(), exe));
  EXPECT_FALSE(system_env().process_runs(child.pid(), wintest::self_exe()));
  EXPECT_TRUE(larkspan::is_own_kernel_process(data, child.pid()));

  child.kill();
  child.wait();
  EXPECT_TRUE(child.exited());
  EXPECT_FALSE(system_env().process_alive(child.pid()));
  // What it started ends with it.
  EXPECT_TRUE(eventually([&] { return !wintest::runs(*leaf); }));
}

TEST(SpawnLogged, TellsALogThatCannotBeOpenedFromAProgramThatCannotStart) {
  TempDir dir;
  auto no_log = system_env().spawn_logged({self()}, dir.path(), dir / "missing" / "k.log");
  ASSERT_FALSE(no_log.ok());
  EXPECT_TRUE(no_log.error().log);
  auto no_program =
      system_env().spawn_logged({utf8(dir / "nothing.exe")}, dir.path(), dir / "k.log");
  ASSERT_FALSE(no_program.ok());
  EXPECT_FALSE(no_program.error().log);
  EXPECT_NE(no_program.error().text.find("(os error 2)"), std::string::npos)
      << no_program.error().text;
}

TEST(RunProgram, ArgumentsReachTheProgramAsTheyWereWhateverTheyHold) {
  const std::vector<std::string> args = {"plain",
                                         "",
                                         "two words",
                                         "tab\there",
                                         R"(quote"inside)",
                                         R"(C:\trailing\)",
                                         R"(C:\a b\)",
                                         R"(\\"already\\")",
                                         "张 三",
                                         "new\nline",
                                         "'single' & | < > ^ %PATH%"};
  std::vector<std::string> argv = {self(), "--child", "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = system_env().run_program(argv, 20s, 1 << 20);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(wintest::line_value(run->out, "args:"), wintest::args_line(args).substr(5));
}

TEST(RunProgram, KeepsOutputAndExitCodeAndTheErrorsOnlyWhenAsked) {
  auto plain = system_env().run_program({self(), "--child", "stdio", "7"}, 20s, 1 << 20);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->out, "out:1\nstdin:empty\n");
  EXPECT_EQ(plain->exit_code, 7);
  EXPECT_FALSE(plain->timed_out);
  auto both = system_env().run_program_with_errors({self(), "--child", "stdio", "0"}, 20s, 1 << 20);
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(both->out, "err:1\nout:1\nstdin:empty\n");
  EXPECT_EQ(both->exit_code, 0);
}

TEST(RunProgram, DropsOutputPastTheCapWithoutBlockingTheProgram) {
  auto run = system_env().run_program({self(), "--child", "flood", "1000000"}, 20s, 1000);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, std::string(1000, 'x'));
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_FALSE(run->timed_out);
}

TEST(RunProgram, AProgramThatWritesWithoutEndIsStoppedAtTheLimit) {
  auto run = system_env().run_program({self(), "--child", "flood", "100000000000"}, 1500ms, 1000);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->out.size(), 1000u);
}

TEST(RunProgram, AtTheLimitEndsTheProgramWithWhatItStarted) {
  auto run = system_env().run_program({self(), "--child", "hang"}, 1500ms, 1 << 20);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, -1);
  const auto leaf = wintest::pid_value(run->out, "leaf:");
  ASSERT_TRUE(leaf && *leaf != 0) << run->out;
  EXPECT_TRUE(eventually([&] { return !wintest::runs(*leaf); }));
}

TEST(RunProgram, LooksABareNameUpOnThePathButNotInTheCurrentFolder) {
  TempDir dir;
  // A stand-in of the tool's name where the system's own search would look first.
  wintest::copy_self(dir / "netstat.exe");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto run = system_env().run_program({"netstat", "--child", "args", "stand-in"}, 20s, 1 << 20);
  fs::current_path(before);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_FALSE(wintest::line_value(run->out, "args:").has_value()) << run->out;
  auto missing = system_env().run_program({"no-such-tool-here"}, 20s, 1000);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// --- loopback sockets --------------------------------------------------------------------------

TEST(LoopbackExchange, SendsTheRequestAndCollectsTheAnswerUntilTheLimit) {
  const platform::Env::ExchangeLimits limits{2000ms, 500ms, 3000};
  {
    wintest::Listener peer;
    std::thread t = peer.serve(5, "reply");
    auto reply = system_env().loopback_exchange(peer.port(), "hello", limits);
    t.join();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "reply");
    EXPECT_EQ(peer.received, "hello");
  }
  {
    // A peer that keeps talking: reading stops once the limit is passed.
    wintest::Listener peer;
    std::thread t = peer.serve(1, std::string(10000, 'y'));
    auto reply = system_env().loopback_exchange(peer.port(), "x", limits);
    t.join();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_GT(reply->size(), 3000u);
    EXPECT_LE(reply->size(), 3000u + 2048u);
  }
  {
    // A peer that answers nothing and keeps the connection: the read time-out ends it.
    wintest::Listener peer;
    std::thread t = peer.serve(1, "", 1000);
    auto reply = system_env().loopback_exchange(peer.port(), "x", limits);
    t.join();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "");
  }
  wintest::Listener gone;
  const std::uint16_t closed = gone.port();
  gone.close();
  EXPECT_FALSE(system_env().loopback_exchange(closed, "x", limits).ok());
}

TEST(LoopbackPortFree, FalseWhileAListenerHoldsThePort) {
  wintest::Listener peer;
  EXPECT_FALSE(system_env().loopback_port_free(peer.port()));
  const std::uint16_t port = peer.port();
  peer.close();
  EXPECT_TRUE(system_env().loopback_port_free(port));
}

// --- the shell's opener --------------------------------------------------------------------------

// Registers a URL scheme whose handler runs `command`, for this user; where the system's view
// of all classes leaves out the user's own (as Wine's does), in that view too.
class SchemeHandler {
 public:
  SchemeHandler(const std::wstring& scheme, const std::wstring& command) : scheme_(scheme) {
    register_under(HKEY_CURRENT_USER, L"Software\\Classes\\" + scheme, command);
    HKEY seen = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, scheme.c_str(), 0, KEY_READ, &seen) == ERROR_SUCCESS) {
      ::RegCloseKey(seen);
    } else {
      also_root_ = true;
      register_under(HKEY_CLASSES_ROOT, scheme, command);
    }
  }
  ~SchemeHandler() {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Classes\\" + scheme_).c_str());
    if (also_root_) ::RegDeleteTreeW(HKEY_CLASSES_ROOT, scheme_.c_str());
  }

 private:
  static void register_under(HKEY root, const std::wstring& key, const std::wstring& command) {
    const std::wstring empty;
    ::RegSetKeyValueW(root, key.c_str(), L"URL Protocol", REG_SZ, empty.c_str(), sizeof(wchar_t));
    ::RegSetKeyValueW(root, (key + L"\\shell\\open\\command").c_str(), nullptr, REG_SZ,
                      command.c_str(), static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }
  std::wstring scheme_;
  bool also_root_ = false;
};

TEST(OpenUri, HandsTheLinkToTheHandlerOfItsScheme) {
  TempDir dir;
  const fs::path record = dir / "opened.txt";
  // A scheme of the test's own whose handler is the helper: no browser is started.
  SchemeHandler handler(L"larkspan-wintest", L"\"" + wintest::self_exe().wstring() +
                                                 L"\" --child record \"" + record.wstring() +
                                                 L"\" \"%1\"");
  const larkspan::Status opened = system_env().open_uri("larkspan-wintest://pay?id=1");
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(eventually([&] { return !read_text(record).empty(); }));
  EXPECT_EQ(read_text(record), "larkspan-wintest://pay?id=1");
}

}  // namespace
