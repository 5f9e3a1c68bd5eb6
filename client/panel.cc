#include "client/panel.h"

#include <stdexcept>

#include "client/text.h"

namespace larkspan {
namespace {

constexpr std::size_t kBodyCap = 8 * 1024 * 1024;

std::string user_agent() { return std::string(kUserAgent); }

Result<RawResponse, ClientError> read_plain(Result<http::Response, ClientError> sent) {
  if (!sent) return sent.error();
  return RawResponse{sent->status, std::move(sent->body)};
}

Result<RawResponse, ClientError> read_encrypted(Result<http::Response, ClientError> sent,
                                                const std::optional<SecurityConfig>& config) {
  if (!sent) return sent.error();
  return decrypt_response(*sent, config);
}

}  // namespace

std::vector<std::string> credential_secrets(const SessionCredentials& c) {
  std::string rest;
  if (c.auth_data.starts_with("Bearer ")) rest = trim_copy(std::string_view(c.auth_data).substr(7));
  return {c.auth_data, c.token, rest};
}

Result<HttpClient, ClientError> build_http_client(const Settings& settings,
                                                  std::optional<std::string_view> proxy) {
  HttpClient client;
  client.ca_file = settings.ca_file;
  client.env = settings.environment;
  if (proxy && !is_blank(*proxy)) {
    auto url = http::parse_proxy_url(*proxy);
    if (!url) return ClientError::network("builder error（invalid proxy URL）");
    client.proxy = http::ProxyMode::Explicit;
    client.proxy_url = *url;
  }
  return client;
}

Result<http::Response, ClientError> http_send(const HttpClient& client, std::string method,
                                              std::string url, std::vector<http::Header> headers,
                                              std::optional<std::string> body, bool* answered) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(30);
  req.max_redirects = 5;
  req.proxy = client.proxy;
  req.proxy_url = client.proxy_url;
  req.env = client.env;
  req.ca_file = client.ca_file;
  req.max_body = kBodyCap;
  auto res = http::perform(req);
  if (answered != nullptr) *answered = res.ok() || res.error().status != 0;
  if (res) return std::move(*res);
  const http::Error& e = res.error();
  switch (e.kind) {
    case http::Error::Kind::BodyTooLarge:
      return ClientError::from_api(make_api_error(
          e.status, "HTTP " + std::to_string(e.status) + "：响应超过 8 MiB", false, false));
    case http::Error::Kind::Read:
      return ClientError::network(redact_urls(http_error_text(e)));
    case http::Error::Kind::Build:
    case http::Error::Kind::Send:
      break;
  }
  return ClientError::network(http_error_text(e));
}

Result<std::string, ClientError> check_auth_header(const SessionCredentials& credentials) {
  const std::string auth = trim_copy(credentials.auth_data);
  if (auth.size() < 8 || !auth.starts_with("Bearer ")) {
    return ClientError::of(ClientError::Kind::InvalidAuthData);
  }
  const std::string token = trim_copy(credentials.token);
  if (!token.empty() && (auth == token || auth == "Bearer " + token)) {
    return ClientError::of(ClientError::Kind::TokenAsAuthorization);
  }
  return auth;
}

std::string check_api_path(std::string_view api_base, std::string_view path) {
  if (!path.starts_with("/")) throw std::logic_error("api path must be absolute");
  return std::string(api_base) + std::string(path);
}

Result<RawResponse, ClientError> send_panel_request(const Settings& settings,
                                                    const PanelRequest& request) {
  auto authorization = check_auth_header(request.credentials);
  if (!authorization) return authorization.error();
  const std::vector<std::string> secrets = credential_secrets(request.credentials);
  auto client = build_http_client(settings, std::nullopt);
  if (!client) return client.error();
  const bool post = ascii_lower(request.method) == "post";
  const std::optional<SecurityConfig> config = load_security_config(settings, request.api_base);
  const bool has_query = request.query && !request.query->empty();

  Result<RawResponse, ClientError> result = ClientError::of(ClientError::Kind::NotImplemented);
  if (config) {
    auto enc = post ? build_encrypted_post(*config, request.api_base, request.path,
                                           request.body.value_or("{}"))
                    : build_encrypted_get(*config, request.api_base, request.path, std::nullopt);
    if (!enc) return enc.error();
    std::string url = enc->url;
    if (has_query) url += "?" + *request.query;
    std::vector<http::Header> headers = {{"Accept", "*/*"},
                                         {"Authorization", *authorization},
                                         {"User-Agent", user_agent()},
                                         {"Content-Type", enc->content_type},
                                         {"x-salt", enc->salt}};
    if (enc->origin_content_type)
      headers.push_back({"x-origin-content-type", *enc->origin_content_type});
    if (enc->encrypt_response) headers.push_back({"x-encrypt-response", "1"});
    result = read_encrypted(
        http_send(*client, post ? "POST" : "GET", std::move(url), std::move(headers), enc->body),
        config);
  } else {
    std::string url = check_api_path(request.api_base, request.path);
    if (has_query) url += "?" + *request.query;
    std::vector<http::Header> headers = {{"Accept", "application/json"},
                                         {"Authorization", *authorization}};
    std::optional<std::string> body;
    if (post) {
      headers.push_back({"Content-Type", "application/json"});
      body = request.body.value_or("");
    }
    headers.push_back({"User-Agent", user_agent()});
    result = read_plain(
        http_send(*client, post ? "POST" : "GET", std::move(url), std::move(headers), body));
  }
  if (!result) return redact_error_secrets(result.error(), secrets);
  return result;
}

Result<RawResponse, ClientError> passport_post(const Settings& settings,
                                               const PassportRequest& request) {
  auto client = build_http_client(settings, std::nullopt);
  if (!client) return client.error();
  Result<RawResponse, ClientError> result = ClientError::of(ClientError::Kind::NotImplemented);
  if (request.security) {
    auto enc =
        build_encrypted_post(*request.security, request.api_base, request.path, request.body);
    if (!enc) return enc.error();
    std::vector<http::Header> headers = {{"Accept", "*/*"},
                                         {"Content-Type", "text/plain; charset=utf-8"},
                                         {"User-Agent", user_agent()},
                                         {"x-salt", enc->salt},
                                         {"x-origin-content-type", "application/json"}};
    if (enc->encrypt_response) headers.push_back({"x-encrypt-response", "1"});
    result = read_encrypted(http_send(*client, "POST", enc->url, std::move(headers), enc->body),
                            request.security);
  } else {
    std::vector<http::Header> headers = {{"Accept", "application/json"},
                                         {"Content-Type", "application/json"},
                                         {"User-Agent", user_agent()}};
    result = read_plain(http_send(*client, "POST", check_api_path(request.api_base, request.path),
                                  std::move(headers), request.body));
  }
  if (!result) return redact_error_secrets(result.error(), request.secrets);
  return result;
}

Result<RawResponse, ClientError> plain_json_get(const HttpClient& client, std::string_view url,
                                                std::string_view authorization) {
  return read_plain(http_send(client, "GET", std::string(url),
                              {{"Accept", "application/json"},
                               {"Authorization", std::string(authorization)},
                               {"User-Agent", user_agent()}},
                              std::nullopt));
}

}  // namespace larkspan
