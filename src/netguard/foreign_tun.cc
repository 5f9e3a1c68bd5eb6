#include "netguard/foreign_tun.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "client/text.h"
#include "netguard/kernel_process.h"
#include "platform/env.h"

namespace larkspan {

namespace {

constexpr std::string_view kOwnAlias = "Meta";
constexpr std::string_view kRefused = "已拒绝连接，内核未启动，系统路由未改动。";

struct ProbeRow {
  std::uint16_t port;
  const char* name;
};
constexpr ProbeRow kProbeTable[] = {
    {9097, "Clash Verge"},
    {9090, "Clash 控制口"},
    {6170, "Surge"},
};
constexpr std::uint16_t kSurgePort = 6170;

std::string controller_list(const std::vector<const ControllerProbe*>& items) {
  std::string out;
  for (const ControllerProbe* c : items) {
    if (!out.empty()) out += "、";
    out += c->name + " 127.0.0.1:" + std::to_string(c->port);
  }
  return out;
}

std::string refusal_detail(const std::vector<ControllerProbe>& probed, bool second_pass) {
  std::vector<const ControllerProbe*> closable, locked;
  for (const ControllerProbe& c : probed) (c.closable ? closable : locked).push_back(&c);
  if (second_pass && !closable.empty()) {
    return "已尝试关闭 " + controller_list(closable) + " 的 TUN，但路由还在。";
  }
  if (!locked.empty()) {
    return controller_list(locked) + " 需要口令，无法关闭它的 TUN，也不能结束它的进程。";
  }
  return "没有可关闭的控制口，无法在不结束进程的情况下关掉对方的 TUN。";
}

// An unsigned 16-bit decimal number, with one leading "+" where `plus` allows it.
std::optional<std::uint16_t> parse_u16(std::string_view text, bool plus) {
  if (plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::string host_header(std::uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

std::optional<HttpReply> get(std::uint16_t port, std::string_view path) {
  return raw_http_exchange("GET " + std::string(path) + " HTTP/1.1\r\n" + host_header(port) +
                           "Connection: close\r\n\r\n");
}

std::optional<HttpReply> send_json(std::string_view head, std::uint16_t port,
                                   std::string_view body) {
  return raw_http_exchange(
      std::string(head) + " HTTP/1.1\r\n" + host_header(port) +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + std::string(body));
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }
bool asks_password(std::uint16_t status) { return status == 401 || status == 403; }

TunState tun_state(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return TunState::Unknown;
  const auto tun = doc.find("tun");
  if (tun == doc.end()) return TunState::Unknown;
  const nlohmann::json* flag = &*tun;
  if (tun->is_object()) {
    const auto enable = tun->find("enable");
    if (enable == tun->end()) return TunState::Unknown;
    flag = &*enable;
  }
  if (!flag->is_boolean()) return TunState::Unknown;
  return flag->get<bool>() ? TunState::On : TunState::Off;
}

}  // namespace

ForeignTunInput foreign_tun_input(const SystemProxy& proxy, const RouteTable& routes) {
  ForeignTunInput input;
  input.split_routes = routes.routes;
  if (routes.default_route && is_tun_adapter_name(routes.default_route->alias)) {
    input.tun_default_route = routes.default_route;
  }
  input.foreign_proxy_on = proxy.enabled && !is_own_local_proxy(proxy.host, proxy.port);
  return input;
}

ForeignTunCheck evaluate_foreign_tun(const ForeignTunInput& input,
                                     const std::vector<ControllerProbe>& probed, bool second_pass) {
  const std::vector<const SeenRoute*> own = filter_routes_by_alias(input.split_routes, kOwnAlias);
  const SeenRoute* head = nullptr;
  for (const SeenRoute& r : input.split_routes) {
    if (std::ranges::find(own, &r) == own.end()) {
      head = &r;
      break;
    }
  }
  if (head == nullptr && input.tun_default_route &&
      !same_alias(input.tun_default_route->alias, kOwnAlias)) {
    head = &*input.tun_default_route;
  }
  ForeignTunCheck close{ForeignTunCheck::Kind::Close};
  for (const ControllerProbe& c : probed) {
    if (c.closable && c.tun != TunState::Off) close.ports.push_back(c.port);
  }
  const bool ask = !second_pass && !close.ports.empty();
  auto refuse = [](std::string message) {
    return ForeignTunCheck{ForeignTunCheck::Kind::Refuse, false, {}, std::move(message)};
  };

  if (head != nullptr) {
    if (ask) return close;
    const std::string alias = is_blank(head->alias) ? "未知网卡" : head->alias;
    const std::string taken = head->prefix == "default" ? "默认路由已由 " + alias + " 占用"
                                                        : head->prefix + " 已由 " + alias + " 占用";
    return refuse(taken + "。" + refusal_detail(probed, second_pass) + std::string(kRefused));
  }
  if (!own.empty()) {
    if (ask) return close;
    return refuse(own.front()->prefix + " 仍在本机设备 " + std::string(kOwnAlias) +
                  " 上。无法关掉这块 TUN，" + std::string(kRefused));
  }
  if (input.foreign_proxy_on) {
    if (ask) return close;
    return ForeignTunCheck{ForeignTunCheck::Kind::Clear, true};
  }
  return ForeignTunCheck{ForeignTunCheck::Kind::Clear, false};
}

std::vector<ControllerProbe> probe_controllers() {
  std::vector<ControllerProbe> found;
  for (const ProbeRow& row : kProbeTable) {
    const auto version = get(row.port, "/version");
    const std::uint16_t a = version ? version->status : 0;
    std::optional<HttpReply> second;
    if (row.port == kSurgePort) {
      second = get(row.port, "/v1/features/enhanced_mode");
    } else if (success(a)) {
      second = get(row.port, "/configs");
    }
    const std::uint16_t b = second ? second->status : 0;
    if (a == 0 && b == 0) continue;
    const bool password = asks_password(a) || asks_password(b);
    const bool answered = success(a) || success(b);
    if (!answered && !password && row.port != kSurgePort) continue;
    found.push_back(ControllerProbe{row.name, row.port, answered && !password,
                                    tun_state(second ? std::string_view(second->body) : "")});
  }
  return found;
}

void close_controller_tun(std::uint16_t port) {
  if (port == kSurgePort) {
    constexpr std::string_view kOff = R"({"enabled":false})";
    const auto enhanced = send_json("POST /v1/features/enhanced_mode", port, kOff);
    if (enhanced && success(enhanced->status)) {
      (void)send_json("POST /v1/features/system_proxy", port, kOff);
    }
    return;
  }
  (void)send_json("PATCH /configs", port, R"({"tun":{"enable":false}})");
}

std::optional<HttpReply> raw_http_exchange(std::string_view request) {
  std::optional<std::uint16_t> port;
  for (std::string_view line : text_lines(request)) {
    if (!line.starts_with("Host:")) continue;
    const std::string_view value = trim(line.substr(5));
    const auto colon = value.rfind(':');
    if (colon != std::string_view::npos) port = parse_u16(value.substr(colon + 1), true);
    break;
  }
  if (!port) return std::nullopt;
  using std::chrono::milliseconds;
  auto reply = platform::env().loopback_exchange(*port, request,
                                                 {milliseconds(200), milliseconds(400), 65536});
  if (!reply) return std::nullopt;
  return parse_http_response(*reply);
}

std::optional<HttpReply> parse_http_response(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  const auto blank = text.find("\r\n\r\n");
  const std::string_view whole = text;
  const std::string_view head = whole.substr(0, blank);
  const std::string_view first = text_lines(head).front();
  const std::vector<std::string> words = split_words(first);
  if (words.size() < 2) return std::nullopt;
  const auto status = parse_u16(words[1], false);
  if (!status) return std::nullopt;
  return HttpReply{*status, blank == std::string::npos ? "" : text.substr(blank + 4)};
}

}  // namespace larkspan
