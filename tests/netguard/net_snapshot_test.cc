// The snapshot taken at connect and the drift check of every status poll.
#include "netguard/net_snapshot.h"

#include <gtest/gtest.h>

#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

using testing_support::FakeEnv;
using testing_support::TempDir;

const SystemProxy kOwn{"127.0.0.1", 7899, true};
const SystemProxy kOwnLocalhost{"localhost", 7899, true};
const SystemProxy kOwnV6{"[::1]", 7899, true};
const SystemProxy kOtherPort{"127.0.0.1", 7890, true};
const SystemProxy kOnWithoutHost{"", 0, true};
const SystemProxy kOff{"", 0, false};

RouteTable table(std::vector<RouteEntry> split, std::string default_alias = "Ethernet") {
  RouteTable t;
  t.routes = std::move(split);
  if (!default_alias.empty()) t.default_route = RouteEntry{"default", default_alias, "10.0.0.1"};
  return t;
}

const RouteTable kPlain = table({});
const RouteTable kOwnTun =
    table({{"0.0.0.0/1", "Meta", ""}, {"128.0.0.0/1", "Meta", ""}}, "Ethernet");

TEST(NetSnapshot, RecordsTheDefaultAliasAndTheOwnTunRoutes) {
  RouteTable t = kOwnTun;
  t.routes.push_back({"1.0.0.0/8", "Wintun", ""});
  const NetSnapshot tun = net_snapshot_of("tun", t);
  EXPECT_EQ(tun.own_alias, "Meta");
  EXPECT_EQ(tun.default_alias, "Ethernet");
  EXPECT_EQ(tun.split_prefixes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_TRUE(tun.tun);
  const NetSnapshot rule = net_snapshot_of("rule", t);
  EXPECT_TRUE(rule.split_prefixes.empty());
  EXPECT_FALSE(rule.tun);
  EXPECT_FALSE(net_snapshot_of("TUN", t).tun);

  // An unreadable route table is an empty one.
  TempDir home;
  FakeEnv env(home.path());
  env.route_command = {"false"};
  const NetSnapshot blind = take_net_snapshot("tun");
  EXPECT_EQ(blind.default_alias, "");
  EXPECT_TRUE(blind.split_prefixes.empty());
  EXPECT_TRUE(blind.tun);
}

TEST(DriftCheck, Table) {
  const NetSnapshot rule = net_snapshot_of("rule", kPlain);
  const NetSnapshot tun = net_snapshot_of("tun", kOwnTun);
  const NetSnapshot tun_blind = net_snapshot_of("tun", RouteTable{});
  struct Case {
    const char* what;
    const NetSnapshot& snapshot;
    const SystemProxy& proxy;
    RouteTable routes;
    std::optional<std::string> message;
  } cases[] = {
      {"own proxy", rule, kOwn, kPlain, std::nullopt},
      {"own proxy as localhost", rule, kOwnLocalhost, kPlain, std::nullopt},
      {"own proxy as [::1]", rule, kOwnV6, kPlain, std::nullopt},
      {"proxy moved to another port", rule, kOtherPort, kPlain,
       "系统代理已变成 127.0.0.1:7890，不是本客户端写下的 127.0.0.1:7899。已断开，"
       "并清掉本客户端的系统代理。未结束其它进程。"},
      {"proxy cleared", rule, kOff, kPlain,
       "系统代理已变成 系统代理未开启，不是本客户端写下的 127.0.0.1:7899。已断开，"
       "并清掉本客户端的系统代理。未结束其它进程。"},
      {"proxy on without a host", rule, kOnWithoutHost, kPlain,
       "系统代理已变成 系统代理已开启，不是本客户端写下的 127.0.0.1:7899。已断开，"
       "并清掉本客户端的系统代理。未结束其它进程。"},
      {"a proxy in TUN mode", tun, kOwn, kOwnTun,
       "系统代理被设为 127.0.0.1:7899。本客户端的 TUN 模式没有写系统代理。已断开，"
       "并清掉本客户端的系统代理和 TUN 路由。未结束其它进程。"},
      {"own TUN routes", tun, kOff, kOwnTun, std::nullopt},
      {"split routes on another TUN", tun, kOff,
       table({{"0.0.0.0/1", "Wintun Userspace Tunnel", ""},
              {"128.0.0.0/1", "Wintun Userspace Tunnel", ""}}),
       "0.0.0.0/1 已改到 Wintun Userspace Tunnel，不是本客户端的 Meta。已断开，"
       "并清掉本客户端的系统代理和 TUN 路由。未结束其它进程。"},
      {"split route without an alias", tun, kOff, table({{"0.0.0.0/1", " ", ""}}),
       "0.0.0.0/1 已改到 未知网卡，不是本客户端的 Meta。已断开，"
       "并清掉本客户端的系统代理和 TUN 路由。未结束其它进程。"},
      {"own routes in another letter case", tun, kOff, table({{"0.0.0.0/1", " META ", ""}}),
       std::nullopt},
      {"own TUN routes gone", tun, kOff, kPlain,
       "本客户端的 TUN 路由已不在 Meta 上。已断开，并清掉本客户端的系统代理和 TUN 路由。"
       "未结束其它进程。"},
      {"no own routes recorded, none now", tun_blind, kOff, kPlain, std::nullopt},
      {"a split route left in global mode", rule, kOwn, table({{"0.0.0.0/1", "Meta", ""}}),
       "出现了本客户端没有写的 TUN 路由 0.0.0.0/1（Meta）。已断开，并清掉本客户端的系统代理。"
       "未结束其它进程。"},
      {"default route to another ordinary adapter", rule, kOwn, table({}, "Wi-Fi"), std::nullopt},
      {"default route to another program's TUN", rule, kOwn, table({}, "Clash"),
       "默认路由已改到 Clash。不是本客户端写的。已断开，并清掉本客户端的系统代理。"
       "未结束其它进程。"},
      {"default route to another TUN in TUN mode", tun, kOff,
       table({{"0.0.0.0/1", "Meta", ""}}, "utun3"),
       "默认路由已改到 utun3。不是本客户端写的。已断开，并清掉本客户端的系统代理和 TUN 路由。"
       "未结束其它进程。"},
      {"default route to the own TUN", rule, kOwn, table({}, "Meta"), std::nullopt},
      {"default alias in another letter case", rule, kOwn, table({}, "ETHERNET"), std::nullopt},
      {"no default route", rule, kOwn, table({}, ""), std::nullopt},
      // Recorded without a readable table: every TUN-like default other than the own counts.
      {"blind snapshot, tun default", tun_blind, kOff, table({{"0.0.0.0/1", "Meta", ""}}, "tun0"),
       "默认路由已改到 tun0。不是本客户端写的。已断开，并清掉本客户端的系统代理和 TUN 路由。"
       "未结束其它进程。"},
  };
  for (const Case& c : cases) {
    auto drift = check_network_drift(c.snapshot, c.proxy, c.routes);
    EXPECT_EQ(drift ? std::optional<std::string>(drift->message) : std::nullopt, c.message)
        << c.what;
  }
}

TEST(DriftCheck, TheSameTunDefaultAliasAsRecordedIsNoDrift) {
  // A default route that was already on a TUN-like adapter at connect is not a change.
  const NetSnapshot s = net_snapshot_of("rule", table({}, "clash0"));
  EXPECT_EQ(check_network_drift(s, kOwn, table({}, "CLASH0")), std::nullopt);
  EXPECT_NE(check_network_drift(s, kOwn, table({}, "clash1")), std::nullopt);
}

}  // namespace
}  // namespace larkspan
