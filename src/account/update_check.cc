#include "account/update_check.h"

#include <limits>

#include "account/commands.h"
#include "account/plain_client.h"
#include "client/json_util.h"
#include "client/text.h"

namespace larkspan {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the run of digits at `pos`, saturating instead of overflowing; `pos` ends behind it.
std::uint64_t read_number(std::string_view text, std::size_t& pos) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

// A dot followed by a digit at `pos`; steps over the dot.
bool dot_then_digit(std::string_view text, std::size_t& pos) {
  if (pos + 1 >= text.size() || text[pos] != '.' || !is_digit(text[pos + 1])) return false;
  ++pos;
  return true;
}

std::string version_text(const VersionTriple& v) {
  return "v" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.patch);
}

}  // namespace

std::string serialize_update_info(const UpdateInfo& info) {
  Json j;
  j["ok"] = info.ok;
  j["message"] = info.message;
  j["current"] = info.current;
  j["latest"] = info.latest;
  j["newer"] = info.newer;
  j["downloadUrl"] = info.download_url;
  return dump_compact(j);
}

std::optional<VersionTriple> parse_version(std::string_view text) {
  if (text.size() < 5) return std::nullopt;
  for (std::size_t start = 0; start < text.size(); ++start) {
    if (!is_digit(text[start])) continue;
    std::size_t pos = start;
    VersionTriple v;
    v.major = read_number(text, pos);
    if (!dot_then_digit(text, pos)) continue;
    v.minor = read_number(text, pos);
    if (!dot_then_digit(text, pos)) continue;
    v.patch = read_number(text, pos);
    return v;
  }
  return std::nullopt;
}

UpdateInfo update_reply_default(std::string current, std::string download_page) {
  UpdateInfo info;
  info.current = std::move(current);
  info.download_url = std::move(download_page);
  return info;
}

std::optional<std::string> read_url_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string_view link = trim(it->get_ref<const std::string&>());
  if (!link.starts_with("https://") && !link.starts_with("http://")) return std::nullopt;
  return std::string(link);
}

UpdateInfo check_app_update(const Settings& settings, std::string_view current,
                            std::chrono::milliseconds timeout) {
  const std::string trimmed = trim_copy(current);
  const UpdateInfo neutral = update_reply_default(trimmed, settings.download_page_url);
  auto client = build_plain_client(settings);
  if (!client) return neutral;
  auto res = get_json(*client, settings.update_manifest_url, timeout);
  if (!res || res->status < 200 || res->status > 299) return neutral;
  // The manifest is fetched before the current version is looked at.
  const auto current_version = parse_version(trimmed);
  if (!current_version) return neutral;
  auto doc = parse_json_document(res->body);
  if (!doc || !doc->value.is_object()) return neutral;
  const nlohmann::json& manifest = doc->value;

  // A present `version` alone counts, even when it is unusable and `latest` would do.
  auto member = manifest.find("version");
  if (member == manifest.end()) member = manifest.find("latest");
  if (member == manifest.end() || !member->is_string()) return neutral;
  const auto latest = parse_version(member->get_ref<const std::string&>());
  if (!latest) return neutral;

  UpdateInfo info = neutral;
  info.latest = version_text(*latest);
  info.newer = *latest > *current_version;
  std::optional<std::string> link;
  if (auto downloads = manifest.find("downloads"); downloads != manifest.end()) {
    link = read_url_field(*downloads, "windows");
  }
  if (!link) link = read_url_field(manifest, "download_url");
  if (link) info.download_url = std::move(*link);
  return info;
}

Result<std::string> cmd_check_app_update(App& app, AppState&, const Args& args) {
  return serialize_update_info(check_app_update(app.settings(), args.text(0)));
}

}  // namespace larkspan
