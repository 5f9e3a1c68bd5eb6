#include "client/subscription_text.h"

#include <cstdint>

#include "client/text.h"

namespace larkspan {
namespace {

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 of a length that is a multiple of four; "=" only as the last one or two.
std::optional<std::string> base64_decode(std::string_view in) {
  std::size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  const std::size_t digits = in.size() - pad;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = base64_digit(in[i]);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
    }
  }
  if (pad == 1) {  // three digits: two bytes
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  } else if (pad == 2) {  // two digits: one byte
    out.push_back(static_cast<char>(acc >> 4));
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_subscription(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const std::string& word : split_words(text)) compact += word;
  if (compact.size() < 16 || compact.size() % 4 != 0) return std::nullopt;
  std::optional<std::string> decoded = base64_decode(compact);
  if (!decoded || !is_valid_utf8(*decoded) || decoded->find("proxies") == std::string::npos) {
    return std::nullopt;
  }
  return decoded;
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
