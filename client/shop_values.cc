#include "client/shop_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "client/panel_json.h"
#include "client/text.h"

namespace larkspan {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// An exponent this large already puts any value far outside the 64-bit range (or rounds it to
// 0); counting further could only overflow.
constexpr std::int64_t kExponentCap = 1'000'000'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A magnitude and its sign clamped into the signed 64-bit range.
std::int64_t signed_clamped(std::uint64_t magnitude, bool negative, bool overflow) {
  constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(kMax) + 1;
  if (negative) {
    if (overflow || magnitude >= kMinMagnitude) return kMin;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (overflow || magnitude > static_cast<std::uint64_t>(kMax)) return kMax;
  return static_cast<std::int64_t>(magnitude);
}

// The digits as a number, or none when they do not fit 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string shortest_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace

const std::array<PeriodRow, 8>& period_table() {
  static const std::array<PeriodRow, 8> table = {{
      {"month_price", "monthly", "月付", "period"},
      {"quarter_price", "quarterly", "季付", "period"},
      {"half_year_price", "half_yearly", "半年", "period"},
      {"year_price", "yearly", "年付", "period"},
      {"two_year_price", "two_yearly", "两年", "period"},
      {"three_year_price", "three_yearly", "三年", "period"},
      {"onetime_price", "onetime", "一次性", "metered"},
      {"reset_price", "reset_traffic", "重置流量", "unknown"},
  }};
  return table;
}

const PeriodRow* find_period(std::string_view key) {
  for (const PeriodRow& row : period_table()) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

std::string money_text(std::int64_t fen) {
  // The magnitude in unsigned arithmetic, so the minimum has one too.
  const std::uint64_t magnitude =
      fen < 0 ? 0 - static_cast<std::uint64_t>(fen) : static_cast<std::uint64_t>(fen);
  const std::uint64_t cents = magnitude % 100;
  std::string out = "¥";
  if (fen < 0) out += '-';
  out += std::to_string(magnitude / 100);
  out += '.';
  out += static_cast<char>('0' + cents / 10);
  out += static_cast<char>('0' + cents % 10);
  return out;
}

const nlohmann::json& json_member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  const nlohmann::json* member = find_member(object, key);
  return member != nullptr ? *member : kNull;
}

std::optional<std::int64_t> decimal_scaled(std::string_view t, int decimals) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // The significant digits without leading zeros, and how many of all digits were fraction.
  std::string digits;
  std::int64_t fraction_digits = 0;
  bool any_digit = false;
  auto take_digits = [&](bool fraction) {
    for (; i < t.size() && is_digit(t[i]); ++i) {
      any_digit = true;
      if (fraction) ++fraction_digits;
      if (!digits.empty() || t[i] != '0') digits += t[i];
    }
  };
  take_digits(false);
  if (i < t.size() && t[i] == '.') {
    ++i;
    take_digits(true);
  }
  if (!any_digit) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exponent_negative = t[i++] == '-';
    const std::size_t start = i;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (t[i] - '0');
    }
    if (i == start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;
  if (digits.empty()) return 0;

  // value = digits × 10^shift; the shift stays far inside 64 bits (see kExponentCap).
  const std::int64_t shift = exponent - fraction_digits + decimals;
  constexpr std::int64_t kMaxDigits = 19;  // 10^19 - 1 still fits an unsigned 64-bit number
  if (shift >= 0) {
    if (static_cast<std::int64_t>(digits.size()) + shift > kMaxDigits) {
      return signed_clamped(0, negative, true);
    }
    digits.append(static_cast<std::size_t>(shift), '0');
    return signed_clamped(*digits_value(digits), negative, false);
  }
  const std::int64_t dropped = -shift;
  const auto size = static_cast<std::int64_t>(digits.size());
  if (dropped > size) return 0;  // below 0.1 of the last unit kept: rounds to 0
  const std::string_view whole = std::string_view(digits).substr(0, size - dropped);
  const bool round_up = digits[static_cast<std::size_t>(size - dropped)] >= '5';
  if (static_cast<std::int64_t>(whole.size()) > kMaxDigits) {
    return signed_clamped(0, negative, true);
  }
  // At most 19 digits: adding one cannot wrap.
  const std::uint64_t magnitude = *digits_value(whole) + (round_up ? 1 : 0);
  return signed_clamped(magnitude, negative, false);
}

std::optional<std::int64_t> json_decimal_scaled(const nlohmann::json& v, int decimals) {
  if (v.is_string()) return decimal_scaled(trim(v.get_ref<const std::string&>()), decimals);
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return std::nullopt;
  if (auto text = json_number_text(v)) return decimal_scaled(*text, decimals);
  return std::nullopt;
}

std::optional<std::int64_t> json_int_rounded(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return json_decimal_scaled(v, 0);
  if (!v.is_string()) return std::nullopt;
  std::string_view t = trim(v.get_ref<const std::string&>());
  // One sign at most; from_chars takes a "-" of its own but no "+".
  const bool plus = t.starts_with('+');
  if (plus) t.remove_prefix(1);
  const std::string_view digits = !plus && t.starts_with('-') ? t.substr(1) : t;
  if (digits.empty() || !is_digit(digits.front())) return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<bool> json_bool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return u != 0;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (!v.is_string()) return std::nullopt;
  const std::string_view t = trim(v.get_ref<const std::string&>());
  if (t == "1" || t == "true" || t == "TRUE") return true;
  if (t == "0" || t == "false" || t == "FALSE") return false;
  return std::nullopt;
}

std::optional<std::string> json_number_text(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return shortest_text(v.get<double>());
  return std::nullopt;
}

std::optional<std::string> json_string(const nlohmann::json& v) {
  if (v.is_string()) {
    std::string t = trim_copy(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
  }
  return json_number_text(v);
}

std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return kMax;
  return out;
}

}  // namespace larkspan
