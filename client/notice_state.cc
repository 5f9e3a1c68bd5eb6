#include "client/notice_state.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "client/json_util.h"

namespace larkspan {
namespace {

using nlohmann::json;
using Problem = NoticeStateProblem;

// A repeated member makes the file unreadable only in the state's own objects: the state
// itself and each snooze (an element of the member "snoozes", or of the third element of a
// state array). Repeats inside skipped members do not count.
bool repeats_own_member(const ParsedJson& parsed) {
  if (!parsed.repeated_keys.empty()) return true;
  const std::string_view list = parsed.value.is_array() ? "/2/" : "/snoozes/";
  for (const std::string& pointer : parsed.repeated_paths) {
    std::string_view rest(pointer);
    if (!rest.starts_with(list)) continue;
    rest.remove_prefix(list.size());  // "<index>/<key>" for a member of a snooze
    const std::size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) continue;
    const std::string_view index = rest.substr(0, slash);
    const bool numeric =
        std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric && rest.find('/', slash + 1) == std::string_view::npos) return true;
  }
  return false;
}

bool read_ids(const json& v, std::vector<std::int64_t>* out) {
  if (!v.is_array()) return false;
  for (const json& item : v) {
    if (!is_json_i64(item)) return false;
    out->push_back(item.get<std::int64_t>());
  }
  return true;
}

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool read_snooze(const json& v, NoticeSnoozeFile* out) {
  const json* id = nullptr;
  const json* day = nullptr;
  const json* count = nullptr;
  if (v.is_array()) {
    if (v.size() != 3) return false;
    id = &v[0], day = &v[1], count = &v[2];
  } else if (v.is_object()) {
    auto member = [&](const char* key) -> const json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    id = member("id"), day = member("day"), count = member("count");
    if (id == nullptr || day == nullptr || count == nullptr) return false;
  } else {
    return false;
  }
  if (!is_json_i64(*id) || !day->is_string() || !is_json_unsigned_at_most(*count, kU32Max)) {
    return false;
  }
  out->id = id->get<std::int64_t>();
  out->day = day->get<std::string>();
  out->count = static_cast<std::uint32_t>(count->get<std::uint64_t>());
  return true;
}

bool read_snoozes(const json& v, std::vector<NoticeSnoozeFile>* out) {
  if (!v.is_array()) return false;
  for (const json& item : v) {
    NoticeSnoozeFile s;
    if (!read_snooze(item, &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

}  // namespace

bool is_day_text(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) {
      if (text[i] != '-') return false;
    } else if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  return true;
}

Result<NoticeStateFile, NoticeStateProblem> parse_notice_state(std::string_view text) {
  const Problem damaged{Problem::Kind::Damaged, 0};
  // A byte-order mark, trailing text or nesting past the reader's cap: damaged.
  const std::optional<ParsedJson> parsed = parse_json_document(text);
  if (!parsed || repeats_own_member(*parsed)) return damaged;
  const json& doc = parsed->value;

  const json* v = nullptr;
  const json* dismissed = nullptr;
  const json* snoozes = nullptr;
  if (doc.is_object()) {
    auto member = [&](const char* key) -> const json* {
      auto it = doc.find(key);
      return it == doc.end() ? nullptr : &*it;
    };
    v = member("v"), dismissed = member("dismissed"), snoozes = member("snoozes");
  } else if (doc.is_array() && !doc.empty() && doc.size() <= 3) {
    v = &doc[0];
    if (doc.size() > 1) dismissed = &doc[1];
    if (doc.size() > 2) snoozes = &doc[2];
  }
  if (v == nullptr || !is_json_unsigned_at_most(*v, kU32Max)) return damaged;
  NoticeStateFile state;
  state.v = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (dismissed != nullptr && !read_ids(*dismissed, &state.dismissed)) return damaged;
  if (snoozes != nullptr && !read_snoozes(*snoozes, &state.snoozes)) return damaged;
  if (state.v != 1) return Problem{Problem::Kind::OtherVersion, state.v};
  std::erase_if(state.snoozes, [](const NoticeSnoozeFile& s) { return !is_day_text(s.day); });
  return state;
}

std::string serialize_notice_state(const NoticeStateFile& state) {
  Json j;
  j["v"] = 1;
  j["dismissed"] = Json::array();
  for (std::int64_t id : state.dismissed) j["dismissed"].push_back(id);
  j["snoozes"] = notice_snoozes_json(state.snoozes);
  return dump_pretty(j);
}

Json notice_snoozes_json(const std::vector<NoticeSnoozeFile>& snoozes) {
  Json list = Json::array();
  for (const NoticeSnoozeFile& s : snoozes) {
    Json one;
    one["id"] = s.id;
    one["day"] = s.day;
    one["count"] = s.count;
    list.push_back(std::move(one));
  }
  return list;
}

void apply_dismiss(NoticeStateFile& state, std::int64_t id) {
  auto& ids = state.dismissed;
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  std::erase_if(state.snoozes, [&](const NoticeSnoozeFile& s) { return s.id == id; });
  if (ids.size() > kMaxDismissed) ids.erase(ids.begin(), ids.end() - kMaxDismissed);
}

void apply_snooze(NoticeStateFile& state, std::int64_t id, std::string_view day) {
  const auto& ids = state.dismissed;
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  std::erase_if(state.snoozes, [&](const NoticeSnoozeFile& s) { return s.day != day; });
  for (NoticeSnoozeFile& s : state.snoozes) {
    if (s.id == id) {
      if (s.count != std::numeric_limits<std::uint32_t>::max()) ++s.count;
      return;
    }
  }
  state.snoozes.push_back({id, std::string(day), 1});
}

bool apply_replay(NoticeStateFile& state, std::int64_t id, std::string_view day) {
  for (NoticeSnoozeFile& s : state.snoozes) {
    if (s.id == id && s.day == day) {
      if (s.count != 1) return false;
      s.count = 2;
      return true;
    }
  }
  return false;
}

}  // namespace larkspan
