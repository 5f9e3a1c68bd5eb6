#include "app/settings_file.h"

#include "app/files.h"

namespace larkspan {

Result<Settings> load_program_settings(const http::EnvLookup& env) {
  const auto path = env(kSettingsFileVariable);
  if (!path || path->empty()) return builtin_settings();
  auto text = read_file(*path);
  if (!text) return error("无法读取设置文件 " + *path + "：" + text.error());
  auto settings = settings_with_override(*text);
  if (!settings) return error("设置文件 " + *path + " 无效：" + settings.error());
  settings->environment = env;
  return settings;
}

}  // namespace larkspan
