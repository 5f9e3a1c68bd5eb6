#include "client/kernel_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/pyyaml.h"

namespace larkspan {
namespace {

using testing_support::pyyaml_json;
using yaml::Value;

constexpr const char* kController = "127.0.0.1:9090";

// Two nodes, groups of every kind the selection looks at.
constexpr const char* kSubscription =
    "proxies:\n"
    "  - {name: ' A ', type: ss, server: a.example, port: 1}\n"
    "  - {name: B, type: vmess, server: b.example, port: 2}\n"
    "proxy-groups:\n"
    "  - {name: 节点选择, type: select, proxies: [A, B]}\n"
    "rules:\n"
    "  - MATCH,节点选择\n";

Settings test_settings() {
  Settings s = builtin_settings();
  s.doh_resolver_host = "doh.test";
  s.app_market_domain = "market.test";
  s.push_notification_domain = "push.test";
  return s;
}

Result<KernelConfigOutput> make(std::string_view sub, std::string_view mode,
                                std::optional<std::string> node = std::nullopt,
                                const std::string& secret = "s3cret",
                                std::string_view controller = kController) {
  return make_kernel_config(sub, mode, node, secret, controller, test_settings());
}

KernelConfigOutput made(std::string_view sub, std::string_view mode,
                        std::optional<std::string> node = std::nullopt) {
  Result<KernelConfigOutput> out = make(sub, mode, std::move(node));
  EXPECT_TRUE(out.ok()) << (out ? "" : out.error());
  return out ? *out : KernelConfigOutput{};
}

Value root_of(const KernelConfigOutput& out) {
  Result<Value> v = yaml::parse(out.yaml);
  EXPECT_TRUE(v.ok()) << out.yaml;
  return v ? std::move(*v) : Value();
}

std::vector<std::string> keys(const Value& map) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < map.entry_count(); ++i) out.push_back(map.key_at(i).text());
  return out;
}

std::vector<std::string> texts(const Value* seq) {
  std::vector<std::string> out;
  if (seq == nullptr) return out;
  for (const Value& v : seq->items()) out.push_back(v.text());
  return out;
}

TEST(KernelConfig, RootKeysFollowTheReferenceOrder) {
  const std::string sub =
      std::string("listeners:\n  - {name: in, type: http, port: 1}\n") + kSubscription;
  const Value root = root_of(made(sub, "rule"));
  EXPECT_EQ(keys(root), (std::vector<std::string>{"tproxy-port",
                                                  "proxies",
                                                  "proxy-groups",
                                                  "rules",
                                                  "mode",
                                                  "log-level",
                                                  "mixed-port",
                                                  "port",
                                                  "socks-port",
                                                  "redir-port",
                                                  "allow-lan",
                                                  "bind-address",
                                                  "external-controller",
                                                  "secret",
                                                  "tun",
                                                  "geodata-mode",
                                                  "geo-auto-update",
                                                  "unified-delay",
                                                  "tcp-concurrent",
                                                  "find-process-mode",
                                                  "sniffer",
                                                  "dns",
                                                  "profile"}));
  EXPECT_EQ(keys(*root.find("sniffer")),
            (std::vector<std::string>{"enable", "parse-pure-ip", "force-dns-mapping",
                                      "override-destination", "sniff", "skip-domain",
                                      "skip-dst-address"}));
  EXPECT_EQ(texts(root.find("sniffer")->find("skip-domain")),
            (std::vector<std::string>{"+.push.test"}));
  EXPECT_EQ(texts(root.find("sniffer")->find("skip-dst-address")).size(), 12u);
  EXPECT_EQ(keys(*root.find("profile")),
            (std::vector<std::string>{"store-selected", "store-fake-ip"}));
  EXPECT_EQ(keys(*root.find("tun")), (std::vector<std::string>{"enable"}));

  // A subscription that starts with "port" keeps it first; its own tun and sniffer are
  // replaced whole, its profile keeps its other keys.
  const Value first = root_of(made(std::string("port: 7890\ntun: {enable: true, stack: system}\n"
                                               "profile: {keep: 1}\n") +
                                       kSubscription,
                                   "tun"));
  EXPECT_EQ(first.key_at(0).text(), "port");
  EXPECT_EQ(first.value_at(0).text(), "0");
  EXPECT_EQ(first.key_at(1).text(), "tun");
  EXPECT_EQ(keys(*first.find("tun")),
            (std::vector<std::string>{"enable", "stack", "device", "auto-route",
                                      "auto-detect-interface", "dns-mode", "dns-hijack"}));
  EXPECT_EQ(first.find("tun")->find("stack")->text(), "mips");
  EXPECT_EQ(texts(first.find("tun")->find("dns-hijack")),
            (std::vector<std::string>{"any:53", "tcp://any:53"}));
  EXPECT_EQ(first.find("mode")->text(), "rule");
  // The subscription's own log level gives way to the one readiness needs.
  for (const char* level : {"silent", "warning", "error", "debug"}) {
    const Value quiet =
        root_of(made("log-level: " + std::string(level) + "\n" + kSubscription, "rule"));
    EXPECT_EQ(quiet.key_at(0).text(), "log-level") << level;
    EXPECT_EQ(quiet.find("log-level")->text(), "info") << level;
  }
  EXPECT_EQ(keys(*first.find("profile")),
            (std::vector<std::string>{"keep", "store-selected", "store-fake-ip"}));
}

TEST(KernelConfig, FailuresComeInTheirOrder) {
  const char* no_names = "proxies:\n  - {type: ss}\n  - {name: '  '}\n  - plain\n";
  struct Case {
    const char* controller;
    const char* mode;
    const char* secret;
    const char* sub;
    const char* node;  // nullptr: none
    const char* message;
  } cases[] = {
      {"127.0.0.1:", "bogus", "", "", nullptr, "内核控制口不可用。"},
      {"localhost:9090", "rule", "s", kSubscription, nullptr, "内核控制口不可用。"},
      {"127.0.0.2:9090", "rule", "s", kSubscription, nullptr, "内核控制口不可用。"},
      {kController, "TUN", "", "", nullptr, "未知的代理模式。"},
      {kController, "direct", "", "", nullptr, "已不再提供直连模式。"},
      {kController, "rule", " \t", "a: [", nullptr, "内核控制口令为空。"},
      {kController, "rule", "s", "", "A", "订阅内容无法解析。"},
      {kController, "rule", "s", "- a\n- b\n", nullptr, "订阅内容无法解析。"},
      {kController, "rule", "s", "a: [1", nullptr, "订阅内容无法解析。"},
      {kController, "global", "s", no_names, "A", "订阅里没有节点。"},
      {kController, "global", "s", "proxies: {name: A}\n", nullptr, "订阅里没有节点。"},
      {kController, "rule", "s", kSubscription, "C", "所选节点不在订阅里。"},
      {kController, "rule", "s", kSubscription, " A ", "所选节点不在订阅里。"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> node;
    if (c.node) node = c.node;
    const Result<KernelConfigOutput> out = make(c.sub, c.mode, node, c.secret, c.controller);
    ASSERT_FALSE(out.ok()) << c.controller << " " << c.mode << " " << c.sub;
    EXPECT_EQ(out.error(), c.message) << c.controller << " " << c.mode << " " << c.sub;
  }

  // Accepted: blanks around the address (written trimmed), letters for a port, the node
  // matching a name the subscription wrote with blanks around it; the secret stays as given.
  const Result<KernelConfigOutput> ok =
      make(kSubscription, "rule", "A", " s ", " \u3000127.0.0.1:abc\t");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->controller, "127.0.0.1:abc");
  EXPECT_EQ(ok->secret, " s ");
  EXPECT_EQ(ok->mixed_port, MIXED_PORT);
  const Value root = root_of(*ok);
  EXPECT_EQ(root.find("external-controller")->text(), "127.0.0.1:abc");
  EXPECT_EQ(root.find("secret")->text(), " s ");
}

TEST(KernelConfig, ProxyModeTable) {
  EXPECT_EQ(*parse_proxy_mode("rule"), "rule");
  EXPECT_EQ(*parse_proxy_mode("tun"), "rule");
  EXPECT_EQ(*parse_proxy_mode("global"), "global");
  EXPECT_EQ(parse_proxy_mode("Global").error(), "未知的代理模式。");
}

TEST(KernelConfig, ChoosesTheGroupAndNodeToSelect) {
  const char* proxies = "proxies:\n  - {name: N}\n  - {name: M}\n";
  struct Case {
    const char* groups;
    const char* mode;
    const char* node;   // nullptr: none
    const char* group;  // nullptr: no selection at all
    const char* selected;
  } cases[] = {
      {"proxy-groups:\n"
       "  - {name: 节点选择, proxies: [N]}\n"
       "  - {name: 全部节点, proxies: [N]}\n"
       "  - {name: 香港, proxies: [' N ']}\n",
       "rule", "N", "香港", "N"},
      {"proxy-groups:\n"
       "  - {name: 节点选择, proxies: [N]}\n"
       "  - {name: 自动选择, proxies: [N]}\n",
       "rule", "N", "节点选择", "N"},
      {"proxy-groups:\n  - {name: 香港, proxies: [M]}\n", "rule", "N", "GLOBAL", "N"},
      {"", "rule", "N", "GLOBAL", "N"},
      {"proxy-groups:\n  - {name: 香港, proxies: [N]}\n", "rule", nullptr, nullptr, nullptr},
      {"proxy-groups:\n  - {name: 香港, proxies: [N]}\n", "global", "N", "GLOBAL", "N"},
      {"proxy-groups:\n"
       "  - {name: 手动选择, type: select}\n"
       "  - {name: ' 快速 ', type: ' url-test '}\n"
       "  - {name: 自动选择, type: fallback}\n",
       "global", nullptr, "GLOBAL", "快速"},
      {"proxy-groups:\n  - {name: 手动选择, type: select}\n", "global", nullptr, "GLOBAL", "N"},
      {"proxy-groups: nothing\n", "tun", "M", "GLOBAL", "M"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> node;
    if (c.node) node = c.node;
    const KernelConfigOutput out = made(std::string(proxies) + c.groups, c.mode, node);
    if (c.group == nullptr) {
      EXPECT_FALSE(out.group.has_value()) << c.groups;
      EXPECT_FALSE(out.node.has_value()) << c.groups;
    } else {
      EXPECT_EQ(out.group.value_or("<none>"), c.group) << c.groups;
      EXPECT_EQ(out.node.value_or("<none>"), c.selected) << c.groups;
    }
  }
}

TEST(KernelConfig, DnsBlock) {
  const std::vector<std::string> defaults = {"*",          "+.lan",     "+.local",
                                             "time.*.com", "ntp.*.com", "+.market.test"};
  // No dns at all: one is appended with the filter.
  Value root = root_of(made(kSubscription, "rule"));
  EXPECT_EQ(keys(*root.find("dns")), (std::vector<std::string>{"fake-ip-filter"}));
  EXPECT_EQ(texts(root.find("dns")->find("fake-ip-filter")), defaults);

  // A string filter becomes the first entry; sequence entries stay as written, non-strings go.
  root = root_of(
      made(std::string("dns: {fake-ip-filter: '+.lan', ipv6: false}\n") + kSubscription, "rule"));
  EXPECT_EQ(texts(root.find("dns")->find("fake-ip-filter")),
            (std::vector<std::string>{"+.lan", "*", "+.local", "time.*.com", "ntp.*.com",
                                      "+.market.test"}));
  EXPECT_EQ(keys(*root.find("dns")), (std::vector<std::string>{"fake-ip-filter", "ipv6"}));
  root = root_of(
      made(std::string("dns:\n  fake-ip-filter: [' x ', 1, ' x ', no, !t '*']\n") + kSubscription,
           "rule"));
  EXPECT_EQ(texts(root.find("dns")->find("fake-ip-filter")),
            (std::vector<std::string>{" x ", " x ", "no", "*", "+.lan", "+.local", "time.*.com",
                                      "ntp.*.com", "+.market.test"}));

  // A dns that is not a mapping is left alone in rule mode and replaced in TUN mode.
  const std::string string_dns = std::string("dns: off\n") + kSubscription;
  root = root_of(made(string_dns, "rule"));
  EXPECT_EQ(root.find("dns")->text(), "off");
  root = root_of(made(string_dns, "tun"));
  EXPECT_EQ(root.key_at(0).text(), "dns");
  const Value& tun_dns = *root.find("dns");
  EXPECT_EQ(keys(tun_dns),
            (std::vector<std::string>{"nameserver", "default-nameserver", "enable"}));
  EXPECT_EQ(texts(tun_dns.find("nameserver")),
            (std::vector<std::string>{"https://doh.test/dns-query", "tls://223.5.5.5:853"}));
  EXPECT_EQ(texts(tun_dns.find("default-nameserver")),
            (std::vector<std::string>{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"}));
  EXPECT_EQ(tun_dns.find("enable")->text(), "true");

  // TUN with a blank nameserver and a present default-nameserver: only the first is replaced.
  root = root_of(made(std::string("dns: {enable: false, nameserver: [' ', 3], "
                                  "default-nameserver: keep}\n") +
                          kSubscription,
                      "tun"));
  EXPECT_EQ(
      keys(*root.find("dns")),
      (std::vector<std::string>{"enable", "nameserver", "default-nameserver", "fake-ip-filter"}));
  EXPECT_EQ(texts(root.find("dns")->find("nameserver")).size(), 2u);
  EXPECT_EQ(root.find("dns")->find("default-nameserver")->text(), "keep");
  EXPECT_EQ(root.find("dns")->find("enable")->text(), "true");

  // TUN with a usable nameserver keeps both lists.
  for (const char* ns : {"' 1.1.1.1 '", "['', 9.9.9.9]"}) {
    root = root_of(made(std::string("dns: {nameserver: ") + ns + "}\n" + kSubscription, "tun"));
    EXPECT_EQ(root.find("dns")->find("default-nameserver"), nullptr) << ns;
    EXPECT_EQ(root.find("dns")->find("enable")->text(), "true") << ns;
  }
}

// What the subscription says passes through unchanged for this reader and for PyYAML, and the
// values the configuration forces read as what they are meant to be.
TEST(KernelConfig, OutputReadsTheSameInAnIndependentReader) {
  const std::string sub =
      "mixed-port: 1\n"
      "proxies:\n"
      "  - {name: no, type: ss, port: 0x10, udp: on, plugin-opts: !custom {mode: 1e3}}\n"
      "  - {name: '🇯🇵 東京 01', type: trojan, sni: 'yes', alpn: [h2, off]}\n"
      "proxy-groups:\n"
      "  - {name: 全部, type: select, proxies: [no, '🇯🇵 東京 01']}\n"
      "rules: ['DOMAIN-SUFFIX,example.com,全部', 'MATCH,DIRECT']\n"
      "experimental: !!map {quic-go-disable-gso: true}\n";
  Result<KernelConfigOutput> out =
      make_kernel_config(sub, "tun", std::string("no"), "0x10", kController, test_settings());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->group.value_or(""), "全部");

  // This reader: the output reads back to itself.
  Result<Value> again = yaml::parse(out->yaml);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*yaml::emit(*again), out->yaml);
  EXPECT_TRUE(again->find("secret")->is_string());

  const auto in_json = pyyaml_json(sub);
  const auto out_json = pyyaml_json(out->yaml);
  ASSERT_TRUE(in_json && out_json) << out->yaml;
  const auto in = nlohmann::json::parse(*in_json);
  const auto got = nlohmann::json::parse(*out_json);
  for (const char* key : {"proxies", "proxy-groups", "rules", "experimental"}) {
    EXPECT_EQ(got[key], in[key]) << key << "\n" << out->yaml;
  }
  EXPECT_EQ(got["secret"], "0x10");
  EXPECT_EQ(got["mixed-port"], 7899);
  EXPECT_EQ(got["bind-address"], "127.0.0.1");
  EXPECT_EQ(got["external-controller"], kController);
  EXPECT_EQ(got["tun"]["enable"], true);
  EXPECT_EQ(got["tun"]["stack"], "mips");
  EXPECT_EQ(got["dns"]["default-nameserver"][2], "8.8.8.8");
  EXPECT_EQ(got["sniffer"]["sniff"]["HTTP"]["ports"], nlohmann::json::parse("[80, 443]"));
}

std::string filled(std::string text, std::string_view key, std::string_view value) {
  for (auto [mark, with] : {std::pair{std::string_view("@K"), key}, {"@V", value}}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), with);
    }
  }
  return text;
}

// Whatever way the subscription writes a key the generator sets or removes, the kernel sees it
// once, as the generator wants it: nothing the subscription says can open the controller or a
// listener to the network.
TEST(KernelConfig, ForcedRootKeysAppearOnceHoweverTheSubscriptionSpellsThem) {
  const char* spellings[] = {
      "!!str @K: @V\n",
      "! @K: @V\n",
      "\"@K\": @V\n",
      "'@K': @V\n",
      "? @K\n: @V\n",
      "<<: {@K: @V}\n",
      "<<: &base {!!str @K: @V}\n",
      "!!merge <<: {@K: @V}\n",
      "'<<': {@K: @V}\n",
      "<<: [{@K: @V}, {@K: 1}]\n",
      "<<: {<<: {@K: @V}}\n",
  };
  const std::string value = "{hostile: 0.0.0.0}";
  for (const char* mode : {"rule", "tun"}) {
    const Value base = root_of(made(kSubscription, mode));
    // Every key the generator writes, and the one it removes.
    std::vector<std::string> forced = {"listeners"};
    for (const std::string& key : keys(base)) {
      if (key != "proxies" && key != "proxy-groups" && key != "rules") forced.push_back(key);
    }
    for (const std::string& key : forced) {
      const std::string plain = made(filled("@K: @V\n", key, value) + kSubscription, mode).yaml;
      const Value root = root_of(made(filled("@K: @V\n", key, value) + kSubscription, mode));
      std::size_t times = 0;
      for (std::size_t i = 0; i < root.entry_count(); ++i) {
        if (yaml::key_text(root.key_at(i)) != key) continue;
        ++times;
        EXPECT_FALSE(root.key_at(i).is_tagged()) << key;
        EXPECT_EQ(root.key_at(i).style(), yaml::ScalarStyle::Plain) << key;
      }
      EXPECT_EQ(times, key == "listeners" ? 0u : 1u) << key << "\n" << plain;
      if (key == "dns") {
        std::vector<std::string> dns_keys = {"hostile", "fake-ip-filter"};
        if (std::string_view(mode) == "tun") {
          dns_keys.insert(dns_keys.end(), {"nameserver", "default-nameserver", "enable"});
        }
        EXPECT_EQ(keys(*root.find(key)), dns_keys);
      } else if (key == "profile") {
        EXPECT_EQ(keys(*root.find(key)),
                  (std::vector<std::string>{"hostile", "store-selected", "store-fake-ip"}));
      } else if (const Value* forced_value = root.find(key)) {
        EXPECT_EQ(*yaml::emit(*forced_value), *yaml::emit(*base.find(key))) << key;
      }
      for (const char* spelling : spellings) {
        const std::string sub = filled(spelling, key, value) + kSubscription;
        EXPECT_EQ(made(sub, mode).yaml, plain) << mode << "\n" << sub;
      }
    }
  }
  // Two spellings of one key, or two nulls, are one key written twice.
  for (const char* sub : {"secret: a\n!!str secret: b\n", "! allow-lan: true\nallow-lan: false\n",
                          "~: 1\nnull: 2\n"}) {
    const Result<KernelConfigOutput> out = make(std::string(sub) + kSubscription, "rule");
    ASSERT_FALSE(out.ok()) << sub;
    EXPECT_EQ(out.error(), "订阅内容无法解析。") << sub;
  }
}

TEST(KernelConfig, TunDisabledBlockReplacesInPlace) {
  Value root = *yaml::parse("tun: {enable: true, stack: mixed}\nmode: rule\n");
  tun_disabled_block(root);
  EXPECT_EQ(root.key_at(0).text(), "tun");
  EXPECT_EQ(keys(*root.find("tun")), (std::vector<std::string>{"enable"}));
  EXPECT_EQ(root.find("tun")->find("enable")->text(), "false");
}

}  // namespace
}  // namespace larkspan
