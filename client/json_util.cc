#include "client/json_util.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace larkspan {

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ParsedJson> parse_json_document(std::string_view text) {
  // The JSON library skips a leading byte-order mark; stored files must not carry one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  ParsedJson out;
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && !keys.empty()) {
      const std::string key = parsed.get<std::string>();
      if (!keys.back().insert(key).second && depth == 1) out.repeated_keys.insert(key);
    }
    return true;
  };
  out.value = nlohmann::json::parse(text.begin(), text.end(), callback, false);
  if (out.value.is_discarded()) return std::nullopt;
  return out;
}

namespace {
template <class J>
bool i64_of(const J& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  if (v.is_number_unsigned()) {
    return v.template get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return false;
}
}  // namespace

bool is_json_i64(const nlohmann::json& v) { return i64_of(v); }
bool is_json_i64(const Json& v) { return i64_of(v); }

bool is_json_unsigned_at_most(const nlohmann::json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 &&
                                    static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
  return false;
}

}  // namespace larkspan
