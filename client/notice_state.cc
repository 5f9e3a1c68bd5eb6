#include "client/notice_state.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "client/json_util.h"

namespace larkspan {
namespace {

using nlohmann::json;
using Problem = NoticeStateProblem;

// One container being read. Only the objects whose members are the state's own (the state
// object, a snooze object) remember their keys; the containers of skipped members never do,
// so a file that nests deeply costs memory in proportion to its size only.
struct Frame {
  bool is_array = false;
  bool checks_keys = false;
  std::size_t next_index = 0;
  // Where this container stands in its parent: its index, or the key it is the value of.
  std::size_t index_in_parent = 0;
  std::string key_in_parent;
  std::string key;
  std::set<std::string> keys;
};

// Parses the text and tells whether one of the state's own objects repeats a member.
json parse_checking_repeats(std::string_view text, bool* repeated) {
  std::vector<Frame> open;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Frame f;
        f.is_array = event == E::array_start;
        if (!open.empty()) {
          Frame& parent = open.back();
          if (parent.is_array) {
            f.index_in_parent = parent.next_index++;
          } else {
            f.key_in_parent = parent.key;
          }
        }
        if (!f.is_array) {
          // The state itself, or a snooze: an element of the snooze list, which is the member
          // "snoozes" of a state object or the third element of a state array.
          if (open.empty()) {
            f.checks_keys = true;
          } else if (open.size() == 2 && open[1].is_array) {
            f.checks_keys = open[0].is_array ? open[1].index_in_parent == 2
                                             : open[1].key_in_parent == "snoozes";
          }
        }
        open.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty()) {
          Frame& top = open.back();
          top.key = parsed.get<std::string>();
          if (top.checks_keys && !top.keys.insert(top.key).second) *repeated = true;
        }
        break;
      case E::value:
        if (!open.empty() && open.back().is_array) ++open.back().next_index;
        break;
    }
    return true;
  };
  return json::parse(text.begin(), text.end(), callback, false);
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
  // The JSON library would skip a byte-order mark; the file is written without one.
  if (text.starts_with("\xEF\xBB\xBF")) return damaged;
  bool repeated = false;
  const json doc = parse_checking_repeats(text, &repeated);
  if (doc.is_discarded() || repeated) return damaged;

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
