#include "client/orders.h"

#include <limits>

#include "client/shop_values.h"
#include "client/text.h"
#include "client/time_text.h"

namespace larkspan {
namespace {

// Panel times above this are milliseconds.
constexpr std::int64_t kLatestSeconds = 10'000'000'000;

std::optional<std::string> nonblank_text(const nlohmann::json& v) {
  if (!v.is_string() || is_blank(v.get_ref<const std::string&>())) return std::nullopt;
  return trim_copy(v.get_ref<const std::string&>());
}

std::string created_text(const nlohmann::json& v) {
  constexpr const char* kUnknown = "时间未知";
  if (v.is_number_integer() && is_json_i64(v)) {
    std::int64_t t = v.get<std::int64_t>();
    if (t < 0) return kUnknown;
    if (t > kLatestSeconds) t /= 1000;
    return format_unix_time(t).value_or(kUnknown);
  }
  return nonblank_text(v).value_or(kUnknown);
}

std::string period_label(const std::string& period) {
  if (period.empty()) return "周期未知";
  if (const PeriodRow* row = find_period(period)) return std::string(row->label);
  return period;
}

}  // namespace

std::string order_status_label(std::int64_t status) {
  switch (status) {
    case 0:
      return "待支付";
    case 1:
      return "开通中";
    case 2:
      return "已取消";
    case 3:
      return "已完成";
    case 4:
      return "已折抵";
    default:
      return "未知状态 " + std::to_string(status);
  }
}

std::optional<OrderItem> parse_order(const nlohmann::json& order) {
  if (!order.is_object()) return std::nullopt;
  auto trade_no = json_string(json_member(order, "trade_no"));
  if (!trade_no) return std::nullopt;
  const auto status = json_int_rounded(json_member(order, "status"));
  if (!status || *status < std::numeric_limits<std::int32_t>::min() ||
      *status > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  const nlohmann::json& plan = json_member(order, "plan");
  OrderItem item;
  item.trade_no = std::move(*trade_no);
  item.status = static_cast<std::int32_t>(*status);
  item.status_label = order_status_label(*status);
  item.plan_name =
      nonblank_text(json_member(plan, "name"))
          .value_or(nonblank_text(json_member(order, "plan_name")).value_or("套餐未知"));
  const nlohmann::json& period = json_member(order, "period");
  item.period = period.is_string() ? trim_copy(period.get_ref<const std::string&>()) : "";
  if (auto id = json_int_rounded(json_member(order, "plan_id"))) {
    item.plan_id = *id;
  } else {
    item.plan_id = json_int_rounded(json_member(plan, "id")).value_or(0);
  }
  const auto total = json_int_rounded(json_member(order, "total_amount"));
  item.amount = total ? money_text(*total) : "金额未知";
  item.period_label = period_label(item.period);
  item.created = created_text(json_member(order, "created_at"));
  return item;
}

std::optional<std::vector<OrderItem>> parse_order_list(const nlohmann::json& doc) {
  const nlohmann::json* list = &json_member(doc, "data");
  if (!list->is_array()) list = &json_member(*list, "data");
  if (!list->is_array()) return std::nullopt;
  return parse_each(*list, parse_order);
}

Json order_json(const OrderItem& order) {
  Json j;
  j["tradeNo"] = order.trade_no;
  j["status"] = order.status;
  j["statusLabel"] = order.status_label;
  j["planName"] = order.plan_name;
  j["planId"] = order.plan_id;
  j["period"] = order.period;
  j["periodLabel"] = order.period_label;
  j["amount"] = order.amount;
  j["created"] = order.created;
  return j;
}

std::optional<std::int64_t> order_check_status(const nlohmann::json& doc) {
  const nlohmann::json& data = json_member(doc, "data");
  if (data.is_number() || data.is_string()) return json_int_rounded(data);
  if (data.is_object()) return json_int_rounded(json_member(data, "status"));
  return std::nullopt;
}

std::optional<std::string_view> order_action(std::int64_t status) {
  switch (status) {
    case 0:
      return "pending";
    case 1:
      return "processing";
    case 2:
      return "cancelled";
    case 3:
    case 4:
      return "refresh";
    default:
      return std::nullopt;
  }
}

}  // namespace larkspan
