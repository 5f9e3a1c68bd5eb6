#include "client/errors.h"

namespace larkspan {

ErrorMessage client_error_message(const ClientError& e, std::string_view default_api_base) {
  using K = ClientError::Kind;
  switch (e.kind) {
    case K::NotImplemented:
      return {"该步骤尚未实现。"};
    case K::InvalidApiBase:
      return {"API 基址无效。示例：" + std::string(default_api_base)};
    case K::InvalidAuthData:
      return {"auth_data 无效（须已含 Bearer 前缀）。未保存会话。"};
    case K::TokenAsAuthorization:
      return {"已拒绝保存：订阅 token 不能当作 Authorization。"};
    case K::SubscribeUrlRejected:
      return {"订阅地址无效。已拒绝手拼 /s/{token}。"};
    case K::ValueOutOfRange:
    case K::NumberOutOfRange:
    case K::OutOfShape:
      return {"响应不在已冻结的形态内。Unknown"};
    case K::MissingCredentials:
      return {"请填写邮箱和密码。"};
    case K::MissingField:
      if (e.text == "email") return {"请填写邮箱。"};
      if (e.text == "password") return {"请填写密码。"};
      if (e.text == "email_code") return {"请填写邮箱验证码。"};
      return {"请填写完整后再提交。"};
    case K::Network:
      return {"网络错误。原文：" + e.text};
    case K::Api: {
      std::string m = "原文：" + e.api.message;
      if (e.api.subscription_unavailable) m += "。订阅不可用，可刷新或重新登录。";
      if (e.api.unauthorized) m += "。请重新登录。";
      return {std::move(m), e.api.unauthorized};
    }
  }
  return {"Unknown"};
}

}  // namespace larkspan
