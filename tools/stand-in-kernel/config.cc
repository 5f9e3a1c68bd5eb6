#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <map>
#include <set>

#include "stand_in.h"

namespace stand_in {

namespace {

// yaml-cpp keeps tags beside the value, so a tagged scalar reads as its plain text.
std::string text_of(const YAML::Node& n, const std::string& fallback = "") {
  if (!n || !n.IsScalar()) return fallback;
  return n.Scalar();
}

bool bool_of(const YAML::Node& n, bool fallback) {
  if (!n || !n.IsScalar()) return fallback;
  bool value = fallback;
  return YAML::convert<bool>::decode(n, value) ? value : fallback;
}

std::uint16_t port_of(const YAML::Node& n) {
  if (!n || !n.IsScalar()) return 0;
  char* end = nullptr;
  long v = std::strtol(n.Scalar().c_str(), &end, 10);
  return (end != nullptr && *end == '\0' && v > 0 && v <= 65535) ? static_cast<std::uint16_t>(v)
                                                                 : 0;
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The TUN stacks of the carried kernel, as a configuration names them and as the kernel itself
// spells them. The names are matched exactly.
constexpr std::pair<std::string_view, std::string_view> kStacks[] = {
    {"gvisor", "gVisor"}, {"system", "System"}, {"mixed", "Mixed"}, {"mips", "Mips"}};

std::optional<std::string> stack_label(std::string_view name) {
  for (const auto& [written, label] : kStacks) {
    if (written == name) return std::string(label);
  }
  return std::nullopt;
}

// The node types the stand-in knows, each with the keys it cannot do without beyond name, type,
// server and port.
const std::map<std::string, std::vector<std::string>, std::less<>>& node_types() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTypes = {
      {"ss", {"cipher", "password"}},
      {"ssr", {"cipher", "password", "obfs", "protocol"}},
      {"socks5", {}},
      {"http", {}},
      {"vmess", {"uuid"}},
      {"vless", {"uuid"}},
      {"trojan", {"password"}},
      {"hysteria", {}},
      {"hysteria2", {}},
      {"tuic", {}},
      {"wireguard", {}},
      {"snell", {"psk"}},
  };
  return kTypes;
}

// One entry of "proxies", or the reason it cannot be used.
std::optional<Proxy> parse_proxy(const YAML::Node& item, std::size_t index, std::string* error) {
  const std::string where = "proxy " + std::to_string(index);
  if (!item.IsMap()) {
    *error = where + ": not a mapping";
    return std::nullopt;
  }
  Proxy p;
  p.name = text_of(item["name"]);
  if (p.name.empty()) {
    *error = where + ": missing name";
    return std::nullopt;
  }
  p.type = text_of(item["type"]);
  auto type = node_types().find(p.type);
  if (type == node_types().end()) {
    *error = where + " (" + p.name +
             "): " + (p.type.empty() ? "missing type" : "unsupported proxy type: " + p.type);
    return std::nullopt;
  }
  p.server = text_of(item["server"]);
  p.port = port_of(item["port"]);
  if (p.server.empty()) {
    *error = where + " (" + p.name + "): missing server";
    return std::nullopt;
  }
  if (p.port == 0) {
    *error = where + " (" + p.name + "): invalid port";
    return std::nullopt;
  }
  for (const auto& key : type->second) {
    if (text_of(item[key]).empty()) {
      *error = where + " (" + p.name + "): missing " + key;
      return std::nullopt;
    }
  }
  p.username = text_of(item["username"]);
  p.password = text_of(item["password"]);
  return p;
}

std::optional<Rule> parse_rule(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto comma = line.find(',', start);
    parts.push_back(trim(line.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() >= 2 && (parts[0] == "MATCH" || parts[0] == "FINAL")) {
    return Rule{"MATCH", "", parts[1]};
  }
  if (parts.size() < 3) return std::nullopt;
  return Rule{parts[0], parts[1], parts[2]};
}

}  // namespace

bool known_mode(std::string_view mode) {
  return mode == "rule" || mode == "global" || mode == "direct";
}

std::optional<Config> parse_config(const std::string& text, std::string* error) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    *error = e.what();
    return std::nullopt;
  }
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) {
    *error = "the configuration is not a mapping";
    return std::nullopt;
  }
  Config c;
  try {
    c.mixed_port = port_of(root["mixed-port"]);
    c.bind_address = text_of(root["bind-address"], "*");
    c.allow_lan = bool_of(root["allow-lan"], false);
    c.external_controller = text_of(root["external-controller"]);
    c.secret = text_of(root["secret"]);
    c.mode = text_of(root["mode"], "rule");
    if (!known_mode(c.mode)) {
      *error = "invalid mode: " + c.mode;
      return std::nullopt;
    }
    c.log_level = text_of(root["log-level"], "info");
    if (!known_log_level(c.log_level)) {
      *error = "invalid log-level: " + c.log_level;
      return std::nullopt;
    }
    c.ipv6 = bool_of(root["ipv6"], false);
    c.unified_delay = bool_of(root["unified-delay"], false);
    if (auto sniffer = root["sniffer"]; sniffer && sniffer.IsMap()) {
      c.sniffing = bool_of(sniffer["enable"], false);
    }
    if (auto tun = root["tun"]; tun && tun.IsMap()) {
      c.tun.enable = bool_of(tun["enable"], false);
      c.tun.device = text_of(tun["device"], "Meta");
      const std::string stack = text_of(tun["stack"], "gvisor");
      auto label = stack_label(stack);
      if (!label) {
        *error = "invalid tun stack: " + stack;
        return std::nullopt;
      }
      c.tun.stack = *label;
      c.tun.auto_route = bool_of(tun["auto-route"], false);
    }
    // Nodes, groups and the built-in outbounds share one name space.
    std::set<std::string, std::less<>> names;
    for (std::string_view builtin : kBuiltinOutbounds) names.emplace(builtin);
    auto claim = [&](const std::string& name, const char* what) {
      if (names.insert(name).second) return true;
      *error = std::string("duplicate ") + what + " name: " + name;
      return false;
    };
    if (auto proxies = root["proxies"]; proxies && !proxies.IsNull()) {
      if (!proxies.IsSequence()) {
        *error = "proxies: not a sequence";
        return std::nullopt;
      }
      std::size_t index = 0;
      for (const auto& item : proxies) {
        auto p = parse_proxy(item, ++index, error);
        if (!p || !claim(p->name, "proxy")) return std::nullopt;
        c.proxies.push_back(std::move(*p));
      }
    }
    if (auto groups = root["proxy-groups"]; groups && groups.IsSequence()) {
      for (const auto& item : groups) {
        if (!item.IsMap()) continue;
        Group g;
        g.name = text_of(item["name"]);
        if (g.name.empty()) continue;
        if (!claim(g.name, "proxy group")) return std::nullopt;
        g.type = text_of(item["type"]);
        if (auto members = item["proxies"]; members && members.IsSequence()) {
          for (const auto& m : members) {
            if (m.IsScalar()) g.members.push_back(m.Scalar());
          }
        }
        c.groups.push_back(std::move(g));
      }
    }
    if (auto rules = root["rules"]; rules && rules.IsSequence()) {
      for (const auto& item : rules) {
        if (!item.IsScalar()) continue;
        if (auto rule = parse_rule(item.Scalar())) c.rules.push_back(std::move(*rule));
      }
    }
  } catch (const YAML::Exception& e) {
    *error = e.what();
    return std::nullopt;
  }
  return c;
}

Knobs read_knobs() {
  auto text = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  auto number = [&](const char* name) -> std::optional<long> {
    auto v = text(name);
    if (!v) return std::nullopt;
    char* end = nullptr;
    long n = std::strtol(v->c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || n < 0) return std::nullopt;
    return n;
  };
  auto flag = [&](const char* name) {
    auto v = text(name);
    return v && *v != "0" && *v != "false";
  };
  Knobs k;
  k.start_delay_ms = number("LARKSPAN_STAND_IN_START_DELAY_MS");
  k.exit_after_ms = number("LARKSPAN_STAND_IN_EXIT_AFTER_MS");
  k.tun_error = text("LARKSPAN_STAND_IN_TUN_ERROR");
  k.bind_error = text("LARKSPAN_STAND_IN_BIND_ERROR");
  if (!k.bind_error && flag("LARKSPAN_STAND_IN_REFUSE_BIND"))
    k.bind_error = "address already in use";
  k.version = text("LARKSPAN_STAND_IN_VERSION");
  k.sniffing_off = flag("LARKSPAN_STAND_IN_SNIFFING_OFF");
  k.drop_tun_after_ms = number("LARKSPAN_STAND_IN_DROP_TUN_AFTER_MS");
  k.create_tun = flag("LARKSPAN_STAND_IN_CREATE_TUN");
  k.tun_line_while_off = flag("LARKSPAN_STAND_IN_TUN_LINE_WHILE_OFF");
  k.tun_delay_ms = number("LARKSPAN_STAND_IN_TUN_DELAY_MS");
  k.tun_hang = flag("LARKSPAN_STAND_IN_TUN_HANG");
  k.last_line = text("LARKSPAN_STAND_IN_LAST_LINE");
  k.hold_port_ms = number("LARKSPAN_STAND_IN_HOLD_PORT_MS");
  return k;
}

}  // namespace stand_in
