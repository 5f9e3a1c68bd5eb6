#include "client/subscription_text.h"

#include "client/crypto.h"
#include "client/text.h"

namespace larkspan {

std::optional<std::string> decode_subscription(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const std::string& word : split_words(text)) compact += word;
  if (compact.size() < 16 || compact.size() % 4 != 0) return std::nullopt;
  auto decoded = base64_decode(compact);
  if (!decoded || !is_valid_utf8(*decoded) || decoded->find("proxies") == std::string::npos) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

std::optional<yaml::Value> subscription_document(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  Result<yaml::Value> doc = yaml::parse(trimmed);
  if (doc && doc->untagged().is_mapping()) return std::move(*doc);
  const std::optional<std::string> decoded = decode_subscription(trimmed);
  if (!decoded) return std::nullopt;
  doc = yaml::parse(*decoded);
  if (doc && doc->untagged().is_mapping()) return std::move(*doc);
  return std::nullopt;
}

std::optional<std::string_view> yaml_string_field(const yaml::Value& map, std::string_view key) {
  const yaml::Value& m = map.untagged();
  const yaml::Value* v = m.is_mapping() ? m.find(key) : nullptr;
  if (v == nullptr || !v->untagged().is_string()) return std::nullopt;
  return std::string_view(v->untagged().text());
}

std::optional<std::string> yaml_item_name(const yaml::Value& item) {
  const std::optional<std::string_view> name = yaml_string_field(item, "name");
  if (!name || is_blank(*name)) return std::nullopt;
  return std::string(trim(*name));
}

}  // namespace larkspan
