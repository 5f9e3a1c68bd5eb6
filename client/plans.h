// The plan catalogue as the shop shows it: the plans on sale, each with its traffic text, its
// feature lines and one price per billing period, every text already made. The panel's plan
// objects are loosely typed (prices in fen under per-period keys or in yuan in a nested
// object, numbers as texts, features in several forms); these pure functions read them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/json_util.h"
#include "client/plan_features.h"

namespace larkspan {

/// The price of one period: the period-table key and label, the money text, the billing kind.
struct PlanPrice {
  std::string period;
  std::string label;
  std::string amount;
  std::string billing;

  bool operator==(const PlanPrice&) const = default;
};

struct PlanItem {
  std::int64_t id = 0;
  /// Trimmed, not empty.
  std::string name;
  std::string traffic;
  /// At most kMaxPlanFeatures.
  std::vector<PlanFeature> features;
  /// At least one, in period-table order.
  std::vector<PlanPrice> prices;
};

/// The traffic text of a byte count ("transfer_enable"), in units of 2^30 bytes written "GB":
/// "流量未知" for none or a negative count; a count below 2^20 is shown as that many GB; a whole
/// multiple of 2^30 without decimals; else cut (not rounded) to two decimals ("1.50 GB").
/// Computed in integers, exact for every count.
std::string traffic_text(const nlohmann::json& transfer_enable);

/// The fen of one period of a plan object: its per-period key (already fen, fractions
/// rounded), else the period's member of the nested "prices" object read as yuan from its
/// decimal text (rounded half away from zero to whole fen). None when neither gives a number.
std::optional<std::int64_t> plan_period_fen(const nlohmann::json& plan, std::string_view key,
                                            std::string_view name);

/// The features of a plan object: "content", then "tags", the speed, device and reset lines
/// when "content" gave none, then the capacity line; cut to kMaxPlanFeatures.
std::vector<PlanFeature> plan_feature_list(const nlohmann::json& plan);

/// One plan object as the shop shows it; none when it is not on sale ("sell" or "show" read
/// as false), has no id or name, or has no price that is not negative.
std::optional<PlanItem> parse_plan(const nlohmann::json& plan);

/// The plans of a catalogue reply (the whole document): its "data" array, with the elements
/// parse_plan refuses skipped, in the panel's order. None when "data" is not an array.
std::optional<std::vector<PlanItem>> parse_plan_list(const nlohmann::json& doc);

/// {id, name, traffic, features: [{text, supported}], prices: [{period, label, amount,
/// billing}]}
Json plan_item_json(const PlanItem& plan);

}  // namespace larkspan
