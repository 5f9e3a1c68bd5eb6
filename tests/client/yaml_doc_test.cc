#include "client/yaml_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "peak_allocation.h"
#include "support/pyyaml.h"

namespace larkspan::yaml {
namespace {

using testing_support::pyyaml_json;
using Kind = Value::Kind;

std::vector<std::string> keys(const Value& map) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < map.entry_count(); ++i)
    out.push_back(map.key_at(i).untagged().text());
  return out;
}

Value parsed(std::string_view text) {
  Result<Value> v = parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v ? "" : v.error());
  return v ? std::move(*v) : Value();
}

std::string emitted(const Value& v) {
  Result<std::string> text = emit(v);
  EXPECT_TRUE(text.ok()) << (text ? "" : text.error());
  return text ? *text : std::string();
}

TEST(YamlMapping, InsertKeepsPlaceAppendsNewAndRemovalSwapsInTheLast) {
  Value m = parsed("a: 1\nb: 2\nc: 3\nd: 4\n");
  m.insert("b", Value::string("two"));
  m.insert("e", Value::number(5));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(m.find("b")->text(), "two");

  EXPECT_TRUE(m.remove("b"));  // the last entry, e, takes b's place
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "e", "c", "d"}));
  EXPECT_TRUE(m.remove("d"));  // removing the last entry leaves the rest alone
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "e", "c"}));
  EXPECT_FALSE(m.remove("zz"));
  EXPECT_EQ(m.find("e")->text(), "5");

  // Lookups compare string keys exactly: a number key 1 is not the string "1".
  Value n = parsed("1: x\n'1': y\nA: z\n");
  EXPECT_EQ(n.find("1")->text(), "y");
  EXPECT_EQ(n.find("a"), nullptr);
}

TEST(YamlMapping, StringKeysAreTheirTextHoweverTaggedOrQuoted) {
  Value m = parsed("!!str a: 1\n! b: 2\n'c': 3\n!t d: 4\n? !!str e\n: 5\n!!str 6: 6\n");
  for (const char* key : {"a", "b", "c", "e", "6"}) EXPECT_NE(m.find(key), nullptr) << key;
  EXPECT_EQ(m.find("d"), nullptr);  // another tag makes another key
  EXPECT_EQ(key_text(m.key_at(3)), std::nullopt);
  m.insert("a", Value::string("one"));
  EXPECT_FALSE(m.key_at(0).is_tagged());
  EXPECT_EQ(emitted(m).substr(0, 7), "a: one\n");
  EXPECT_TRUE(m.remove("b"));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "6", "c", "d", "e"}));
}

TEST(YamlMapping, MergeKeysBringInWhatTheMappingLacks) {
  Value m = parsed(
      "x: 1\n"
      "<<: [{a: 1, x: 9}, {a: 2, b: 2, <<: {c: 3}}]\n"
      "!!merge <<: {d: 4}\n"
      "z: {<<: {n: 1}}\n");
  m.resolve_merge_keys();
  EXPECT_EQ(keys(m), (std::vector<std::string>{"x", "a", "b", "c", "d", "z"}));
  EXPECT_EQ(m.find("x")->text(), "1");  // the mapping's own key wins
  EXPECT_EQ(m.find("a")->text(), "1");  // an earlier mapping of the list wins
  EXPECT_EQ(keys(*m.find("z")), (std::vector<std::string>{"<<"}));  // nested ones stay
  // Quoted, a merge key is still one: a reader that knows no merges would take it for a key.
  Value dropped = parsed("<<: 5\nk: 1\n!!merge <<: [x, {y: 1}]\n");
  dropped.resolve_merge_keys();
  EXPECT_EQ(keys(dropped), (std::vector<std::string>{"k", "y"}));
  Value quoted = parsed("'<<': {e: 5}\n");
  quoted.resolve_merge_keys();
  EXPECT_EQ(keys(quoted), (std::vector<std::string>{"e"}));
}

TEST(YamlScalars, KindFollowsTheCoreSchemaAndTheTextIsKept) {
  struct Case {
    const char* yaml;
    Kind kind;
    const char* text;
  } cases[] = {
      {"no", Kind::String, "no"},       {"on", Kind::String, "on"},
      {"0x10", Kind::Number, "0x10"},   {"1e3", Kind::Number, "1e3"},
      {"-.5", Kind::Number, "-.5"},     {".inf", Kind::Number, ".inf"},
      {"0o17", Kind::Number, "0o17"},   {"1_000", Kind::String, "1_000"},
      {"True", Kind::Bool, "True"},     {"'true'", Kind::String, "true"},
      {"~", Kind::Null, "~"},           {"", Kind::Null, ""},
      {"NULL", Kind::Null, "NULL"},     {"\"0x10\"", Kind::String, "0x10"},
      {"12:30", Kind::String, "12:30"}, {"+.lan", Kind::String, "+.lan"},
  };
  for (const auto& c : cases) {
    const Value doc = parsed(std::string("k: ") + c.yaml + "\n");
    const Value* v = doc.find("k");
    ASSERT_NE(v, nullptr) << c.yaml;
    EXPECT_EQ(v->kind(), c.kind) << c.yaml;
    EXPECT_EQ(v->text(), c.text) << c.yaml;
  }
}

TEST(YamlScalars, TagsWrapTheirValueAndCoreTagsSetTheKind) {
  const Value doc =
      parsed("a: !!str 12\nb: !Ref {x: 1}\nc: ! 12\nd: !<tag:example.com,2000:p> [1]\n");
  const Value& a = *doc.find("a");
  ASSERT_TRUE(a.is_tagged());
  EXPECT_EQ(a.text(), "tag:yaml.org,2002:str");
  EXPECT_TRUE(a.untagged().is_string());
  EXPECT_EQ(doc.find("b")->text(), "!Ref");
  EXPECT_TRUE(doc.find("b")->untagged().is_mapping());
  EXPECT_TRUE(doc.find("c")->untagged().is_string());
  EXPECT_EQ(doc.find("d")->text(), "tag:example.com,2000:p");
}

// What a subscription wrote must come back as the same scalars and tags, for this reader and
// for an independent one (PyYAML reads YAML 1.1, where no and on are booleans).
TEST(YamlRoundTrip, ScalarsTagsAndOrderSurvive) {
  const char* source =
      "zeta: no\n"
      "alpha: on\n"
      "hex: 0x10\n"
      "exp: 1e3\n"
      "quoted: 'yes'\n"
      "dq: \"tab\\there\"\n"
      "empty:\n"
      "flag: \"🇭🇰 香港\"\n"
      "ref: !Ref {x: 1}\n"
      "str: !!str 12\n"
      "custom: !<tag:example.com,2000:p> [a, b]\n"
      "text: |\n  line one\n  line two\n"
      "list: [OFF, Yes, ~, 1_0]\n"
      "nested: {inner: [], other: {}}\n";
  const Value doc = parsed(source);
  const std::string out = emitted(doc);
  for (const char* line :
       {"zeta: no\n", "alpha: on\n", "hex: 0x10\n", "exp: 1e3\n", "quoted: 'yes'\n", "ref: !Ref\n",
        "str: !!str 12\n", "- OFF\n", "- Yes\n", "- 1_0\n", "inner: []\n", "other: {}\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " missing in\n" << out;
  }
  EXPECT_EQ(emitted(parsed(out)), out);  // a second round changes nothing
  const auto before = pyyaml_json(source);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(pyyaml_json(out), before) << out;
}

TEST(YamlRoundTrip, NewStringsAreQuotedWhereAnyReaderWouldTakeThemForSomethingElse) {
  Value m = Value::mapping();
  const std::vector<std::string> texts = {"no",
                                          "On",
                                          "y",
                                          "0x10",
                                          "1e3",
                                          "127.0.0.1",
                                          "8.8.8.8",
                                          "1:20",
                                          "2001-12-14",
                                          "",
                                          "~",
                                          "null",
                                          "<<",
                                          "*",
                                          "+.lan",
                                          "- a",
                                          "a: b",
                                          "#c",
                                          "tls://223.5.5.5:853",
                                          "strict",
                                          "🇯🇵 東京",
                                          "line\nbreak",
                                          " padded ",
                                          "Meta"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    m.insert("k" + std::to_string(i), Value::string(texts[i]));
  }
  const std::string out = emitted(m);
  EXPECT_NE(out.find("k18: tls://223.5.5.5:853\n"), std::string::npos) << out;
  EXPECT_NE(out.find("k19: strict\n"), std::string::npos) << out;
  // PyYAML must read every value as the very string that went in.
  std::string expected = "{";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string quoted;
    for (char c : texts[i]) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
    expected += std::string(i ? ", " : "") + "\"k" + std::to_string(i) + "\": \"" + quoted + "\"";
  }
  // json.dumps sorts k10 before k2; compare as the reader sorts.
  const auto got = pyyaml_json(out);
  ASSERT_TRUE(got.has_value()) << out;
  const auto sorted = pyyaml_json(expected + "}");
  EXPECT_EQ(got, sorted) << out;
}

TEST(YamlRoundTrip, AnEmptyNullKeyStaysANullTaggedOrNot) {
  for (const char* text : {"? \n: x\n", "!t : x\n", "!!null : x\n"}) {
    const Value doc = parsed(text);
    const std::string out = emitted(doc);
    const Value again = parsed(out);
    ASSERT_EQ(again.entry_count(), 1u) << out;
    EXPECT_EQ(again.key_at(0).is_tagged(), doc.key_at(0).is_tagged()) << out;
    if (doc.key_at(0).is_tagged()) {
      EXPECT_EQ(again.key_at(0).text(), doc.key_at(0).text()) << out;
    }
    EXPECT_TRUE(again.key_at(0).untagged().is_null()) << out;
    EXPECT_EQ(emitted(again), out);
  }
}

TEST(YamlParse, AliasesBecomeCopies) {
  const Value doc = parsed("base: &b {type: ss, port: 1}\nnode: *b\n");
  Value copy = *doc.find("node");
  ASSERT_TRUE(copy.is_mapping());
  EXPECT_EQ(copy.find("type")->text(), "ss");
  EXPECT_EQ(emitted(doc), "base:\n  type: ss\n  port: 1\nnode:\n  type: ss\n  port: 1\n");
}

TEST(YamlParse, RefusesWhatIsNotOneSaneDocument) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  // Aliases to deep values must not build a deeper tree than the text itself may have.
  const std::string chain = "a: &a " + std::string(300, '[') + "x" + std::string(300, ']') +
                            "\nb: " + std::string(300, '[') + "*a" + std::string(300, ']') + "\n";
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "k" + std::to_string(i) + ": 1\n";
  wide += "k7: 2\n";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"a: [1, 2\n", "syntax"},
      {"a: 1\n---\nb: 2\n", "more than one"},
      {"a: *nowhere\n", "unknown anchor"},
      {"a: 1\nb: 2\n'a': 3\n", "twice"},
      {"!!str a: 1\na: 2\n", "twice"},
      {"! a: 1\n\"a\": 2\n", "twice"},
      {"~: 1\nnull: 2\n", "twice"},
      {"~:\n&2 :\n", "twice"},
      {"!!null x: 1\nNULL: 2\n", "twice"},
      {wide, "twice"},
      {deep, "too deep"},
      {bomb, "expand too far"},
      {chain, "expand too far"},
  };
  for (const auto& c : cases) {
    const Result<Value> v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text.substr(0, 60);
    EXPECT_NE(v.error().find(c.error), std::string::npos) << v.error();
  }
  EXPECT_TRUE(parse(std::string(500, '[') + std::string(500, ']')).ok());
  EXPECT_TRUE(parsed("").is_null());
  EXPECT_TRUE(parsed("# only a comment\n").is_null());
  EXPECT_TRUE(parse("---\na: 1\n...\n").ok());
}

// The expansion budget of a text: 16 model bytes per input byte, within 4 MiB and 128 MiB.
std::size_t expansion_budget(std::size_t text_size) {
  return std::clamp(text_size * 16, std::size_t{4} << 20, std::size_t{128} << 20);
}

// A list of a thousand scalars, aliased `aliases` times inside `nested` anchored lists, each
// anchor a copy of everything inside it.
std::string nested_anchors(int aliases, int nested) {
  std::string text = "proxies: &a [0";
  for (int i = 1; i < 1000; ++i) text += ",0";
  text += "]\nb: [";
  for (int i = 0; i < nested; ++i) text += "&n" + std::to_string(i) + " [";
  for (int i = 0; i < aliases; ++i) text += i ? ",*a" : "*a";
  return text + std::string(nested + 1, ']') + "\n";
}

TEST(YamlParse, AnchorCopiesAndAliasesStayWithinTheirBudget) {
  // 1 MiB anchored once and aliased 8,000 times: gigabytes if expanded.
  std::string wide = "a: &x " + std::string(1 << 20, 'x') + "\nb: [*x";
  for (int i = 1; i < 8000; ++i) wide += ", *x";
  wide += "]\n";
  // 5 KB: 900 aliases of the list under 100 nested anchors.
  const std::string nested = nested_anchors(900, 100);
  // Few enough aliases for the budget, but each of the 100 anchors around them keeps a copy.
  const std::string copied = nested_anchors(50, 100);
  for (const std::string* text : std::vector<const std::string*>{&wide, &nested, &copied}) {
    Result<Value> v = Value();
    const std::size_t peak = testing_support::peak_allocation([&] { v = parse(*text); });
    ASSERT_FALSE(v.ok()) << text->size();
    EXPECT_NE(v.error().find("expand too far"), std::string::npos) << v.error();
    // The stated bound: 140 bytes per input byte for what the text writes, plus the budget.
    EXPECT_LT(peak, expansion_budget(text->size()) + 140 * text->size()) << text->size();
  }
  // The same aliases without the anchors around them fit.
  EXPECT_TRUE(parse(nested_anchors(50, 0)).ok());
}

TEST(YamlEmit, RefusesATagAroundATagAndInvalidText) {
  EXPECT_FALSE(emit(Value::tagged("!a", Value::tagged("!b", Value::null()))).ok());
  Value m = Value::mapping();
  m.insert("bad", Value::string("\xff\xfe"));
  EXPECT_FALSE(emit(m).ok());
}

}  // namespace
}  // namespace larkspan::yaml
