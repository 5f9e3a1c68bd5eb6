// Port occupancy from netstat's rows (samples of its layout), from captured /proc/net/tcp
// tables, and from real sockets in a network namespace of this test's own.
#include "netguard/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netguard/test_fixtures.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace larkspan {

void PrintTo(const TcpRow& r, std::ostream* os) {
  *os << "{" << r.v6 << ", " << r.host << ", " << r.port << ", " << r.listening << "}";
}

namespace {

using platform::TcpSocketListing;
using testing_support::enter_own_network;
using testing_support::FakeEnv;
using testing_support::netguard_fixture;
using testing_support::TempDir;

// The fixed ports are only ever bound in a network namespace of this process, entered before
// main while the program has one thread.
const bool kOwnNetwork = enter_own_network();

TEST(NetstatAddr, Forms) {
  struct Case {
    const char* text;
    std::optional<HostPort> want;
  } cases[] = {
      {"127.0.0.1:7899", HostPort{"127.0.0.1", 7899}},
      {" [fe80::1%12]:7899 ", HostPort{"fe80::1%12", 7899}},
      {"[::]:+0", HostPort{"::", 0}},
      {"127.0.0.1.7899", HostPort{"127.0.0.1", 7899}},
      {"*.7899", HostPort{"*", 7899}},
      {"*:*", std::nullopt},
      {"0.0.0.0:70000", std::nullopt},
      {"[::1]7899", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]:+", std::nullopt},
      {"[::1]:-1", std::nullopt},
      {"host:+80", std::nullopt},
      {"7899", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_netstat_addr(c.text), c.want) << c.text;
}

TEST(PortTaken, NetstatRows) {
  struct Case {
    const char* file;
    std::uint16_t port;
    bool taken;
    bool bind_test;
  } cases[] = {
      {"netstat-windows.txt", 7899, true, false},    // 127.0.0.1 listening
      {"netstat-windows.txt", 9090, true, false},    // 0.0.0.0 listening
      {"netstat-windows.txt", 33210, true, false},   // [::] with an idle loopback row
      {"netstat-windows.txt", 6170, false, false},   // [::1] alone does not count
      {"netstat-windows.txt", 51000, false, false},  // established only
      {"netstat-windows.txt", 52711, false, false},  // a LAN address
      {"netstat-windows.txt", 8080, false, false},
      {"netstat-windows-de.txt", 9090, true, false},   // "ABHÖREN" towards 0.0.0.0:0
      {"netstat-windows-de.txt", 7899, false, false},  // a state word towards a real peer
      {"netstat-windows-de.txt", 6170, true, true},    // [::] alone: the bind test decides
      {"netstat-windows-de.txt", 33210, false, false},
  };
  for (const Case& c : cases) {
    bool asked = false;
    const bool taken = port_taken(parse_netstat_rows(netguard_fixture(c.file)), c.port, [&] {
      asked = true;
      return true;
    });
    EXPECT_EQ(taken, c.taken) << c.file << " " << c.port;
    EXPECT_EQ(asked, c.bind_test) << c.file << " " << c.port;
  }
}

TEST(PortTaken, StateWordsAndHostForms) {
  auto taken = [](std::string row, std::uint16_t port, bool bind_fails = false) {
    return port_taken(parse_netstat_rows(row), port, [&] { return bind_fails; });
  };
  EXPECT_TRUE(taken("TCP 127.0.0.1:7899 0.0.0.0:0 (LISTEN)", 7899));
  EXPECT_TRUE(taken("tcp4 *.7899 *.* LISTEN", 7899));
  EXPECT_TRUE(taken("TCP localhost:7899 *:* lauschen", 7899));
  EXPECT_TRUE(taken("TCP [::ffff:127.0.0.1]:7899 [::]:0 LISTENING", 7899));
  EXPECT_FALSE(taken("TCP 127.0.0.1:7899 127.0.0.1:51000 lauschen", 7899));
  EXPECT_FALSE(taken("UDP 127.0.0.1:7899 *:* LISTENING", 7899));
  EXPECT_FALSE(taken("TC 127.0.0.1:7899 0.0.0.0:0 LISTENING", 7899));
  EXPECT_FALSE(taken("TCP 127.0.0.1:7899 0.0.0.0:0", 7899));
  EXPECT_FALSE(taken("TCP [::]:7899 [::]:0 TIME_WAIT", 7899, true));
  EXPECT_TRUE(taken("TCPv6 *:7899 *:* LISTEN", 7899, true));
  EXPECT_FALSE(taken("TCPv6 *:7899 *:* LISTEN", 7899, false));
  EXPECT_FALSE(taken("", 7899));
}

TEST(PortTaken, ProcNetTables) {
  // Captured from a namespace with listeners on 127.0.0.1:7899, 0.0.0.0:9090, [::]:33210
  // (dual stack) and [::1]:6170, and a connection to each.
  const auto rows = parse_proc_net_tcp(netguard_fixture("proc-net-tcp.txt") +
                                       netguard_fixture("proc-net-tcp6.txt"));
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], (TcpRow{false, "0.0.0.0", 9090, true}));
  EXPECT_EQ(rows[1], (TcpRow{false, "127.0.0.1", 7899, true}));
  EXPECT_EQ(rows[5], (TcpRow{true, "::", 33210, true}));
  EXPECT_EQ(rows[6], (TcpRow{true, "::1", 6170, true}));
  EXPECT_EQ(rows[9], (TcpRow{true, "::ffff:127.0.0.1", 33210, false}));
  struct Case {
    std::uint16_t port;
    bool taken;
  } cases[] = {{7899, true},  {9090, true},   {33210, true},
               {6170, false}, {48708, false}, {80, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(port_taken(rows, c.port, [] { return true; }), c.taken) << c.port;
  }
  // Odd lines are skipped, other addresses are shown in full.
  const auto odd = parse_proc_net_tcp(
      "garbage\n  0: 0100007F:1EDB\n  1: 0100007G:1EDB 00000000:0000 0A\n"
      "  2: 000080FE000000000000000001000000:1EDB 00000000000000000000000000000000:0000 0A\n");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].host, "fe80:0:0:0:0:0:0:1");
}

TEST(PortListening, AnUnreadableTableCountsAsTaken) {
  TempDir home;
  FakeEnv env(home.path());
  env.tcp_listing = larkspan::Result<TcpSocketListing>(error("netstat missing"));
  EXPECT_TRUE(port_listening(7899));
  env.tcp_listing = TcpSocketListing{TcpSocketListing::Layout::Netstat, ""};
  EXPECT_FALSE(port_listening(7899));
  env.tcp_listing = TcpSocketListing{TcpSocketListing::Layout::Netstat,
                                     "  TCP    [::]:7899   [::]:0   LISTENING   4\r\n"};
  env.loopback_free = true;
  EXPECT_FALSE(port_listening(7899));
  env.loopback_free = false;
  EXPECT_TRUE(port_listening(7899));
  EXPECT_EQ(env.bind_tests, 2);
}

// A listening TCP socket, closed at the end.
class Listener {
 public:
  Listener(int family, const char* address, std::uint16_t port, bool v6only = false) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    } else {
      const int flag = v6only ? 1 : 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(PortListening, RealSockets) {
  if (!kOwnNetwork) GTEST_SKIP() << "needs a network namespace of its own (root)";
  auto up = platform::system_env().run_program({"ip", "link", "set", "lo", "up"},
                                               std::chrono::seconds(5), 1024);
  ASSERT_TRUE(up && up->exit_code == 0);
  EXPECT_FALSE(port_listening(7899));
  {
    Listener l(AF_INET, "127.0.0.1", 7899);
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(port_listening(7899));
    EXPECT_FALSE(port_listening(7898));
  }
  EXPECT_FALSE(port_listening(7899));
  {
    Listener l(AF_INET, "0.0.0.0", 9090);
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(port_listening(9090));
  }
  {
    Listener dual(AF_INET6, "::", 7899);
    ASSERT_TRUE(dual.ok());
    EXPECT_TRUE(port_listening(7899));  // the bind test fails
  }
  {
    Listener v6only(AF_INET6, "::", 7899, true);
    ASSERT_TRUE(v6only.ok());
    EXPECT_FALSE(port_listening(7899));  // 127.0.0.1 is still free
  }
  {
    Listener local6(AF_INET6, "::1", 7899);
    ASSERT_TRUE(local6.ok());
    EXPECT_FALSE(port_listening(7899));
  }
}

}  // namespace
}  // namespace larkspan
