#include "netguard/routes.h"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "client/text.h"
#include "platform/env.h"

namespace larkspan {
namespace {

// PowerShell takes a second or two to start on a cold machine; a tool that takes longer than
// this is treated as failed so that the status poll never waits on it.
constexpr std::chrono::milliseconds kRouteToolLimit{5000};
constexpr std::size_t kRouteOutputCap = 4u << 20;

struct Canonical {
  const char* canonical;
  std::array<const char*, 4> accepted;
};

// The split-default prefixes and the short forms tools print for them.
constexpr std::array<Canonical, 9> kSplitPrefixes = {{
    {"0.0.0.0/1", {"0.0.0.0/1", "0.0/1", "0/1", nullptr}},
    {"128.0.0.0/1", {"128.0.0.0/1", "128.0/1", "128/1", nullptr}},
    {"1.0.0.0/8", {"1.0.0.0/8", "1.0/8", "1/8", "1"}},
    {"2.0.0.0/7", {"2.0.0.0/7", "2.0/7", "2/7", nullptr}},
    {"4.0.0.0/6", {"4.0.0.0/6", "4.0/6", "4/6", nullptr}},
    {"8.0.0.0/5", {"8.0.0.0/5", "8.0/5", "8/5", nullptr}},
    {"16.0.0.0/4", {"16.0.0.0/4", "16.0/4", "16/4", nullptr}},
    {"32.0.0.0/3", {"32.0.0.0/3", "32.0/3", "32/3", nullptr}},
    {"64.0.0.0/2", {"64.0.0.0/2", "64.0/2", "64/2", nullptr}},
}};

// Destination and netmask of a `route print` line, for the routes that matter.
constexpr std::array<std::array<const char*, 3>, 10> kMaskTable = {{
    {"0.0.0.0", "0.0.0.0", "default"},
    {"0.0.0.0", "128.0.0.0", "0.0.0.0/1"},
    {"128.0.0.0", "128.0.0.0", "128.0.0.0/1"},
    {"1.0.0.0", "255.0.0.0", "1.0.0.0/8"},
    {"2.0.0.0", "254.0.0.0", "2.0.0.0/7"},
    {"4.0.0.0", "252.0.0.0", "4.0.0.0/6"},
    {"8.0.0.0", "248.0.0.0", "8.0.0.0/5"},
    {"16.0.0.0", "240.0.0.0", "16.0.0.0/4"},
    {"32.0.0.0", "224.0.0.0", "32.0.0.0/3"},
    {"64.0.0.0", "192.0.0.0", "64.0.0.0/2"},
}};

std::optional<std::string> canonical_prefix(std::string_view prefix) {
  prefix = trim(prefix);
  if (ascii_lower(prefix) == "default" || prefix == "0.0.0.0/0") return "default";
  for (const Canonical& c : kSplitPrefixes) {
    for (const char* form : c.accepted) {
      if (form != nullptr && prefix == form) return c.canonical;
    }
  }
  return std::nullopt;
}

// Adds one route to the table when it is a default or split-default route: only the first
// default counts, and a split prefix is kept once per alias.
void record_route(RouteTable& table, std::string_view prefix, std::string_view alias,
                  std::string_view next_hop) {
  auto canonical = canonical_prefix(prefix);
  if (!canonical) return;
  RouteEntry entry{std::move(*canonical), trim_copy(alias), trim_copy(next_hop)};
  if (entry.prefix == "default") {
    if (!table.default_route) table.default_route = std::move(entry);
    return;
  }
  for (const RouteEntry& r : table.routes) {
    if (r.prefix == entry.prefix && r.alias == entry.alias) return;
  }
  table.routes.push_back(std::move(entry));
}

// The first of three keys whose value is a JSON string decides, trimmed (a blank one too).
std::string json_str_field(const nlohmann::json& value, const std::array<const char*, 3>& keys) {
  if (!value.is_object()) return "";
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return trim_copy(it->get_ref<const std::string&>());
  }
  return "";
}

constexpr std::array<const char*, 3> kPrefixKeys = {"DestinationPrefix", "destinationPrefix",
                                                    "prefix"};
constexpr std::array<const char*, 3> kAliasKeys = {"InterfaceAlias", "interfaceAlias", "interface"};
constexpr std::array<const char*, 3> kHopKeys = {"NextHop", "nextHop", "gateway"};

RouteTable parse_json_routes(std::string_view text) {
  RouteTable table;
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return table;
  auto add = [&](const nlohmann::json& route) {
    record_route(table, json_str_field(route, kPrefixKeys), json_str_field(route, kAliasKeys),
                 json_str_field(route, kHopKeys));
  };
  if (doc.is_object()) add(doc);
  if (doc.is_array()) {
    for (const nlohmann::json& route : doc) add(route);
  }
  return table;
}

// The word after the first word equal to `key`, or empty.
std::string word_after(const std::vector<std::string>& words, std::string_view key) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == key) return i + 1 < words.size() ? words[i + 1] : "";
  }
  return "";
}

}  // namespace

std::vector<std::vector<std::string>> lines_of_words(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(split_words(text.substr(0, nl)));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

RouteTable parse_route_output(std::string_view output) {
  const std::string decoded = utf8_lossy(output);
  const std::string_view text = trim(decoded);
  if (text.starts_with('{') || text.starts_with('[')) return parse_json_routes(text);
  RouteTable table;
  const auto lines = lines_of_words(text);
  if (text.find("Network Destination") != std::string_view::npos) {
    for (const auto& w : lines) {
      if (w.size() <= 3 || w[0].front() < '0' || w[0].front() > '9') continue;
      for (const auto& [destination, netmask, prefix] : kMaskTable) {
        if (w[0] == destination && w[1] == netmask) record_route(table, prefix, w[3], w[2]);
      }
    }
  } else if (text.find(" dev ") != std::string_view::npos ||
             text.find("\tdev ") != std::string_view::npos) {
    for (const auto& w : lines) {
      if (!w.empty()) record_route(table, w[0], word_after(w, "dev"), word_after(w, "via"));
    }
  } else {
    for (const auto& w : lines) {
      if (w.size() > 3) record_route(table, w[0], w[3], w[1]);
    }
  }
  return table;
}

Result<RouteTable> read_default_routes() {
  platform::Env& env = platform::env();
  const std::vector<std::string> command = env.route_list_command();
  const std::string tool = command.empty() ? "" : command.front();
  auto run = env.run_program(command, kRouteToolLimit, kRouteOutputCap);
  if (!run || run->timed_out || run->exit_code != 0) {
    return error("无法读取系统路由（" + tool + "）。");
  }
  return parse_route_output(run->out);
}

bool same_alias(std::string_view a, std::string_view b) {
  return ascii_lower(trim(a)) == ascii_lower(trim(b));
}

std::vector<const RouteEntry*> filter_routes_by_alias(const std::vector<RouteEntry>& routes,
                                                      std::string_view alias) {
  std::vector<const RouteEntry*> out;
  if (is_blank(alias)) return out;
  for (const RouteEntry& r : routes) {
    if (!is_blank(r.alias) && same_alias(r.alias, alias)) out.push_back(&r);
  }
  return out;
}

bool is_tun_adapter_name(std::string_view alias) {
  const std::string a = ascii_lower(trim(alias));
  if (a.empty()) return false;
  return a == "meta" || a == "mihomo" || a.starts_with("utun") || a.starts_with("tun") ||
         a.find("wintun") != std::string::npos || a.find("clash") != std::string::npos;
}

}  // namespace larkspan
