// The command checkout_order: starts the payment of a trade and opens the cashier page.
#include "client/checkout.h"
#include "client/text.h"
#include "platform/env.h"
#include "shop/commands.h"
#include "shop/panel_frame.h"

namespace larkspan {
namespace {

struct Checkout {
  std::string_view kind;
  std::string data;
  /// Why the cashier page was not opened.
  std::optional<std::string> open_error;
};

// Hands a cashier page to the system's opener; the text says why it did not. Only a plain
// lower-case http(s) address without white space or control characters is handed over, so a
// panel's answer can never name a local program, a file or a second argument.
std::optional<std::string> open_pay_url(std::string_view url) {
  const std::string link = trim_copy(url);
  if (!is_openable_web_link(link)) return std::string("支付链接不是 http(s)，未打开。");
  if (Status st = platform::env().open_uri(link); !st) {
    return "无法用系统浏览器打开收银台。" + st.error();
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> cmd_checkout_order(App& app, AppState& state, const Args& args) {
  const std::string trade_no = trim_copy(args.text(0));
  const std::int64_t method = args.integer(1);
  auto out = run_panel_command<
      Checkout>(app, state, !trade_no.empty(), [&](PanelCall& call) -> PanelResult<Checkout> {
    auto reply = call.post("/user/order/checkout", {{"method", method}, {"trade_no", trade_no}});
    if (!reply) return reply.error();
    auto target = find_payment_link(reply->doc);
    if (!target) return shape_error(*reply, "响应没有 checkout type");
    const auto kind = checkout_kind(target->type);
    if (!kind) return ClientError::of(ClientError::Kind::NumberOutOfRange);
    if (target->link.empty()) target->link = find_http_url(reply->doc).value_or("");
    if (target->type == 1 && !is_http_url(target->link)) {
      return shape_error(*reply, "支付跳转不是 http(s) 链接");
    }
    Checkout c{*kind, std::move(target->link), std::nullopt};
    if (target->type == 1) c.open_error = open_pay_url(c.data);
    return c;
  });
  Checkout c = out.value.value_or(Checkout{});
  ReplyHead head = out.head;
  // A page that could not be opened is no error of the panel: the session stays as it is.
  if (c.open_error) head = ReplyHead{false, false, *c.open_error};
  Json j = reply_head_json(head);
  j["kind"] = c.kind;
  j["data"] = c.data;
  return dump_compact(j);
}

}  // namespace larkspan
