#include "client/panel_json.h"

#include <limits>

#include "client/json_util.h"
#include "client/text.h"

namespace larkspan {
namespace {

// The magnitude of the digits, when every character is a digit and the value stays at or
// below `max`.
std::optional<std::uint64_t> digits_at_most(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto magnitude = digits_at_most(text, negative ? kMax + 1 : kMax);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // -(2^63) has no positive counterpart: negate in the unsigned domain.
  return static_cast<std::int64_t>(0 - *magnitude);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return digits_at_most(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::int64_t> json_i64(const nlohmann::json& value) {
  if (is_json_i64(value)) return value.get<std::int64_t>();
  if (value.is_string()) return parse_decimal_i64(trim(value.get_ref<const std::string&>()));
  return std::nullopt;
}

const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::int64_t> json_i64_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* member = find_member(value, key);
  if (member == nullptr) return std::nullopt;
  return json_i64(*member);
}

const nlohmann::json* panel_list(const nlohmann::json& doc) {
  const nlohmann::json* data = find_member(doc, "data");
  if (data == nullptr) return nullptr;
  if (data->is_array()) return data;
  const nlohmann::json* inner = find_member(*data, "data");
  return inner != nullptr && inner->is_array() ? inner : nullptr;
}

std::int64_t panel_seconds(std::int64_t time) { return time > 10'000'000'000 ? time / 1000 : time; }

}  // namespace larkspan
