// The user's system proxy: what it is set to, pointing it at the kernel's mixed port, switching
// another program's proxy off, and the texts the program shows about it. The values go through
// the platform's three stored values (enable, server list, bypass list); every rule about them
// is here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/result.h"
#include "platform/env.h"

namespace larkspan {

/// The kernel's mixed proxy port, the one the program points the system proxy at.
inline constexpr std::uint16_t kMixedPort = 7899;

/// The system proxy setting as read.
struct SystemProxy {
  /// Host of the chosen server entry, trimmed, brackets kept; empty when the proxy is off or
  /// no entry could be read.
  std::string host;
  /// Port of the chosen entry; 0 when host is empty.
  std::uint16_t port = 0;
  bool enabled = false;

  bool operator==(const SystemProxy&) const = default;
};

/// The three stored values the program replaced, as texts.
struct WinProxy {
  /// The enable flag's reading, "0x0" when it was missing.
  std::string enable;
  /// The server list, empty when missing.
  std::string server;
  /// The bypass list, "<local>" when missing.
  std::string bypass;

  bool operator==(const WinProxy&) const = default;
};

/// One network service of a system that keeps a proxy per service; read from a backup file but
/// never filled by this program.
struct MacService {
  std::string name;
  bool web_enabled = false;
  std::string web_server;
  std::string web_port;
  bool secure_enabled = false;
  std::string secure_server;
  std::string secure_port;
  bool socks_enabled = false;
  std::string socks_server;
  std::string socks_port;

  bool operator==(const MacService&) const = default;
};

/// Desktop proxy settings in a per-scheme form; read from a backup file but never filled by
/// this program.
struct GnomeProxy {
  std::string mode;
  std::string http_host;
  std::string http_port;
  std::string https_host;
  std::string https_port;
  std::string socks_host;
  std::string socks_port;

  bool operator==(const GnomeProxy&) const = default;
};

/// The system proxy values to put back. The three stored values are kept in `windows` on every
/// system (they are the platform's enable, server and bypass values); `platform` names the
/// system they belong to.
struct ProxyBackup {
  std::string platform;
  std::vector<MacService> macos;
  std::optional<GnomeProxy> linux;
  std::optional<WinProxy> windows;

  bool operator==(const ProxyBackup&) const = default;
};

/// A decimal unsigned 16-bit number with at most one leading "+" and nothing else (no sign
/// alone, no "-", no white space).
std::optional<std::uint16_t> parse_port_number(std::string_view text);

/// True when an enable reading counts as on: after trimming it is exactly "1", or it contains
/// "0x1" anywhere (so 0x1 and 0x10 are on, 0x0 and 0x2 are off). None is off.
bool proxy_enable_is_on(const std::optional<std::string>& enable);

/// The proxy setting of three stored values: off gives an empty host; on, the first server
/// entry that is not the own local endpoint, else the first entry, else an empty host.
SystemProxy parse_system_proxy(const platform::ProxyValues& values);

/// The current system proxy (blocking), or "无法打开系统代理注册表（{}）。".
Result<SystemProxy> read_system_proxy();

/// The host trimmed of white space and then of every "[" and "]" at both ends.
std::string_view unbracket_host(std::string_view host);

/// True for port 7899 on localhost (any letter case), 127.0.0.1 or ::1, brackets allowed.
bool is_own_local_proxy(std::string_view host, std::uint16_t port);

/// "{host}:{port}" for a proxy that is on with a host, "系统代理已开启" for one that is on
/// without, "系统代理未开启" for one that is off.
std::string system_proxy_label(const SystemProxy& proxy);

/// "http://{host}:{port}" with the host unbracketed; a host with ":" is put in brackets.
std::string format_proxy_url(std::string_view host, std::uint16_t port);

/// A backup of the three values for this system, with empty macos and no linux part.
ProxyBackup windows_backup(std::string enable, std::string server, std::string bypass,
                           std::string platform = "windows");

/// Points the system proxy at 127.0.0.1:{port} with the bypass "<local>" (blocking). The
/// values it replaces are read first and, when no backup file exists, written to it before
/// anything changes; a backup that cannot be written stops the change. Gives those values.
/// After a failed write the backup is on disk, so restore_system_proxy puts them back.
Result<ProxyBackup> apply_system_proxy(const std::filesystem::path& data_dir, std::uint16_t port);

/// Switches another program's system proxy off, leaving its server and bypass lists, with the
/// same read, backup and failure rules as apply_system_proxy.
Result<ProxyBackup> disable_foreign_system_proxy(const std::filesystem::path& data_dir);

/// "系统代理仍是 {label}。无法关掉它。{error}已拒绝连接，内核未启动，系统路由未改动。"
std::string proxy_still_on_message(const SystemProxy& proxy, std::string_view error);

/// "无法读取系统代理。{error}已拒绝连接，内核未启动，系统路由未改动。"
std::string proxy_read_failed_message(std::string_view error);

/// The text of a failed change of the stored values: "无法打开系统代理注册表（{}）。" or
/// "无法写入系统代理（{}）。".
std::string proxy_fault_message(const platform::ProxyFault& fault);

}  // namespace larkspan
