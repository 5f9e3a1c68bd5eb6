#include "client/errors.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/text.h"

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

namespace larkspan {

ApiError make_api_error(std::uint16_t status, std::string_view text, bool unauthorized,
                        bool subscription_unavailable) {
  std::string t = is_blank(text) ? std::string("（空）") : std::string(text);
  if (!t.starts_with("HTTP ")) t = "HTTP " + std::to_string(status) + "：" + t;
  return ApiError{std::move(t), status, unauthorized, subscription_unavailable};
}

std::string cut_preview(std::string_view text) {
  constexpr std::size_t kMax = 500;
  if (count_code_points(text) <= kMax) return std::string(text);
  return first_code_points(text, kMax) + "…";
}

std::string body_preview(std::string_view body, const Redaction& redaction) {
  const std::string text = apply_redaction(utf8_lossy(body), redaction);
  const std::string_view t = trim(text);
  if (t.empty()) return "（空）";
  return cut_preview(t);
}

namespace {

// The one text of a Network or Api error, for the functions that rewrite it.
std::string* error_text_of(ClientError& e) {
  if (e.kind == ClientError::Kind::Network) return &e.text;
  if (e.kind == ClientError::Kind::Api) return &e.api.message;
  return nullptr;
}

}  // namespace

ClientError mark_unknown_error(ClientError e) {
  if (std::string* t = error_text_of(e)) {
    if (t->find("无法还原") != std::string::npos ||
        ascii_lower(*t).find("whitelist") != std::string::npos) {
      *t = "Unknown：" + *t;
    }
  }
  return e;
}

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t a = text.find("http://", i);
    const std::size_t b = text.find("https://", i);
    const std::size_t start = std::min(a, b);
    if (start == std::string_view::npos) break;
    out.append(text.substr(i, start - i));
    out += "[url]";
    i = start;
    while (i < text.size() && unicode_space_at(text, i) == 0) ++i;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

namespace {

// The text with the `width` characters after each `mark` in the other ASCII case (the hex
// digits of escapes).
std::string flip_case_after(std::string text, std::string_view mark, std::size_t width) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    for (std::size_t k = at + mark.size(); k < text.size() && k < at + mark.size() + width; ++k) {
      char& c = text[k];
      if (c >= 'a' && c <= 'f') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (c >= 'A' && c <= 'F') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The ways a reply may carry a secret: as it is; inside a JSON string, as this library or
// another encoder escapes it (non-ASCII kept or as \u escapes of either case, "/" kept or as
// "\/"); percent-encoded (hex of either case, a space also as "+"). Longest first, so where
// one form holds another the whole of it is replaced.
std::vector<std::string> written_forms(std::string_view secret) {
  std::vector<std::string> forms = {std::string(secret)};
  const nlohmann::json as_json = std::string(secret);
  for (const bool ascii : {false, true}) {
    const std::string quoted =
        as_json.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
    const std::string escaped = quoted.substr(1, quoted.size() - 2);
    for (const std::string& form : {escaped, flip_case_after(escaped, "\\u", 4)}) {
      forms.push_back(form);
      forms.push_back(replace_all(form, "/", "\\/"));
    }
  }
  const std::string percent = url_encode(secret);
  forms.push_back(percent);
  forms.push_back(flip_case_after(percent, "%", 2));
  forms.push_back(replace_all(percent, "%20", "+"));
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

}  // namespace

std::string redact_secrets(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const std::vector<std::string> forms = written_forms(secret);
  // The next place of each form, looked for again only once the scan has passed it, so the
  // whole is one pass per form however many hits there are.
  std::vector<std::size_t> next;
  for (const std::string& form : forms) next.push_back(text.find(form));
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t hit = std::string_view::npos;
    std::size_t length = 0;
    for (std::size_t f = 0; f < forms.size(); ++f) {
      if (next[f] < hit) {  // on a tie the earlier, longer form stays
        hit = next[f];
        length = forms[f].size();
      }
    }
    if (hit == std::string_view::npos) break;
    out.append(text.substr(i, hit - i));
    out += "[redacted]";
    i = hit + length;
    for (std::size_t f = 0; f < forms.size(); ++f) {
      if (next[f] != std::string_view::npos && next[f] < i) next[f] = text.find(forms[f], i);
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string redact_secret_list(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& s : secrets) out = redact_secrets(out, s);
  return out;
}

std::string apply_redaction(std::string_view text, const Redaction& redaction) {
  return redact_secret_list(redaction.urls ? redact_urls(text) : std::string(text),
                            redaction.secrets);
}

ClientError redact_error_secrets(ClientError e, const std::vector<std::string>& secrets) {
  if (std::string* t = error_text_of(e)) *t = redact_secret_list(*t, secrets);
  return e;
}

std::string http_error_text(const http::Error& e) {
  const std::string text = e.text();
  if (text.find('@') != std::string::npos ||
      ascii_lower(text).find("password") != std::string::npos) {
    return "HTTP 客户端错误";
  }
  return text;
}

}  // namespace larkspan
