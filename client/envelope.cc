#include "client/envelope.h"

#include "client/json_util.h"
#include "client/panel.h"
#include "client/text.h"

namespace larkspan {

std::string error_message_from_json(const nlohmann::json& doc, std::string_view body,
                                    const Redaction& redaction) {
  if (!doc.is_object()) return body_preview(body, redaction);
  std::vector<std::string> parts;
  std::string message;
  if (auto it = doc.find("message");
      it != doc.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>())) {
    message = trim_copy(it->get_ref<const std::string&>());
    parts.push_back(message);
  }
  if (auto it = doc.find("error");
      it != doc.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>())) {
    std::string e = trim_copy(it->get_ref<const std::string&>());
    if (parts.empty() || e != message) parts.push_back(std::move(e));
  }
  if (auto it = doc.find("errors"); it != doc.end() && it->is_object()) {
    // nlohmann::json keeps object members sorted by their keys' bytes.
    for (const auto& [key, value] : it->items()) {
      if (value.is_string()) {
        parts.push_back(key + ": " + value.get<std::string>());
      } else if (value.is_array()) {
        for (const auto& item : value) {
          if (item.is_string()) parts.push_back(key + ": " + item.get<std::string>());
        }
      }
    }
  }
  if (parts.empty()) return body_preview(body, redaction);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "；";
    joined += parts[i];
  }
  return cut_preview(apply_redaction(joined, redaction));
}

Result<nlohmann::json, ApiError> parse_envelope(std::uint16_t status, std::string_view body,
                                                const Redaction& redaction) {
  const bool unauthorized = status == 401;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return make_api_error(status, body_preview(body, redaction), unauthorized, false);
  }
  bool ok = status >= 200 && status <= 299;
  if (ok && doc.is_object()) {
    auto it = doc.find("status");
    if (it != doc.end() && it->is_string() && it->get_ref<const std::string&>() != "success") {
      ok = false;
    }
  }
  if (!ok) {
    return make_api_error(status, error_message_from_json(doc, body, redaction), unauthorized,
                          false);
  }
  return doc;
}

Result<std::monostate, ApiError> parse_post_envelope(std::uint16_t status, std::string_view body,
                                                     const Redaction& redaction) {
  auto doc = parse_envelope(status, body, redaction);
  if (!doc) return doc.error();
  return std::monostate{};
}

Result<LoginData, ClientError> parse_login_response(std::uint16_t status, std::string_view body,
                                                    const Redaction& redaction) {
  auto doc = parse_envelope(status, body, redaction);
  if (!doc) return ClientError::from_api(doc.error());
  LoginData login;
  bool has_data = false;
  if (doc->is_object()) {
    auto data = doc->find("data");
    if (data != doc->end() && data->is_object()) {
      has_data = true;
      auto text = [&](const char* key) {
        auto it = data->find(key);
        return it != data->end() && it->is_string() ? trim_copy(it->get_ref<const std::string&>())
                                                    : std::string();
      };
      login.auth_data = text("auth_data");
      login.token = text("token");
      auto admin = data->find("is_admin");
      if (admin != data->end()) {
        login.is_admin = admin->is_boolean()
                             ? admin->get<bool>()
                             : is_json_i64(*admin) && admin->get<std::int64_t>() != 0;
      }
    }
  }
  if (!has_data || login.auth_data.empty() || login.token.empty()) {
    return ClientError::from_api(make_api_error(
        status, "HTTP " + std::to_string(status) + "：响应缺少 auth_data 或 token", false, false));
  }
  auto checked = check_auth_header({login.auth_data, login.token});
  if (!checked) return checked.error();
  return login;
}

}  // namespace larkspan
