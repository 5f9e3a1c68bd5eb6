// Where the machine's traffic leaves for the internet: the public address and country as the
// lookup services see them, once directly and once through the kernel's mixed port.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "kernel/hooks.h"

namespace larkspan {

/// The reply of probe_exits. Fields in the order of the JSON keys; each is "{CC} {address}"
/// or empty when no lookup gave a usable answer.
struct ExitProbeReply {
  std::string direct;
  std::string proxy;
};

/// The compact JSON object {"direct","proxy"}.
std::string write_exit_probe_reply(const ExitProbeReply& reply);

/// An address worth showing: a dotted IPv4 address outside the documentation blocks, or a text
/// of 2 to 45 hexadecimal digits, "." and ":" holding at least one ":".
bool is_usable_exit_address(std::string_view address);

/// "{CC} {address}" from a lookup's JSON reply ("ip" or "query" for the address,
/// "country_code", "countryCode" or "country_iso" for the country, which must be two ASCII
/// letters); none when the reply does not give both.
std::optional<std::string> read_exit_answer(std::string_view body);

/// How one probe reaches the lookups.
struct ExitProbeClient {
  /// The lookup URLs, tried in order until one answers usably.
  std::vector<std::string> urls;
  /// Empty: direct, without any proxy; else every scheme through this proxy URL.
  std::string proxy_url;
  /// CA file for https lookups (empty: the system store).
  std::string ca_file;
  std::chrono::milliseconds limit{4000};
};

/// The first usable answer of the lookups, or "".
std::string probe_exit(const ExitProbeClient& client);

/// Both probes at the same time while a kernel runs: direct, and through 127.0.0.1:7899 when
/// the trimmed mode is exactly "rule", "global" or "tun". Both empty without a live kernel.
ExitProbeReply probe_exits(AppState& state, std::string_view mode,
                           const std::vector<std::string>& urls, const std::string& ca_file,
                           const KernelHooks& hooks);

}  // namespace larkspan
