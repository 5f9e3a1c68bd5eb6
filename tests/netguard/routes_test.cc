// The route parsers on captured and sample listings of every layout, and the real `ip` listing
// of routes this test sets up in a network namespace of its own.
#include "netguard/routes.h"

#include <gtest/gtest.h>

#include "netguard/test_fixtures.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace larkspan {

void PrintTo(const RouteEntry& r, std::ostream* os) {
  *os << "{" << r.prefix << ", " << r.alias << ", " << r.next_hop << "}";
}

namespace {

using testing_support::enter_own_network;
using testing_support::FakeEnv;
using testing_support::netguard_fixture;
using testing_support::TempDir;

// Entered before main, while the program has one thread, so every later child shares it.
const bool kOwnNetwork = enter_own_network();

using Routes = std::vector<RouteEntry>;

TEST(RouteParser, LayoutsOfEveryTool) {
  struct Case {
    const char* file;
    Routes routes;
    std::optional<RouteEntry> default_route;
  } cases[] = {
      // PowerShell's JSON, with a non-ASCII alias and two default routes.
      {"powershell-routes.json",
       {{"128.0.0.0/1", "Meta", "0.0.0.0"}, {"0.0.0.0/1", "Meta", "0.0.0.0"}},
       RouteEntry{"default", "以太网 2", "192.168.1.1"}},
      // route print: the interface column is an address.
      {"route-print.txt",
       {{"0.0.0.0/1", "198.18.0.1", "On-link"},
        {"1.0.0.0/8", "198.18.0.1", "On-link"},
        {"128.0.0.0/1", "198.18.0.1", "On-link"}},
       RouteEntry{"default", "192.168.1.23", "192.168.1.1"}},
      // ip -4 route show, captured: trailing blanks, "linkdown", a multipath route whose
      // next hops follow on tab-indented lines, two defaults.
      {"ip-route-linux.txt",
       {{"0.0.0.0/1", "clash0", ""},
        {"1.0.0.0/8", "eth0", "192.168.1.1"},
        {"64.0.0.0/2", "", ""},
        {"128.0.0.0/1", "clash0", ""}},
       RouteEntry{"default", "eth0", "192.168.1.1"}},
      // netstat -rn of a BSD system: short prefix forms.
      {"netstat-rn-macos.txt",
       {{"0.0.0.0/1", "utun4", "198.18.0.1"}, {"128.0.0.0/1", "utun4", "198.18.0.1"}},
       RouteEntry{"default", "en0", "192.168.1.1"}},
  };
  for (const Case& c : cases) {
    const RouteTable t = parse_route_output(netguard_fixture(c.file));
    EXPECT_EQ(t.routes, c.routes) << c.file;
    EXPECT_EQ(t.default_route, c.default_route) << c.file;
  }
}

TEST(RouteParser, JsonShapes) {
  struct Case {
    std::string json;
    Routes routes;
    std::optional<RouteEntry> default_route;
  } cases[] = {
      // A single route comes as an object.
      {R"({"DestinationPrefix":"0.0.0.0/0","InterfaceAlias":" Ethernet ","NextHop":"10.0.0.1"})",
       {},
       RouteEntry{"default", "Ethernet", "10.0.0.1"}},
      // The same split prefix twice on one alias is kept once; on two aliases twice.
      {R"([{"prefix":"0.0.0.0/1","interface":"Meta","gateway":"a"},
           {"prefix":"0.0/1","interface":"Meta","gateway":"b"},
           {"prefix":"0/1","interface":"Wintun","gateway":"c"}])",
       {{"0.0.0.0/1", "Meta", "a"}, {"0.0.0.0/1", "Wintun", "c"}},
       std::nullopt},
      // A blank first key decides; a non-string one passes to the next key.
      {R"([{"DestinationPrefix":"  ","prefix":"0.0.0.0/1","InterfaceAlias":"Meta"},
           {"DestinationPrefix":0,"prefix":"128.0.0.0/1","InterfaceAlias":"Meta"}])",
       {{"128.0.0.0/1", "Meta", ""}},
       std::nullopt},
      // Prefixes that are not default or split-default are dropped; DEFAULT is the default.
      {R"([{"destinationPrefix":"10.0.0.0/8","interfaceAlias":"Meta"},
           {"destinationPrefix":"0.0.0.0/2","interfaceAlias":"Meta"},
           {"destinationPrefix":"192.168.1.0/24","interfaceAlias":"Meta"},
           {"destinationPrefix":"DEFAULT","interfaceAlias":"Wi-Fi","nextHop":"g"},
           7, null, ["0.0.0.0/0"]])",
       {},
       RouteEntry{"default", "Wi-Fi", "g"}},
      {"[{\"DestinationPrefix\":\"1\",\"InterfaceAlias\":\"tun\xff\"}]",
       {{"1.0.0.0/8", "tun\xEF\xBF\xBD", ""}},
       std::nullopt},
      {R"([{"DestinationPrefix":"0.0.0.0/0")", {}, std::nullopt},
      {"\"0.0.0.0/0\"", {}, std::nullopt},
      {std::string(200000, '['), {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const RouteTable t = parse_route_output(c.json);
    EXPECT_EQ(t.routes, c.routes) << c.json.substr(0, 80);
    EXPECT_EQ(t.default_route, c.default_route) << c.json.substr(0, 80);
  }
}

TEST(RouteParser, AdapterNames) {
  for (const char* alias :
       {" Meta ", "Mihomo", "utun3", "TUN0", "Wintun Userspace Tunnel", "Clash", "my-clash"}) {
    EXPECT_TRUE(is_tun_adapter_name(alias)) << alias;
  }
  for (const char* alias : {"Ethernet", "Wi-Fi", "vEthernet (WSL)", "", "  ", "eth0"}) {
    EXPECT_FALSE(is_tun_adapter_name(alias)) << alias;
  }
  const Routes routes = {{"0.0.0.0/1", "Meta", ""},
                         {"128.0.0.0/1", " META ", ""},
                         {"1.0.0.0/8", "Meta 2", ""},
                         {"2.0.0.0/7", "", ""}};
  const auto on_meta = filter_routes_by_alias(routes, "meta");
  ASSERT_EQ(on_meta.size(), 2u);
  EXPECT_EQ(on_meta[0], &routes[0]);
  EXPECT_EQ(on_meta[1], &routes[1]);
  EXPECT_TRUE(filter_routes_by_alias(routes, " ").empty());
}

TEST(ReadDefaultRoutes, AFailingOrHungToolIsAnErrorNamingIt) {
  TempDir home;
  FakeEnv env(home.path());
  for (std::vector<std::string> command :
       {std::vector<std::string>{"sh", "-c", "echo default dev eth0; exit 1"},
        std::vector<std::string>{"no-such-route-tool"}, std::vector<std::string>{"sleep", "30"}}) {
    env.route_command = command;
    auto t = read_default_routes();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "无法读取系统路由（" + command[0] + "）。");
  }
  env.route_command = {"printf", "default via 10.0.0.1 dev eth0\n"};
  auto t = read_default_routes();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->default_route, (RouteEntry{"default", "eth0", "10.0.0.1"}));
}

// Runs `ip` with the arguments; fails the test when it fails.
void ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto run = platform::system_env().run_program(args, std::chrono::seconds(5), 4096);
  ASSERT_TRUE(run && run->exit_code == 0) << args[1] << " " << args[2] << " " << args[3];
}

TEST(ReadDefaultRoutes, TheSystemsOwnListing) {
  if (!kOwnNetwork) GTEST_SKIP() << "needs a network namespace of its own (root)";
  ip({"link", "set", "lo", "up"});
  ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0-peer"});
  ip({"link", "set", "eth0", "up"});
  ip({"addr", "add", "192.168.7.2/24", "dev", "eth0"});
  ip({"route", "add", "default", "via", "192.168.7.1", "dev", "eth0"});
  ip({"tuntap", "add", "dev", "Meta", "mode", "tun"});
  ip({"link", "set", "Meta", "up"});
  ip({"route", "add", "0.0.0.0/1", "dev", "Meta"});
  ip({"route", "add", "128.0.0.0/1", "dev", "Meta"});
  ip({"route", "add", "10.0.0.0/8", "dev", "Meta"});
  auto t = read_default_routes();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->default_route, (RouteEntry{"default", "eth0", "192.168.7.1"}));
  EXPECT_EQ(t->routes, (Routes{{"0.0.0.0/1", "Meta", ""}, {"128.0.0.0/1", "Meta", ""}}));
}

}  // namespace
}  // namespace larkspan
