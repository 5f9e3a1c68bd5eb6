// Settings that the system leaves to the build: the panel hosts and what later modules add.
// Defaults are compiled in from settings/defaults.json; an override file can replace any key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/result.h"

namespace larkspan {

struct Settings {
  /// The service's main and alternate panel hosts (host names, optionally with a port).
  std::string panel_host;
  std::string alternate_panel_host;

  /// "https://" + main panel host + "/api/v1": the base used when no valid stored base exists.
  std::string DEFAULT_API_BASE;
  /// The origins raced when no catalogue is available: the alternate host first, then the main.
  std::vector<std::string> BUILTIN_ORIGINS;

  // API line catalogue and update check.
  /// The six addresses of the API line catalogue (apis.json), fetched at once in this order.
  std::vector<std::string> CATALOG_URLS;
  /// The service's website host (optionally with a port): it serves the update manifest.
  std::string website_host;
  /// "https://" + website host + "/client-update.json".
  std::string update_manifest_url;
  /// "https://" + website host + "/download/": the download page when the manifest names none.
  std::string download_page_url;
  /// PEM file of the certificate authorities to trust instead of the system store; empty for
  /// the system store.
  std::string ca_file;
};

/// The settings compiled into the program.
Settings builtin_settings();

/// The compiled-in defaults with every key of the override JSON object applied on top.
/// An override that is not a JSON object, or that gives a key a value of the wrong type, fails.
Result<Settings> settings_with_override(std::string_view override_json);

}  // namespace larkspan
