// Signing in and keeping the home screen current: login, registration and the account refresh
// answer HomeReply; password reset and the e-mail code answer OkReply.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "app/state.h"
#include "client/envelope.h"
#include "client/panel.h"

namespace larkspan {

/// The reply of login, register and refresh_home.
struct HomeReply {
  bool ok = false;
  bool relogin = false;
  std::string message;
  std::string email;
  std::string plan;
  std::string traffic;
  std::string expires;
  std::string reset_day;
  std::string api_base;
};

/// The fixed kernel line of every HomeReply.
inline constexpr std::string_view kHomeKernelText = "未连接。mihomo 尚未启动。";

HomeReply home_failure_reply(std::string api_base, std::string message, bool relogin,
                             std::string email);
HomeReply home_success_reply(const Session& session, std::string message);

/// The first refusal of a registration or reset form, checked in this order: e-mail, password,
/// the repeated password, the e-mail code; none when the form is complete. The e-mail and the
/// code come trimmed, the passwords as typed.
const char* account_form_refusal(std::string_view email, std::string_view password,
                                 std::string_view confirm_password, std::string_view code);

/// The compact JSON object: ok, relogin, message, email, plan, traffic, expires, resetDay,
/// apiBase, kernel.
std::string write_home_reply(const HomeReply& reply);

/// Builds the session of a fresh login, refreshes it once, stores it and starts the prefetch.
HomeReply finish_login(App& app, AppState& state, const std::string& api_base,
                       const LoginData& login, const std::string& email,
                       std::string_view first_message);

/// The account texts of the panel put into `session`; on success the message
/// "已刷新账号、套餐和流量。", else the failure reply.
Result<std::string, HomeReply> refresh_account(App& app, AppState& state,
                                               const std::string& api_base, Session& session);

}  // namespace larkspan
