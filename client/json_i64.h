// The panel's loosely typed integers as the notice, ticket, invitation and traffic readers take
// them: a JSON integer, or a JSON text holding one.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace larkspan {

/// A JSON integer that fits a signed 64-bit integer (an unsigned value above the signed maximum
/// does not), or a JSON text that, trimmed of Unicode white space, is a base-10 signed 64-bit
/// integer with an optional leading "+" or "-". Anything else (floating point, booleans, null,
/// arrays, objects, other texts) gives none.
std::optional<std::int64_t> json_i64(const nlohmann::json& value);

/// The member `key` of an object read with json_i64; none when `value` is not an object or has
/// no such member.
std::optional<std::int64_t> json_i64_member(const nlohmann::json& value, std::string_view key);

/// A decimal text of ASCII digits with one optional leading sign ("+" always, "-" only when
/// `allow_minus`), as a signed or unsigned 64-bit number; none on any other character, a lone
/// sign, no digits or overflow.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace larkspan
