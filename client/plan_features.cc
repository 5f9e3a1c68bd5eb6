#include "client/plan_features.h"

#include "client/shop_values.h"
#include "client/text.h"

namespace larkspan {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  s = std::move(out);
}

// Everything between "<" and ">" goes, the two marks included; a "<" that is never closed
// takes the rest of the text with it.
std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inside = false;
  for (char c : s) {
    if (c == '<') {
      inside = true;
    } else if (c == '>') {
      inside = false;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

std::string clean_description(std::string_view text) {
  std::string s(text);
  for (std::string_view tag : {"<br>", "<br/>", "<br />", "</p>", "</li>", "</div>"}) {
    replace_all(s, tag, "\n");
  }
  s = strip_tags(s);
  // "&amp;" comes before the others, so an escaped entity ends decoded as well.
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"},   {"&lt;", "<"},
      {"&gt;", ">"},   {"&quot;", "\""}, {"&#39;", "'"},
  };
  for (auto [from, to] : entities) replace_all(s, from, to);
  return trim_copy(s);
}

std::string_view strip_ends(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::vector<PlanFeature>> plan_features(std::string_view text) {
  const std::string cleaned = clean_description(text);
  if (cleaned.empty()) return std::nullopt;
  if (cleaned.front() == '{' || cleaned.front() == '[') {
    const auto doc = nlohmann::json::parse(cleaned, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    if (doc.is_string()) return plan_features(doc.get_ref<const std::string&>());
    if (!doc.is_array()) return std::nullopt;
    auto list = parse_each(doc, parse_feature_object);
    if (list.empty()) return std::nullopt;
    return list;
  }
  auto lines = feature_lines(cleaned);
  if (lines.empty()) return std::nullopt;
  return lines;
}

std::optional<PlanFeature> parse_feature_object(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto feature = v.find("feature");
  if (feature == v.end() || !feature->is_string()) return std::nullopt;
  const std::string_view text = trim(feature->get_ref<const std::string&>());
  if (!is_feature_text(text)) return std::nullopt;
  PlanFeature out{std::string(text), true};
  auto support = v.find("support");
  if (support == v.end()) return out;
  if (support->is_boolean()) {
    out.supported = support->get<bool>();
  } else if (support->is_number_unsigned()) {
    if (!is_json_i64(*support)) return std::nullopt;
    out.supported = support->get<std::uint64_t>() != 0;
  } else if (support->is_number_integer()) {
    out.supported = support->get<std::int64_t>() != 0;
  } else if (support->is_string()) {
    const std::string s = ascii_lower(trim(support->get_ref<const std::string&>()));
    if (s == "1" || s == "true") {
      out.supported = true;
    } else if (s == "0" || s == "false") {
      out.supported = false;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return out;
}

bool is_feature_text(std::string_view text) {
  const std::string t = ascii_lower(trim(text));
  return !t.empty() && t != "true" && t != "false" && t != "null";
}

bool is_structural_line(std::string_view text) {
  const std::string_view trimmed = trim(text);
  const std::string_view rest = strip_ends(trimmed, " \",");
  for (std::string_view word : {"true", "True", "false", "False", "[", "]", "{", "}"}) {
    if (rest == word) return true;
  }
  // A key keeps its quotes on the trimmed line even where the ends were stripped from it
  // (`"feature": "x",`), so the quoted form is looked for there.
  const std::string line = ascii_lower(trimmed);
  const std::string lower_rest = ascii_lower(rest);
  return line.find("\"feature\"") != std::string::npos ||
         line.find("\"support\"") != std::string::npos || lower_rest.starts_with("feature:") ||
         lower_rest.starts_with("support:");
}

std::vector<PlanFeature> feature_lines(std::string_view text) {
  std::vector<PlanFeature> out;
  std::size_t pos = 0;
  while (pos <= text.size() && out.size() < kMaxPlanFeatures) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    // Trimming also drops the carriage return of a "\r\n" separator.
    const std::string_view line = trim(text.substr(pos, end - pos));
    if (!line.empty() && !is_structural_line(line)) out.push_back({std::string(line), true});
    pos = end + 1;
  }
  return out;
}

Json plan_feature_json(const PlanFeature& f) {
  Json j;
  j["text"] = f.text;
  j["supported"] = f.supported;
  return j;
}

}  // namespace larkspan
