// Whether a local TCP port is already taken by a listening socket, read from the system's
// socket table (netstat's rows on Windows, /proc/net/tcp and tcp6 on Linux). It does not care
// which process listens; when the table cannot be read the port counts as taken, so nothing is
// started on a guess.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan {

/// A host text and a port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const HostPort&) const = default;
};

/// One TCP socket of the system's table.
struct TcpRow {
  /// An IPv6 row: the protocol word says so or the host has a ":".
  bool v6 = false;
  /// The local host as printed ("127.0.0.1", "[::]" from netstat, "::" from /proc).
  std::string host;
  std::uint16_t port = 0;
  bool listening = false;

  bool operator==(const TcpRow&) const = default;
};

/// A netstat address: "[host]:port", "host:port" split at the last ":", or the short form
/// "host.port" split at the last "."; a port is decimal, at most 65535 ("+" allowed in the
/// bracket form). None for anything else ("*:*" among them).
std::optional<HostPort> parse_netstat_addr(std::string_view text);

/// The TCP rows of netstat's output (protocol, local address, foreign address, state). A state
/// word in a language of its own counts as listening when the foreign address is a wildcard.
std::vector<TcpRow> parse_netstat_rows(std::string_view output);

/// The rows of /proc/net/tcp or /proc/net/tcp6 (or both, one after the other); state 0A is
/// listening. Addresses are in the machine's byte order.
std::vector<TcpRow> parse_proc_net_tcp(std::string_view text);

/// Whether the rows make the port taken: a listener on a loopback or any-address IPv4 host (in
/// any of their IPv6-mapped forms) takes it; a listener on the IPv6 any address takes it when
/// an idle loopback row for the port is also there, else `loopback_bind_fails` decides (a
/// dual-stack listener blocks 127.0.0.1, one bound to IPv6 only does not). Other hosts (::1,
/// a LAN address) do not count.
bool port_taken(const std::vector<TcpRow>& rows, std::uint16_t port,
                const std::function<bool()>& loopback_bind_fails);

/// True when the port counts as taken on this machine (blocking).
bool port_listening(std::uint16_t port);

}  // namespace larkspan
