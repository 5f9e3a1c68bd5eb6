// Feature lines from every form operators write plan descriptions in.
#include "client/plan_features.h"

#include <gtest/gtest.h>

namespace larkspan {

void PrintTo(const PlanFeature& f, std::ostream* os) {
  *os << "{" << f.text << ", " << (f.supported ? "supported" : "not supported") << "}";
}

namespace {

using nlohmann::json;
using Features = std::optional<std::vector<PlanFeature>>;

std::vector<PlanFeature> yes(std::initializer_list<const char*> texts) {
  std::vector<PlanFeature> out;
  for (const char* t : texts) out.push_back({t, true});
  return out;
}

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "第 " + std::to_string(i) + " 项\n";
  return s;
}

TEST(PlanFeatures, Table) {
  struct Case {
    const char* name;
    std::string text;
    Features want;
  };
  const Case cases[] = {
      {"two paragraphs", "<p>高速线路</p><p>不限设备</p>", yes({"高速线路", "不限设备"})},
      {"line breaks in every spelling", "A<br>B<br/>C<br />D</li>E</div>F",
       yes({"A", "B", "C", "D", "E", "F"})},
      {"other tag spellings are only stripped", "A<BR>B", yes({"AB"})},
      {"only tags", "<div><span></span></div>", std::nullopt},
      {"only a space entity", "&nbsp;&nbsp;", std::nullopt},
      {"doubly escaped tag", "加速 &amp;lt;b&amp;gt;", yes({"加速 <b>"})},
      {"entities", "&quot;A&quot; &amp; &#39;B&#39; &lt;3", yes({"\"A\" & 'B' <3"})},
      {"a lone > is dropped", "a > b", yes({"a  b"})},
      {"an unclosed < takes the rest", "保留\n丢掉 <b 这些\n和这些", yes({"保留", "丢掉"})},
      {"plain lines with CRLF", " 第一行 \r\n\r\n第二行\r\n", yes({"第一行", "第二行"})},
      {"thirty lines give the first 24", numbered_lines(30),
       [] {
         std::vector<PlanFeature> v;
         for (int i = 1; i <= 24; ++i) v.push_back({"第 " + std::to_string(i) + " 项", true});
         return Features(v);
       }()},
      {"JSON array of feature objects",
       R"([{"feature":"流媒体解锁","support":true},{"support":false},{"feature":"BT 下载","support":0}])",
       std::vector<PlanFeature>{{"流媒体解锁", true}, {"BT 下载", false}}},
      {"JSON escaped as HTML",
       "[{&quot;feature&quot;:&quot;IPLC 专线&quot;,&quot;support&quot;:&quot;1&quot;}]",
       yes({"IPLC 专线"})},
      {"JSON array of plain texts", R"(["a","b"])", std::nullopt},
      {"JSON object", R"({"feature":"a"})", std::nullopt},
      {"invalid JSON has no line fallback", "[ 高速\n稳定", std::nullopt},
      {"a < inside a JSON text breaks it", R"([{"feature":"a<b","support":1}])", std::nullopt},
      {"JSON with text after it", R"([{"feature":"a"}] x)", std::nullopt},
      {"structural lines only", "True,\n{\n\"feature\": \"x\",\n\"support\": true\n},\n]",
       std::nullopt},
      {"a bare quote is no JSON syntax of its own", "\"\n\"\"", yes({"\"", "\"\""})},
      {"upper-case FALSE is a feature", "FALSE", yes({"FALSE"})},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_features(c.text), c.want);
  }
}

TEST(ParseFeatureObject, Support) {
  struct Case {
    const char* json_text;
    std::optional<PlanFeature> want;
  };
  const Case cases[] = {
      {R"({"feature":" 专线 "})", PlanFeature{"专线", true}},
      {R"({"feature":"专线","support":false})", PlanFeature{"专线", false}},
      {R"({"feature":"专线","support":-2})", PlanFeature{"专线", true}},
      {R"({"feature":"专线","support":0})", PlanFeature{"专线", false}},
      {R"({"feature":"专线","support":" TRUE "})", PlanFeature{"专线", true}},
      {R"({"feature":"专线","support":"False"})", PlanFeature{"专线", false}},
      {R"({"feature":"专线","support":"0"})", PlanFeature{"专线", false}},
      {R"({"feature":"专线","support":null})", std::nullopt},
      {R"({"feature":"专线","support":0.5})", std::nullopt},
      {R"({"feature":"专线","support":18446744073709551615})", std::nullopt},
      {R"({"feature":"专线","support":"yes"})", std::nullopt},
      {R"({"feature":"专线","support":[]})", std::nullopt},
      {R"({"feature":"null"})", std::nullopt},
      {R"({"feature":" True "})", std::nullopt},
      {R"({"feature":"  "})", std::nullopt},
      {R"({"feature":1})", std::nullopt},
      {R"("专线")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_feature_object(json::parse(c.json_text)), c.want) << c.json_text;
  }
}

TEST(IsStructuralLine, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"{", true},
      {"  ],", true},
      {"\"true\",", true},
      {"False", true},
      {"TRUE", false},
      {"\"feature\": \"高速\",", true},
      {"{\"Support\": 1}", true},
      {"feature: 高速", true},
      {"\"support: 1\"", true},
      {"featured 高速", false},
      {"高速 feature", false},
      {"", false},
  };
  for (auto [line, want] : cases) EXPECT_EQ(is_structural_line(line), want) << line;
}

TEST(IsFeatureText, Table) {
  EXPECT_TRUE(is_feature_text(" 高速 "));
  EXPECT_FALSE(is_feature_text(""));
  EXPECT_FALSE(is_feature_text(" NULL "));
  EXPECT_FALSE(is_feature_text("tRuE"));
  EXPECT_TRUE(is_feature_text("truely"));
}

}  // namespace
}  // namespace larkspan
