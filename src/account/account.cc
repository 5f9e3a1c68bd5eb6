// The commands login, register and refresh_home.
#include "account/account.h"

#include "account/commands.h"
#include "account/failover.h"
#include "account/prefetch.h"
#include "account/prefs.h"
#include "account/session_guard.h"
#include "client/api_base.h"
#include "client/json_util.h"
#include "client/text.h"

namespace larkspan {
namespace {

constexpr const char* kUnknown = "Unknown";

std::string commit_error_text(const std::string& e) { return "无法保存本地会话：" + e; }

// The reply after a refresh that failed without a new-login request: the session's own texts.
HomeReply unrefreshed_reply(const Session& s, std::string message) {
  HomeReply r = home_success_reply(s, std::move(message));
  r.ok = false;
  return r;
}

// Sends a passport login or registration and reads its login data; errors never show the
// secrets.
Result<LoginData, ClientError> passport_login(App& app, const std::string& base, const char* path,
                                              const Json& body,
                                              const std::vector<std::string>& secrets) {
  PassportRequest req{dump_compact(body), base, path, secrets,
                      load_security_config(app.settings(), base)};
  auto raw = passport_post(app.settings(), req);
  if (!raw) return raw.error();
  // Redacted while the reply is read, before its text is cut to the preview length.
  return parse_login_response(raw->status, raw->body, {.secrets = secrets});
}

// The checked and saved API base of a passport command, or the reply that ends it.
Result<std::string, HomeReply> passport_base(App& app, AppState& state, const std::string& given) {
  auto base = normalize_api_base(given);
  if (!base) {
    return home_failure_reply(
        given, client_error_message(base.error(), app.settings().DEFAULT_API_BASE).message, false,
        "");
  }
  if (Status st = save_api_base(state.data_dir, *base); !st) {
    return home_failure_reply(*base, "无法保存 API 基址：" + st.error(), false, "");
  }
  return *base;
}

HomeReply login_reply(App& app, AppState& state, const std::string& base,
                      const Result<LoginData, ClientError>& login, const std::string& email,
                      const char* failure_prefix, const char* first_message) {
  if (!login) {
    // No session was made by this call: a new-login request here has nothing to forget.
    ErrorMessage m = client_error_message(login.error(), app.settings().DEFAULT_API_BASE);
    return home_failure_reply(base, failure_prefix + m.message, m.relogin, "");
  }
  return finish_login(app, state, base, *login, email, first_message);
}

}  // namespace

HomeReply home_failure_reply(std::string api_base, std::string message, bool relogin,
                             std::string email) {
  HomeReply r;
  r.relogin = relogin;
  r.message = std::move(message);
  r.email = std::move(email);
  r.api_base = std::move(api_base);
  return r;
}

HomeReply home_success_reply(const Session& s, std::string message) {
  return HomeReply{true,      false,     std::move(message), s.email,   s.plan,
                   s.traffic, s.expires, s.reset_day,        s.api_base};
}

std::string write_home_reply(const HomeReply& r) {
  Json j;
  j["ok"] = r.ok;
  j["relogin"] = r.relogin;
  j["message"] = r.message;
  j["email"] = r.email;
  j["plan"] = r.plan;
  j["traffic"] = r.traffic;
  j["expires"] = r.expires;
  j["resetDay"] = r.reset_day;
  j["apiBase"] = r.api_base;
  j["kernel"] = kHomeKernelText;
  return dump_compact(j);
}

Result<std::string, HomeReply> refresh_account(App& app, AppState& state,
                                               const std::string& api_base, Session& session) {
  auto info = fetch_subscribe_info_with_fallback(app, state, session, api_base, std::nullopt);
  if (!info) {
    ErrorMessage m = client_error_message(info.error(), app.settings().DEFAULT_API_BASE);
    return home_failure_reply(session.api_base, "刷新失败。" + m.message, m.relogin,
                              m.relogin ? "" : session.email);
  }
  if (info->email != kUnknown) session.email = info->email;
  session.plan = info->plan;
  session.traffic = info->traffic;
  session.expires = info->expires;
  session.reset_day = info->reset_day;
  if (info->token && check_auth_header({session.auth_data, *info->token})) {
    session.token = *info->token;
  }
  return std::string("已刷新账号、套餐和流量。");
}

HomeReply finish_login(App& app, AppState& state, const std::string& api_base,
                       const LoginData& login, const std::string& email,
                       std::string_view first_message) {
  Session s;
  s.api_base = api_base;
  s.auth_data = login.auth_data;
  s.token = login.token;
  s.is_admin = login.is_admin;
  s.email = email;
  s.plan = s.traffic = s.expires = s.reset_day = kUnknown;
  auto refreshed = refresh_account(app, state, api_base, s);
  if (!refreshed && refreshed.error().relogin) {
    // Only an empty slot (or this same login) is cleared; a session that another login made
    // meanwhile stays.
    forget_session_if_current(state, s.auth_data);
    return refreshed.error();
  }
  if (Status st = commit_session(state, s); !st) {
    return home_failure_reply(s.api_base, commit_error_text(st.error()), false, s.email);
  }
  invalidate_prefetch(state);
  start_prefetch(app, state);
  if (!refreshed) return unrefreshed_reply(s, refreshed.error().message);
  return home_success_reply(s, std::string(first_message) + *refreshed);
}

Result<std::string> cmd_login(App& app, AppState& state, const Args& args) {
  auto base = passport_base(app, state, args.text(2));
  if (!base) return write_home_reply(base.error());
  const std::string email = trim_copy(args.text(0));
  const std::string& password = args.text(1);
  Result<LoginData, ClientError> login = ClientError::of(ClientError::Kind::MissingCredentials);
  if (!email.empty() && !password.empty()) {
    Json body;
    body["email"] = email;
    body["password"] = password;
    login = passport_login(app, *base, "/passport/auth/login", body, {password});
  }
  return write_home_reply(login_reply(app, state, *base, login, email, "登录失败。", "登录成功。"));
}

const char* account_form_refusal(std::string_view email, std::string_view password,
                                 std::string_view confirm_password, std::string_view code) {
  if (email.empty()) return "请填写邮箱。";
  if (password.empty()) return "请填写密码。";
  if (password != confirm_password) return "两次输入的密码不一致。";
  if (code.empty()) return "请填写邮箱验证码。";
  return nullptr;
}

Result<std::string> cmd_register(App& app, AppState& state, const Args& args) {
  const std::string email = trim_copy(args.text(0));
  const std::string& password = args.text(1);
  const std::string code = trim_copy(args.text(3));
  const std::string invite = trim_copy(args.text(4));
  const std::string& given_base = args.text(5);
  const char* refusal = account_form_refusal(email, password, args.text(2), code);
  if (refusal != nullptr)
    return write_home_reply(home_failure_reply(given_base, refusal, false, ""));
  auto base = passport_base(app, state, given_base);
  if (!base) return write_home_reply(base.error());
  Json body;
  body["email"] = email;
  body["email_code"] = code;
  if (!invite.empty()) body["invite_code"] = invite;
  body["password"] = password;
  auto login = passport_login(app, *base, "/passport/auth/register", body, {password, code});
  return write_home_reply(login_reply(app, state, *base, login, email, "注册失败。", "注册成功。"));
}

Result<std::string> cmd_refresh_home(App& app, AppState& state, const Args&) {
  const std::optional<Session> current = state.session_copy();
  if (!current) {
    return write_home_reply(home_failure_reply(
        load_api_base(state.data_dir, app.settings().DEFAULT_API_BASE), "尚未登录。", true, ""));
  }
  auto base = normalize_api_base(current->api_base);
  if (!base) {
    return write_home_reply(home_failure_reply(
        current->api_base,
        client_error_message(base.error(), app.settings().DEFAULT_API_BASE).message, false,
        current->email));
  }
  Session copy = *current;
  auto refreshed = refresh_account(app, state, *base, copy);
  if (!refreshed) {
    if (refreshed.error().relogin) {
      forget_session_if_current(state, current->auth_data);
      return write_home_reply(refreshed.error());
    }
    return write_home_reply(unrefreshed_reply(*current, refreshed.error().message));
  }
  // Only what the refresh read is committed: a base chosen while it ran stays.
  Session committed;
  std::string save_error;
  switch (commit_refresh(state, copy, current->auth_data, &committed, &save_error)) {
    case SessionWrite::Saved:
      return write_home_reply(home_success_reply(committed, *refreshed));
    case SessionWrite::SaveFailed:
      return write_home_reply(home_failure_reply(committed.api_base, commit_error_text(save_error),
                                                 false, committed.email));
    case SessionWrite::Replaced:
      break;
  }
  // A logout or another login replaced the session while its refresh ran: nothing is written.
  const bool logged_out = !state.session_copy().has_value();
  return write_home_reply(home_failure_reply(
      copy.api_base, logged_out ? "尚未登录。" : "刷新失败。会话已被新的登录替换。", logged_out,
      logged_out ? "" : copy.email));
}

}  // namespace larkspan
