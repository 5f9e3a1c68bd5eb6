// The window keeps the light look whatever the system's theme: a dark variant of the theme in
// use is replaced by its light form.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::shell {

/// The theme to use for a GTK theme text (a `GTK_THEME` value "Name" or "Name:variant", or a
/// theme name): the name without its variant and without a "-dark" ending (in any letter case),
/// or "Adwaita" when nothing is left. GTK itself falls back to Adwaita when no light theme of
/// that name is installed.
std::string light_theme_name(std::string_view theme);

}  // namespace larkspan::shell
