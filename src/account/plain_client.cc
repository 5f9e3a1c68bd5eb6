#include "account/plain_client.h"

#include <fstream>

namespace larkspan {

namespace {
constexpr const char* kUserAgent = "LarkspanNet/0.1.0";
}  // namespace

Result<PlainClient> build_plain_client(const Settings& settings) {
  if (!settings.ca_file.empty()) {
    std::ifstream in(settings.ca_file, std::ios::binary);
    if (!in) return error("无法读取 CA 文件 " + settings.ca_file + "。");
  }
  return PlainClient{kUserAgent, settings.ca_file};
}

Result<http::Response, http::Error> get_json(const PlainClient& client, const std::string& url,
                                             std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", client.user_agent}};
  req.timeout = timeout;
  // Like any ordinary client, honour the proxy the user set in the environment.
  req.proxy = http::ProxyMode::Environment;
  req.ca_file = client.ca_file;
  return http::perform(req);
}

}  // namespace larkspan
