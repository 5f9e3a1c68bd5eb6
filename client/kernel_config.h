// The kernel configuration generator: turns the user's subscription into the configuration the
// kernel starts with, for one mode and an optional chosen node, and works out which group and
// node the kernel start must select through the controller afterwards.
//
// Everything of the subscription that is not overridden passes through in its position; the
// settings the rest of the program relies on (one loopback mixed listener, the controller, the
// info log level that readiness reads, the TUN block, sniffing, DNS defaults, stored
// selections) are forced. No input or output, no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/result.h"
#include "client/settings.h"
#include "client/yaml_doc.h"

namespace larkspan {

/// The one local listener of the kernel (HTTP and SOCKS on one port).
inline constexpr std::uint16_t MIXED_PORT = 7899;

/// Group names that say nothing about a node's place ("全部" anywhere also counts).
inline constexpr std::array<std::string_view, 7> GENERIC_GROUP_NAMES = {
    "自动选择", "节点选择", "故障转移", "负载均衡", "手动选择", "GLOBAL", "PROXY"};

inline constexpr std::array<std::string_view, 4> TUN_DEFAULT_NAMESERVERS = {
    "114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};

/// Address ranges the sniffer must not touch (a messenger's own servers).
inline constexpr std::array<std::string_view, 12> SNIFFER_SKIP_DST = {
    "91.105.192.0/23",   "91.108.4.0/22",      "91.108.8.0/21",      "91.108.16.0/21",
    "91.108.56.0/22",    "95.161.64.0/20",     "149.154.160.0/20",   "185.76.151.0/24",
    "2001:67c:4e8::/48", "2001:b28:f23c::/47", "2001:b28:f23f::/48", "2a0a:f280:203::/48"};

/// The fake-IP exemptions every configuration carries, in order; the last one names the
/// app-market domain of the settings.
std::vector<std::string> FAKE_IP_FILTER_DEFAULTS(const Settings& settings);

/// The nameservers of TUN mode: the DNS-over-HTTPS resolver of the settings, then a DoT one.
std::vector<std::string> TUN_NAMESERVERS(const Settings& settings);

/// A finished configuration and what the kernel start does with it.
struct KernelConfigOutput {
  std::string yaml;
  /// The controller address as accepted (trimmed).
  std::string controller;
  /// The controller secret, unchanged.
  std::string secret;
  /// The group in which the kernel start selects `node`; both absent together.
  std::optional<std::string> group;
  std::optional<std::string> node;
  std::uint16_t mixed_port = MIXED_PORT;
};

/// Builds the configuration for mode "rule", "global" or "tun" (exact), with the chosen node
/// (compared exactly as passed), the controller secret and the controller address
/// ("127.0.0.1:" and a port). Fails with the user's text; the checks run in the order
/// controller address, mode, secret, subscription, nodes, chosen node, writing.
Result<KernelConfigOutput> make_kernel_config(std::string_view subscription, std::string_view mode,
                                              const std::optional<std::string>& node,
                                              const std::string& secret,
                                              std::string_view controller,
                                              const Settings& settings = builtin_settings());

/// The group and target that a start in global mode selects for a configuration's root (a
/// tagged root looked through): "GLOBAL" with the chosen node, else with the first "自动选择" or
/// url-test group, else with the first node. None when the root is not a mapping, or no node
/// is chosen and it has none.
std::optional<std::pair<std::string, std::string>> global_mode_selection(
    const yaml::Value& root, const std::optional<std::string>& node);

/// The kernel's own mode for a page mode: "rule" and "tun" give "rule", "global" gives
/// "global"; "direct" and everything else (other letter cases too) are refused.
Result<std::string_view> parse_proxy_mode(std::string_view mode);

/// Sets the root's "tun" to {enable: false}, in place when the key is present.
void tun_disabled_block(yaml::Value& root);

/// The work of make_kernel_config once address and mode are known.
Result<KernelConfigOutput> build_kernel_config(std::string_view subscription,
                                               std::string_view kernel_mode,
                                               const std::optional<std::string>& node,
                                               const std::string& secret, bool tun,
                                               std::string controller, const Settings& settings);

/// A proxy group's trimmed name with its trimmed, non-blank string members, in order.
struct GroupMembers {
  std::string name;
  std::vector<std::string> members;
};

/// The groups of a "proxy-groups" sequence that have a non-blank string "name", in order.
std::vector<GroupMembers> collect_group_members(const yaml::Value& groups);

/// (trimmed name, trimmed type) of the same groups; the type is empty when it is not a string.
std::vector<std::pair<std::string, std::string>> collect_group_types(const yaml::Value& groups);

/// Inserts a string value under a key.
void put_string(yaml::Value& map, std::string_view key, std::string value);

/// A sequence of strings copied from a table, in order.
template <class Table>
yaml::Value string_sequence(const Table& table) {
  yaml::Value seq = yaml::Value::sequence();
  for (const auto& text : table) seq.push_back(yaml::Value::string(std::string(text)));
  return seq;
}

/// The mapping under a key; a missing key, or a value that is not directly a mapping (a tagged
/// one included), is first replaced by an empty mapping, in its position when present.
yaml::Value& nested_mapping(yaml::Value& map, std::string_view key);

}  // namespace larkspan
