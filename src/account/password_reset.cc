// The commands forget (password reset with an e-mail code) and send_email_verify.
#include "account/account.h"
#include "account/commands.h"
#include "account/prefs.h"
#include "app/files.h"
#include "client/api_base.h"
#include "client/envelope.h"
#include "client/json_util.h"
#include "client/panel.h"
#include "client/text.h"

namespace larkspan {
namespace {

// Normalises, saves and uses the API base for one passport POST; the reply's envelope error is
// redacted with the same secrets as the transport's, before it is cut to its preview.
OkReply passport_action(App& app, AppState& state, const std::string& given_base, const char* path,
                        const Json& body, const std::vector<std::string>& secrets,
                        const char* success, const char* failure_prefix) {
  const std::string& example = app.settings().DEFAULT_API_BASE;
  auto base = normalize_api_base(given_base);
  if (!base) return {false, client_error_message(base.error(), example).message};
  if (Status st = save_api_base(state.data_dir, *base); !st) {
    return {false, "无法保存 API 基址：" + st.error()};
  }
  PassportRequest req{dump_compact(body), *base, path, secrets,
                      load_security_config(app.settings(), *base)};
  auto raw = passport_post(app.settings(), req);
  ClientError failure;
  if (raw) {
    auto envelope = parse_post_envelope(raw->status, raw->body, {.secrets = secrets});
    if (envelope) return {true, success};
    failure = ClientError::from_api(envelope.error());
  } else {
    failure = raw.error();
  }
  return {false, failure_prefix + client_error_message(failure, example).message};
}

}  // namespace

Result<std::string> cmd_forget(App& app, AppState& state, const Args& args) {
  const std::string email = trim_copy(args.text(0));
  const std::string& password = args.text(1);
  const std::string code = trim_copy(args.text(3));
  const char* refusal = account_form_refusal(email, password, args.text(2), code);
  if (refusal != nullptr) return serialize_ok_reply({false, refusal});
  Json body;
  body["email"] = email;
  body["email_code"] = code;
  body["password"] = password;
  return serialize_ok_reply(passport_action(app, state, args.text(4), "/passport/auth/forget", body,
                                            {password, code}, "密码已重置。请用新密码登录。",
                                            "重置失败。"));
}

Result<std::string> cmd_send_email_verify(App& app, AppState& state, const Args& args) {
  const std::string email = trim_copy(args.text(0));
  if (email.empty()) return serialize_ok_reply({false, "请填写邮箱。"});
  Json body;
  body["email"] = email;
  return serialize_ok_reply(passport_action(app, state, args.text(1),
                                            "/passport/comm/sendEmailVerify", body, {},
                                            "验证码已发送，请查收邮箱。", "验证码发送失败。"));
}

}  // namespace larkspan
