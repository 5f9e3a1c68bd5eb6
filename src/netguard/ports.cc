#include "netguard/ports.h"

#include <array>
#include <bit>
#include <charconv>

#include "client/text.h"
#include "netguard/routes.h"
#include "netguard/system_proxy.h"
#include "platform/env.h"

namespace larkspan {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<HostPort> split_at_last(std::string_view text, char sep) {
  const std::size_t at = text.rfind(sep);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(at + 1);
  if (!all_digits(digits)) return std::nullopt;
  auto port = parse_port_number(digits);
  if (!port) return std::nullopt;
  return HostPort{std::string(text.substr(0, at)), *port};
}

// The TCP states netstat prints that are not a listener.
constexpr std::array<const char*, 13> kIdleStates = {
    "closed",     "closing",     "last_ack",    "syn_sent",   "syn_recv",
    "time_wait",  "fin_wait1",   "fin_wait2",   "close_wait", "fin_wait_1",
    "fin_wait_2", "established", "syn_received"};

bool netstat_listening(std::string_view state, std::string_view foreign) {
  while (!state.empty() && (state.front() == '(' || state.front() == ')')) state.remove_prefix(1);
  while (!state.empty() && (state.back() == '(' || state.back() == ')')) state.remove_suffix(1);
  const std::string lower = ascii_lower(state);
  if (lower == "listening" || lower == "listen") return true;
  for (const char* idle : kIdleStates) {
    if (lower == idle) return false;
  }
  // A state word in the installation's own language: a listener has no peer.
  if (foreign == "*:*" || foreign == "*.*") return true;
  auto peer = parse_netstat_addr(foreign);
  return peer && peer->port == 0 &&
         (peer->host == "0.0.0.0" || peer->host == "::" || peer->host == "*");
}

std::optional<std::uint32_t> hex_u32(std::string_view hex) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return v;
}

// The bytes of an address word as the kernel printed it: the word is the address's memory
// read as a native integer.
void word_bytes(std::uint32_t word, unsigned char* out) {
  for (int i = 0; i < 4; ++i) {
    const int shift = std::endian::native == std::endian::little ? 8 * i : 8 * (3 - i);
    out[i] = static_cast<unsigned char>((word >> shift) & 0xFF);
  }
}

std::string dotted(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// The text of an address of /proc/net/tcp or tcp6, in the forms the port rules compare.
std::optional<std::string> proc_address(std::string_view hex) {
  if (hex.size() == 8) {
    auto word = hex_u32(hex);
    if (!word) return std::nullopt;
    unsigned char b[4];
    word_bytes(*word, b);
    return dotted(b);
  }
  if (hex.size() != 32) return std::nullopt;
  unsigned char b[16];
  for (int i = 0; i < 4; ++i) {
    auto word = hex_u32(hex.substr(8 * i, 8));
    if (!word) return std::nullopt;
    word_bytes(*word, b + 4 * i);
  }
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
  if (zero10 && b[10] == 0xFF && b[11] == 0xFF) return "::ffff:" + dotted(b + 12);
  bool zero15 = zero10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zero15 && b[15] == 0) return "::";
  if (zero15 && b[15] == 1) return "::1";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g > 0) out += ':';
    const unsigned value = (b[2 * g] << 8) | b[2 * g + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (value >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out += digits[d];
        started = true;
      }
    }
  }
  return out;
}

bool loopback_or_any(std::string_view host, bool v6) {
  const std::string h = ascii_lower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "0.0.0.0" || h == "::ffff:0.0.0.0" ||
         h == "::ffff:127.0.0.1" || (h == "*" && !v6);
}

bool ipv6_any(std::string_view host, bool v6) {
  return host == "::" || host == "::0" || (host == "*" && v6);
}

}  // namespace

std::optional<HostPort> parse_netstat_addr(std::string_view text) {
  text = trim(text);
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port_number(text.substr(close + 2));
    if (!port) return std::nullopt;
    return HostPort{std::string(text.substr(1, close - 1)), *port};
  }
  if (auto colon = split_at_last(text, ':')) return colon;
  return split_at_last(text, '.');
}

std::vector<TcpRow> parse_netstat_rows(std::string_view output) {
  std::vector<TcpRow> rows;
  for (const std::vector<std::string>& w : lines_of_words(output)) {
    if (w.size() < 4) continue;
    const std::string proto = ascii_lower(w[0]);
    if (proto.size() < 3 || !proto.starts_with("tcp")) continue;
    auto local = parse_netstat_addr(w[1]);
    if (!local) continue;
    const bool v6 =
        proto.find('6') != std::string::npos || local->host.find(':') != std::string::npos;
    rows.push_back({v6, local->host, local->port, netstat_listening(w[3], w[2])});
  }
  return rows;
}

std::vector<TcpRow> parse_proc_net_tcp(std::string_view text) {
  std::vector<TcpRow> rows;
  for (const std::vector<std::string>& w : lines_of_words(text)) {
    // "  0: 0100007F:1EDB 00000000:0000 0A ..."; the heading line starts with "sl".
    if (w.size() < 4 || !w[0].ends_with(':')) continue;
    const std::string_view local = w[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos || local.size() - colon - 1 != 4) continue;
    auto host = proc_address(local.substr(0, colon));
    auto port = hex_u32(local.substr(colon + 1));
    if (!host || !port) continue;
    rows.push_back({colon == 32, std::move(*host), static_cast<std::uint16_t>(*port),
                    ascii_lower(w[3]) == "0a"});
  }
  return rows;
}

bool port_taken(const std::vector<TcpRow>& rows, std::uint16_t port,
                const std::function<bool()>& loopback_bind_fails) {
  bool loopback_listening = false, loopback_idle = false, v6_any_listening = false;
  for (const TcpRow& row : rows) {
    if (row.port != port) continue;
    const std::string_view host = unbracket_host(row.host);
    if (loopback_or_any(host, row.v6)) {
      (row.listening ? loopback_listening : loopback_idle) = true;
    } else if (ipv6_any(host, row.v6) && row.listening) {
      v6_any_listening = true;
    }
  }
  if (loopback_listening) return true;
  if (v6_any_listening && !loopback_idle) return loopback_bind_fails();
  return v6_any_listening;
}

bool port_listening(std::uint16_t port) {
  platform::Env& env = platform::env();
  auto listing = env.list_tcp_sockets();
  if (!listing) return true;
  const auto rows = listing->layout == platform::TcpSocketListing::Layout::Netstat
                        ? parse_netstat_rows(listing->text)
                        : parse_proc_net_tcp(listing->text);
  return port_taken(rows, port, [&] { return !env.loopback_port_free(port); });
}

}  // namespace larkspan
