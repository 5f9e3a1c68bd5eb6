// The feature lines of a plan. Panel operators describe features as an HTML fragment, a JSON
// array of {feature, support} objects (sometimes HTML-escaped or wrapped in a JSON text),
// plain lines or a list of tags; these functions turn any of them into lines marked supported
// or not, which the shop shows as ticks and crosses. Pure functions on UTF-8 texts and JSON.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/json_util.h"

namespace larkspan {

/// One feature line: `text` trimmed and never empty.
struct PlanFeature {
  std::string text;
  bool supported = true;

  bool operator==(const PlanFeature&) const = default;
};

/// The most feature lines a plan shows.
inline constexpr std::size_t kMaxPlanFeatures = 24;

/// The features of a description text: line-break tags become line feeds, the other tags are
/// stripped, six entities are decoded ("&amp;" before the others), and the trimmed rest is read
/// as JSON when it begins with "{" or "[" (a JSON text is read again, an array gives its
/// accepted feature objects, anything else none; invalid JSON gives none), else as lines.
/// None when nothing usable is left.
std::optional<std::vector<PlanFeature>> plan_features(std::string_view text);

/// A {feature, support} object: "feature" a text that passes is_feature_text; "support"
/// absent (supported), a boolean, a 64-bit integer (not 0), or a text "1"/"true"/"0"/"false"
/// in any ASCII case. Any other "support" drops the whole feature.
std::optional<PlanFeature> parse_feature_object(const nlohmann::json& v);

/// False for a text that is empty after trimming or is "true", "false" or "null" in any ASCII
/// case.
bool is_feature_text(std::string_view text);

/// True for a left-over of JSON syntax: a line that is only "true", "True", "false", "False",
/// a bracket or a brace once spaces, double quotes and commas are stripped from its ends, or
/// that holds "feature" or "support" written as a JSON key.
bool is_structural_line(std::string_view text);

/// The lines of a cleaned text as supported features: trimmed, empty and structural lines
/// skipped, at most kMaxPlanFeatures.
std::vector<PlanFeature> feature_lines(std::string_view text);

/// {text, supported}
Json plan_feature_json(const PlanFeature& f);

}  // namespace larkspan
