#include "client/settings.h"

#include <nlohmann/json.hpp>

namespace larkspan {

extern const std::string_view kSettingsDefaultsJson;

namespace {

// A list of texts under `key`, when the key is present.
Status apply_text_list(const nlohmann::json& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return {};
  const std::string refused = std::string("设置项 ") + key + " 必须是文本列表。";
  if (!it->is_array()) return error(refused);
  std::vector<std::string> texts;
  for (const auto& text : *it) {
    if (!text.is_string()) return error(refused);
    texts.push_back(text.get<std::string>());
  }
  out = std::move(texts);
  return {};
}

Status apply_settings(const nlohmann::json& doc, Settings& s) {
  if (!doc.is_object()) return error("设置文件必须是一个 JSON 对象。");
  struct TextKey {
    const char* key;
    std::string Settings::*field;
  };
  static const TextKey kTextKeys[] = {
      {"panel_host", &Settings::panel_host},
      {"alternate_panel_host", &Settings::alternate_panel_host},
      // Hosts of the kernel configuration.
      {"doh_resolver_host", &Settings::doh_resolver_host},
      {"app_market_domain", &Settings::app_market_domain},
      {"push_notification_domain", &Settings::push_notification_domain},
      {"BUILTIN_TRANSPORT_PASSWORD", &Settings::BUILTIN_TRANSPORT_PASSWORD},
      // API line catalogue and update check.
      {"website_host", &Settings::website_host},
      {"ca_file", &Settings::ca_file},
      // Kernel runtime.
      {"delay_test_url", &Settings::delay_test_url},
  };
  for (const TextKey& k : kTextKeys) {
    auto it = doc.find(k.key);
    if (it == doc.end()) continue;
    if (!it->is_string()) return error(std::string("设置项 ") + k.key + " 必须是文本。");
    s.*(k.field) = it->get<std::string>();
  }
  s.DEFAULT_API_BASE = "https://" + s.panel_host + "/api/v1";
  s.BUILTIN_ORIGINS = {"https://" + s.alternate_panel_host, "https://" + s.panel_host};
  // API line catalogue and update check.
  if (Status st = apply_text_list(doc, "catalog_urls", s.CATALOG_URLS); !st) return st;
  s.update_manifest_url = "https://" + s.website_host + "/client-update.json";
  s.download_page_url = "https://" + s.website_host + "/download/";
  // Kernel runtime.
  return apply_text_list(doc, "exit_probe_urls", s.exit_probe_urls);
}

}  // namespace

Settings builtin_settings() {
  Settings s;
  // The defaults are part of the build; a parse failure here is a build fault.
  const Status st = apply_settings(nlohmann::json::parse(kSettingsDefaultsJson), s);
  (void)st;
  return s;
}

Result<Settings> settings_with_override(std::string_view override_json) {
  Settings s = builtin_settings();
  const auto doc = nlohmann::json::parse(override_json, nullptr, false);
  if (doc.is_discarded()) return error("设置文件不是有效的 JSON。");
  if (Status st = apply_settings(doc, s); !st) return error(st.error());
  return s;
}

}  // namespace larkspan
