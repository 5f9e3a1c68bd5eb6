// JSON conventions of the program: replies and files keep their keys in declaration order,
// non-ASCII text is written unescaped, and stored files are read strictly.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace larkspan {

/// JSON whose objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

/// Compact JSON without any white space; non-ASCII written as UTF-8, bad UTF-8 replaced.
std::string dump_compact(const Json& value);

/// Pretty JSON with an indent of two spaces and no line break after the last brace.
std::string dump_pretty(const Json& value);

/// A parsed document and the object keys that appeared more than once.
struct ParsedJson {
  nlohmann::json value;
  /// Repeated keys of the top-level object.
  std::set<std::string> repeated_keys;
  /// Every repeated key at any depth, as a JSON pointer ("/apis/0/origin", "/probe/path").
  std::set<std::string> repeated_paths;
};

/// Parses one JSON value with only white space around it. Refuses a byte-order mark, invalid
/// UTF-8 and trailing text.
std::optional<ParsedJson> parse_json_document(std::string_view text);

/// True for a JSON integer that fits a signed 64-bit integer (floats and texts are refused).
bool is_json_i64(const nlohmann::json& v);
bool is_json_i64(const Json& v);

/// True for a non-negative JSON integer no greater than max.
bool is_json_unsigned_at_most(const nlohmann::json& v, std::uint64_t max);

}  // namespace larkspan
