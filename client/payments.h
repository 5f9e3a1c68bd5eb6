// What the checkout reads from the panel before paying: the discount of a coupon against a
// list price, the trade number of a placed order, and the payment methods with the text of
// their handling fees. Amounts are whole fen throughout. Pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/json_util.h"

namespace larkspan {

/// A coupon priced against a list price: the discount and what is left to pay.
struct CouponPrice {
  std::int64_t off_fen = 0;
  std::int64_t payable_fen = 0;

  bool operator==(const CouponPrice&) const = default;
};

/// The price with the coupon of a coupon-check reply (the whole document; the coupon is its
/// "data" when it has one, else the document itself), for a list price of at least 0. The
/// discount is "discount_amount" when that is a number (0 below 1), else "value" as fen for
/// type 1 or as a percentage (at most 100, truncated to whole fen) for type 2; it never
/// exceeds the list price. None when the coupon is not a non-empty object or names no usable
/// discount.
std::optional<CouponPrice> price_with_coupon(const nlohmann::json& doc, std::int64_t list_fen);

/// The trade number of an order-save reply (the whole document): "trade_no" of a "data"
/// object, or "data" itself as a trimmed text or a number's text. None when there is none or
/// it is empty.
std::optional<std::string> order_trade_no(const nlohmann::json& doc);

struct PaymentMethod {
  std::int64_t id = 0;
  /// Trimmed, not empty.
  std::string name;
  bool recommend = false;
  /// The handling fee ("手续费 2.5% + ¥0.50"), empty when there is none.
  std::string detail;

  bool operator==(const PaymentMethod&) const = default;
};

/// A percentage of at least 0 given in hundredths, with at most two decimals and no trailing zeros:
/// 250 gives "2.5", 60 gives "0.6", 300 gives "3", 123 gives "1.23".
std::string percent_text(std::int64_t hundredths);

/// The handling-fee text of a fixed fee (fen) and a percentage (hundredths of a percent):
/// empty when both are 0; "手续费 {p}% + {money}" when both are positive; "手续费 {p}%" when only
/// the percentage is; else "手续费 {money}" (a negative fixed fee is shown as it is).
std::string fee_detail(std::int64_t fixed_fen, std::int64_t percent_hundredths);

/// One panel payment method; none without a numeric id or a non-blank name. The percentage is
/// read as a decimal number (a text "2.5" included), the fixed fee as whole fen.
std::optional<PaymentMethod> parse_payment_method(const nlohmann::json& method);

/// The methods of a payment-method reply (the whole document): its "data" array with the
/// unusable elements skipped, in the panel's order. None when "data" is not an array.
std::optional<std::vector<PaymentMethod>> parse_payment_methods(const nlohmann::json& doc);

/// {id, name, recommend, detail}
Json payment_method_json(const PaymentMethod& method);

}  // namespace larkspan
