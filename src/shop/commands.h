// The bodies of the shop's commands (all tasks). Each takes the decoded arguments and gives
// the JSON text of its reply; none rejects a call, every failure is a reply with ok false.
#pragma once

#include "app/command.h"

namespace larkspan {

/// {ok, relogin, message, plans}
Result<std::string> cmd_load_plans(App&, AppState&, const Args&);
/// code, planId, period, listCents → {ok, relogin, message, offCents, payableCents}
Result<std::string> cmd_check_coupon(App&, AppState&, const Args&);
/// planId, period, couponCode? → {ok, relogin, message, tradeNo, methods}
Result<std::string> cmd_place_order(App&, AppState&, const Args&);
/// → {ok, relogin, message, tradeNo (empty), methods}
Result<std::string> cmd_load_payment_methods(App&, AppState&, const Args&);
/// tradeNo, method → {ok, relogin, message, kind, data}; opens a cashier page itself.
Result<std::string> cmd_checkout_order(App&, AppState&, const Args&);
/// tradeNo → {ok, relogin, message, status, action}
Result<std::string> cmd_check_order(App&, AppState&, const Args&);
/// → {ok, relogin, message, orders}
Result<std::string> cmd_load_orders(App&, AppState&, const Args&);
/// tradeNo → {ok, relogin, message, order (null on failure)}
Result<std::string> cmd_load_order_detail(App&, AppState&, const Args&);
/// tradeNo → {ok, message}
Result<std::string> cmd_cancel_order(App&, AppState&, const Args&);

}  // namespace larkspan
