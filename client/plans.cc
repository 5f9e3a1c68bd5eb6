#include "client/plans.h"

#include "client/shop_values.h"
#include "client/text.h"

namespace larkspan {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

bool has_member(const nlohmann::json& object, const char* key) {
  return object.is_object() && object.contains(key);
}

// "{label} {n} {unit}" for a positive limit, else the text of no limit.
std::string limit_line(const nlohmann::json& v, const char* label, const char* unit,
                       const char* unlimited) {
  const auto n = json_int_rounded(v);
  if (n && *n > 0) return std::string(label) + " " + std::to_string(*n) + " " + unit;
  return unlimited;
}

std::string reset_line(const nlohmann::json& v) {
  if (v.is_null()) return "流量重置跟随系统";
  const auto n = json_int_rounded(v);
  if (!n) return "流量重置 Unknown";
  switch (*n) {
    case 0:
      return "每月1号重置流量";
    case 1:
      return "按月重置流量";
    case 2:
      return "流量不重置";
    case 3:
      return "每年1月1日重置流量";
    case 4:
      return "按年重置流量";
    default:
      return "流量重置 Unknown " + std::to_string(*n);
  }
}

// The features of "content", or none when it gives no list.
std::optional<std::vector<PlanFeature>> content_features(const nlohmann::json& content) {
  if (content.is_string()) return plan_features(content.get_ref<const std::string&>());
  auto out = parse_each(content, parse_feature_object);
  if (out.empty()) return std::nullopt;
  return out;
}

void append_tags(const nlohmann::json& tags, std::vector<PlanFeature>& out) {
  if (tags.is_string()) {
    if (auto list = plan_features(tags.get_ref<const std::string&>())) {
      out.insert(out.end(), list->begin(), list->end());
    }
    return;
  }
  if (!tags.is_array()) return;
  for (const auto& tag : tags) {
    if (tag.is_string()) {
      const std::string_view text = trim(tag.get_ref<const std::string&>());
      if (is_feature_text(text) && !is_structural_line(text)) {
        out.push_back({std::string(text), true});
      }
    } else if (auto f = parse_feature_object(tag)) {
      out.push_back(std::move(*f));
    }
  }
}

std::optional<PlanFeature> capacity_line(const nlohmann::json& v) {
  if (v.is_string()) {
    const std::string_view text = trim(v.get_ref<const std::string&>());
    if (!text.empty()) return PlanFeature{std::string(text), true};
  }
  const auto n = json_int_rounded(v);
  if (n && *n >= 1) return PlanFeature{"名额 " + std::to_string(*n), true};
  return std::nullopt;
}

}  // namespace

std::string traffic_text(const nlohmann::json& transfer_enable) {
  const auto bytes = json_int_rounded(transfer_enable);
  if (!bytes || *bytes < 0) return "流量未知";
  const std::int64_t v = *bytes;
  if (v < kMiB) return std::to_string(v) + " GB";
  if (v % kGiB == 0) return std::to_string(v / kGiB) + " GB";
  // Whole and fraction apart, so no product can overflow: (2^30 - 1) * 100 is far below 2^63.
  const std::int64_t hundredths = (v % kGiB) * 100 / kGiB;
  return std::to_string(v / kGiB) + "." + static_cast<char>('0' + hundredths / 10) +
         static_cast<char>('0' + hundredths % 10) + " GB";
}

std::optional<std::int64_t> plan_period_fen(const nlohmann::json& plan, std::string_view key,
                                            std::string_view name) {
  if (auto fen = json_int_rounded(json_member(plan, key))) return fen;
  const nlohmann::json& prices = json_member(plan, "prices");
  if (!prices.is_object() || !prices.contains(name)) return std::nullopt;
  return json_decimal_scaled(json_member(prices, name), 2);
}

std::vector<PlanFeature> plan_feature_list(const nlohmann::json& plan) {
  std::vector<PlanFeature> out;
  const auto content = content_features(json_member(plan, "content"));
  if (content) out = *content;
  append_tags(json_member(plan, "tags"), out);
  if (!content) {
    if (has_member(plan, "speed_limit")) {
      out.push_back(
          {limit_line(json_member(plan, "speed_limit"), "速率", "Mbps", "速率不限"), true});
    }
    if (has_member(plan, "device_limit")) {
      out.push_back(
          {limit_line(json_member(plan, "device_limit"), "设备", "台", "设备不限"), true});
    }
    if (has_member(plan, "reset_traffic_method")) {
      out.push_back({reset_line(json_member(plan, "reset_traffic_method")), true});
    }
  }
  if (has_member(plan, "capacity_limit")) {
    if (auto line = capacity_line(json_member(plan, "capacity_limit")))
      out.push_back(std::move(*line));
  }
  if (out.size() > kMaxPlanFeatures) out.resize(kMaxPlanFeatures);
  return out;
}

std::optional<PlanItem> parse_plan(const nlohmann::json& plan) {
  if (!plan.is_object()) return std::nullopt;
  if (json_bool(json_member(plan, "sell")) == false) return std::nullopt;
  if (json_bool(json_member(plan, "show")) == false) return std::nullopt;
  const auto id = json_int_rounded(json_member(plan, "id"));
  if (!id) return std::nullopt;
  const nlohmann::json& name = json_member(plan, "name");
  if (!name.is_string() || is_blank(name.get_ref<const std::string&>())) return std::nullopt;
  PlanItem item;
  item.id = *id;
  item.name = trim_copy(name.get_ref<const std::string&>());
  for (const PeriodRow& row : period_table()) {
    const auto fen = plan_period_fen(plan, row.key, row.name);
    if (!fen || *fen < 0) continue;
    item.prices.push_back(
        {std::string(row.key), std::string(row.label), money_text(*fen), std::string(row.billing)});
  }
  if (item.prices.empty()) return std::nullopt;
  item.traffic = traffic_text(json_member(plan, "transfer_enable"));
  item.features = plan_feature_list(plan);
  return item;
}

std::optional<std::vector<PlanItem>> parse_plan_list(const nlohmann::json& doc) {
  const nlohmann::json& data = json_member(doc, "data");
  if (!data.is_array()) return std::nullopt;
  return parse_each(data, parse_plan);
}

Json plan_item_json(const PlanItem& plan) {
  Json features = Json::array();
  for (const PlanFeature& f : plan.features) features.push_back(plan_feature_json(f));
  Json prices = Json::array();
  for (const PlanPrice& p : plan.prices) {
    Json j;
    j["period"] = p.period;
    j["label"] = p.label;
    j["amount"] = p.amount;
    j["billing"] = p.billing;
    prices.push_back(std::move(j));
  }
  Json j;
  j["id"] = plan.id;
  j["name"] = plan.name;
  j["traffic"] = plan.traffic;
  j["features"] = std::move(features);
  j["prices"] = std::move(prices);
  return j;
}

}  // namespace larkspan
