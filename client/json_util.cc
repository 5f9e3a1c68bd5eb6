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

namespace {

// One object or array being read, for the pointer of the values inside it.
struct OpenContainer {
  bool is_array = false;
  std::string pointer;
  std::set<std::string> keys;
  std::string key;             // the object's key being read
  std::size_t next_index = 0;  // the array's next element
};

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The pointer of the value that starts now inside `open` (the top container), and advances an
// array to its next element.
std::string child_pointer(std::vector<OpenContainer>& open) {
  if (open.empty()) return "";
  OpenContainer& top = open.back();
  if (top.is_array) return top.pointer + "/" + std::to_string(top.next_index++);
  return top.pointer + "/" + escape_pointer_token(top.key);
}

}  // namespace

std::optional<ParsedJson> parse_json_document(std::string_view text) {
  // The JSON library skips a leading byte-order mark; stored files must not carry one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  ParsedJson out;
  std::vector<OpenContainer> open;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        std::string pointer = child_pointer(open);
        open.push_back({event == E::array_start, std::move(pointer), {}, {}, 0});
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty()) {
          OpenContainer& top = open.back();
          top.key = parsed.get<std::string>();
          if (!top.keys.insert(top.key).second) {
            out.repeated_paths.insert(top.pointer + "/" + escape_pointer_token(top.key));
            if (open.size() == 1) out.repeated_keys.insert(top.key);
          }
        }
        break;
      case E::value:
        if (!open.empty() && open.back().is_array) ++open.back().next_index;
        break;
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
  if (v.is_number_integer())
    return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
  return false;
}

}  // namespace larkspan
