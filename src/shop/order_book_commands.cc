// The commands check_order, load_orders, load_order_detail and cancel_order.

#include "app/files.h"
#include "client/orders.h"
#include "client/panel.h"
#include "client/shop_values.h"
#include "client/text.h"
#include "shop/commands.h"
#include "shop/panel_frame.h"

namespace larkspan {
namespace {

struct OrderStatus {
  std::int32_t status = -1;
  std::string_view action;
};

// The query of the calls that name one trade.
std::string trade_query(std::string_view trade_no) { return "trade_no=" + url_encode(trade_no); }

}  // namespace

Result<std::string> cmd_check_order(App& app, AppState& state, const Args& args) {
  const std::string trade_no = trim_copy(args.text(0));
  auto out = run_panel_command<OrderStatus>(
      app, state, !trade_no.empty(), [&](PanelCall& call) -> PanelResult<OrderStatus> {
        auto status = get_payload(call, "/user/order/check", trade_query(trade_no),
                                  order_check_status, "响应没有订单 status");
        if (!status) return status.error();
        const auto action = order_action(*status);
        // Codes outside 0 to 4 (and outside 32 bits) are nothing the page could follow.
        if (!action) return ClientError::of(ClientError::Kind::ValueOutOfRange);
        return OrderStatus{static_cast<std::int32_t>(*status), *action};
      });
  const OrderStatus s = out.value.value_or(OrderStatus{});
  Json j = reply_head_json(out.head);
  j["status"] = s.status;
  j["action"] = s.action;
  return dump_compact(j);
}

Result<std::string> cmd_load_orders(App& app, AppState& state, const Args&) {
  using Orders = std::vector<OrderItem>;
  auto out = run_panel_command<Orders>(app, state, true, [](PanelCall& call) {
    return get_payload(call, "/user/order/fetch", std::nullopt, parse_order_list,
                       "响应没有订单列表");
  });
  Json j = reply_head_json(out.head);
  j["orders"] = payload_list_json(out.value, order_json);
  return dump_compact(j);
}

Result<std::string> cmd_load_order_detail(App& app, AppState& state, const Args& args) {
  const std::string trade_no = trim_copy(args.text(0));
  auto out = run_panel_command<OrderItem>(app, state, !trade_no.empty(), [&](PanelCall& call) {
    return get_payload(
        call, "/user/order/detail", trade_query(trade_no),
        [](const nlohmann::json& doc) { return parse_order(json_member(doc, "data")); },
        "响应没有订单详情");
  });
  Json j = reply_head_json(out.head);
  j["order"] = out.value ? order_json(*out.value) : Json(nullptr);
  return dump_compact(j);
}

Result<std::string> cmd_cancel_order(App& app, AppState& state, const Args& args) {
  const std::string trade_no = trim_copy(args.text(0));
  auto out = run_panel_command<std::monostate>(app, state, !trade_no.empty(), [&](PanelCall& call) {
    return call.post_only("/user/order/cancel", {{"trade_no", trade_no}});
  });
  // The reply has no relogin key; a new-login request has cleared the session all the same.
  return serialize_ok_reply({out.head.ok, out.head.ok ? "订单已取消。" : out.head.message});
}

}  // namespace larkspan
