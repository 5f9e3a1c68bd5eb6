#include "kernel/exit_probe.h"

#include <array>
#include <future>
#include <system_error>

#include "client/http.h"
#include "client/json_util.h"
#include "client/kernel_config.h"
#include "client/text.h"
#include "kernel/controller.h"
#include "kernel/status.h"
#include "netguard/system_proxy.h"

namespace larkspan {
namespace {

// A lookup answers with one small object.
constexpr std::size_t kMaxLookupReply = 64 * 1024;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The four numbers of a dotted IPv4 address (1 to 3 digits each, no leading zero, at most
// 255), or none.
std::optional<std::array<int, 4>> ipv4_parts(std::string_view text) {
  std::array<int, 4> parts{};
  std::size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t begin = i;
    while (i < text.size() && is_ascii_digit(text[i]) && i - begin < 4) ++i;
    const std::size_t len = i - begin;
    if (len == 0 || len > 3 || (len > 1 && text[begin] == '0')) return std::nullopt;
    parts[n] = std::stoi(std::string(text.substr(begin, len)));
    if (parts[n] > 255) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return parts;
}

const nlohmann::json* first_string(const nlohmann::json& obj,
                                   std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string write_exit_probe_reply(const ExitProbeReply& reply) {
  Json j;
  j["direct"] = reply.direct;
  j["proxy"] = reply.proxy;
  return dump_compact(j);
}

bool is_usable_exit_address(std::string_view a) {
  if (auto parts = ipv4_parts(a)) {
    const auto [p0, p1, p2, p3] = *parts;
    (void)p3;
    const bool documentation = (p0 == 192 && p1 == 0 && p2 == 2) ||
                               (p0 == 198 && p1 == 51 && p2 == 100) ||
                               (p0 == 203 && p1 == 0 && p2 == 113);
    return !documentation;
  }
  if (a.find(':') == std::string_view::npos || a.size() < 2 || a.size() > 45) return false;
  for (char c : a) {
    if (!is_ascii_hex(c) && c != '.' && c != ':') return false;
  }
  return true;
}

std::optional<std::string> read_exit_answer(std::string_view body) {
  auto doc = parse_controller_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json* address = first_string(*doc, {"ip", "query"});
  const nlohmann::json* country =
      first_string(*doc, {"country_code", "countryCode", "country_iso"});
  if (address == nullptr || country == nullptr) return std::nullopt;
  const std::string_view cc = trim(country->get_ref<const std::string&>());
  if (cc.size() != 2 || !is_ascii_letter(cc[0]) || !is_ascii_letter(cc[1])) return std::nullopt;
  const std::string_view ip = trim(address->get_ref<const std::string&>());
  if (!is_usable_exit_address(ip)) return std::nullopt;
  std::string upper(cc);
  for (char& c : upper) c = static_cast<char>(c & ~0x20);
  return upper + " " + std::string(ip);
}

std::string probe_exit(const ExitProbeClient& client) {
  for (const std::string& url : client.urls) {
    http::Request req;
    req.url = url;
    req.headers = {{"User-Agent", "LarkspanNet"}};
    req.timeout = client.limit;
    if (client.proxy_url.empty()) {
      req.proxy = http::ProxyMode::None;
    } else {
      req.proxy = http::ProxyMode::Explicit;
      req.proxy_url = client.proxy_url;
    }
    req.ca_file = client.ca_file;
    req.max_body = kMaxLookupReply;
    auto res = http::perform(req);
    if (!res || !is_success_status(res->status)) continue;
    if (auto answer = read_exit_answer(res->body)) return *answer;
  }
  return "";
}

ExitProbeReply probe_exits(AppState& state, std::string_view mode,
                           const std::vector<std::string>& urls, const std::string& ca_file,
                           const KernelHooks& hooks) {
  const std::string_view m = trim(mode);
  if (!kernel_alive_locked(state, hooks)) return {};
  const bool through_kernel = m == "tun" || m == "global" || m == "rule";
  ExitProbeClient direct{urls, "", ca_file};
  ExitProbeClient proxied{urls, format_proxy_url("127.0.0.1", MIXED_PORT), ca_file};
  std::future<std::string> proxy;
  if (through_kernel) {
    try {
      proxy = std::async(std::launch::async, probe_exit, proxied);
    } catch (const std::system_error&) {
      // No thread to spare: the second probe runs after the first.
    }
  }
  ExitProbeReply reply;
  reply.direct = probe_exit(direct);
  if (proxy.valid()) {
    reply.proxy = proxy.get();
  } else if (through_kernel) {
    reply.proxy = probe_exit(proxied);
  }
  return reply;
}

}  // namespace larkspan
