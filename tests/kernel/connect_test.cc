// The power button end to end: the fake panel serves a subscription whose nodes are local
// SOCKS5 proxies, the start installs and runs the stand-in kernel, the system proxy lives in the
// platform fake, and every test ends with the one disconnect sequence.
#include "kernel/connect.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <memory>

#include "account/prefetch.h"
#include "app/conn_log.h"
#include "client/http.h"
#include "kernel/controller.h"
#include "kernel/disconnect.h"
#include "kernel/mode_switch.h"
#include "kernel/status.h"
#include "kernel_fixture.h"
#include "netguard/kernel_process.h"
#include "netguard/leftovers.h"
#include "netguard/system_proxy.h"
#include "support/signed_in_panel.h"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using kernel_testing::HttpNode;
using kernel_testing::LocalService;
using nlohmann::json;

const platform::ProxyValues kUserProxy{"0x0", "10.0.0.2:8080", "<local>"};

bool same_values(const platform::ProxyValues& a, const platform::ProxyValues& b) {
  return a.enable == b.enable && a.server == b.server && a.bypass == b.bypass;
}

bool mixed_port_open() {
  return http::probe_tcp("127.0.0.1", MIXED_PORT, std::chrono::milliseconds(200));
}

// Processes that run this data folder's kernel executable.
int kernels_running(const fs::path& data_dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (pid_alive(pid) && is_own_kernel_process(data_dir, pid)) ++n;
  }
  return n;
}

// The kernel's TUN device in this namespace (sysfs shows the namespace it was mounted in).
bool meta_device() { return std::system("ip link show Meta >/dev/null 2>&1") == 0; }

class Connect : public ::testing::Test {
 protected:
  Connect() : node1_(0, true), node2_(0, true) {
    target_.answer("/hello", 200, "hello through the node");
    p_.panel.set_subscription(
        "proxies:\n"
        "  - {name: SG 1, type: socks5, server: 127.0.0.1, port: " +
        std::to_string(node1_.port()) +
        "}\n"
        "  - {name: SG 2, type: socks5, server: 127.0.0.1, port: " +
        std::to_string(node2_.port()) +
        "}\n"
        "proxy-groups:\n"
        "  - {name: 节点选择, type: select, proxies: [SG 1, SG 2]}\n"
        "rules:\n"
        "  - MATCH,节点选择\n");
    p_.f.env.set_proxy_values(kUserProxy);
  }

  void SetUp() override {
    ASSERT_TRUE(kernel_testing::in_own_network()) << "needs a network namespace (run as root)";
  }

  void TearDown() override { (void)run_disconnect(state()); }

  AppState& state() { return *p_.f.state; }
  fs::path dir() { return p_.f.data_dir(); }

  KernelStatus connect(const std::string& mode, const std::string& node) {
    return connect_kernel(p_.f.app, state(), mode, node, hooks_, timing_);
  }

  // GET of the target through 127.0.0.1:7899; the body, or empty.
  std::string through_proxy() {
    httplib::Client client("127.0.0.1", target_.port());
    client.set_proxy("127.0.0.1", MIXED_PORT);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    auto res = client.Get("/hello");
    return res && res->status == 200 ? res->body : std::string();
  }

  // Tunnels the node opened to the target so far.
  int carried_to_target(HttpNode& node) {
    int n = 0;
    for (std::uint16_t port : node.destinations()) n += port == target_.port() ? 1 : 0;
    return n;
  }

  std::vector<ConnEvent> log() { return load_conn_log(dir()); }

  bool starting() {
    std::lock_guard lock(state().kernel.mu);
    return state().kernel.value.starting;
  }

  ControllerTarget controller() {
    std::lock_guard lock(state().kernel.mu);
    const auto& run = state().kernel.value.run;
    return run ? ControllerTarget{run->controller, run->secret} : ControllerTarget{};
  }

  testing_support::SignedInPanel p_;
  HttpNode node1_;
  HttpNode node2_;
  LocalService target_;
  KernelHooks hooks_ = default_kernel_hooks(*p_.f.state);
  StartTiming timing_;
};

TEST_F(Connect, RuleAndGlobalCarryTrafficThroughTheChosenNode) {
  struct Case {
    const char* mode;
    const char* node;
    HttpNode* chosen;
    HttpNode* other;
    const char* message;
  } cases[] = {
      {"rule", " SG 2 ", &node2_, &node1_, "已连接。规则，流量走 127.0.0.1:7899。节点 SG 2。"},
      {"global", "SG 1", &node1_, &node2_, "已连接。全局，流量走 127.0.0.1:7899。节点 SG 1。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const KernelStatus on = connect(c.mode, c.node);
    ASSERT_EQ(on.phase, "on") << on.message;
    EXPECT_TRUE(on.ok);
    EXPECT_EQ(on.message, c.message);
    EXPECT_GT(on.connected_at_ms, 0u);
    EXPECT_FALSE(starting());
    EXPECT_EQ(log().back().message, c.message);

    // The system proxy points at the kernel, the user's values are in the backup.
    const platform::ProxyValues taken = p_.f.env.proxy_values();
    EXPECT_EQ(taken.enable, "0x1");
    EXPECT_EQ(taken.server, "127.0.0.1:7899");
    EXPECT_TRUE(fs::exists(kernel_dir(dir()) / "proxy-backup.json"));
    EXPECT_TRUE(read_subscribe_cache(dir())) << "the used subscription is cached";

    const int chosen_before = carried_to_target(*c.chosen);
    const int other_before = carried_to_target(*c.other);
    EXPECT_EQ(through_proxy(), "hello through the node");
    EXPECT_EQ(target_.hits("/hello"), chosen_before + other_before + 1);
    EXPECT_EQ(carried_to_target(*c.chosen), chosen_before + 1);
    EXPECT_EQ(carried_to_target(*c.other), other_before);

    // The status poll through the dispatcher sees the same kernel.
    auto status = p_.f.call("kernel_status");
    ASSERT_TRUE(status.resolved) << status.value;
    EXPECT_EQ(status.json()["phase"], "on") << status.value;
    EXPECT_EQ(status.json().size(), 13u);

    auto off = p_.f.call("disconnect_kernel");
    ASSERT_TRUE(off.resolved) << off.value;
    EXPECT_EQ(off.json()["phase"], "off") << off.value;
    EXPECT_EQ(off.json()["message"], "已断开。系统代理已按记录恢复。");
    EXPECT_FALSE(mixed_port_open());
    EXPECT_EQ(kernels_running(dir()), 0);
    EXPECT_TRUE(same_values(p_.f.env.proxy_values(), kUserProxy));
    EXPECT_FALSE(fs::exists(kernel_dir(dir()) / "mihomo.pid"));
    EXPECT_FALSE(fs::exists(kernel_dir(dir()) / "tun.stop"));
    EXPECT_FALSE(fs::exists(kernel_dir(dir()) / "proxy-backup.json"));
    EXPECT_EQ(log().back().level, "ok");
    EXPECT_EQ(log().back().message, "已断开。系统代理已按记录恢复。");
  }
}

// The kernel's GLOBAL group starts at DIRECT; the switch selects in it what a connect in global
// mode would have: the chosen node, or without one the first node.
TEST_F(Connect, ASwitchToGlobalKeepsTrafficOnTheConnectsNode) {
  struct Case {
    const char* node;
    const char* selected;
    HttpNode* chosen;
    HttpNode* other;
  } cases[] = {
      {"SG 2", "SG 2", &node2_, &node1_},
      {"", "SG 1", &node1_, &node2_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const KernelStatus on = connect("rule", c.node);
    ASSERT_EQ(on.phase, "on") << on.message;
    Status st = set_kernel_mode(state(), "global", hooks_);
    ASSERT_TRUE(st.ok()) << st.error();
    auto global = controller_get(make_controller_client(std::chrono::seconds(3)), controller(),
                                 "/proxies/GLOBAL");
    ASSERT_TRUE(global.ok()) << global.error();
    EXPECT_EQ(json::parse(*global)["now"], c.selected);

    const int chosen_before = carried_to_target(*c.chosen);
    const int other_before = carried_to_target(*c.other);
    EXPECT_EQ(through_proxy(), "hello through the node");
    EXPECT_EQ(carried_to_target(*c.chosen), chosen_before + 1);
    EXPECT_EQ(carried_to_target(*c.other), other_before);
    EXPECT_EQ(run_disconnect(state()).phase, "off");
  }
}

TEST_F(Connect, ThroughTheDispatcherWithAModeSwitchAndAReconnect) {
  auto first = p_.f.call("connect_kernel", {{"mode", "rule"}, {"nodeName", "SG 1"}});
  ASSERT_TRUE(first.resolved) << first.value;
  ASSERT_EQ(first.json()["phase"], "on") << first.value;

  auto switched = p_.f.call("set_kernel_mode", {{"mode", " global "}});
  ASSERT_TRUE(switched.resolved) << switched.value;
  EXPECT_EQ(switched.value, "null");
  auto configs =
      controller_get(make_controller_client(std::chrono::seconds(3)), controller(), "/configs");
  ASSERT_TRUE(configs.ok()) << configs.error();
  EXPECT_EQ(json::parse(*configs)["mode"], "global");
  EXPECT_EQ(log().back().message, "已切换代理模式：全局。");
  {
    std::lock_guard lock(state().kernel.mu);
    EXPECT_EQ(state().kernel.value.run->mode, "global");
  }
  auto refused = p_.f.call("set_kernel_mode", {{"mode", "tun"}});
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value,
            "TUN 需要重新连接后才会改系统路由。请先断开，再选择 TUN 连接。网络未改动。");

  // A connect while connected answers with the running kernel's status and starts nothing.
  auto again = p_.f.call("connect_kernel", {{"mode", "rule"}, {"nodeName", "SG 1"}});
  ASSERT_TRUE(again.resolved);
  EXPECT_EQ(again.json()["phase"], "on");
  EXPECT_EQ(again.json()["message"], "");

  auto off = p_.f.call("disconnect_kernel");
  ASSERT_TRUE(off.resolved);
  EXPECT_EQ(off.json()["phase"], "off");
  EXPECT_FALSE(mixed_port_open());

  // Right after the kill the kernel file is rewritten (a new file renamed over the old one)
  // and a new kernel starts from it.
  auto second = p_.f.call("connect_kernel", {{"mode", "global"}, {"nodeName", ""}});
  ASSERT_TRUE(second.resolved) << second.value;
  EXPECT_EQ(second.json()["phase"], "on") << second.value;
  EXPECT_EQ(second.json()["message"], "已连接。全局，流量走 127.0.0.1:7899。");
  auto missing = p_.f.call("connect_kernel", {{"mode", "rule"}});
  EXPECT_FALSE(missing.resolved);

  // Logout runs the same disconnect.
  auto out = p_.f.call("logout");
  ASSERT_TRUE(out.resolved) << out.value;
  EXPECT_FALSE(mixed_port_open());
  EXPECT_TRUE(same_values(p_.f.env.proxy_values(), kUserProxy));
  EXPECT_EQ(log().back().message, "已断开。系统代理已按记录恢复。");
  auto logged_out = p_.f.call("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}});
  ASSERT_TRUE(logged_out.resolved);
  EXPECT_EQ(logged_out.json()["message"], "尚未登录。");
}

// A disconnect that lands anywhere in the start: the start stops what it launched, the proxy is
// the user's, and the answer is a silent "off".
TEST_F(Connect, ADisconnectAnywhereInTheStartEndsItOff) {
  const KernelHooks real = hooks_;
  auto disconnect = [this, real] { (void)run_disconnect(state(), real); };
  struct Case {
    const char* where;
    std::function<void(KernelHooks&, StartTiming&)> inject;
  } cases[] = {
      {"leftover clean-up",
       [&](KernelHooks& h, StartTiming&) {
         h.stop_service_kernel = [&](const fs::path& d) {
           real.stop_service_kernel(d);
           disconnect();
         };
       }},
      {"pre-connect check",
       [&](KernelHooks& h, StartTiming&) {
         h.preflight_check = [&](const fs::path& d, std::string_view m) {
           auto r = real.preflight_check(d, m);
           disconnect();
           return r;
         };
       }},
      {"installation",
       [&](KernelHooks& h, StartTiming&) {
         h.install_kernel = [&](const fs::path& d) {
           auto r = real.install_kernel(d);
           disconnect();
           return r;
         };
       }},
      {"geodata",
       [&](KernelHooks& h, StartTiming&) {
         h.ensure_geodata = [&](const fs::path& d) {
           auto r = real.ensure_geodata(d);
           disconnect();
           return r;
         };
       }},
      {"launch",
       [&](KernelHooks& h, StartTiming&) {
         h.launch_kernel = [&](const fs::path& e, const fs::path& c, const fs::path& d, bool t) {
           auto r = real.launch_kernel(e, c, d, t);
           disconnect();
           return r;
         };
       }},
      {"readiness wait",
       [&](KernelHooks&, StartTiming& t) {
         // The wait's first look at the clock: a kernel that is ready at once never sleeps.
         t.readiness.clock.now = [&, once = std::make_shared<bool>(false)] {
           if (!*once) disconnect();
           *once = true;
           return std::chrono::steady_clock::now();
         };
       }},
      {"proxy takeover",
       [&](KernelHooks& h, StartTiming&) {
         h.apply_system_proxy = [&](const fs::path& d, std::uint16_t port) {
           auto r = real.apply_system_proxy(d, port);
           disconnect();
           return r;
         };
       }},
      {"route snapshot",
       [&](KernelHooks& h, StartTiming&) {
         h.take_net_snapshot = [&](std::string_view m) {
           auto r = real.take_net_snapshot(m);
           disconnect();
           return r;
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    hooks_ = real;
    timing_ = {};
    c.inject(hooks_, timing_);
    const std::size_t logged = log().size();
    const KernelStatus s = connect("rule", "SG 1");
    EXPECT_EQ(s.phase, "off") << s.message;
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.message, "");
    EXPECT_FALSE(starting());
    EXPECT_FALSE(state().kernel.value.run);
    EXPECT_FALSE(mixed_port_open());
    EXPECT_EQ(kernels_running(dir()), 0);
    EXPECT_TRUE(same_values(p_.f.env.proxy_values(), kUserProxy));
    // Only the disconnect's own entry.
    const auto entries = log();
    ASSERT_EQ(entries.size(), logged + 1);
    EXPECT_EQ(entries.back().level, "ok");
  }
}

TEST_F(Connect, ASecondConnectWhileOneStartsIsRefused) {
  const KernelHooks real = hooks_;
  std::optional<KernelStatus> second;
  hooks_.preflight_check = [&](const fs::path& d, std::string_view m) {
    second = connect_kernel(p_.f.app, state(), "global", "SG 2", real, timing_);
    return real.preflight_check(d, m);
  };
  const KernelStatus first = connect("rule", "SG 1");
  EXPECT_EQ(first.phase, "on") << first.message;
  ASSERT_TRUE(second);
  EXPECT_EQ(second->phase, "failed");
  EXPECT_FALSE(second->ok);
  EXPECT_EQ(second->message, "内核正在启动，不会再次启动。网络未改动。");
  for (const ConnEvent& e : log()) EXPECT_NE(e.message, second->message);
}

TEST_F(Connect, FailedStartsPutBackWhatThePreConnectCheckChanged) {
  // The user's proxy is on; the check switches it off as it does for another program's proxy.
  const platform::ProxyValues user_on{"0x1", "10.0.0.2:8080", "<local>"};
  p_.f.env.set_proxy_values(user_on);
  const KernelHooks real = hooks_;
  auto switch_off = [&](const fs::path& d) { ASSERT_TRUE(disable_foreign_system_proxy(d).ok()); };
  struct Case {
    const char* what;
    std::function<void(KernelHooks&)> inject;
    const char* message;
  } cases[] = {
      {"the check does not finish",
       [&](KernelHooks& h) {
         h.preflight_check = [&](const fs::path& d, std::string_view) -> PreflightOutcome {
           switch_off(d);
           throw std::runtime_error("lost");
         };
       },
       "连接前检查没有完成。网络未改动。"},
      {"the installation fails",
       [&](KernelHooks& h) {
         h.preflight_check = [&](const fs::path& d, std::string_view m) {
           auto r = real.preflight_check(d, m);
           switch_off(d);
           return r;
         };
         h.install_kernel = [](const fs::path&) -> Result<fs::path> { return error("装不上。"); };
       },
       "装不上。"},
      {"a step throws after the launch",
       [&](KernelHooks& h) {
         h.preflight_check = [&](const fs::path& d, std::string_view m) {
           auto r = real.preflight_check(d, m);
           switch_off(d);
           return r;
         };
         h.take_net_snapshot = [](std::string_view) -> NetSnapshot {
           throw std::runtime_error("routes");
         };
       },
       "内核启动没有完成。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hooks_ = real;
    c.inject(hooks_);
    const KernelStatus s = connect("rule", "SG 1");
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.message, c.message);
    EXPECT_FALSE(starting());
    EXPECT_FALSE(mixed_port_open());
    EXPECT_EQ(kernels_running(dir()), 0);
    EXPECT_TRUE(same_values(p_.f.env.proxy_values(), user_on));
    EXPECT_EQ(log().back().level, "error");
    EXPECT_EQ(log().back().message, c.message);
  }
}

TEST_F(Connect, ALogoutDuringTheStartKeepsTheOldAccountOutOfTheCache) {
  const KernelHooks real = hooks_;
  hooks_.preflight_check = [&](const fs::path& d, std::string_view m) {
    // What a logout does to the prefetch; the session stays so the start goes on.
    invalidate_prefetch(state());
    fs::remove(d / "subscribe-cache.yaml");
    return real.preflight_check(d, m);
  };
  const KernelStatus on = connect("rule", "SG 1");
  ASSERT_EQ(on.phase, "on") << on.message;
  EXPECT_FALSE(fs::exists(dir() / "subscribe-cache.yaml"));
}

TEST_F(Connect, ReadinessFailuresStopTheKernelAndSayWhy) {
  // The readiness texts themselves are the readiness tests'; here the start's reaction.
  ::setenv("LARKSPAN_STAND_IN_SNIFFING_OFF", "1", 1);
  const KernelStatus s = connect("rule", "SG 1");
  ::unsetenv("LARKSPAN_STAND_IN_SNIFFING_OFF");
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.message, "流量嗅探没有启用。内核已停止。");
  EXPECT_FALSE(mixed_port_open());
  EXPECT_EQ(kernels_running(dir()), 0);
  EXPECT_TRUE(same_values(p_.f.env.proxy_values(), kUserProxy));
  EXPECT_FALSE(fs::exists(kernel_dir(dir()) / "mihomo.pid"));
}

TEST_F(Connect, TunModeWithTheStandInsRealDevice) {
  // Root in this namespace: the kernel runs as our child and opens the "Meta" device itself.
  ::setenv("LARKSPAN_STAND_IN_CREATE_TUN", "1", 1);
  const KernelStatus on = connect("tun", "SG 1");
  ::unsetenv("LARKSPAN_STAND_IN_CREATE_TUN");
  ASSERT_EQ(on.phase, "on") << on.message;
  EXPECT_EQ(on.message, "已连接。TUN，流量走 TUN。节点 SG 1。");
  EXPECT_TRUE(meta_device());
  // No system proxy and no backup in TUN mode; the snapshot has the routes on the device.
  EXPECT_TRUE(same_values(p_.f.env.proxy_values(), kUserProxy));
  EXPECT_FALSE(fs::exists(kernel_dir(dir()) / "proxy-backup.json"));
  {
    std::lock_guard lock(state().kernel.mu);
    ASSERT_TRUE(state().kernel.value.run);
    EXPECT_TRUE(state().kernel.value.run->snapshot.tun);
    EXPECT_EQ(state().kernel.value.run->snapshot.own_alias, "Meta");
  }
  auto status = p_.f.call("kernel_status");
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(status.json()["phase"], "on") << status.value;

  const KernelStatus off = run_disconnect(state());
  EXPECT_EQ(off.phase, "off") << off.message;
  EXPECT_EQ(off.message, "已断开。TUN 已关闭，系统代理已按记录恢复。");
  EXPECT_TRUE(kernel_testing::poll_until([] { return !meta_device(); }));
  EXPECT_FALSE(mixed_port_open());
}

// The status poll ends a connection it cannot keep through the same disconnect sequence.
TEST_F(Connect, ADeadKernelOrAChangedProxyEndsTheConnection) {
  struct Case {
    const char* what;
    std::function<void()> happen;
    const char* phase;
    const char* message;
  } cases[] = {
      {"the kernel died",
       [this] {
         const auto pid = read_kernel_pid(dir());
         ASSERT_TRUE(pid);
         ::kill(static_cast<pid_t>(*pid), SIGKILL);
         ASSERT_TRUE(kernel_testing::poll_until([this] { return kernels_running(dir()) == 0; }));
       },
       "failed", "内核已退出。TUN 已尝试关闭，系统代理已尝试恢复。"},
      {"another program took the proxy",
       [this] {
         p_.f.env.set_proxy_values({"0x1", "10.9.9.9:3128", "<local>"});
       },
       "off", "系统代理已变成 10.9.9.9:3128，不是本客户端写下的 127.0.0.1:7899。已断开，"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(connect("rule", "SG 1").phase, "on");
    c.happen();
    auto status = p_.f.call("kernel_status");
    ASSERT_TRUE(status.resolved) << status.value;
    const json s = status.json();
    EXPECT_EQ(s["phase"], c.phase) << status.value;
    EXPECT_EQ(s["ok"], false);
    EXPECT_TRUE(s["message"].get<std::string>().starts_with(c.message)) << status.value;
    EXPECT_FALSE(mixed_port_open());
    EXPECT_EQ(kernels_running(dir()), 0);
    EXPECT_TRUE(same_values(p_.f.env.proxy_values(), kUserProxy));
    EXPECT_FALSE(fs::exists(kernel_dir(dir()) / "mihomo.pid"));
    EXPECT_EQ(log().back().level, "error");
    EXPECT_EQ(log().back().message, s["message"]);
  }
}

TEST_F(Connect, APanelThatFailsStartsNothing) {
  struct Case {
    const char* endpoint;
    fake_panel::Fault fault;
    const char* prefix;
    bool relogin;
  } cases[] = {
      {"/subscribe", {fake_panel::Fault::Kind::Status, false, 500}, "订阅配置拉取失败。", false},
      {"/user/getSubscribe", {fake_panel::Fault::Kind::Unauthorized}, "节点配置读取失败。", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    p_.panel.clear_faults();
    p_.panel.fail(c.endpoint, c.fault);
    const KernelStatus s = connect("rule", "SG 1");
    EXPECT_EQ(s.phase, "failed");
    EXPECT_TRUE(s.message.starts_with(c.prefix)) << s.message;
    EXPECT_EQ(s.relogin, c.relogin);
    EXPECT_EQ(p_.signed_in(), !c.relogin);
    EXPECT_EQ(fs::exists(dir() / "session.json"), !c.relogin);
    EXPECT_EQ(log().back().message, s.message);
    EXPECT_FALSE(mixed_port_open());
    EXPECT_FALSE(starting());
  }
}

TEST_F(Connect, AProxyTakeoverThatFailsStopsTheKernel) {
  hooks_.apply_system_proxy = [](const fs::path&, std::uint16_t) -> Result<ProxyBackup> {
    return error("无法写入系统代理（x）。");
  };
  const KernelStatus s = connect("global", "SG 1");
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.message,
            "系统代理没有挂到 127.0.0.1:7899。无法写入系统代理（x）。内核已停止，系统路由未改动。");
  EXPECT_FALSE(mixed_port_open());
  EXPECT_EQ(kernels_running(dir()), 0);
  EXPECT_FALSE(state().kernel.value.run);
  EXPECT_EQ(log().back().message, s.message);
}

}  // namespace
}  // namespace larkspan
