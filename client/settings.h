// Settings that the system leaves to the build: the panel hosts and what later modules add.
// Defaults are compiled in from settings/defaults.json; an override file can replace any key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http.h"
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

  // Hosts written into the kernel configuration.
  /// The public resolver asked over DNS-over-HTTPS in TUN mode: "https://{host}/dns-query".
  std::string doh_resolver_host;
  /// A phone maker's app-market domain that must never get a fake IP: "+.{domain}".
  std::string app_market_domain;
  /// A phone platform's push-notification domain the sniffer leaves alone: "+.{domain}".
  std::string push_notification_domain;

  /// Password of the encrypted transport on the service's own hosts when LARKSPAN_SEC_PASSWORD
  /// is unset: shared with the panel operator, 8 lower-case hexadecimal characters.
  std::string BUILTIN_TRANSPORT_PASSWORD;
  /// PEM file of the certificate authorities trusted for HTTPS instead of the system store;
  /// empty for the system store. Verification itself is never optional.
  std::string ca_file;

  /// Where the program reads its environment variables (not a key of the settings file): the
  /// process environment, or a test's table.
  http::EnvLookup environment = http::process_env;

  // API line catalogue and update check.
  /// The six addresses of the API line catalogue (apis.json), fetched at once in this order.
  std::vector<std::string> CATALOG_URLS;
  /// The service's website host (optionally with a port): it serves the update manifest.
  std::string website_host;
  /// "https://" + website host + "/client-update.json".
  std::string update_manifest_url;
  /// "https://" + website host + "/download/": the download page when the manifest names none.
  std::string download_page_url;

  // Kernel runtime.
  /// The page the kernel fetches through a node to measure its delay; it answers 204.
  std::string delay_test_url;
  /// The public-address lookups, asked in this order, each answering a GET with a JSON object
  /// of the caller's address and two-letter country ("ip"/"country_code" or
  /// "query"/"countryCode").
  std::vector<std::string> exit_probe_urls;
};

/// The settings compiled into the program.
Settings builtin_settings();

/// The compiled-in defaults with every key of the override JSON object applied on top.
/// An override that is not a JSON object, or that gives a key a value of the wrong type, fails.
Result<Settings> settings_with_override(std::string_view override_json);

}  // namespace larkspan
