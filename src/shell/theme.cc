#include "shell/theme.h"

#include "client/text.h"

namespace larkspan::shell {

std::string light_theme_name(std::string_view theme) {
  std::string_view name = theme.substr(0, theme.find(':'));
  constexpr std::string_view kDark = "-dark";
  if (name.size() >= kDark.size() &&
      ascii_lower(name.substr(name.size() - kDark.size())) == kDark) {
    name.remove_suffix(kDark.size());
  }
  return name.empty() ? std::string("Adwaita") : std::string(name);
}

}  // namespace larkspan::shell
