#include "client/yaml_doc.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace larkspan::yaml {
namespace {

// Bounds that keep a hostile document from exhausting the stack or the memory: real
// subscriptions nest a handful of levels and alias a few small mappings.
constexpr std::size_t kMaxDepth = 512;

// What the document may hold beyond its own text: every anchor keeps a copy of its value and
// every alias becomes another copy, so both are paid from one budget of model bytes that grows
// with the input (a big subscription may alias long member lists) up to a fixed ceiling.
constexpr std::size_t kExpansionPerInputByte = 16;
constexpr std::size_t kMinExpansionBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxExpansionBytes = std::size_t{128} << 20;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf and .nan as the 1.2 core schema has.
bool is_core_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (one_of(body, {".inf", ".Inf", ".INF"})) return true;
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    if (!all_of(body.substr(i), is_digit)) return false;
    i = body.size();
  }
  return i == body.size();
}

bool is_core_int(std::string_view s) {
  if (s.starts_with("0o")) return all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (s.starts_with("0x")) return all_of(s.substr(2), is_hex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_digit);
}

// The kind of a plain scalar by the YAML 1.2 core schema.
Value::Kind resolve_plain(std::string_view s) {
  // Most scalars are words; only these first characters can start anything but a string.
  if (!s.empty() && std::string_view("0123456789+-.~nNtTfF").find(s[0]) == std::string_view::npos) {
    return Value::Kind::String;
  }
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return Value::Kind::Null;
  if (one_of(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return Value::Kind::Bool;
  if (is_core_int(s) || is_core_float(s)) return Value::Kind::Number;
  return Value::Kind::String;
}

// True when a plain scalar with this text might read as something other than a string in
// YAML 1.1 or 1.2: booleans and nulls of either, and anything shaped like a number, a
// sexagesimal or a time stamp (a wider net than any one schema; quoting a string is harmless).
bool plain_reads_as_other(std::string_view s) {
  if (resolve_plain(s) != Value::Kind::String) return true;
  if (one_of(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off",
                 "Off", "OFF", "<<", "="})) {
    return true;
  }
  const char c0 = s[0];
  if (!(is_digit(c0) || c0 == '-' || c0 == '+' || c0 == '.')) return false;
  for (char c : s) {
    const bool numberish = is_hex(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           c == '_' || c == ':' || c == '.' || c == '+' || c == '-' || c == ' ';
    if (!numberish) return false;
  }
  return true;
}

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// The identity of a key for the repeated-key rule, as a reader of the written file compares
// keys: a string by its text however it is tagged (!!str, the non-specific !) or quoted, every
// null as one key, other scalars by tag, kind and text. Empty for collections, which are never
// compared.
std::string key_identity(const Value& k) {
  if (const std::optional<std::string_view> text = key_text(k)) {
    std::string id = "s";
    id += *text;
    return id;
  }
  const Value& inner = k.untagged();
  if (!inner.is_scalar()) return {};
  if (inner.is_null() && (!k.is_tagged() || k.text() == kNullTag)) return "n";
  std::string id = "o";
  if (k.is_tagged()) id += k.text();
  id += '\0';
  id += static_cast<char>(inner.kind());
  id += inner.text();
  return id;
}

bool has_repeated_keys(std::span<const Value> kids) {
  const std::size_t n = kids.size() / 2;
  std::unordered_set<std::string> seen;
  seen.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = key_identity(kids[2 * i]);
    if (!id.empty() && !seen.insert(std::move(id)).second) return true;
  }
  return false;
}

// "<<" as a plain, quoted or !!str key, or any key tagged !!merge.
bool is_merge_key(const Value& k) {
  return (k.is_tagged() && k.text() == kMergeTag) || key_text(k) == "<<";
}

// What a value costs: the bytes of its nodes and texts in the model (what a copy allocates)
// and the depth of its deepest collection. Counted while the value is built, so an anchor or an
// alias knows its cost without walking the value again.
struct Extent {
  std::size_t bytes = 0;
  std::size_t depth = 0;

  // A child of a collection.
  void add_child(const Extent& kid) {
    bytes += kid.bytes;
    depth = std::max(depth, kid.depth + 1);
  }
};

// One node of the model: the Value itself and the heap its text takes.
std::size_t node_bytes(std::size_t text_size) { return sizeof(Value) + text_size; }

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::Folded;
    default:
      return ScalarStyle::Plain;
  }
}

yaml_scalar_style_t libyaml_style(ScalarStyle s) {
  switch (s) {
    case ScalarStyle::SingleQuoted:
      return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::DoubleQuoted:
      return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::Literal:
      return YAML_LITERAL_SCALAR_STYLE;
    case ScalarStyle::Folded:
      return YAML_FOLDED_SCALAR_STYLE;
    case ScalarStyle::Plain:
      break;
  }
  return YAML_PLAIN_SCALAR_STYLE;
}

std::string text_of(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

struct ParserHandle {
  yaml_parser_t p;
  ParserHandle() { yaml_parser_initialize(&p); }
  ~ParserHandle() { yaml_parser_delete(&p); }
};

struct EventHandle {
  yaml_event_t e;
  ~EventHandle() { yaml_event_delete(&e); }
};

struct EmitterHandle {
  yaml_emitter_t e;
  EmitterHandle() { yaml_emitter_initialize(&e); }
  ~EmitterHandle() { yaml_emitter_delete(&e); }
};

int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

}  // namespace

// Builds the document from libyaml's events with an explicit stack, so the depth of the
// input never becomes the depth of the C stack while reading.
class Builder {
 public:
  explicit Builder(std::size_t input_size)
      : budget_(std::clamp(input_size * kExpansionPerInputByte, kMinExpansionBytes,
                           kMaxExpansionBytes)) {}

  Result<Value> run(std::string_view text) {
    ParserHandle parser;
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    int documents = 0;
    for (;;) {
      EventHandle ev;
      if (!yaml_parser_parse(&parser.p, &ev.e)) {
        return error(std::string("YAML syntax error: ") +
                     (parser.p.problem ? parser.p.problem : "unknown") + " at line " +
                     std::to_string(parser.p.problem_mark.line + 1));
      }
      switch (ev.e.type) {
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return error("more than one YAML document");
          break;
        case YAML_SCALAR_EVENT: {
          const auto& s = ev.e.data.scalar;
          const char* tag = s.tag ? reinterpret_cast<const char*>(s.tag) : nullptr;
          Extent e{node_bytes(s.length), 0};
          if (tag != nullptr) e.bytes += node_bytes(std::strlen(tag));
          Value v = scalar_value(std::string(reinterpret_cast<const char*>(s.value), s.length),
                                 style_of(s.style), tag);
          if (!finish(std::move(v), e, text_of(s.anchor))) return too_far();
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
          if (stack_.size() >= kMaxDepth) return error("YAML nesting too deep");
          std::string tag =
              text_of(seq ? ev.e.data.sequence_start.tag : ev.e.data.mapping_start.tag);
          const yaml_char_t* anchor =
              seq ? ev.e.data.sequence_start.anchor : ev.e.data.mapping_start.anchor;
          Extent e{node_bytes(0), 1};
          if (!tag.empty()) e.bytes += node_bytes(tag.size());
          stack_.push_back({seq ? Value::sequence() : Value::mapping(), std::move(tag),
                            text_of(anchor), scratch_.size(), e});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          // One allocation of the exact size per collection, however it grew.
          const auto first = scratch_.begin() + static_cast<std::ptrdiff_t>(f.first);
          f.value.kids_.assign(std::make_move_iterator(first),
                               std::make_move_iterator(scratch_.end()));
          scratch_.erase(first, scratch_.end());
          if (f.value.is_mapping() && has_repeated_keys(f.value.kids_)) {
            return error("a key appears twice in one YAML mapping");
          }
          Value v = f.tag.empty() ? std::move(f.value)
                                  : Value::tagged(std::move(f.tag), std::move(f.value));
          if (!finish(std::move(v), f.extent, std::move(f.anchor))) return too_far();
          break;
        }
        case YAML_ALIAS_EVENT: {
          auto it = anchors_.find(text_of(ev.e.data.alias.anchor));
          if (it == anchors_.end()) return error("YAML alias to an unknown anchor");
          const Extent e = it->second.extent;
          // A copy counts against both bounds as if it had been written out in full.
          if (!spend(e.bytes) || stack_.size() + e.depth > kMaxDepth) return too_far();
          if (!finish(Value(it->second.value), e, {})) return too_far();
          break;
        }
        case YAML_STREAM_END_EVENT:
          return std::move(root_);
        default:
          break;
      }
    }
  }

 private:
  struct Frame {
    Value value;
    std::string tag;
    std::string anchor;
    // Where the collection's children begin in scratch_.
    std::size_t first;
    // The collection with the children read so far.
    Extent extent;
  };
  struct Anchored {
    Value value;
    Extent extent;
  };

  static Result<Value> too_far() { return error("YAML aliases expand too far"); }

  // Takes bytes from the expansion budget; false once it is spent.
  bool spend(std::size_t bytes) {
    if (bytes > budget_ - spent_) return false;
    spent_ += bytes;
    return true;
  }

  static Value scalar_value(std::string text, ScalarStyle style, const char* tag) {
    // An untagged plain scalar is resolved; quoted and block scalars are strings. The
    // non-specific tag "!" only says "not plain" and is kept like any other tag.
    if (tag == nullptr) return Value::scalar(std::move(text), style);
    Value inner = Value::scalar(std::move(text), style);
    std::string_view t = tag;
    if (t.starts_with(kCoreTagPrefix)) {
      const std::string_view name = t.substr(kCoreTagPrefix.size());
      if (name == "str") inner.kind_ = Value::Kind::String;
      if (name == "null") inner.kind_ = Value::Kind::Null;
      if (name == "bool") inner.kind_ = Value::Kind::Bool;
      if (name == "int" || name == "float") inner.kind_ = Value::Kind::Number;
    } else if (t == "!") {
      inner.kind_ = Value::Kind::String;
    }
    return Value::tagged(std::string(t), std::move(inner));
  }

  // Places a finished value in its parent (or as the root); an anchored one is also kept for
  // its aliases, which costs a copy. False when that copy is beyond the budget.
  bool finish(Value v, const Extent& e, std::string anchor) {
    if (!anchor.empty()) {
      if (!spend(e.bytes)) return false;
      anchors_.insert_or_assign(std::move(anchor), Anchored{v, e});
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    stack_.back().extent.add_child(e);
    // Keys and values alternate in a mapping; the repeated-key check runs at its end.
    scratch_.push_back(std::move(v));
    return true;
  }

  const std::size_t budget_;
  std::size_t spent_ = 0;
  std::vector<Frame> stack_;
  // The children of every open collection, innermost last.
  std::vector<Value> scratch_;
  std::unordered_map<std::string, Anchored> anchors_;
  Value root_;
};

Value::Value() : text_("null") {}

Value Value::null() { return Value(); }

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.text_ = b ? "true" : "false";
  return v;
}

Value Value::number(std::int64_t n) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::to_string(n);
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.kind_ = Kind::String;
  v.style_ = plain_reads_as_other(text) ? ScalarStyle::DoubleQuoted : ScalarStyle::Plain;
  v.text_ = std::move(text);
  return v;
}

Value Value::scalar(std::string text, ScalarStyle style) {
  Value v;
  v.kind_ = style == ScalarStyle::Plain ? resolve_plain(text) : Kind::String;
  v.style_ = style;
  v.text_ = std::move(text);
  return v;
}

Value Value::sequence() {
  Value v;
  v.kind_ = Kind::Sequence;
  v.text_.clear();
  return v;
}

Value Value::mapping() {
  Value v;
  v.kind_ = Kind::Mapping;
  v.text_.clear();
  return v;
}

Value Value::tagged(std::string tag, Value inner) {
  Value v;
  v.kind_ = Kind::Tagged;
  v.text_ = std::move(tag);
  v.kids_.push_back(std::move(inner));
  return v;
}

const Value& Value::untagged() const {
  const Value* v = this;
  while (v->kind_ == Kind::Tagged) v = &v->kids_.front();
  return *v;
}

Value& Value::untagged() {
  Value* v = this;
  while (v->kind_ == Kind::Tagged) v = &v->kids_.front();
  return *v;
}

std::span<const Value> Value::items() const {
  if (kind_ != Kind::Sequence) return {};
  return kids_;
}

std::span<Value> Value::items() {
  if (kind_ != Kind::Sequence) return {};
  return kids_;
}

void Value::push_back(Value item) {
  if (kind_ == Kind::Sequence) kids_.push_back(std::move(item));
}

std::optional<std::string_view> key_text(const Value& key) {
  const Value* v = &key;
  while (v->is_tagged()) {
    if (v->text() != kStrTag && v->text() != "!") return std::nullopt;
    v = &v->kids_.front();
  }
  if (!v->is_string()) return std::nullopt;
  return v->text();
}

const Value* Value::find(std::string_view key) const {
  for (std::size_t i = 0; i < entry_count(); ++i) {
    if (key_text(kids_[2 * i]) == key) return &kids_[2 * i + 1];
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::insert(std::string_view key, Value value) {
  if (Value* present = find(key)) {
    // The key is written plain from now on, whatever tag or quotes it came with.
    *(present - 1) = Value::string(std::string(key));
    *present = std::move(value);
    return *present;
  }
  kids_.push_back(Value::string(std::string(key)));
  kids_.push_back(std::move(value));
  return kids_.back();
}

bool Value::remove(std::string_view key) {
  const Value* present = find(key);
  if (present == nullptr) return false;
  const std::size_t value_index = static_cast<std::size_t>(present - kids_.data());
  const std::size_t last_key = kids_.size() - 2;
  if (value_index - 1 != last_key) {
    kids_[value_index - 1] = std::move(kids_[last_key]);
    kids_[value_index] = std::move(kids_[last_key + 1]);
  }
  kids_.resize(last_key);
  return true;
}

void Value::resolve_merge_keys() {
  if (kind_ != Kind::Mapping) return;
  const std::size_t n = entry_count();
  bool any = false;
  std::unordered_set<std::string> taken;  // the mapping's own keys win over merged ones
  for (std::size_t i = 0; i < n; ++i) {
    if (is_merge_key(kids_[2 * i])) {
      any = true;
    } else if (std::string id = key_identity(kids_[2 * i]); !id.empty()) {
      taken.insert(std::move(id));
    }
  }
  if (!any) return;
  std::vector<Value> out;
  out.reserve(kids_.size());
  for (std::size_t i = 0; i < n; ++i) {
    Value& key = kids_[2 * i];
    Value& value = kids_[2 * i + 1];
    if (!is_merge_key(key)) {
      out.push_back(std::move(key));
      out.push_back(std::move(value));
      continue;
    }
    std::vector<Value*> sources;
    Value& merged = value.untagged();
    if (merged.is_mapping()) sources.push_back(&merged);
    for (Value& item : merged.items()) {
      if (item.untagged().is_mapping()) sources.push_back(&item.untagged());
    }
    for (Value* source : sources) {
      source->resolve_merge_keys();
      for (std::size_t j = 0; j < source->entry_count(); ++j) {
        Value& k = source->kids_[2 * j];
        if (std::string id = key_identity(k); !id.empty() && !taken.insert(std::move(id)).second) {
          continue;  // an earlier mapping, or this one itself, has the key
        }
        out.push_back(std::move(k));
        out.push_back(std::move(source->kids_[2 * j + 1]));
      }
    }
  }
  kids_ = std::move(out);
}

Result<Value> parse(std::string_view text) { return Builder(text.size()).run(text); }

class Writer {
 public:
  explicit Writer(std::string& out) {
    yaml_emitter_set_output(&em_.e, append_output, &out);
    yaml_emitter_set_unicode(&em_.e, 1);
    yaml_emitter_set_indent(&em_.e, 2);
    // No folding of long scalars: a long line is still one line for the reader.
    yaml_emitter_set_width(&em_.e, -1);
  }

  bool document(const Value& root) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (!emit(ev)) return false;
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    if (!emit(ev) || !value(root, nullptr, false)) return false;
    yaml_document_end_event_initialize(&ev, 1);
    if (!emit(ev)) return false;
    yaml_stream_end_event_initialize(&ev);
    return emit(ev) && yaml_emitter_flush(&em_.e);
  }

  std::string problem() const { return em_.e.problem ? em_.e.problem : "YAML writer failed"; }

 private:
  bool emit(yaml_event_t& ev) { return yaml_emitter_emit(&em_.e, &ev) != 0; }

  bool value(const Value& v, const std::string* tag, bool is_key) {
    if (v.is_tagged()) {
      if (tag != nullptr) return false;  // YAML has room for one tag per node
      return value(v.kids_.front(), &v.text(), is_key);
    }
    auto* tag_text =
        tag ? reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag->c_str())) : nullptr;
    const int implicit = tag ? 0 : 1;
    yaml_event_t ev;
    if (v.is_sequence() || v.is_mapping()) {
      const auto items = v.is_sequence() ? v.items().size() : v.entry_count();
      const bool flow = items == 0;  // `[]` and `{}`
      if (v.is_sequence()) {
        if (!yaml_sequence_start_event_initialize(
                &ev, nullptr, tag_text, implicit,
                flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE)) {
          return false;
        }
        if (!emit(ev)) return false;
        for (const Value& item : v.items()) {
          if (!value(item, nullptr, false)) return false;
        }
        yaml_sequence_end_event_initialize(&ev);
      } else {
        if (!yaml_mapping_start_event_initialize(
                &ev, nullptr, tag_text, implicit,
                flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE)) {
          return false;
        }
        if (!emit(ev)) return false;
        for (std::size_t i = 0; i < v.entry_count(); ++i) {
          if (!value(v.key_at(i), nullptr, true) || !value(v.value_at(i), nullptr, false)) {
            return false;
          }
        }
        yaml_mapping_end_event_initialize(&ev);
      }
      return emit(ev);
    }
    // An empty plain null is fine as a value, but as a key libyaml would quote it into a
    // string, tagged or not; "~" keeps it a null.
    const std::string_view text =
        (is_key && v.is_null() && v.text().empty()) ? std::string_view("~") : v.text();
    if (!yaml_scalar_event_initialize(
            &ev, nullptr, tag_text, reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
            static_cast<int>(text.size()), implicit, implicit, libyaml_style(v.style()))) {
      return false;
    }
    return emit(ev);
  }

  EmitterHandle em_;
};

Result<std::string> emit(const Value& value) {
  std::string out;
  Writer w(out);
  if (!w.document(value)) return error(w.problem());
  return out;
}

}  // namespace larkspan::yaml
