#include "shop_routes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fake_panel.h"

namespace fake_panel {
namespace {

using nlohmann::json;

constexpr const char* kPlanFetch = "/user/plan/fetch";
constexpr const char* kCouponCheck = "/user/coupon/check";
constexpr const char* kOrderSave = "/user/order/save";
constexpr const char* kPaymentMethods = "/user/order/getPaymentMethod";
constexpr const char* kCheckout = "/user/order/checkout";
constexpr const char* kOrderCheck = "/user/order/check";
constexpr const char* kOrderFetch = "/user/order/fetch";
constexpr const char* kOrderDetail = "/user/order/detail";
constexpr const char* kOrderCancel = "/user/order/cancel";

// The first order's creation time; each later order is a minute younger.
constexpr std::int64_t kFirstOrderTime = 1700000000;

const std::pair<const char*, const char*> kPeriods[] = {
    {"month_price", "monthly"},         {"quarter_price", "quarterly"},
    {"half_year_price", "half_yearly"}, {"year_price", "yearly"},
    {"two_year_price", "two_yearly"},   {"three_year_price", "three_yearly"},
    {"onetime_price", "onetime"},       {"reset_price", "reset_traffic"},
};

ShopAnswer ok(const json& data) {
  return {200, json{{"status", "success"}, {"message", "操作成功"}, {"data", data}}.dump()};
}

ShopAnswer refused(const std::string& message) {
  return {400, json{{"status", "fail"}, {"message", message}, {"data", nullptr}}.dump()};
}

std::string text_of(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

std::optional<std::int64_t> int_of(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_number_integer()) {
    return std::nullopt;
  }
  return body[key].get<std::int64_t>();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The percent-decoded value of one parameter of a query text.
std::string query_param(const std::string& query, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t amp = std::min(query.find('&', pos), query.size());
    const std::string pair = query.substr(pos, amp - pos);
    if (pair.starts_with(name + "=")) {
      const std::string raw = pair.substr(name.size() + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
            hex_value(raw[i + 2]) >= 0) {
          out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    pos = amp + 1;
  }
  return {};
}

// The fen of a plan's period: the per-period key, else its yuan in the nested "prices".
std::optional<std::int64_t> period_fen(const json& plan, const std::string& key) {
  if (plan.contains(key) && plan[key].is_number()) {
    return static_cast<std::int64_t>(std::llround(plan[key].get<double>()));
  }
  for (const auto& [k, name] : kPeriods) {
    if (key != k || !plan.contains("prices") || !plan["prices"].contains(name)) continue;
    const json& yuan = plan["prices"][name];
    if (yuan.is_number()) return std::llround(yuan.get<double>() * 100);
    if (yuan.is_string()) {
      const std::string text = yuan.get<std::string>();
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (end != text.c_str()) return std::llround(v * 100);
    }
  }
  return std::nullopt;
}

bool on_sale(const json& plan) {
  const json& sell = plan.contains("sell") ? plan["sell"] : json(1);
  return sell != 0 && sell != "0" && sell != false;
}

std::string trade_no_of(const json& order) {
  return order.contains("trade_no") && order["trade_no"].is_string()
             ? order["trade_no"].get<std::string>()
             : std::string();
}

json default_plans() {
  return json::parse(R"([
    {"id": 1, "name": "基础套餐", "sell": 1, "show": 1, "transfer_enable": 107374182400,
     "speed_limit": null, "device_limit": 3, "reset_traffic_method": 0,
     "content": "<p>每月 100 GB 流量</p><p>最多 3 台设备同时在线</p><p>全部常规节点</p>",
     "month_price": 1500, "quarter_price": 4200, "half_year_price": 8000, "year_price": 15000,
     "two_year_price": 28000, "three_year_price": 40000, "onetime_price": null,
     "reset_price": 500},
    {"id": 2, "name": "高级套餐", "sell": "1", "show": true, "transfer_enable": 322122547200,
     "content": "[{\"feature\":\"IPLC 专线\",\"support\":true},{\"feature\":\"流媒体解锁\",\"support\":true},{\"feature\":\"BT 下载\",\"support\":false}]",
     "month_price": 3000, "quarter_price": 8500, "year_price": 30000, "reset_price": 1000,
     "capacity_limit": 20},
    {"id": 3, "name": "不限时流量包", "sell": 1, "show": 1, "transfer_enable": 53687091200,
     "tags": ["不限时", "按量使用"], "content": null, "onetime_price": 990},
    {"id": 4, "name": "年付特惠", "sell": 1, "show": 1, "transfer_enable": 1610612736000,
     "speed_limit": 300, "device_limit": null,
     "prices": {"yearly": "99.90", "two_yearly": 168, "three_yearly": "228.00"}},
    {"id": 5, "name": "内部测试", "sell": 0, "show": 1, "transfer_enable": 1073741824,
     "month_price": 100},
    {"id": 6, "name": "隐藏套餐", "sell": 1, "show": false, "transfer_enable": 1073741824,
     "month_price": 200}
  ])");
}

}  // namespace

FakeShop::FakeShop() : plans_(default_plans()) {
  coupons_ = {{"SAVE20", 2, 20, {}}, {"MINUS5", 1, 500, {1, 2}}, {"FREE", 2, 100, {}}};
  methods_ = {{1, "支付宝", CheckoutKind::Link, 0, "2.5", true},
              {2, "微信支付", CheckoutKind::Payload, 50, 0.6, false},
              {3, "USDT", CheckoutKind::Poll, nullptr, nullptr, false}};
}

const std::vector<std::string>& FakeShop::endpoints() {
  static const std::vector<std::string> list = {kPlanFetch,      kCouponCheck, kOrderSave,
                                                kPaymentMethods, kCheckout,    kOrderCheck,
                                                kOrderFetch,     kOrderDetail, kOrderCancel};
  return list;
}

void FakeShop::set_plans(json plans) {
  std::lock_guard lock(mu_);
  plans_ = std::move(plans);
}

json FakeShop::plans() const {
  std::lock_guard lock(mu_);
  return plans_;
}

void FakeShop::add_coupon(Coupon coupon) {
  std::lock_guard lock(mu_);
  coupons_.push_back(std::move(coupon));
}

void FakeShop::set_methods(std::vector<PayMethod> methods) {
  std::lock_guard lock(mu_);
  methods_ = std::move(methods);
}

void FakeShop::answer_checkout_with(std::optional<json> body) {
  std::lock_guard lock(mu_);
  checkout_answer_ = std::move(body);
}

bool FakeShop::set_order_status(const std::string& trade_no, int status) {
  std::lock_guard lock(mu_);
  for (StoredOrder& o : orders_) {
    if (trade_no_of(o.order) == trade_no) {
      o.order["status"] = status;
      return true;
    }
  }
  return false;
}

std::vector<json> FakeShop::orders_of(const std::string& email) const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
    if (it->email == email) out.push_back(it->order);
  }
  return out;
}

void FakeShop::add_order(const std::string& email, json order) {
  std::lock_guard lock(mu_);
  orders_.push_back({email, std::move(order)});
}

FakeShop::StoredOrder* FakeShop::find_order(const std::string& email, const std::string& trade_no) {
  for (StoredOrder& o : orders_) {
    if (o.email == email && !trade_no.empty() && trade_no_of(o.order) == trade_no) return &o;
  }
  return nullptr;
}

const json* FakeShop::find_plan(std::int64_t id) const {
  for (const json& p : plans_) {
    if (p.is_object() && p.contains("id") && p["id"] == id) return &p;
  }
  return nullptr;
}

const Coupon* FakeShop::find_coupon(const std::string& code) const {
  for (const Coupon& c : coupons_) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

ShopAnswer FakeShop::check_coupon(const json& body) const {
  const Coupon* c = find_coupon(text_of(body, "code"));
  if (c == nullptr) return refused("优惠券无效");
  const auto plan_id = int_of(body, "plan_id");
  if (!c->plan_ids.empty() && (!plan_id || std::find(c->plan_ids.begin(), c->plan_ids.end(),
                                                     *plan_id) == c->plan_ids.end())) {
    return refused("该订阅无法使用此优惠码");
  }
  return ok({{"id", c - coupons_.data() + 1},
             {"name", c->code},
             {"code", c->code},
             {"type", c->type},
             {"value", c->value},
             {"limit_plan_ids", c->plan_ids.empty() ? json(nullptr) : json(c->plan_ids)},
             {"limit_period", nullptr}});
}

ShopAnswer FakeShop::save_order(const std::string& email, const json& body) {
  const auto plan_id = int_of(body, "plan_id");
  const json* plan = plan_id ? find_plan(*plan_id) : nullptr;
  if (plan == nullptr) return refused("该订阅不存在");
  if (!on_sale(*plan)) return refused("该订阅已售罄，请更换其它订阅");
  const std::string period = text_of(body, "period");
  const auto price = period_fen(*plan, period);
  if (!price) return refused("该订阅周期无法进行购买，请选择其它周期");
  std::int64_t discount = 0;
  if (body.contains("coupon_code")) {
    const Coupon* c = find_coupon(text_of(body, "coupon_code"));
    if (c == nullptr) return refused("优惠券无效");
    discount = c->type == 1 ? c->value : *price * c->value / 100;
    discount = std::min(discount, *price);
  }
  ++counter_;
  const std::int64_t created = kFirstOrderTime + static_cast<std::int64_t>(counter_) * 60;
  const std::string trade_no = "2023111422" + std::to_string(100000 + counter_);
  orders_.push_back({email,
                     {{"trade_no", trade_no},
                      {"plan_id", *plan_id},
                      {"plan", {{"id", *plan_id}, {"name", (*plan)["name"]}}},
                      {"period", period},
                      {"total_amount", *price - discount},
                      {"discount_amount", discount == 0 ? json(nullptr) : json(discount)},
                      {"status", 0},
                      {"created_at", created},
                      {"updated_at", created}}});
  return ok(trade_no);
}

ShopAnswer FakeShop::checkout(const std::string& email, const json& body,
                              const std::string& origin) {
  StoredOrder* o = find_order(email, text_of(body, "trade_no"));
  if (o == nullptr || o->order["status"] != 0) return refused("订单不存在或已支付");
  const auto method_id = int_of(body, "method");
  const auto method = std::find_if(methods_.begin(), methods_.end(),
                                   [&](const PayMethod& m) { return method_id == m.id; });
  if (method == methods_.end()) return refused("支付方式不可用");
  if (checkout_answer_) return {200, checkout_answer_->dump()};
  const std::string trade_no = trade_no_of(o->order);
  // A free order is done at once, as the panel does it.
  if (o->order["total_amount"] == 0) {
    o->order["status"] = 3;
    return {200, json{{"type", -1}, {"data", true}}.dump()};
  }
  switch (method->kind) {
    case CheckoutKind::Link:
      return {200, json{{"type", 1}, {"data", origin + "/cashier/" + trade_no}}.dump()};
    case CheckoutKind::Payload:
      return {200, json{{"type", 0}, {"data", "weixin://wxpay/bizpayurl?pr=" + trade_no}}.dump()};
    case CheckoutKind::Poll:
      break;
  }
  return {200, json{{"type", -1}, {"data", true}}.dump()};
}

ShopAnswer FakeShop::serve(const std::string& endpoint, const std::string& email,
                           const std::string& query, const std::string& body_text,
                           const std::string& origin) {
  const json body = json::parse(body_text.empty() ? "{}" : body_text, nullptr, false);
  std::lock_guard lock(mu_);
  if (endpoint == kPlanFetch) return ok(plans_);
  if (endpoint == kCouponCheck) return check_coupon(body);
  if (endpoint == kOrderSave) return save_order(email, body);
  if (endpoint == kCheckout) return checkout(email, body, origin);
  if (endpoint == kPaymentMethods) {
    json list = json::array();
    for (const PayMethod& m : methods_) {
      list.push_back({{"id", m.id},
                      {"name", m.name},
                      {"payment", "fake"},
                      {"icon", nullptr},
                      {"handling_fee_fixed", m.handling_fee_fixed},
                      {"handling_fee_percent", m.handling_fee_percent},
                      {"is_recommend", m.recommend ? 1 : 0}});
    }
    return ok(list);
  }
  if (endpoint == kOrderFetch) {
    json list = json::array();
    for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
      if (it->email == email) list.push_back(it->order);
    }
    return ok(list);
  }
  const std::string trade_no =
      endpoint == kOrderCancel ? text_of(body, "trade_no") : query_param(query, "trade_no");
  StoredOrder* o = find_order(email, trade_no);
  if (o == nullptr) return refused("订单不存在");
  if (endpoint == kOrderCheck) return ok(o->order["status"]);
  if (endpoint == kOrderDetail) return ok(o->order);
  if (o->order["status"] != 0) return refused("只可以取消待支付订单");
  o->order["status"] = 2;
  return ok(true);
}

void FakePanel::serve_shop(const Recorded& rec, httplib::Response& res, bool encrypt) {
  std::string email;
  {
    std::lock_guard lock(mu_);
    const std::string auth = rec.header("Authorization");
    for (const auto& [e, u] : users_) {
      if (std::find(u.auth_values.begin(), u.auth_values.end(), auth) != u.auth_values.end()) {
        email = e;
      }
    }
  }
  if (email.empty()) {
    return reply(res, 401, R"({"status":"fail","message":"未登录或登陆已过期","data":null})",
                 false);
  }
  const ShopAnswer a = shop_.serve(rec.endpoint, email, rec.query, rec.plain_body, origin());
  reply(res, a.status, a.body, encrypt);
}

}  // namespace fake_panel
