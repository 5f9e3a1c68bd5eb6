// The commands load_plans and check_coupon.
#include "client/payments.h"
#include "client/plans.h"
#include "client/text.h"
#include "shop/commands.h"
#include "shop/panel_frame.h"

namespace larkspan {

Result<std::string> cmd_load_plans(App& app, AppState& state, const Args&) {
  using Plans = std::vector<PlanItem>;
  auto out = run_panel_command<Plans>(app, state, true, [](PanelCall& call) {
    return get_payload(call, "/user/plan/fetch", std::nullopt, parse_plan_list, "响应没有套餐列表");
  });
  Json j = reply_head_json(out.head);
  j["plans"] = payload_list_json(out.value, plan_item_json);
  return dump_compact(j);
}

Result<std::string> cmd_check_coupon(App& app, AppState& state, const Args& args) {
  const std::string code = trim_copy(args.text(0));
  const std::int64_t plan_id = args.integer(1);
  const std::string period = trim_copy(args.text(2));
  const std::int64_t list_fen = args.integer(3);
  const bool arguments_ok = list_fen >= 0 && !code.empty() && !period.empty();
  auto out = run_panel_command<CouponPrice>(
      app, state, arguments_ok, [&](PanelCall& call) -> PanelResult<CouponPrice> {
        const nlohmann::json body = {{"code", code}, {"period", period}, {"plan_id", plan_id}};
        auto reply = call.post("/user/coupon/check", body);
        if (!reply) return reply.error();
        auto price = price_with_coupon(reply->doc, list_fen);
        if (!price) return shape_error(*reply, "优惠码没有可用的抵扣");
        return *price;
      });
  // A failed check leaves the list price to pay.
  const CouponPrice price = out.value.value_or(CouponPrice{0, list_fen});
  Json j = reply_head_json(out.head);
  j["offCents"] = price.off_fen;
  j["payableCents"] = price.payable_fen;
  return dump_compact(j);
}

}  // namespace larkspan
