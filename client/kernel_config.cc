#include "client/kernel_config.h"

#include <algorithm>

#include "client/subscription_text.h"
#include "client/text.h"

namespace larkspan {
namespace {

using yaml::Value;

constexpr std::string_view kControllerHost = "127.0.0.1:";

// The text of a string value, read through its tags; null for any other value.
const std::string* string_text(const Value* v) {
  if (v == nullptr) return nullptr;
  const Value& inner = v->untagged();
  return inner.is_string() ? &inner.text() : nullptr;
}

// The value under a key of a value that is a mapping once its tags are taken off.
const Value* field(const Value& map, std::string_view key) {
  const Value& inner = map.untagged();
  return inner.is_mapping() ? inner.find(key) : nullptr;
}

std::span<const Value> sequence_items(const Value* v) {
  return v == nullptr ? std::span<const Value>() : v->untagged().items();
}

bool is_generic_group(std::string_view name) {
  return std::find(GENERIC_GROUP_NAMES.begin(), GENERIC_GROUP_NAMES.end(), name) !=
             GENERIC_GROUP_NAMES.end() ||
         name.find("全部") != std::string_view::npos;
}

Value block(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  Value map = Value::mapping();
  for (const auto& [key, value] : entries) map.insert(key, value);
  return map;
}

Value numbers(std::initializer_list<std::int64_t> list) {
  Value seq = Value::sequence();
  for (std::int64_t n : list) seq.push_back(Value::number(n));
  return seq;
}

Value tun_enabled_block() {
  return block({
      {"enable", Value::boolean(true)},
      // The carried kernel's own user-space TCP/IP stack.
      {"stack", Value::string("mips")},
      {"device", Value::string("Meta")},
      {"auto-route", Value::boolean(true)},
      {"auto-detect-interface", Value::boolean(true)},
      {"dns-mode", Value::string("native")},
      {"dns-hijack", string_sequence(std::array{"any:53", "tcp://any:53"})},
  });
}

Value sniffer_block(const Settings& settings) {
  return block({
      {"enable", Value::boolean(true)},
      {"parse-pure-ip", Value::boolean(true)},
      {"force-dns-mapping", Value::boolean(true)},
      {"override-destination", Value::boolean(false)},
      {"sniff", block({{"HTTP", block({{"ports", numbers({80, 443})},
                                       {"override-destination", Value::boolean(false)}})},
                       {"TLS", block({{"ports", numbers({443})}})}})},
      {"skip-domain", string_sequence(std::array{"+." + settings.push_notification_domain})},
      {"skip-dst-address", string_sequence(SNIFFER_SKIP_DST)},
  });
}

// "fake-ip-filter": what the subscription gives (one string, or the strings of a sequence, as
// written), then every default it lacks.
void set_fake_ip_filter(Value& dns, const Settings& settings) {
  Value list = Value::sequence();
  if (const Value* given = dns.find("fake-ip-filter")) {
    const Value& g = given->untagged();
    if (g.is_string()) list.push_back(g);
    for (const Value& entry : g.items()) {
      if (entry.untagged().is_string()) list.push_back(entry.untagged());
    }
  }
  for (std::string& d : FAKE_IP_FILTER_DEFAULTS(settings)) {
    const auto given = list.items();
    const bool present = std::any_of(given.begin(), given.end(),
                                     [&](const Value& entry) { return entry.text() == d; });
    if (!present) list.push_back(Value::string(std::move(d)));
  }
  dns.insert("fake-ip-filter", std::move(list));
}

bool usable_nameserver(const Value* ns) {
  if (const std::string* s = string_text(ns)) return !is_blank(*s);
  for (const Value& entry : sequence_items(ns)) {
    if (const std::string* s = string_text(&entry); s && !is_blank(*s)) return true;
  }
  return false;
}

void set_tun_dns(Value& root, const Settings& settings) {
  Value& dns = nested_mapping(root, "dns");
  if (!usable_nameserver(dns.find("nameserver"))) {
    dns.insert("nameserver", string_sequence(TUN_NAMESERVERS(settings)));
    if (dns.find("default-nameserver") == nullptr) {
      dns.insert("default-nameserver", string_sequence(TUN_DEFAULT_NAMESERVERS));
    }
  }
  dns.insert("enable", Value::boolean(true));
}

std::vector<std::string> node_names_of(const Value& root) {
  std::vector<std::string> names;
  for (const Value& item : sequence_items(root.find("proxies"))) {
    if (std::optional<std::string> name = yaml_item_name(item)) names.push_back(std::move(*name));
  }
  return names;
}

struct Selection {
  std::optional<std::string> group;
  std::optional<std::string> node;
};

// Which group the kernel start selects in, and what: a named node goes into the first
// specific group that lists it (else the first generic one, else GLOBAL); global mode without
// a node takes the automatic group, else the first node.
Selection select_kernel_group(const Value& root, std::string_view kernel_mode,
                              const std::optional<std::string>& node,
                              const std::vector<std::string>& node_names) {
  const Value* groups = field(root, "proxy-groups");
  if (kernel_mode == "global") {
    if (node) return {"GLOBAL", *node};
    for (const auto& [name, type] : collect_group_types(groups ? *groups : Value())) {
      if (name == "自动选择" || type == "url-test") return {"GLOBAL", name};
    }
    return {"GLOBAL", node_names.front()};
  }
  if (!node) return {};
  std::optional<std::string> first_generic;
  for (GroupMembers& g : collect_group_members(groups ? *groups : Value())) {
    if (std::find(g.members.begin(), g.members.end(), *node) == g.members.end()) continue;
    if (!is_generic_group(g.name)) return {std::move(g.name), *node};
    if (!first_generic) first_generic = std::move(g.name);
  }
  return {first_generic.value_or("GLOBAL"), *node};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> global_mode_selection(
    const yaml::Value& root, const std::optional<std::string>& node) {
  const Value& map = root.untagged();
  if (!map.is_mapping()) return std::nullopt;
  const std::vector<std::string> node_names = node_names_of(map);
  if (!node && node_names.empty()) return std::nullopt;
  Selection selection = select_kernel_group(map, "global", node, node_names);
  return std::pair{std::move(*selection.group), std::move(*selection.node)};
}

std::vector<std::string> FAKE_IP_FILTER_DEFAULTS(const Settings& settings) {
  return {"*", "+.lan", "+.local", "time.*.com", "ntp.*.com", "+." + settings.app_market_domain};
}

std::vector<std::string> TUN_NAMESERVERS(const Settings& settings) {
  return {"https://" + settings.doh_resolver_host + "/dns-query", "tls://223.5.5.5:853"};
}

Result<std::string_view> parse_proxy_mode(std::string_view mode) {
  if (mode == "rule" || mode == "tun") return std::string_view("rule");
  if (mode == "global") return std::string_view("global");
  if (mode == "direct") return error("已不再提供直连模式。");
  return error("未知的代理模式。");
}

void tun_disabled_block(Value& root) {
  root.insert("tun", block({{"enable", Value::boolean(false)}}));
}

std::vector<GroupMembers> collect_group_members(const Value& groups) {
  std::vector<GroupMembers> out;
  for (const Value& item : groups.untagged().items()) {
    std::optional<std::string> name = yaml_item_name(item);
    if (!name) continue;
    GroupMembers g{std::move(*name), {}};
    for (const Value& member : sequence_items(field(item, "proxies"))) {
      const std::string* m = string_text(&member);
      if (m && !is_blank(*m)) g.members.emplace_back(trim(*m));
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> collect_group_types(const Value& groups) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Value& item : groups.untagged().items()) {
    std::optional<std::string> name = yaml_item_name(item);
    if (!name) continue;
    const std::optional<std::string_view> type = yaml_string_field(item, "type");
    out.emplace_back(std::move(*name), type ? std::string(trim(*type)) : std::string());
  }
  return out;
}

void put_string(Value& map, std::string_view key, std::string value) {
  map.insert(key, Value::string(std::move(value)));
}

Value& nested_mapping(Value& map, std::string_view key) {
  // Stored again through insert even when it stays, so its key is written plain.
  Value* present = map.find(key);
  Value kept = present != nullptr && present->is_mapping() ? std::move(*present) : Value::mapping();
  return map.insert(key, std::move(kept));
}

Result<KernelConfigOutput> make_kernel_config(std::string_view subscription, std::string_view mode,
                                              const std::optional<std::string>& node,
                                              const std::string& secret,
                                              std::string_view controller,
                                              const Settings& settings) {
  const std::string_view address = trim(controller);
  if (address.size() < 10 || !address.starts_with(kControllerHost) || address.ends_with(':')) {
    return error("内核控制口不可用。");
  }
  std::string_view kernel_mode = "rule";
  const bool tun = mode == "tun";
  if (!tun) {
    Result<std::string_view> parsed = parse_proxy_mode(mode);
    if (!parsed) return error(parsed.error());
    kernel_mode = *parsed;
  }
  return build_kernel_config(subscription, kernel_mode, node, secret, tun, std::string(address),
                             settings);
}

Result<KernelConfigOutput> build_kernel_config(std::string_view subscription,
                                               std::string_view kernel_mode,
                                               const std::optional<std::string>& node,
                                               const std::string& secret, bool tun,
                                               std::string controller, const Settings& settings) {
  if (is_blank(secret)) return error("内核控制口令为空。");
  Result<Value> parsed = yaml::parse(subscription);
  if (!parsed || !parsed->untagged().is_mapping()) return error("订阅内容无法解析。");
  Value& root = parsed->untagged();
  // A merge key at the root would bring its keys in behind the forced ones (a merged
  // "listeners" survives the removal below); resolved first, they are keys like any other.
  root.resolve_merge_keys();

  const std::vector<std::string> node_names = node_names_of(root);
  if (node_names.empty()) return error("订阅里没有节点。");
  if (node && std::find(node_names.begin(), node_names.end(), *node) == node_names.end()) {
    return error("所选节点不在订阅里。");
  }
  Selection selection = select_kernel_group(root, kernel_mode, node, node_names);

  // The order of these writes is the key order of a configuration built from scratch; keys the
  // subscription already has keep their places.
  put_string(root, "mode", std::string(kernel_mode));
  // Readiness waits for the kernel's info-level listening lines; a quieter level hides them.
  put_string(root, "log-level", "info");
  root.insert("mixed-port", Value::number(MIXED_PORT));
  for (std::string_view port : {"port", "socks-port", "redir-port", "tproxy-port"}) {
    root.insert(port, Value::number(0));
  }
  root.remove("listeners");
  root.insert("allow-lan", Value::boolean(false));
  put_string(root, "bind-address", "127.0.0.1");
  put_string(root, "external-controller", controller);
  put_string(root, "secret", secret);
  if (tun) {
    root.insert("tun", tun_enabled_block());
  } else {
    tun_disabled_block(root);
  }
  root.insert("geodata-mode", Value::boolean(false));
  root.insert("geo-auto-update", Value::boolean(false));
  root.insert("unified-delay", Value::boolean(true));
  root.insert("tcp-concurrent", Value::boolean(false));
  put_string(root, "find-process-mode", "strict");
  root.insert("sniffer", sniffer_block(settings));
  if (const Value* dns = root.find("dns"); dns == nullptr || dns->untagged().is_mapping()) {
    set_fake_ip_filter(nested_mapping(root, "dns"), settings);
  }
  if (tun) set_tun_dns(root, settings);
  Value& profile = nested_mapping(root, "profile");
  profile.insert("store-selected", Value::boolean(true));
  profile.insert("store-fake-ip", Value::boolean(true));

  Result<std::string> text = yaml::emit(*parsed);
  if (!text) return error("订阅内容无法写成内核配置。");
  return KernelConfigOutput{std::move(*text),           std::move(controller),     secret,
                            std::move(selection.group), std::move(selection.node), MIXED_PORT};
}

}  // namespace larkspan
