#include "client/notice.h"

#include <algorithm>
#include <limits>

#include "client/envelope.h"
#include "client/panel_json.h"
#include "client/text.h"

namespace larkspan {
namespace {

using nlohmann::json;

constexpr std::size_t kSummaryChars = 48;
constexpr std::string_view kPopupTag = "弹窗";

std::string collapse(std::string_view text) {
  std::string out;
  for (const std::string& w : split_words(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool is_line_break_tag(std::string_view name) {
  static constexpr std::string_view kBlock[] = {"p",  "div", "br", "li", "tr", "h1",
                                                "h2", "h3",  "h4", "h5", "h6"};
  return std::find(std::begin(kBlock), std::end(kBlock), name) != std::end(kBlock);
}

// The name of the tag whose text between "<" and ">" is `inner`: its first word without the
// slashes of a closing or self-closing tag, in lower case.
std::string tag_name(std::string_view inner) {
  std::string_view t = trim(inner);
  while (t.starts_with('/')) t.remove_prefix(1);
  const std::vector<std::string> words = split_words(t);
  if (words.empty()) return {};
  std::string_view name = words.front();
  while (name.ends_with('/')) name.remove_suffix(1);
  return ascii_lower(name);
}

// True when the text at `at` begins with `needle` (lower case ASCII), ignoring ASCII case.
bool starts_with_folded(std::string_view text, std::size_t at, std::string_view needle) {
  if (text.size() - at < needle.size()) return false;
  for (std::size_t k = 0; k < needle.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != needle[k]) return false;
  }
  return true;
}

std::string drop_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t last_gt = s.rfind('>');
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      out += s[i++];
      continue;
    }
    if (last_gt == std::string_view::npos || last_gt < i) {
      out += '<';
      ++i;
      continue;
    }
    const std::size_t gt = s.find('>', i + 1);
    const std::string name = tag_name(s.substr(i + 1, gt - i - 1));
    i = gt + 1;
    if (is_line_break_tag(name)) {
      out += '\n';
    } else if (name == "script" || name == "style") {
      // The content goes up to the first closing tag of the same name; without one, the rest
      // of the text goes with it.
      const std::string needle = "</" + name;
      std::size_t resume = s.size();
      for (std::size_t lt = s.find('<', i); lt != std::string_view::npos;
           lt = s.find('<', lt + 1)) {
        if (!starts_with_folded(s, lt, needle)) continue;
        const std::size_t close = s.find('>', lt);
        if (close != std::string_view::npos) resume = close + 1;
        break;
      }
      i = resume;
    }
  }
  return out;
}

// "+"-prefixed or plain digits of the radix as an unsigned 32-bit number.
std::optional<std::uint32_t> parse_code(std::string_view digits, int radix) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The text of the entity `name` (between "&" and ";"), or false when it is none.
bool decode_entity(std::string_view name, std::string& out) {
  struct Named {
    std::string_view name;
    std::string_view text;
  };
  static constexpr Named kNamed[] = {{"lt", "<"},   {"gt", ">"},  {"amp", "&"}, {"quot", "\""},
                                     {"apos", "'"}, {"#39", "'"}, {"nbsp", " "}};
  for (const Named& n : kNamed) {
    if (name == n.name) {
      out += n.text;
      return true;
    }
  }
  if (!name.starts_with('#')) return false;
  name.remove_prefix(1);
  const bool hex = name.starts_with('x') || name.starts_with('X');
  if (hex) name.remove_prefix(1);
  auto code = parse_code(name, hex ? 16 : 10);
  if (!code || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return false;
  append_utf8(out, *code);
  return true;
}

std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The next ";" is searched only forwards, so a text full of "&" stays linear.
  std::size_t semi = 0;
  bool semi_known = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    if (!semi_known || semi <= amp) {
      semi = s.find(';', amp + 1);
      semi_known = true;
    }
    if (semi == std::string_view::npos) {
      out.append(s.substr(amp));
      break;
    }
    if (decode_entity(s.substr(amp + 1, semi - amp - 1), out)) {
      i = semi + 1;
    } else {
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

std::string join_lines(std::string_view s) {
  std::string out;
  bool gap = false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string line = collapse(s.substr(start, end - start));
    if (line.empty()) {
      gap = !out.empty();
    } else {
      if (!out.empty()) out += gap ? "\n\n" : "\n";
      out += line;
      gap = false;
    }
    start = end + 1;
  }
  return out;
}

std::vector<std::string> tags_of(const json& tags) {
  std::vector<std::string> out;
  if (tags.is_string()) return split_tags(tags.get_ref<const std::string&>());
  if (!tags.is_array()) return out;
  for (const json& t : tags) {
    if (!t.is_string()) continue;
    std::string tag = trim_copy(t.get_ref<const std::string&>());
    if (!tag.empty()) out.push_back(std::move(tag));
  }
  return out;
}

std::optional<NoticeItem> parse_item(const json& e) {
  if (!e.is_object() || e.empty()) return std::nullopt;
  if (auto show = e.find("show"); show != e.end() && show->is_boolean() && !show->get<bool>()) {
    return std::nullopt;
  }
  auto id = json_i64_member(e, "id");
  if (!id) return std::nullopt;
  NoticeItem item;
  item.id = *id;
  if (auto t = e.find("title"); t != e.end() && t->is_string()) {
    item.title = trim_copy(t->get_ref<const std::string&>());
  }
  if (auto c = e.find("content");
      c != e.end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
    item.body = html_to_text(c->get_ref<const std::string&>());
  }
  item.summary = notice_summary(item.body);
  if (auto t = e.find("tags"); t != e.end()) item.tags = tags_of(*t);
  item.created_at = panel_seconds(json_i64_member(e, "created_at").value_or(0));
  return item;
}

bool has_popup_tag(const NoticeItem& n) {
  return std::any_of(n.tags.begin(), n.tags.end(),
                     [](const std::string& t) { return t.find(kPopupTag) != std::string::npos; });
}

// The ids as a set: a board of many notices against a long hand-written list stays fast.
std::unordered_set<std::int64_t> id_set(const std::vector<std::int64_t>& ids) {
  return {ids.begin(), ids.end()};
}

}  // namespace

std::string html_to_text(std::string_view content) {
  return join_lines(decode_entities(drop_tags(content)));
}

std::vector<std::string> split_tags(std::string_view text) {
  static constexpr std::string_view kWideComma = "，";
  std::vector<std::string> out;
  auto cut = [&](std::string_view piece) {
    std::string tag = trim_copy(piece);
    if (!tag.empty()) out.push_back(std::move(tag));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t sep = text[i] == ','                           ? 1
                            : text.substr(i).starts_with(kWideComma) ? kWideComma.size()
                                                                     : 0;
    if (sep == 0) {
      ++i;
      continue;
    }
    cut(text.substr(start, i - start));
    i += sep;
    start = i;
  }
  cut(text.substr(start));
  return out;
}

std::string notice_summary(std::string_view body) {
  const std::string line = collapse(body);
  if (count_code_points(line) <= kSummaryChars) return line;
  return first_code_points(line, kSummaryChars) + "…";
}

Result<NoticePage, ApiError> parse_notices(std::uint16_t status, std::string_view body) {
  auto doc = parse_envelope(status, body);
  if (!doc) return doc.error();
  const json* list = panel_list(*doc);
  const json* data = find_member(*doc, "data");
  if (list == nullptr) return make_api_error(status, "响应没有公告列表", false, false);
  NoticePage page;
  for (const json& e : *list) {
    if (auto item = parse_item(e)) page.items.push_back(std::move(*item));
  }
  auto total = json_i64_member(*doc, "total");
  if (!total && data != nullptr) total = json_i64_member(*data, "total");
  if (total) {
    page.has_total = true;
    page.total = *total;
  }
  return page;
}

bool NoticeBoard::add_page(int n, NoticePage page) {
  if (page.has_total) {
    has_total_ = true;
    total_ = page.total;
  }
  const std::size_t entries = page.items.size();
  for (NoticeItem& item : page.items) {
    if (bytes_ >= kMaxBytes) break;
    if (!ids_.insert(item.id).second) continue;
    bytes_ += kBytesPerNotice + item.title.size() + item.body.size() + item.summary.size();
    for (const std::string& t : item.tags) bytes_ += kBytesPerNotice + t.size();
    items_.push_back(std::move(item));
  }
  if (entries < 5 || n >= kMaxPages || bytes_ >= kMaxBytes) return false;
  return !(has_total_ && static_cast<std::int64_t>(items_.size()) >= total_);
}

NoticeItem local_test_notice() {
  NoticeItem n;
  n.id = kLocalTestNoticeId;
  n.title = "冒烟弹窗";
  n.summary = "本地注入，不是面板公告。";
  n.body = "这是 LARKSPAN_NOTICE_POPUP 注入的测试公告，用来确认标签含「弹窗」时会弹出。";
  n.tags = {std::string(kPopupTag)};
  n.created_at = 4102444800;
  return n;
}

std::optional<std::int64_t> pick_banner_id(const std::vector<NoticeItem>& items,
                                           const std::vector<std::int64_t>& dismissed) {
  const auto hidden = id_set(dismissed);
  for (const NoticeItem& n : items) {
    if (!hidden.contains(n.id)) return n.id;
  }
  return std::nullopt;
}

std::optional<std::int64_t> pick_modal_id(const std::vector<NoticeItem>& items,
                                          const NoticeStateFile& state, std::string_view today,
                                          const std::vector<std::int64_t>& session_hidden) {
  const auto dismissed = id_set(state.dismissed);
  const NoticeItem* best = nullptr;
  for (const NoticeItem& n : items) {
    if (dismissed.contains(n.id) || !has_popup_tag(n)) continue;
    if (best == nullptr || n.created_at > best->created_at ||
        (n.created_at == best->created_at && n.id > best->id)) {
      best = &n;
    }
  }
  if (best == nullptr || id_set(session_hidden).contains(best->id)) return std::nullopt;
  for (const NoticeSnoozeFile& s : state.snoozes) {
    if (s.id == best->id && s.day == today) {
      if (s.count >= 2) return std::nullopt;
      break;
    }
  }
  return best->id;
}

namespace {

Json board_json(bool ok, const std::vector<NoticeItem>& items, const NoticeStateFile& state,
                std::optional<std::int64_t> banner_id, std::optional<std::int64_t> modal_id) {
  Json j;
  j["ok"] = ok;
  j["items"] = Json::array();
  for (const NoticeItem& n : items) {
    Json one;
    one["id"] = n.id;
    one["title"] = n.title;
    one["summary"] = n.summary;
    one["body"] = n.body;
    one["tags"] = n.tags;
    one["createdAt"] = n.created_at;
    j["items"].push_back(std::move(one));
  }
  j["dismissed"] = state.dismissed;
  j["snoozes"] = notice_snoozes_json(state.snoozes);
  j["bannerId"] = json_or_null(banner_id);
  j["modalId"] = json_or_null(modal_id);
  return j;
}

}  // namespace

Json notice_board_json(const std::vector<NoticeItem>& items, const NoticeStateFile& state,
                       std::optional<std::int64_t> banner_id,
                       std::optional<std::int64_t> modal_id) {
  return board_json(true, items, state, banner_id, modal_id);
}

Json notice_board_failure_json() {
  NoticeStateFile empty;
  return board_json(false, {}, empty, std::nullopt, std::nullopt);
}

}  // namespace larkspan
