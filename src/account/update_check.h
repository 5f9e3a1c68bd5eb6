// The update check: fetches the manifest client-update.json from the service's website and
// tells the page whether a newer client exists and where to get it. It never fails: whatever
// goes wrong, the answer is the neutral one (nothing newer known, the default download page).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/settings.h"

namespace larkspan {

/// The answer of check_app_update.
struct UpdateInfo {
  bool ok = true;
  std::string message;
  std::string current;
  std::string latest;
  bool newer = false;
  std::string download_url;

  bool operator==(const UpdateInfo&) const = default;
};

/// `{"ok":…,"message":…,"current":…,"latest":…,"newer":…,"downloadUrl":…}`, compact.
std::string serialize_update_info(const UpdateInfo& info);

/// Major, minor and patch, compared in that order.
struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const VersionTriple&) const = default;
};

/// The leftmost "N.N.N" of ASCII digits in the text (so "v2.0.0-rc1" gives 2.0.0). Each number
/// saturates at the largest 64-bit value. None when there is no such run.
std::optional<VersionTriple> parse_version(std::string_view text);

/// The neutral answer: nothing newer known, the default download page.
UpdateInfo update_reply_default(std::string current, std::string download_page);

/// The member `key` of a JSON object when it is a text that, trimmed, begins with "https://"
/// or "http://"; the trimmed text. None for anything else.
std::optional<std::string> read_url_field(const nlohmann::json& object, std::string_view key);

/// The check against the manifest of the settings; `timeout` bounds the whole request.
UpdateInfo check_app_update(const Settings& settings, std::string_view current,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace larkspan
