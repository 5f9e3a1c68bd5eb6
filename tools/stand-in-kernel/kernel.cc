// Proxy lookup, group selection and rule evaluation.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "stand_in.h"

namespace stand_in {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The destination as an address of the rule's family, when it is an address literal at all;
// names are not resolved for IP rules (as with "no-resolve").
bool cidr_matches(std::string_view cidr, std::string_view host) {
  auto slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = -1;
  unsigned char want[16], have[16];
  int family = net.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  int size = family == AF_INET ? 4 : 16;
  if (inet_pton(family, net.c_str(), want) != 1) return false;
  std::string h(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (inet_pton(family, h.c_str(), have) != 1) return false;
  bits = slash == std::string_view::npos ? size * 8
                                         : std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  if (bits < 0 || bits > size * 8) return false;
  for (int i = 0; i < size && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((want[i] & mask) != (have[i] & mask)) return false;
  }
  return true;
}

// The rule's name as the kernel reports it in /connections, or empty for a type it skips.
std::string rule_label(std::string_view type) {
  if (type == "DOMAIN") return "Domain";
  if (type == "DOMAIN-SUFFIX") return "DomainSuffix";
  if (type == "DOMAIN-KEYWORD") return "DomainKeyword";
  if (type == "IP-CIDR" || type == "IP-CIDR6") return "IPCIDR";
  if (type == "MATCH") return "Match";
  return "";
}

bool rule_matches(const Rule& rule, std::string_view host) {
  const std::string h = lower(host);
  const std::string p = lower(rule.payload);
  if (rule.type == "DOMAIN") return h == p;
  if (rule.type == "DOMAIN-SUFFIX") {
    return h == p || (h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.');
  }
  if (rule.type == "DOMAIN-KEYWORD") return !p.empty() && h.find(p) != std::string::npos;
  if (rule.type == "IP-CIDR" || rule.type == "IP-CIDR6") return cidr_matches(rule.payload, host);
  return rule.type == "MATCH";
}

}  // namespace

const Proxy* Kernel::find_proxy(std::string_view name) const {
  for (const auto& p : config.proxies) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const Group* Kernel::find_group(std::string_view name) const {
  for (const auto& g : config.groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

std::vector<std::string> Kernel::members_of(std::string_view group) const {
  if (const Group* g = find_group(group)) return g->members;
  if (group != "GLOBAL") return {};
  std::vector<std::string> all = {"DIRECT", "REJECT"};
  for (const auto& p : config.proxies) all.push_back(p.name);
  for (const auto& g : config.groups) all.push_back(g.name);
  return all;
}

std::string Kernel::selection_of(std::string_view group) {
  {
    std::lock_guard lock(mu);
    if (auto it = selected.find(std::string(group)); it != selected.end()) return it->second;
  }
  auto members = members_of(group);
  return members.empty() ? "DIRECT" : members.front();
}

Route Kernel::resolve(std::string_view target, Route route) {
  std::vector<std::string> groups;
  std::string name(target);
  // Groups may nest; a loop in the configuration ends at a fixed depth.
  for (int depth = 0; depth < 32 && (find_group(name) || name == "GLOBAL"); ++depth) {
    groups.push_back(name);
    name = selection_of(name);
  }
  route.chains.clear();
  if (name == "REJECT" || name == "REJECT-DROP") {
    route.reject = true;
    route.chains.push_back(name);
  } else if (const Proxy* node = find_proxy(name)) {
    route.node = node;
    route.chains.push_back(name);
  } else {
    route.chains.push_back("DIRECT");
  }
  route.chains.insert(route.chains.end(), groups.rbegin(), groups.rend());
  return route;
}

Route Kernel::route_for(std::string_view host) {
  std::string current;
  {
    std::lock_guard lock(mu);
    current = mode;
  }
  if (current == "global") return resolve("GLOBAL", Route{});
  if (current == "direct") return resolve("DIRECT", Route{});
  for (const auto& rule : config.rules) {
    std::string label = rule_label(rule.type);
    if (label.empty() || !rule_matches(rule, host)) continue;
    Route route;
    route.rule = label;
    route.rule_payload = rule.payload;
    return resolve(rule.target, std::move(route));
  }
  return resolve("DIRECT", Route{});
}

namespace {

// A random (version 4) UUID in its usual text form.
std::string new_uuid() {
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  unsigned char b[16];
  {
    std::lock_guard lock(mu);
    std::uint64_t hi = random(), lo = random();
    std::memcpy(b, &hi, 8);
    std::memcpy(b + 8, &lo, 8);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace

std::shared_ptr<Connection> Kernel::add_connection(Connection&& c) {
  auto shared = std::make_shared<Connection>();
  shared->id = new_uuid();
  shared->type = std::move(c.type);
  shared->source_ip = std::move(c.source_ip);
  shared->source_port = c.source_port;
  shared->host = std::move(c.host);
  shared->destination_port = c.destination_port;
  shared->start = c.start;
  shared->route = std::move(c.route);
  std::lock_guard lock(connections_mu);
  connections[shared->id] = shared;
  return shared;
}

void Kernel::remove_connection(const std::string& id) {
  std::lock_guard lock(connections_mu);
  connections.erase(id);
}

}  // namespace stand_in
