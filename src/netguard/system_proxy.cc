#include "netguard/system_proxy.h"

#include <charconv>

#include "client/text.h"
#include "netguard/proxy_backup.h"

namespace larkspan {

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

bool proxy_enable_is_on(const std::optional<std::string>& enable) {
  if (!enable) return false;
  return trim(*enable) == "1" || enable->find("0x1") != std::string::npos;
}

SystemProxy parse_system_proxy(const platform::ProxyValues& values) {
  SystemProxy off;
  if (!proxy_enable_is_on(values.enable)) return off;
  std::vector<SystemProxy> entries;
  const std::string_view server = values.server ? std::string_view(*values.server) : "";
  std::size_t i = 0;
  while (i <= server.size()) {
    const std::size_t end = server.find_first_of(" ,;", i);
    std::string_view piece =
        trim(server.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? server.size() + 1 : end + 1;
    if (piece.empty()) continue;
    // "http=10.0.0.2:8080": the scheme name does not matter.
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      piece = trim(piece.substr(eq + 1));
    }
    const std::size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto port = parse_port_number(trim(piece.substr(colon + 1)));
    const std::string_view host = trim(piece.substr(0, colon));
    if (!port || *port == 0 || host.empty()) continue;
    entries.push_back({std::string(host), *port, true});
  }
  for (const SystemProxy& e : entries) {
    if (!is_own_local_proxy(e.host, e.port)) return e;
  }
  if (!entries.empty()) return entries.front();
  return {"", 0, true};
}

Result<SystemProxy> read_system_proxy() {
  auto values = platform::env().read_proxy_values();
  if (!values) return error(proxy_fault_message({true, values.error()}));
  return parse_system_proxy(*values);
}

std::string_view unbracket_host(std::string_view host) {
  host = trim(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

bool is_own_local_proxy(std::string_view host, std::uint16_t port) {
  if (port != kMixedPort) return false;
  const std::string_view h = unbracket_host(host);
  return ascii_lower(h) == "localhost" || h == "127.0.0.1" || h == "::1";
}

std::string system_proxy_label(const SystemProxy& proxy) {
  if (!proxy.enabled) return "系统代理未开启";
  if (proxy.host.empty()) return "系统代理已开启";
  return proxy.host + ":" + std::to_string(proxy.port);
}

std::string format_proxy_url(std::string_view host, std::uint16_t port) {
  const std::string h(unbracket_host(host));
  const std::string p = std::to_string(port);
  if (h.find(':') != std::string::npos) return "http://[" + h + "]:" + p;
  return "http://" + h + ":" + p;
}

ProxyBackup windows_backup(std::string enable, std::string server, std::string bypass,
                           std::string platform) {
  return {std::move(platform),
          {},
          std::nullopt,
          WinProxy{std::move(enable), std::move(server), std::move(bypass)}};
}

std::string proxy_fault_message(const platform::ProxyFault& fault) {
  if (fault.at_open) return "无法打开系统代理注册表（" + fault.text + "）。";
  return "无法写入系统代理（" + fault.text + "）。";
}

namespace {

// Reads the values a change replaces and keeps them in the backup file before the change is
// made: a crash at any later moment then still finds the user's own setting at the next start.
Result<ProxyBackup> change_system_proxy(const std::filesystem::path& data_dir,
                                        const platform::ProxyChange& change) {
  platform::Env& env = platform::env();
  auto values = env.read_proxy_values();
  if (!values) return error(proxy_fault_message({true, values.error()}));
  ProxyBackup previous = windows_backup(values->enable.value_or("0x0"), values->server.value_or(""),
                                        values->bypass.value_or("<local>"), env.platform_name());
  if (Status st = write_proxy_backup(data_dir, previous); !st) return error(st.error());
  if (auto fault = env.write_proxy_values(change)) return error(proxy_fault_message(*fault));
  return previous;
}

}  // namespace

Result<ProxyBackup> apply_system_proxy(const std::filesystem::path& data_dir, std::uint16_t port) {
  return change_system_proxy(data_dir, {1u, "127.0.0.1:" + std::to_string(port), "<local>"});
}

Result<ProxyBackup> disable_foreign_system_proxy(const std::filesystem::path& data_dir) {
  return change_system_proxy(data_dir, {0u, std::nullopt, std::nullopt});
}

std::string proxy_still_on_message(const SystemProxy& proxy, std::string_view error) {
  return "系统代理仍是 " + system_proxy_label(proxy) + "。无法关掉它。" + std::string(error) +
         "已拒绝连接，内核未启动，系统路由未改动。";
}

std::string proxy_read_failed_message(std::string_view error) {
  return "无法读取系统代理。" + std::string(error) + "已拒绝连接，内核未启动，系统路由未改动。";
}

}  // namespace larkspan
