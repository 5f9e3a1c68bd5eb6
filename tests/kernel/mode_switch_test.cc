// The controller half of the mode switch: which switches are refused, the PATCH it sends,
// config.yaml kept in step and put back when the kernel did not switch, and the stand-in
// kernel switching.
#include "kernel/mode_switch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/conn_log.h"
#include "client/yaml_doc.h"
#include "kernel/kernel_files.h"
#include "kernel_fixture.h"
#include "support/hanging_peer.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

using kernel_testing::FakeController;
using kernel_testing::Received;
using Answer = FakeController::Answer;
using testing_support::read_text;
using testing_support::write_text;

constexpr const char* kConfig =
    "mode: rule\n"
    "tun:\n"
    "  enable: true\n"
    "  stack: mips\n"
    "dns:\n"
    "  enhanced-mode: fake-ip\n";

// Nodes for a switch into global mode to select.
constexpr const char* kNodes =
    "proxies:\n"
    "  - {name: HK 1, type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: JP 2, type: socks5, server: 127.0.0.1, port: 2}\n";

class ModeSwitch : public ::testing::Test {
 protected:
  ModeSwitch() : state_(dir_.path(), std::nullopt) {}
  void hold(const std::string& mode) {
    kernel_testing::hold_run(state_, std::make_shared<kernel_testing::FakeChild>(), mode,
                             fake_.address(), "s3cret");
  }
  Status push(const std::string& mode) {
    auto plan = plan_mode_switch(state_, mode);
    EXPECT_TRUE(plan.ok()) << plan.error();
    return push_kernel_mode(dir_.path(), *plan);
  }
  std::string config() { return read_text(kernel_config_path(dir_.path())); }

  testing_support::TempDir dir_;
  AppState state_;
  std::atomic<int> status_{204};
  FakeController fake_{[this](const Received&) { return Answer{status_, ""}; }};
};

TEST_F(ModeSwitch, RefusedSwitchesChangeNothing) {
  EXPECT_EQ(plan_mode_switch(state_, "global").error(), "内核未连接。");
  hold("rule");
  struct Case {
    const char* mode;
    const char* error;
  } cases[] = {
      {"direct", "已不再提供直连模式。"},
      {"Global", "未知的代理模式。"},
      {"", "未知的代理模式。"},
      {"tun", "TUN 需要重新连接后才会改系统路由。请先断开，再选择 TUN 连接。网络未改动。"},
  };
  for (const auto& c : cases) {
    auto plan = plan_mode_switch(state_, c.mode);
    ASSERT_FALSE(plan.ok()) << c.mode;
    EXPECT_EQ(plan.error(), c.error) << c.mode;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ModeSwitch, ThePlanCopiesTheRun) {
  hold("tun");
  {
    std::lock_guard lock(state_.kernel.mu);
    state_.kernel.value.epoch = 7;
  }
  auto plan = plan_mode_switch(state_, "  global\t");
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->mode, "global");
  EXPECT_EQ(plan->kernel_mode, "global");
  EXPECT_EQ(plan->controller.address, fake_.address());
  EXPECT_EQ(plan->controller.secret, "s3cret");
  EXPECT_EQ(plan->run_mode, "tun");
  EXPECT_EQ(plan->epoch, 7u);
  auto stay = plan_mode_switch(state_, "tun");
  ASSERT_TRUE(stay.ok()) << stay.error();
  EXPECT_EQ(stay->kernel_mode, "rule");
}

TEST_F(ModeSwitch, OutOfTunTheFileGetsTunOffAndTheKernelTheMode) {
  write_text(kernel_config_path(dir_.path()), kConfig);
  hold("tun");
  ASSERT_TRUE(push("global").ok());
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].target, "/configs");
  EXPECT_EQ(requests[0].body, R"({"mode":"global","tun":{"enable":false}})");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer s3cret");

  auto doc = yaml::parse(config());
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_EQ(doc->entry_count(), 3u);
  EXPECT_EQ(doc->key_at(1).text(), "tun") << "the block keeps its place";
  EXPECT_EQ(doc->find("tun")->entry_count(), 1u);
  EXPECT_EQ(doc->find("tun")->find("enable")->text(), "false");
  EXPECT_EQ(doc->find("mode")->text(), "rule") << "the file's mode is not the switch's";
  struct stat st {};
  ASSERT_EQ(::stat(kernel_config_path(dir_.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "config.yaml holds the controller secret";
}

TEST_F(ModeSwitch, StayingInTunTouchesNoFile) {
  write_text(kernel_config_path(dir_.path()), kConfig);
  hold("tun");
  ASSERT_TRUE(push("tun").ok());
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].body, R"({"mode":"rule"})");
  EXPECT_EQ(config(), kConfig);
}

TEST_F(ModeSwitch, AFailedPatchPutsTheOldFileBack) {
  write_text(kernel_config_path(dir_.path()), kConfig);
  hold("rule");
  status_ = 500;
  Status st = push("global");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "代理模式没有下发（HTTP 500）。");
  EXPECT_EQ(config(), kConfig);

  status_ = 400;
  st = push("rule");
  EXPECT_EQ(st.error(), "代理模式没有下发（HTTP 400）。");
  EXPECT_EQ(config(), kConfig);

  kernel_testing::hold_run(state_, std::make_shared<kernel_testing::FakeChild>(), "rule",
                           testing_support::refused_host());
  st = push("global");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("代理模式没有下发。")) << st.error();
  EXPECT_GT(st.error().size(), std::string("代理模式没有下发。").size());
  EXPECT_EQ(config(), kConfig);
}

TEST_F(ModeSwitch, AFileItCannotRewriteStaysAsItIs) {
  hold("rule");
  ASSERT_TRUE(push("global").ok()) << "no config.yaml: the mode is still sent";
  EXPECT_FALSE(std::filesystem::exists(kernel_config_path(dir_.path())));
  for (const char* text : {"tun: [unclosed\n", "- a list\n- at the root\n"}) {
    write_text(kernel_config_path(dir_.path()), text);
    ASSERT_TRUE(push("global").ok()) << text;
    EXPECT_EQ(config(), text);
  }
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST(ModeLabel, OfTheConnectionLog) {
  EXPECT_EQ(mode_switched_message("tun"), "已切换代理模式：TUN。");
  EXPECT_EQ(mode_switched_message("global"), "已切换代理模式：全局。");
  EXPECT_EQ(mode_switched_message("rule"), "已切换代理模式：规则。");
  EXPECT_EQ(mode_label("Rule"), "Rule");
}

TEST(ModeSwitchAgainstStandIn, TheKernelSwitches) {
  ASSERT_TRUE(kernel_testing::in_own_network()) << "needs a network namespace (run as root)";
  testing_support::TempDir dir;
  AppState state(dir.path(), std::nullopt);
  auto kernel = std::make_shared<kernel_testing::StandIn>(
      dir.path(), kernel_testing::stand_in_config({.mode = "rule", .tun = true}));
  // The controller answers before the kernel has brought TUN up; a switch sent in between
  // would be undone by the bring-up, so the start is waited out as the readiness wait does.
  ASSERT_TRUE(kernel->log_shows("[TUN] Tun adapter listening at:")) << kernel->log();
  kernel_testing::hold_run(state, kernel, "tun", "127.0.0.1:9090");
  const ControllerTarget target{"127.0.0.1:9090", kernel_testing::kSecret};
  const auto client = make_controller_client(std::chrono::seconds(2));

  for (const char* mode : {"global", "rule"}) {
    auto plan = plan_mode_switch(state, mode);
    ASSERT_TRUE(plan.ok()) << plan.error();
    Status st = push_kernel_mode(dir.path(), *plan);
    ASSERT_TRUE(st.ok()) << st.error();
    auto configs = parse_controller_json(*controller_get(client, target, "/configs"));
    ASSERT_TRUE(configs.has_value());
    EXPECT_EQ((*configs)["mode"], mode);
    EXPECT_EQ((*configs)["tun"]["enable"], false);
  }
  EXPECT_NE(read_text(kernel_config_path(dir.path())).find("enable: false"), std::string::npos);
}

// The whole switch with hooks in place of the system proxy and the routes.
struct ProxyHooks {
  int applied = 0;
  int restored = 0;
  std::function<void()> after_apply = [] {};
  std::string apply_error;
  KernelHooks hooks() {
    KernelHooks h;
    h.apply_system_proxy = [this](const std::filesystem::path&,
                                  std::uint16_t port) -> Result<ProxyBackup> {
      EXPECT_EQ(port, 7899);
      ++applied;
      if (!apply_error.empty()) return error(apply_error);
      after_apply();
      return windows_backup("0x0", "", "<local>");
    };
    h.restore_system_proxy = [this](const std::filesystem::path&) -> Status {
      ++restored;
      return {};
    };
    h.take_net_snapshot = [](std::string_view mode) {
      NetSnapshot s;
      s.tun = mode == "tun";
      s.default_alias = "eth0";
      return s;
    };
    return h;
  }
};

TEST_F(ModeSwitch, TheWholeSwitchStoresTheModeAndLogsIt) {
  write_text(kernel_config_path(dir_.path()), kNodes);
  hold("tun");
  ProxyHooks p;
  ASSERT_TRUE(set_kernel_mode(state_, " rule ", p.hooks()).ok());
  EXPECT_EQ(p.applied, 1);
  EXPECT_EQ(p.restored, 0);
  EXPECT_EQ(state_.kernel.value.run->mode, "rule");
  EXPECT_EQ(state_.kernel.value.run->snapshot.default_alias, "eth0");
  EXPECT_EQ(load_conn_log(dir_.path()).back().message, "已切换代理模式：规则。");

  p.apply_error = "无法写入系统代理（x）。";
  EXPECT_EQ(set_kernel_mode(state_, "global", p.hooks()).error(),
            "系统代理没有挂到 127.0.0.1:7899。无法写入系统代理（x）。TUN 路由未改。");
}

// Into global mode the switch selects in GLOBAL what a connect in global mode would have; the
// kernel's GLOBAL group would otherwise send everything direct.
TEST_F(ModeSwitch, EnteringGlobalSelectsTheConnectsTarget) {
  const std::string with_tun = std::string("tun:\n  enable: true\n") + kNodes;
  const std::string with_auto = with_tun +
                                "proxy-groups:\n"
                                "  - {name: 节点选择, type: select, proxies: [HK 1, JP 2]}\n"
                                "  - {name: 快速, type: url-test, proxies: [HK 1, JP 2]}\n";
  struct Case {
    const char* what;
    const char* run_mode;
    std::optional<std::string> node;
    std::optional<std::string> config;
    const char* body;  // of the PUT /proxies/GLOBAL
  } cases[] = {
      {"the chosen node", "rule", "JP 2", with_auto, R"({"name":"JP 2"})"},
      {"the automatic group", "tun", std::nullopt, with_auto, R"({"name":"快速"})"},
      {"the first node", "rule", std::nullopt, with_tun, R"({"name":"HK 1"})"},
      {"the node without a file", "rule", "JP 2", std::nullopt, R"({"name":"JP 2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(kernel_config_path(dir_.path()));
    if (c.config) write_text(kernel_config_path(dir_.path()), *c.config);
    hold(c.run_mode);
    state_.kernel.value.run->node = c.node;
    const std::size_t before = fake_.requests().size();
    ProxyHooks p;
    Status st = set_kernel_mode(state_, "global", p.hooks());
    ASSERT_TRUE(st.ok()) << st.error();
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].method, "PATCH");
    EXPECT_EQ(requests[before + 1].method, "PUT");
    EXPECT_EQ(requests[before + 1].target, "/proxies/GLOBAL");
    EXPECT_EQ(requests[before + 1].body, c.body);
    EXPECT_EQ(p.applied, 1);

    // Staying in global mode and going back to rule mode select nothing.
    for (const char* mode : {"global", "rule"}) {
      ASSERT_TRUE(set_kernel_mode(state_, mode, p.hooks()).ok()) << mode;
    }
    ASSERT_EQ(fake_.requests().size(), before + 4);
    for (std::size_t i = before + 2; i < before + 4; ++i) {
      EXPECT_EQ(fake_.requests()[i].method, "PATCH");
    }
  }
}

TEST_F(ModeSwitch, AFailedSelectionUndoesTheSwitch) {
  const std::string config = std::string("tun:\n  enable: true\n") + kNodes;
  write_text(kernel_config_path(dir_.path()), config);
  hold("rule");
  fake_.set_script([](const Received& r) { return Answer{r.method == "PUT" ? 500 : 204, ""}; });
  ProxyHooks p;
  EXPECT_EQ(set_kernel_mode(state_, "global", p.hooks()).error(), "无法切换到所选节点（HTTP 500）。");
  EXPECT_EQ(this->config(), config);
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[2].method, "PATCH");
  EXPECT_EQ(requests[2].body, R"({"mode":"rule","tun":{"enable":false}})")
      << "the kernel goes back to the run's mode";
  EXPECT_EQ(p.applied, 0);
  EXPECT_EQ(state_.kernel.value.run->mode, "rule");
  EXPECT_TRUE(load_conn_log(dir_.path()).empty());

  // Nothing to select (no node chosen, no file): refused before anything changes.
  std::filesystem::remove(kernel_config_path(dir_.path()));
  EXPECT_EQ(set_kernel_mode(state_, "global", p.hooks()).error(),
            "无法切换到所选节点。内核配置里没有节点。");
  EXPECT_EQ(fake_.requests().size(), 3u);
}

// A disconnect, or a start that replaced the run, between the PATCH and the store: the switch
// neither keeps the proxy pointed at 7899 for nobody nor stores its mode in another run.
TEST_F(ModeSwitch, ASwitchThatLostItsRunLeavesTheProxyToTheSlot) {
  struct Case {
    const char* what;
    std::function<void(AppState&)> meanwhile;
    bool restored;
    const char* run_mode;  // the slot's run afterwards; null for none
  } cases[] = {
      {"a disconnect", [](AppState& s) { kernel_testing::drop_run(s); }, true, nullptr},
      {"a new rule-mode run",
       [this](AppState& s) {
         kernel_testing::hold_run(s, std::make_shared<kernel_testing::FakeChild>(), "rule",
                                  fake_.address(), "another secret");
       },
       false, "rule"},
      {"a new TUN run",
       [this](AppState& s) {
         kernel_testing::hold_run(s, std::make_shared<kernel_testing::FakeChild>(), "tun",
                                  fake_.address(), "another secret");
       },
       true, "tun"},
  };
  write_text(kernel_config_path(dir_.path()), kNodes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hold("rule");
    ProxyHooks p;
    p.after_apply = [&] { c.meanwhile(state_); };
    EXPECT_EQ(set_kernel_mode(state_, "global", p.hooks()).error(), "内核未连接。");
    EXPECT_EQ(p.restored, c.restored ? 1 : 0);
    if (c.run_mode) {
      ASSERT_TRUE(state_.kernel.value.run);
      EXPECT_EQ(state_.kernel.value.run->mode, c.run_mode);
    } else {
      EXPECT_FALSE(state_.kernel.value.run);
    }
    for (const auto& e : load_conn_log(dir_.path())) EXPECT_NE(e.message, "已切换代理模式：全局。");
  }
  // A run that went before the proxy step: the proxy is never touched.
  hold("rule");
  ProxyHooks p;
  status_ = 204;
  fake_.set_script([this](const Received&) {
    kernel_testing::drop_run(state_);
    return Answer{204, ""};
  });
  EXPECT_EQ(set_kernel_mode(state_, "global", p.hooks()).error(), "内核未连接。");
  EXPECT_EQ(p.applied, 0);
}

}  // namespace
}  // namespace larkspan
