// The values every part of the shop shares: the eight billing periods, the money text of an
// amount in fen, and the tolerant readers of the panel's loosely typed JSON (numbers that may
// come as texts or fractions, flags that may come as numbers or texts).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace larkspan {

/// One billing period. `key` is the panel's per-period price key and the period code of every
/// order call; `name` the member of a plan's nested "prices" object; `label` what the user
/// reads; `billing` "period" for the six recurring periods, "metered" for the one-time price
/// and "unknown" for the traffic reset.
struct PeriodRow {
  std::string_view key;
  std::string_view name;
  std::string_view label;
  std::string_view billing;
};

/// The eight periods, in the order prices are listed.
const std::array<PeriodRow, 8>& period_table();

/// The row whose key is exactly `key` (byte for byte), or null.
const PeriodRow* find_period(std::string_view key);

/// An amount in fen as "¥{yuan}.{fen:02}"; a negative amount puts "-" before the yuan, also
/// when they are 0 (-5 gives "¥-0.05"). Every value works, the minimum included.
std::string money_text(std::int64_t fen);

/// The member `key` of an object; null when the value is not an object or has no such member.
const nlohmann::json& json_member(const nlohmann::json& object, std::string_view key);

/// A decimal text (optional sign, digits with an optional fraction, optional exponent; no
/// white space) times 10^`decimals`, rounded half away from zero, clamped to the 64-bit range.
/// Exact for every input: "1.005" with 2 decimals gives 101. None for any other text.
std::optional<std::int64_t> decimal_scaled(std::string_view text, int decimals);

/// A JSON number read through its shortest round-trip text, or a text trimmed of white space,
/// by decimal_scaled. None for other JSON types, a non-finite number and a text that is not a
/// decimal number.
std::optional<std::int64_t> json_decimal_scaled(const nlohmann::json& v, int decimals);

/// A panel number as a whole number: a JSON integer in the 64-bit range as it is; any other
/// JSON number rounded half away from zero and clamped to the 64-bit range; a text trimmed and
/// read as a base-10 integer with an optional sign (no fraction, exponent or inner spaces;
/// overflow gives none). None for every other JSON type.
std::optional<std::int64_t> json_int_rounded(const nlohmann::json& v);

/// A panel flag: a boolean; a JSON integer in the 64-bit range (true when not 0); a trimmed
/// text "1", "true", "TRUE" or "0", "false", "FALSE". None for everything else (fractions,
/// "True", "yes", null, arrays, objects).
std::optional<bool> json_bool(const nlohmann::json& v);

/// The text of a JSON number: integers in decimal, other numbers in their shortest round-trip
/// form. None for other JSON types.
std::optional<std::string> json_number_text(const nlohmann::json& v);

/// A panel text: a JSON text trimmed (none when that is empty), or the text of a JSON number.
/// None for every other JSON type.
std::optional<std::string> json_string(const nlohmann::json& v);

/// The values `parse` gives for the elements of a JSON array, in order; elements it refuses
/// (none) are skipped. Empty for a value that is not an array.
template <class Parse>
auto parse_each(const nlohmann::json& array, Parse&& parse)
    -> std::vector<typename std::invoke_result_t<Parse, const nlohmann::json&>::value_type> {
  std::vector<typename std::invoke_result_t<Parse, const nlohmann::json&>::value_type> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (auto v = parse(element)) out.push_back(std::move(*v));
  }
  return out;
}

/// a * b for non-negative factors, clamped to the largest 64-bit value.
std::int64_t saturating_product(std::int64_t a, std::int64_t b);

}  // namespace larkspan
