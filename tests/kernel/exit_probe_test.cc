// The exit probes: which lookup answers count, the order of the lookups, and both probes
// against local lookup services, directly and through the stand-in kernel and its node.
#include "kernel/exit_probe.h"

#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

using kernel_testing::LocalService;

TEST(ExitAddress, OnlyAddressesWorthShowing) {
  struct Case {
    const char* text;
    bool usable;
  } cases[] = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"192.0.3.1", true},
      {"203.0.113.5", false},
      {"192.0.2.1", false},
      {"198.51.100.7", false},
      {"01.2.3.4", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.", false},
      {"1..2.3", false},
      {"1234.1.1.1", false},
      {"2001:db8::1", true},
      {"::1", true},
      {"::ffff:1.2.3.4", true},
      {"a", false},
      {"", false},
      {"fe80::1%eth0", false},
      {"2001:db8::g", false},
      {"1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7", true},
      {"1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_usable_exit_address(c.text), c.usable) << c.text;
}

TEST(ExitAnswer, EitherServicesKeys) {
  struct Case {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"ip":" 1.2.3.4 ","country_code":" us "})", "US 1.2.3.4"},
      {R"({"query":"5.6.7.8","countryCode":"JP"})", "JP 5.6.7.8"},
      {R"({"ip":"2001:db8::1","country_iso":"de"})", "DE 2001:db8::1"},
      {R"({"ip":7,"query":"5.6.7.8","country_code":1,"countryCode":"hk"})", "HK 5.6.7.8"},
      {R"({"ip":"1.2.3.4","country_code":"USA"})", std::nullopt},
      {R"({"ip":"1.2.3.4","country_code":"U1"})", std::nullopt},
      {R"({"ip":"1.2.3.4"})", std::nullopt},
      {R"({"ip":"203.0.113.9","country_code":"US"})", std::nullopt},
      {R"(["1.2.3.4","US"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_exit_answer(c.body), c.want) << c.body;
  EXPECT_EQ(write_exit_probe_reply({"US 1.2.3.4", ""}), R"({"direct":"US 1.2.3.4","proxy":""})");
}

TEST(ExitProbe, TriesTheLookupsInOrder) {
  LocalService first, second;
  first.answer("/geoip", 200, R"({"ip":"203.0.113.1","country_code":"US"})");
  second.answer("/json/", 200, R"({"query":"5.6.7.8","countryCode":"jp"})");
  ExitProbeClient client{{first.url("/geoip"), second.url("/json/?fields=countryCode,query")}};
  EXPECT_EQ(probe_exit(client), "JP 5.6.7.8");
  EXPECT_EQ(first.hits("/geoip"), 1);
  EXPECT_EQ(second.hits("/json/"), 1);

  // A failed status moves on as well; when nothing answers usably the result is empty.
  first.answer("/geoip", 500, R"({"ip":"1.2.3.4","country_code":"US"})");
  second.answer("/json/", 200, "{}");
  EXPECT_EQ(probe_exit(client), "");
  // The first usable answer ends the probe.
  first.answer("/geoip", 200, R"({"ip":"1.2.3.4","country_code":"US"})");
  EXPECT_EQ(probe_exit(client), "US 1.2.3.4");
  EXPECT_EQ(second.hits("/json/"), 2);
}

class ExitProbes : public ::testing::Test {
 protected:
  ExitProbes() : state_(dir_.path(), std::nullopt), recording_(state_) {
    lookup_.answer("/geoip", 200, R"({"ip":"1.2.3.4","country_code":"us"})");
  }
  ExitProbeReply probe(std::string_view mode) {
    return probe_exits(state_, mode, {lookup_.url("/geoip")}, "", recording_.hooks);
  }

  testing_support::TempDir dir_;
  AppState state_;
  kernel_testing::RecordingHooks recording_;
  LocalService lookup_;
};

TEST_F(ExitProbes, NothingWithoutALiveKernel) {
  EXPECT_EQ(write_exit_probe_reply(probe("rule")), R"({"direct":"","proxy":""})");
  auto child = std::make_shared<kernel_testing::FakeChild>();
  child->dead = true;
  kernel_testing::hold_run(state_, child, "rule", "127.0.0.1:9");
  EXPECT_EQ(write_exit_probe_reply(probe("rule")), R"({"direct":"","proxy":""})");
  EXPECT_EQ(lookup_.hits("/geoip"), 0);
}

TEST_F(ExitProbes, OnlyTheDirectProbeForAnotherMode) {
  kernel_testing::hold_run(state_, std::make_shared<kernel_testing::FakeChild>(), "rule",
                           "127.0.0.1:9");
  for (const char* mode : {"direct", "", "Rule", "rule-ish"}) {
    const ExitProbeReply r = probe(mode);
    EXPECT_EQ(r.direct, "US 1.2.3.4") << mode;
    EXPECT_EQ(r.proxy, "") << mode;
  }
  EXPECT_EQ(lookup_.hits("/geoip"), 4);
}

TEST_F(ExitProbes, DirectAndThroughTheKernelsNode) {
  ASSERT_TRUE(kernel_testing::in_own_network()) << "needs a network namespace (run as root)";
  // The node sends every tunnel to the far side, whose lookup sees another address.
  LocalService far_side;
  far_side.answer("/geoip", 200, R"({"ip":"5.6.7.8","country_code":"jp"})");
  kernel_testing::HttpNode node(far_side.port());
  auto kernel = std::make_shared<kernel_testing::StandIn>(
      dir_.path(), kernel_testing::stand_in_config({.node_port = node.port()}));
  ASSERT_TRUE(kernel->log_shows("Mixed(http+socks) proxy listening at: 127.0.0.1:7899"));
  kernel_testing::hold_run(state_, kernel, "rule", "127.0.0.1:9090");

  const std::string url = "http://localhost:" + std::to_string(lookup_.port()) + "/geoip";
  // The page's mode only decides whether the second probe is made; the kernel routes it.
  for (const char* mode : {" rule ", "global", "tun"}) {
    const int tunnels = node.tunnels();
    const ExitProbeReply r = probe_exits(state_, mode, {url}, "", recording_.hooks);
    EXPECT_EQ(r.direct, "US 1.2.3.4") << mode;
    EXPECT_EQ(r.proxy, "JP 5.6.7.8") << mode;
    EXPECT_EQ(node.tunnels(), tunnels + 1) << mode;
  }
  EXPECT_NE(kernel->log().find(":" + std::to_string(lookup_.port())), std::string::npos)
      << "the kernel carried the proxied probes";
}

}  // namespace
}  // namespace larkspan
