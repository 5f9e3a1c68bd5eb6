// The user's orders as the page sees them: the panel's loosely typed order objects read into
// one record with every display text made (status, period, amount, creation time), the status
// codes and the action the payment page takes for each. Pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/json_util.h"

namespace larkspan {

struct OrderItem {
  /// Never empty.
  std::string trade_no;
  std::int32_t status = 0;
  std::string status_label;
  /// The plan's name, or "套餐未知".
  std::string plan_name;
  /// 0 when the panel names no plan id.
  std::int64_t plan_id = 0;
  /// The panel's period key, trimmed; may be empty.
  std::string period;
  /// The period's label, "周期未知" for an empty period, or the period text itself.
  std::string period_label;
  /// The total as a money text, or "金额未知".
  std::string amount;
  /// "YYYY-MM-DD HH:MM UTC", the panel's own text, or "时间未知".
  std::string created;

  bool operator==(const OrderItem&) const = default;
};

/// "待支付", "开通中", "已取消", "已完成", "已折抵" for 0 to 4, else "未知状态 {code}".
std::string order_status_label(std::int64_t status);

/// One panel order object; none without a trade number or without a status in the 32-bit
/// range. Every other field falls back to its text of the unknown.
std::optional<OrderItem> parse_order(const nlohmann::json& order);

/// The orders of a list reply (the whole document): "data" when it is an array, else the
/// array under "data"."data"; elements parse_order refuses are skipped. None when neither is
/// an array.
std::optional<std::vector<OrderItem>> parse_order_list(const nlohmann::json& doc);

/// {tradeNo, status, statusLabel, planName, planId, period, periodLabel, amount, created}
Json order_json(const OrderItem& order);

/// The status of an order-check reply (the whole document): "data" itself when it is a number
/// or a text, else the "status" member of a "data" object. None when there is no number.
std::optional<std::int64_t> order_check_status(const nlohmann::json& doc);

/// What the payment page does for a status: "pending" (0), "processing" (1), "cancelled"
/// (2), "refresh" (3 and 4, the order is paid). None for any other code.
std::optional<std::string_view> order_action(std::int64_t status);

}  // namespace larkspan
