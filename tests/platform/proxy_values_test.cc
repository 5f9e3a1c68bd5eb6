// The Linux backend of the system proxy: the desktop's GSettings proxy schema, kept in a key
// file under a temporary configuration folder and checked with the gsettings tool itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/env.h"
#include "support/temp_dir.h"

namespace {

using platform::ProxyChange;
using platform::ProxyValues;
using testing_support::TempDir;

platform::Env& sys() { return platform::system_env(); }

// Points GSettings at a key file in a fresh folder for one test.
class DesktopSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("GSETTINGS_BACKEND");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  static std::string gsettings(std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    auto run = sys().run_program(args, std::chrono::seconds(5), 1 << 20);
    EXPECT_TRUE(run && run->exit_code == 0) << args[1] << " " << args[2];
    return run ? run->out : "";
  }
  static std::string get(const std::string& schema, const std::string& key) {
    std::string out = gsettings({"get", "org.gnome.system.proxy" + schema, key});
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static void set(const std::string& schema, const std::string& key, const std::string& value) {
    gsettings({"set", "org.gnome.system.proxy" + schema, key, value});
  }
  static std::string everything() {
    return gsettings({"list-recursively", "org.gnome.system.proxy"});
  }

  TempDir home_;
};

TEST_F(DesktopSettings, DefaultsReadAsAProxyThatIsOff) {
  auto v = sys().read_proxy_values();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->enable, "0x0");
  EXPECT_EQ(v->server, "http=:8080");
  EXPECT_EQ(v->bypass, "localhost;127.0.0.0/8;::1");
}

TEST_F(DesktopSettings, TakingOverSetsEverySchemeAndTheLocalHosts) {
  set("", "mode", "'manual'");
  set(".https", "host", "'10.0.0.2'");
  set(".https", "port", "8443");
  ASSERT_EQ(sys().write_proxy_values(ProxyChange{1u, "127.0.0.1:7899", "<local>"}), std::nullopt);
  EXPECT_EQ(get("", "mode"), "'manual'");
  for (const char* scheme : {".http", ".https", ".socks"}) {
    EXPECT_EQ(get(scheme, "host"), "'127.0.0.1'") << scheme;
    EXPECT_EQ(get(scheme, "port"), "7899") << scheme;
  }
  EXPECT_EQ(get("", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  auto v = sys().read_proxy_values();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->enable, "0x1");
  EXPECT_EQ(v->server, "http=127.0.0.1:7899;https=127.0.0.1:7899;socks=127.0.0.1:7899");

  // Switching off touches only the mode.
  ASSERT_EQ(sys().write_proxy_values(ProxyChange{0u, std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(get("", "mode"), "'none'");
  EXPECT_EQ(get(".socks", "host"), "'127.0.0.1'");
}

TEST_F(DesktopSettings, TheUsersOwnSettingComesBackAsItWas) {
  struct Setting {
    const char* mode;
    const char* http_host;
    const char* http_port;
    const char* socks_host;
    const char* ignore;
  } settings[] = {
      {"'manual'", "'fe80::1'", "3128", "'socks.lan'", "['*.corp', '10.0.0.0/8', 'intranet']"},
      {"'auto'", "''", "8080", "''", "['localhost', '127.0.0.0/8', '::1']"},
      {"'none'", "'proxy.lan'", "0", "''", "@as []"},
      {"'manual'", "'a b;c'", "1", "'x'", "['', 'two words']"},
  };
  for (const Setting& s : settings) {
    set("", "mode", s.mode);
    set(".http", "host", s.http_host);
    set(".http", "port", s.http_port);
    set(".socks", "host", s.socks_host);
    set(".socks", "port", "1080");
    set("", "ignore-hosts", s.ignore);
    const std::string before = everything();
    auto saved = sys().read_proxy_values();
    ASSERT_TRUE(saved);
    ASSERT_EQ(sys().write_proxy_values(ProxyChange{1u, "127.0.0.1:7899", "<local>"}), std::nullopt);
    ASSERT_NE(everything(), before);
    const std::uint32_t enable = *saved->enable == "0x1" ? 1 : *saved->enable == "0x2" ? 2 : 0;
    auto fault = sys().write_proxy_values(ProxyChange{enable, *saved->server, *saved->bypass});
    ASSERT_EQ(fault, std::nullopt) << fault->text;
    if (std::string(s.http_host).find(' ') == std::string::npos) {
      EXPECT_EQ(everything(), before) << s.mode << " " << s.http_host;
    } else {
      // A host with list separators in it cannot pass through the server list; the rest can.
      EXPECT_EQ(get("", "ignore-hosts"), s.ignore);
    }
  }
}

TEST_F(DesktopSettings, AMissingSchemaIsAnErrorValue) {
  TempDir empty;
  const char* old = ::getenv("XDG_DATA_DIRS");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_DATA_DIRS", empty.path().c_str(), 1);
  ::unsetenv("GSETTINGS_SCHEMA_DIR");
  auto v = sys().read_proxy_values();
  auto fault = sys().write_proxy_values(ProxyChange{1u, "127.0.0.1:7899", "<local>"});
  if (old != nullptr) {
    ::setenv("XDG_DATA_DIRS", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_DIRS");
  }
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("gsettings"), std::string::npos) << v.error();
  ASSERT_TRUE(fault.has_value());
  EXPECT_TRUE(fault->at_open);
  EXPECT_EQ(get("", "mode"), "'none'");
}

TEST(RenameNoReplace, NeverOverwrites) {
  TempDir dir;
  testing_support::write_text(dir / "a", "A");
  testing_support::write_text(dir / "b", "B");
  EXPECT_FALSE(sys().rename_no_replace(dir / "a", dir / "b"));
  EXPECT_EQ(testing_support::read_text(dir / "a"), "A");
  EXPECT_EQ(testing_support::read_text(dir / "b"), "B");
  EXPECT_TRUE(sys().rename_no_replace(dir / "a", dir / "c"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_EQ(testing_support::read_text(dir / "c"), "A");
}

TEST(TcpSockets, TheKernelsTables) {
  auto listing = sys().list_tcp_sockets();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->layout, platform::TcpSocketListing::Layout::ProcNet);
  EXPECT_NE(listing->text.find("local_address"), std::string::npos);
}

TEST(TcpSockets, AListenerShowsWithItsAddressPortAndState) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  char row[32];
  std::snprintf(row, sizeof row, "%08X:%04X 00000000:0000 0A", addr.sin_addr.s_addr,
                ntohs(addr.sin_port));
  auto listing = sys().list_tcp_sockets();
  ::close(fd);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_NE(listing->text.find(row), std::string::npos) << row << "\n" << listing->text;
}

}  // namespace
