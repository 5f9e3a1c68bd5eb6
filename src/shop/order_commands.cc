// The commands place_order and load_payment_methods.
#include "client/payments.h"
#include "client/shop_values.h"
#include "client/text.h"
#include "shop/commands.h"
#include "shop/panel_frame.h"

namespace larkspan {
namespace {

using Methods = std::vector<PaymentMethod>;

PanelResult<Methods> fetch_payment_methods(const PanelCall& call) {
  return get_payload(call, "/user/order/getPaymentMethod", std::nullopt, parse_payment_methods,
                     "响应没有支付方式");
}

std::string methods_reply(const PanelOutcome<Methods>& out, const std::string& trade_no) {
  Json j = reply_head_json(out.head);
  j["tradeNo"] = trade_no;
  j["methods"] = payload_list_json(out.value, payment_method_json);
  return dump_compact(j);
}

}  // namespace

Result<std::string> cmd_place_order(App& app, AppState& state, const Args& args) {
  const std::int64_t plan_id = args.integer(0);
  const std::string period = trim_copy(args.text(1));
  const std::string coupon = trim_copy(args.opt_text(2).value_or(""));
  // Set once the order exists on the panel, so a failed methods fetch still hands it back.
  std::string trade_no;
  auto out = run_panel_command<Methods>(
      app, state, find_period(period) != nullptr, [&](PanelCall& call) -> PanelResult<Methods> {
        nlohmann::json body = {{"period", period}, {"plan_id", plan_id}};
        if (!coupon.empty()) body["coupon_code"] = coupon;
        auto reply = call.post("/user/order/save", body);
        if (!reply) return reply.error();
        auto placed = order_trade_no(reply->doc);
        if (!placed) return shape_error(*reply, "响应没有 trade_no");
        trade_no = std::move(*placed);
        return fetch_payment_methods(call);
      });
  return methods_reply(out, trade_no);
}

Result<std::string> cmd_load_payment_methods(App& app, AppState& state, const Args&) {
  auto out = run_panel_command<Methods>(app, state, true, fetch_payment_methods);
  return methods_reply(out, "");
}

}  // namespace larkspan
