// A small YAML document model: what the kernel configuration and the node list need of a
// subscription, read and written through libyaml.
//
// Scalars keep the text they were written with and whether they were plain or quoted, so a
// plain `no`, `on`, `0x10` or `1e3` is written back exactly as it came, and every reader (the
// kernel's included) sees the same value again. The kind of a plain scalar (null, boolean,
// number or string) follows the YAML 1.2 core schema. Explicit tags are kept as tagged values
// and written back. Aliases are expanded into copies of their anchored value, within a
// budget that grows with the size of the text.
//
// Mappings keep their entries in order by three rules the configuration generator relies on:
// inserting a present key replaces its value in place, inserting a new key appends it, and
// removing a key moves the last entry into the hole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/result.h"

namespace larkspan::yaml {

/// How a scalar is written.
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

/// One YAML value: a scalar, a sequence, a mapping, or a tag wrapping one of these.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Sequence, Mapping, Tagged };

  /// A null value (written `null`).
  Value();

  static Value null();
  static Value boolean(bool b);
  static Value number(std::int64_t n);
  /// A string; quoted when written plain it would read as something else in YAML 1.1 or 1.2.
  static Value string(std::string text);
  /// A scalar as a reader met it: its kind is resolved from the text and the style.
  static Value scalar(std::string text, ScalarStyle style);
  static Value sequence();
  static Value mapping();
  /// A tag (as a full tag such as "tag:yaml.org,2002:str", or a local one such as "!Ref")
  /// wrapping a value that is not itself tagged.
  static Value tagged(std::string tag, Value inner);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }
  bool is_tagged() const { return kind_ == Kind::Tagged; }
  bool is_scalar() const { return kind_ <= Kind::String; }

  /// The text of a scalar as written (without quotes); the tag of a tagged value.
  const std::string& text() const { return text_; }
  /// The style of a scalar.
  ScalarStyle style() const { return style_; }

  /// The value with every tag around it taken off (the value itself when it has none).
  const Value& untagged() const;
  Value& untagged();

  /// Items of a sequence (empty for any other kind).
  std::span<const Value> items() const;
  std::span<Value> items();
  void push_back(Value item);

  /// Entries of a mapping, in order (0 for any other kind).
  std::size_t entry_count() const { return kind_ == Kind::Mapping ? kids_.size() / 2 : 0; }
  const Value& key_at(std::size_t i) const { return kids_[2 * i]; }
  const Value& value_at(std::size_t i) const { return kids_[2 * i + 1]; }
  Value& value_at(std::size_t i) { return kids_[2 * i + 1]; }

  /// The value under a string key (its text compared byte for byte, see key_text), or null
  /// when there is none.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  /// Stores the value under a string key: a present key keeps its position (and is written
  /// plain from now on), a new key is appended. Returns the stored value.
  Value& insert(std::string_view key, Value value);
  /// Removes a string key; the last entry takes its position. False when it was not there.
  bool remove(std::string_view key);

  /// Replaces the merge keys of a mapping ("<<" plain, quoted or tagged !!str, or a key tagged
  /// !!merge) by what they bring in, at their place: the entries of the mapping they hold, or
  /// of each mapping of the sequence they hold in order, except keys the mapping has itself or
  /// that came in earlier. A merged mapping's own merge keys are resolved first; a merge key
  /// with anything else is dropped. Nested mappings keep theirs.
  void resolve_merge_keys();

 private:
  Kind kind_ = Kind::Null;
  ScalarStyle style_ = ScalarStyle::Plain;
  std::string text_;
  // Sequence items; mapping keys and values alternating; the one wrapped value of a tag.
  std::vector<Value> kids_;

  friend class Builder;
  friend std::optional<std::string_view> key_text(const Value& key);
  friend class Writer;
};

/// The text a mapping key names when it is a string: a plain or quoted string, also one tagged
/// !!str or with the non-specific tag "!" (a reader takes those for the same string). None for
/// any other key, a null, a number or one with another tag among them.
std::optional<std::string_view> key_text(const Value& key);

/// Parses a text of at most one YAML document (none gives null). Fails on a syntax error,
/// several documents, an unknown alias, a repeated key in a mapping (string keys compared by
/// key_text, and every null key the same), nesting deeper than 512
/// levels, or aliases that expand too far; the error text is for logs, not for the user.
///
/// Memory: what the text itself writes takes at most about 140 bytes per input byte while it
/// is read (a flow mapping of one-letter keys is the worst case). On top of that, the copies
/// that anchors keep and that aliases expand into are paid from a budget of 16 bytes per input
/// byte, at least 4 MiB and at most 128 MiB; a document whose copies would exceed it fails,
/// however few aliases it uses.
Result<Value> parse(std::string_view text);

/// Writes a value as one YAML document in block style, UTF-8, two-space indentation.
/// Fails on a value libyaml refuses (invalid UTF-8, a tag around a tag).
Result<std::string> emit(const Value& value);

}  // namespace larkspan::yaml
