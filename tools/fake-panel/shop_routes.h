// The shop of the fake panel: a plan catalogue, coupons, payment methods, and the orders of
// each account with their checkout and status. FakePanel serves it under the shop's paths
// (after checking the Authorization as /user/getSubscribe does); tests steer it through
// FakePanel::shop():
//
//   panel.shop().set_order_status(trade_no, 3);            // the payment went through
//   panel.shop().answer_checkout_with(json{{"type", 1}, {"data", "HTTPS://x"}});
//   auto open = panel.shop().orders_of("u@example.test");  // the orders as the panel holds them
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_panel {

/// What the checkout of a payment method hands back.
enum class CheckoutKind {
  /// type 1: the address of a cashier page on the panel's origin.
  Link,
  /// type 0: a payment payload to show as text.
  Payload,
  /// type -1: nothing; the client polls the order status.
  Poll,
};

struct Coupon {
  std::string code;
  /// 1: `value` fen off; 2: `value` percent off.
  int type = 2;
  std::int64_t value = 20;
  /// The plans it applies to; empty for all.
  std::vector<std::int64_t> plan_ids;
};

struct PayMethod {
  std::int64_t id = 0;
  std::string name;
  CheckoutKind kind = CheckoutKind::Link;
  /// The fee fields as the panel sends them (null, numbers or texts).
  nlohmann::json handling_fee_fixed;
  nlohmann::json handling_fee_percent;
  bool recommend = false;
};

/// One answer of the shop: HTTP status and the JSON body.
struct ShopAnswer {
  int status = 200;
  std::string body;
};

class FakeShop {
 public:
  /// A realistic shop: six plans (monthly to three-year, one-time and reset prices, fen and
  /// yuan forms, HTML, JSON and tag features, one plan not on sale and one hidden), the coupons
  /// SAVE20 (20 %), MINUS5 (¥5.00 off plans 1 and 2) and FREE (100 %), and three payment
  /// methods: 1 支付宝 (cashier link, 2.5 %), 2 微信支付 (payload, 0.60 % + ¥0.50), 3 USDT (poll).
  FakeShop();

  /// The paths it serves, below /api/v1.
  static const std::vector<std::string>& endpoints();

  /// The plan objects /user/plan/fetch serves, as they are.
  void set_plans(nlohmann::json plans);
  nlohmann::json plans() const;
  void add_coupon(Coupon coupon);
  void set_methods(std::vector<PayMethod> methods);

  /// Every checkout answers with this body from now on (none: the normal answers again).
  void answer_checkout_with(std::optional<nlohmann::json> body);

  /// Changes an order's status (0 pending, 1 processing, 2 cancelled, 3 done, 4 credited);
  /// false when there is no such order.
  bool set_order_status(const std::string& trade_no, int status);
  /// The account's orders as the panel holds them, newest first.
  std::vector<nlohmann::json> orders_of(const std::string& email) const;
  /// Stores an order object exactly as given (odd shapes included) for the account.
  void add_order(const std::string& email, nlohmann::json order);

  /// Answers one request of a signed-in account. `query` is the raw query text, `body` the
  /// request body after decryption, `origin` the panel's own origin (for cashier links).
  ShopAnswer serve(const std::string& endpoint, const std::string& email, const std::string& query,
                   const std::string& body, const std::string& origin);

 private:
  struct StoredOrder {
    std::string email;
    nlohmann::json order;
  };
  StoredOrder* find_order(const std::string& email, const std::string& trade_no);
  ShopAnswer save_order(const std::string& email, const nlohmann::json& body);
  ShopAnswer check_coupon(const nlohmann::json& body) const;
  ShopAnswer checkout(const std::string& email, const nlohmann::json& body,
                      const std::string& origin);
  const nlohmann::json* find_plan(std::int64_t id) const;
  const Coupon* find_coupon(const std::string& code) const;

  mutable std::mutex mu_;
  nlohmann::json plans_;
  std::vector<Coupon> coupons_;
  std::vector<PayMethod> methods_;
  std::optional<nlohmann::json> checkout_answer_;
  std::vector<StoredOrder> orders_;
  std::uint64_t counter_ = 0;
};

}  // namespace fake_panel
