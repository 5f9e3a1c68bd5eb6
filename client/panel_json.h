// Reading the panel's loosely typed JSON as the notice, ticket, invitation and traffic readers
// take it: integers given as numbers or texts, times in seconds or milliseconds, the list of a
// reply that may sit one "data" deeper.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "client/json_util.h"

namespace larkspan {

/// A JSON integer that fits a signed 64-bit integer (an unsigned value above the signed maximum
/// does not), or a JSON text that, trimmed of Unicode white space, is a base-10 signed 64-bit
/// integer with an optional leading "+" or "-". Anything else (floating point, booleans, null,
/// arrays, objects, other texts) gives none.
std::optional<std::int64_t> json_i64(const nlohmann::json& value);

/// The member `key` of an object, of any type; null when `value` is not an object or has no
/// such member.
const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key);

/// The member `key` of an object read with json_i64; none when `value` is not an object or has
/// no such member.
std::optional<std::int64_t> json_i64_member(const nlohmann::json& value, std::string_view key);

/// A panel time in Unix seconds: values above 10,000,000,000 are milliseconds and are divided
/// by 1000 (the remainder dropped); others, negative ones included, stay as they are.
std::int64_t panel_seconds(std::int64_t time);

/// The list of a reply document: its "data" when that is an array, else the "data" of a "data"
/// object when that is one; null otherwise.
const nlohmann::json* panel_list(const nlohmann::json& doc);

/// A decimal text of ASCII digits with one optional leading sign ("+" always, "-" only when
/// `allow_minus`), as a signed or unsigned 64-bit number; none on any other character, a lone
/// sign, no digits or overflow.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

/// A reply value that may be absent: the value, or null.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace larkspan
