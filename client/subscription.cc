#include "client/subscription.h"

#include <cstdio>
#include <limits>

#include "client/crypto.h"
#include "client/envelope.h"
#include "client/json_util.h"
#include "client/subscription_text.h"
#include "client/text.h"
#include "client/time_text.h"
#include "client/yaml_doc.h"

namespace larkspan {
namespace {

constexpr std::string_view kInfoPath = "/user/getSubscribe";

// URLs, then the given texts that are longer than 7 bytes (shorter ones would take words of
// the message with them).
Redaction urls_and_long_secrets(const std::vector<std::string>& candidates) {
  Redaction r{.urls = true, .secrets = {}};
  for (const std::string& s : candidates) {
    if (s.size() > 7) r.secrets.push_back(s);
  }
  return r;
}

ClientError clean_info_error(ClientError e, const Redaction& redaction) {
  if (e.kind == ClientError::Kind::Network) e.text = apply_redaction(e.text, redaction);
  if (e.kind == ClientError::Kind::Api) e.api.message = apply_redaction(e.api.message, redaction);
  return e;
}

// The subscription URL as passed in and with the kernel flag, and each value of its query (the
// token among them).
std::vector<std::string> subscription_url_secrets(const std::string& url,
                                                  const std::string& flagged) {
  std::vector<std::string> out = {url, flagged};
  const auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(url).substr(q + 1);
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (const auto eq = pair.find('='); eq != std::string_view::npos) {
      out.emplace_back(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> nonblank_text(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string() || is_blank(it->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return trim_copy(it->get_ref<const std::string&>());
}

std::optional<std::uint64_t> byte_count(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_number_unsigned()) {
    if (it != data.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

std::string traffic_line(const nlohmann::json& data) {
  const auto u = byte_count(data, "u");
  const auto d = byte_count(data, "d");
  const auto total = byte_count(data, "transfer_enable");
  auto show = [](std::optional<std::uint64_t> v) {
    return v ? format_bytes(*v) : std::string("Unknown");
  };
  std::optional<std::uint64_t> used;
  if (u && d) {
    used = *u > std::numeric_limits<std::uint64_t>::max() - *d
               ? std::numeric_limits<std::uint64_t>::max()
               : *u + *d;
  }
  return "上行 " + show(u) + " · 下行 " + show(d) + " · 已用 " + show(used) + " / 总量 " +
         show(total);
}

Result<SubscribeInfo, ClientError> read_info(const RawResponse& raw, const Redaction& redaction) {
  auto doc = parse_envelope(raw.status, raw.body, redaction);
  if (!doc) return ClientError::from_api(doc.error());
  const nlohmann::json* data = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("data");
    if (it != doc->end() && it->is_object()) data = &*it;
  }
  std::optional<std::string> url = data ? nonblank_text(*data, "subscribe_url") : std::nullopt;
  if (!url) {
    return ClientError::from_api(make_api_error(
        raw.status,
        "HTTP " + std::to_string(raw.status) + "：响应没有 data.subscribe_url，已拒绝手拼订阅地址",
        false, false));
  }
  SubscribeInfo info;
  info.subscribe_url = *url;
  info.token = nonblank_text(*data, "token");
  info.email = nonblank_text(*data, "email").value_or("Unknown");
  auto plan = data->find("plan");
  if (plan == data->end() || plan->is_null()) {
    info.plan = "无套餐";
  } else if (plan->is_object()) {
    info.plan = nonblank_text(*plan, "name").value_or("Unknown");
  } else {
    info.plan = "Unknown";
  }
  info.traffic = traffic_line(*data);
  auto expired = data->find("expired_at");
  if (expired != data->end() && expired->is_null()) {
    info.expires = "未设置";
  } else if (expired != data->end() && is_json_i64(*expired)) {
    info.expires = format_unix_time(expired->get<std::int64_t>()).value_or("Unknown");
  } else {
    info.expires = "Unknown";
  }
  auto reset = data->find("reset_day");
  if (reset != data->end() && reset->is_null()) {
    info.reset_day = "无";
  } else if (reset != data->end() && is_json_i64(*reset)) {
    info.reset_day = std::to_string(reset->get<std::int64_t>()) + " 天";
  } else {
    info.reset_day = "Unknown";
  }
  return info;
}

Result<RawResponse, ClientError> fetch_info_raw(const Settings& settings, std::string_view api_base,
                                                const std::string& authorization,
                                                const HttpClient& client) {
  const std::string plain_url = check_api_path(api_base, kInfoPath);
  const std::optional<SecurityConfig> config = load_security_config(settings, api_base);
  if (!config) return plain_json_get(client, plain_url, authorization);
  auto enc = build_encrypted_get(*config, api_base, kInfoPath, std::nullopt);
  if (!enc) return enc.error();
  std::vector<http::Header> headers = {{"Accept", "*/*"},
                                       {"Authorization", authorization},
                                       {"User-Agent", std::string(kUserAgent)},
                                       {"x-salt", enc->salt}};
  if (enc->encrypt_response) headers.push_back({"x-encrypt-response", "1"});
  bool answered = false;
  auto sent = http_send(client, "GET", enc->url, std::move(headers), std::nullopt, &answered);
  if (sent) return decrypt_response(*sent, config);
  // Only an encrypted request that got no answer at all is repeated in the plain form.
  if (answered) return sent.error();
  auto plain = plain_json_get(client, plain_url, authorization);
  if (plain) return plain;
  if (plain.error().kind != ClientError::Kind::Network) return plain.error();
  return ClientError::network(sent.error().text + "；明文接口 " + plain_url + " 也失败：" +
                              plain.error().text);
}

}  // namespace

Result<SubscribeInfo, ClientError> fetch_subscribe_info(const Settings& settings,
                                                        std::string_view api_base,
                                                        const SessionCredentials& credentials,
                                                        std::optional<std::string_view> proxy) {
  auto authorization = check_auth_header(credentials);
  if (!authorization) return authorization.error();
  const Redaction redaction = urls_and_long_secrets(credential_secrets(credentials));
  auto client = build_http_client(settings, proxy);
  if (!client) return clean_info_error(client.error(), redaction);
  auto raw = fetch_info_raw(settings, api_base, *authorization, *client);
  if (!raw) return clean_info_error(raw.error(), redaction);
  return read_info(*raw, redaction);  // its envelope errors are redacted while read
}

std::string add_flag_meta(std::string_view url) {
  const auto q = url.find('?');
  if (q != std::string_view::npos) {
    for (const std::string& pair : [&] {
           std::vector<std::string> pairs;
           std::string_view rest = url.substr(q + 1);
           while (true) {
             const auto amp = rest.find('&');
             pairs.emplace_back(rest.substr(0, amp));
             if (amp == std::string_view::npos) break;
             rest.remove_prefix(amp + 1);
           }
           return pairs;
         }()) {
      const auto eq = pair.find('=');
      if (eq != std::string::npos && pair.substr(0, eq) == "flag" &&
          pair.substr(eq + 1) == "meta") {
        return std::string(url);
      }
    }
  }
  if (q == std::string_view::npos) return std::string(url) + "?flag=meta";
  if (url.ends_with("?") || url.ends_with("&")) return std::string(url) + "flag=meta";
  return std::string(url) + "&flag=meta";
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[unit]);
  return buf;
}

namespace {

// The checked download; the document is parsed here only for a YAML answer, whose check parses
// it anyway.
Result<DownloadedSubscription, ClientError> fetch_subscription_text(
    const Settings& settings, std::string_view url_in, std::optional<std::string_view> proxy) {
  const std::string url(trim(url_in));
  if (url.empty() || url.find_first_of("\t\n\r #") != std::string::npos ||
      !(url.starts_with("https://") || url.starts_with("http://"))) {
    return ClientError::of(ClientError::Kind::SubscribeUrlRejected);
  }
  const std::string flagged = add_flag_meta(url);
  auto client = build_http_client(settings, proxy);
  if (!client) return client.error();
  auto res = http_send(*client, "GET", flagged,
                       {{"User-Agent", std::string(kUserAgent) + " mihomo"}, {"Accept", "*/*"}},
                       std::nullopt);
  if (!res) {
    ClientError e = res.error();
    if (e.kind == ClientError::Kind::Network) e.text = redact_urls(e.text);
    return e;
  }
  if (res->status < 200 || res->status > 299) {
    const std::string text =
        body_preview(res->body, urls_and_long_secrets(subscription_url_secrets(url, flagged)));
    const std::string lenient = utf8_lossy(res->body);
    const bool unavailable =
        res->status == 403 &&
        (is_blank(lenient) || lenient.find("token is error") != std::string::npos);
    return ClientError::from_api(
        make_api_error(res->status, text, res->status == 401, unavailable));
  }
  if (!is_valid_utf8(res->body)) return ClientError::of(ClientError::Kind::OutOfShape);
  std::string trimmed(trim(res->body));
  if (auto root = yaml::parse(trimmed); root && root->untagged().is_mapping()) {
    return DownloadedSubscription{std::move(trimmed), std::move(*root)};
  }
  if (auto decoded = decode_subscription(trimmed)) {
    return DownloadedSubscription{std::move(*decoded), std::nullopt};
  }
  return ClientError::of(ClientError::Kind::OutOfShape);
}

}  // namespace

Result<std::string, ClientError> download_subscription(const Settings& settings,
                                                       std::string_view url,
                                                       std::optional<std::string_view> proxy) {
  auto downloaded = fetch_subscription_text(settings, url, proxy);
  if (!downloaded) return downloaded.error();
  return std::move(downloaded->text);
}

Result<DownloadedSubscription, ClientError> download_subscription_document(
    const Settings& settings, std::string_view url, std::optional<std::string_view> proxy) {
  auto downloaded = fetch_subscription_text(settings, url, proxy);
  if (downloaded && !downloaded->document) {
    downloaded->document = subscription_document(downloaded->text);
  }
  return downloaded;
}

}  // namespace larkspan
