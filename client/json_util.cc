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

// Containers nest no deeper than this in any document the program reads; deeper is refused
// before the reader's own stacks grow with it.
constexpr std::size_t kMaxJsonDepth = 256;

// One object or array being read. Only what the pointer of a repeated key needs is kept, so
// the memory of an open container does not grow with its depth.
struct OpenContainer {
  bool is_array = false;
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

// The JSON pointer of the key being read in the innermost container, built from the path of
// open containers only when a repeated key asks for it.
std::string repeated_key_pointer(const std::vector<OpenContainer>& open) {
  std::string pointer;
  for (std::size_t i = 0; i + 1 < open.size(); ++i) {
    const OpenContainer& c = open[i];
    // An array's next index was taken by the container that is open inside it.
    pointer += "/" + (c.is_array ? std::to_string(c.next_index - 1) : escape_pointer_token(c.key));
  }
  return pointer + "/" + escape_pointer_token(open.back().key);
}

}  // namespace

std::optional<ParsedJson> parse_json_document(std::string_view text) {
  // The JSON library skips a leading byte-order mark; stored files must not carry one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  ParsedJson out;
  std::vector<OpenContainer> open;
  bool too_deep = false;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // Past the bound nothing more is looked at or kept; the document is refused at its end.
    if (too_deep) return false;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (open.size() >= kMaxJsonDepth) {
          too_deep = true;
          return false;
        }
        if (!open.empty() && open.back().is_array) ++open.back().next_index;
        open.push_back({event == E::array_start, {}, {}, 0});
        break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty()) {
          OpenContainer& top = open.back();
          top.key = parsed.get<std::string>();
          if (!top.keys.insert(top.key).second) {
            out.repeated_paths.insert(repeated_key_pointer(open));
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
  if (too_deep || out.value.is_discarded()) return std::nullopt;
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
