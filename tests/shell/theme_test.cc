#include "shell/theme.h"

#include <gtest/gtest.h>

namespace larkspan::shell {
namespace {

TEST(LightTheme, DarkVariantsAndNamesBecomeTheirLightForm) {
  struct Case {
    const char* theme;
    const char* light;
  } cases[] = {
      {"Adwaita", "Adwaita"},      {"Adwaita:dark", "Adwaita"},
      {"Adwaita-dark", "Adwaita"}, {"Arc-Dark", "Arc"},
      {"Yaru-dark:dark", "Yaru"},  {"Darkly", "Darkly"},  // only the ending names a variant
      {"Raleigh", "Raleigh"},      {":dark", "Adwaita"},
      {"-dark", "Adwaita"},
  };
  for (const Case& c : cases) EXPECT_EQ(light_theme_name(c.theme), c.light) << c.theme;
}

}  // namespace
}  // namespace larkspan::shell
