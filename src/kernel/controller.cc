#include "kernel/controller.h"

#include "client/json_util.h"
#include "client/panel.h"

namespace larkspan {
namespace {

constexpr std::size_t kMaxJsonDepth = 64;

std::string url_of(const ControllerTarget& target, std::string_view path) {
  return "http://" + target.address + std::string(path);
}

// Removes every copy of `url` from a transport failure's text.
std::string without(std::string text, const std::string& url) {
  for (auto pos = text.find(url); pos != std::string::npos; pos = text.find(url, pos)) {
    text.erase(pos, url.size());
  }
  return text;
}

// The deepest nesting of arrays and objects, strings skipped; stops counting past `limit`.
std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

ControllerClient make_controller_client(std::chrono::milliseconds timeout) {
  return ControllerClient{timeout, timeout};
}

ControllerClient controller_client_without_connect_limit(std::chrono::milliseconds timeout,
                                                         std::size_t max_body) {
  return ControllerClient{timeout, std::chrono::milliseconds(0), max_body};
}

Result<http::Response, http::Error> controller_request(const ControllerClient& client,
                                                       const ControllerTarget& target,
                                                       std::string_view method,
                                                       std::string_view path,
                                                       std::optional<std::string> json_body) {
  http::Request req;
  req.method = std::string(method);
  req.url = url_of(target, path);
  req.headers = {{"Authorization", "Bearer " + target.secret}};
  if (json_body) req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(json_body);
  req.timeout = client.timeout;
  req.connect_timeout = client.connect_timeout;
  req.proxy = http::ProxyMode::None;
  req.max_redirects = 0;
  req.max_body = client.max_body;
  return http::perform(req);
}

Result<std::string> controller_get(const ControllerClient& client, const ControllerTarget& target,
                                   std::string_view path) {
  auto res = controller_request(client, target, "GET", path);
  if (!res) return error(without(res.error().text(), url_of(target, path)));
  if (!is_success_status(res->status)) return error("HTTP " + std::to_string(res->status));
  return std::move(res->body);
}

Result<std::uint16_t> controller_send(const ControllerClient& client,
                                      const ControllerTarget& target, std::string_view method,
                                      std::string_view path, std::string json_body) {
  auto res = controller_request(client, target, method, path, std::move(json_body));
  if (res) return res->status;
  // The reply's status arrived; only its body (which is not read) failed.
  if (res.error().status != 0) return res.error().status;
  return error(without(res.error().text(), url_of(target, path)));
}

bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

std::optional<nlohmann::json> parse_controller_json(std::string_view body) {
  if (json_depth(body, kMaxJsonDepth) > kMaxJsonDepth) return std::nullopt;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string mode_patch_body(std::string_view page_mode, std::string_view kernel_mode) {
  Json body;
  body["mode"] = std::string(kernel_mode);
  if (page_mode != "tun") body["tun"] = {{"enable", false}};
  return dump_compact(body);
}

std::string delay_path(std::string_view name, std::string_view test_url) {
  return "/proxies/" + url_encode(name) + "/delay?url=" + url_encode(test_url) +
         "&timeout=" + std::to_string(kDelayTestTimeoutMs) + "&expected=204";
}

}  // namespace larkspan
