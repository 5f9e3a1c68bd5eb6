// kernel_status, test_proxy_delay and probe_exits as the page calls them through the
// dispatcher, with the delay-test and exit-lookup settings pointed at local services.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "support/app_fixture.h"

namespace larkspan {
namespace {

using nlohmann::json;
using testing_support::AppFixture;

TEST(KernelCommands, AnswerWithoutAKernel) {
  AppFixture f;
  struct Case {
    const char* command;
    json args;
    const char* want;
  } cases[] = {
      {"kernel_status", json::object(),
       R"({"ok":true,"relogin":false,"phase":"off","message":"","uploadBps":0,"downloadBps":0,)"
       R"("uploadTotal":0,"downloadTotal":0,"connectedAtMs":0,"proxyConnections":null,)"
       R"("directConnections":null,"memoryBytes":null,"dnsMode":""})"},
      {"test_proxy_delay",
       {{"name", "HK 1"}},
       R"({"ok":false,"delayMs":null,"message":"请先连接后再测延迟。"})"},
      {"test_proxy_delay",
       {{"name", "  "}},
       R"({"ok":false,"delayMs":null,"message":"没有要测的节点。"})"},
      {"probe_exits", {{"mode", "rule"}}, R"({"direct":"","proxy":""})"},
  };
  for (const auto& c : cases) {
    auto a = f.call(c.command, c.args);
    ASSERT_TRUE(a.resolved) << c.command << ": " << a.value;
    EXPECT_EQ(a.value, c.want) << c.command;
  }
  auto missing = f.call("test_proxy_delay", json::object());
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.value.find("name"), std::string::npos) << missing.value;
}

TEST(KernelCommands, AgainstTheStandInKernel) {
  ASSERT_TRUE(kernel_testing::in_own_network()) << "needs a network namespace (run as root)";
  kernel_testing::LocalService web;
  web.answer("/generate_204", 204, "");
  web.answer("/geoip", 200, R"({"ip":"1.2.3.4","country_code":"us"})");
  Settings settings = testing_support::test_settings();
  settings.delay_test_url = web.url("/generate_204");
  settings.exit_probe_urls = {"http://127.0.0.1:9/geoip", web.url("/geoip")};
  AppFixture f(settings);

  auto kernel =
      std::make_shared<kernel_testing::StandIn>(f.data_dir(), kernel_testing::stand_in_config({}));
  ASSERT_TRUE(kernel->log_shows("Mixed(http+socks) proxy listening at: 127.0.0.1:7899"));
  kernel_testing::hold_run(*f.state, kernel, "rule", "127.0.0.1:9090");
  // The system proxy as the start leaves it; anything else is drift the poll ends the run for.
  f.env.set_proxy_values({"0x1", "127.0.0.1:7899", "<local>"});

  auto status = f.call("kernel_status");
  ASSERT_TRUE(status.resolved) << status.value;
  const json s = status.json();
  EXPECT_EQ(s["phase"], "on");
  EXPECT_EQ(s["connectedAtMs"], 1700000000123u);
  EXPECT_TRUE(s["memoryBytes"].is_number_unsigned());
  EXPECT_EQ(s["dnsMode"], "Fake-IP");
  EXPECT_EQ(s.size(), 13u);

  auto delay = f.call("test_proxy_delay", {{"name", "DIRECT"}});
  ASSERT_TRUE(delay.resolved);
  EXPECT_EQ(delay.json()["ok"], true) << delay.value;
  EXPECT_GE(web.hits("/generate_204"), 1);

  auto exits = f.call("probe_exits", {{"mode", "global"}});
  ASSERT_TRUE(exits.resolved);
  EXPECT_EQ(exits.value, R"({"direct":"US 1.2.3.4","proxy":"US 1.2.3.4"})");
}

}  // namespace
}  // namespace larkspan
