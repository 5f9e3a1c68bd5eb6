#include "client/payments.h"

#include <algorithm>

#include "client/shop_values.h"
#include "client/text.h"

namespace larkspan {

std::optional<CouponPrice> price_with_coupon(const nlohmann::json& doc, std::int64_t list_fen) {
  const nlohmann::json& coupon = doc.is_object() && doc.contains("data") ? doc["data"] : doc;
  if (!coupon.is_object() || coupon.empty()) return std::nullopt;
  std::int64_t off = 0;
  if (auto amount = json_int_rounded(json_member(coupon, "discount_amount"))) {
    off = std::max<std::int64_t>(*amount, 0);
  } else {
    const std::int64_t type = json_int_rounded(json_member(coupon, "type")).value_or(0);
    const std::int64_t value =
        std::max<std::int64_t>(json_int_rounded(json_member(coupon, "value")).value_or(0), 0);
    if (type == 1) {
      off = value;
    } else if (type == 2) {
      off = saturating_product(std::min<std::int64_t>(value, 100), list_fen) / 100;
    } else {
      return std::nullopt;
    }
  }
  off = std::min(off, list_fen);
  return CouponPrice{off, list_fen - off};
}

std::optional<std::string> order_trade_no(const nlohmann::json& doc) {
  const nlohmann::json& data = json_member(doc, "data");
  return json_string(data.is_object() ? json_member(data, "trade_no") : data);
}

std::string percent_text(std::int64_t hundredths) {
  std::string out = std::to_string(hundredths / 100);
  const std::int64_t fraction = hundredths % 100;
  if (fraction != 0) {
    out += '.';
    out += static_cast<char>('0' + fraction / 10);
    if (fraction % 10 != 0) out += static_cast<char>('0' + fraction % 10);
  }
  return out;
}

std::string fee_detail(std::int64_t fixed_fen, std::int64_t percent_hundredths) {
  if (fixed_fen == 0 && percent_hundredths == 0) return "";
  if (percent_hundredths > 0) {
    std::string out = "手续费 " + percent_text(percent_hundredths) + "%";
    if (fixed_fen > 0) out += " + " + money_text(fixed_fen);
    return out;
  }
  return "手续费 " + money_text(fixed_fen);
}

std::optional<PaymentMethod> parse_payment_method(const nlohmann::json& method) {
  if (!method.is_object()) return std::nullopt;
  const auto id = json_int_rounded(json_member(method, "id"));
  if (!id) return std::nullopt;
  const nlohmann::json& name = json_member(method, "name");
  if (!name.is_string() || is_blank(name.get_ref<const std::string&>())) return std::nullopt;
  PaymentMethod out;
  out.id = *id;
  out.name = trim_copy(name.get_ref<const std::string&>());
  out.recommend = json_bool(json_member(method, "is_recommend"))
                      .value_or(json_bool(json_member(method, "recommend")).value_or(false));
  const std::int64_t fixed =
      json_int_rounded(json_member(method, "handling_fee_fixed")).value_or(0);
  const std::int64_t percent =
      json_decimal_scaled(json_member(method, "handling_fee_percent"), 2).value_or(0);
  out.detail = fee_detail(fixed, percent);
  return out;
}

std::optional<std::vector<PaymentMethod>> parse_payment_methods(const nlohmann::json& doc) {
  const nlohmann::json& data = json_member(doc, "data");
  if (!data.is_array()) return std::nullopt;
  return parse_each(data, parse_payment_method);
}

Json payment_method_json(const PaymentMethod& method) {
  Json j;
  j["id"] = method.id;
  j["name"] = method.name;
  j["recommend"] = method.recommend;
  j["detail"] = method.detail;
  return j;
}

}  // namespace larkspan
