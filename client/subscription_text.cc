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
