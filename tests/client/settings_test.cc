// The settings of the kernel runtime: their compiled-in defaults and the override file.
#include "client/settings.h"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

TEST(Settings, KernelRuntimeEndpointsHaveDefaults) {
  const Settings s = builtin_settings();
  EXPECT_TRUE(s.delay_test_url.starts_with("https://"));
  EXPECT_TRUE(s.delay_test_url.ends_with("/generate_204"));
  ASSERT_EQ(s.exit_probe_urls.size(), 2u);
  EXPECT_TRUE(s.exit_probe_urls[0].starts_with("https://"));
  EXPECT_TRUE(s.exit_probe_urls[0].ends_with("/geoip"));
  EXPECT_TRUE(s.exit_probe_urls[1].starts_with("http://"));
  EXPECT_TRUE(s.exit_probe_urls[1].ends_with("/json/?fields=countryCode,query"));
}

TEST(Settings, KernelRuntimeEndpointsCanBeOverridden) {
  auto s = settings_with_override(R"({"delay_test_url":"http://127.0.0.1:1/generate_204",)"
                                  R"("exit_probe_urls":["http://127.0.0.1:2/geoip"]})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->delay_test_url, "http://127.0.0.1:1/generate_204");
  EXPECT_EQ(s->exit_probe_urls, std::vector<std::string>{"http://127.0.0.1:2/geoip"});
  // Keys not named keep their defaults.
  EXPECT_EQ(s->CATALOG_URLS, builtin_settings().CATALOG_URLS);
}

TEST(Settings, KernelRuntimeEndpointsOfTheWrongTypeAreRefused) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"delay_test_url":5})", "设置项 delay_test_url 必须是文本。"},
      {R"({"exit_probe_urls":"http://x/"})", "设置项 exit_probe_urls 必须是文本列表。"},
      {R"({"exit_probe_urls":["http://x/",1]})", "设置项 exit_probe_urls 必须是文本列表。"},
      {R"({"catalog_urls":[null]})", "设置项 catalog_urls 必须是文本列表。"},
  };
  for (const auto& c : cases) {
    auto s = settings_with_override(c.json);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace larkspan
