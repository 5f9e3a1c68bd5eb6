#include "client/nodes.h"

#include <gtest/gtest.h>

#include "client/subscription_text.h"

namespace larkspan {
namespace {

std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

std::string listed(std::string_view sub) { return dump_compact(nodes_reply_json(list_nodes(sub))); }

TEST(Nodes, RegionsByNameThenByKeyword) {
  struct Case {
    const char* name;
    const char* region;
  } cases[] = {
      {"🇯🇵 Tokyo", "jp"},       {"JP-Tokyo-01", "jp"},
      {"HK01", "hk"},           {"Hong Kong 01", "other"},
      {"Laos 2", "la"},         {"LA01", "us"},
      {"美国 洛杉矶 01", "us"}, {"日本 中转 香港", "hk"},
      {"中国 香港", "hk"},      {"Singapore|x2", "sg"},
      {"澳大利亚 悉尼", "au"},  {"korea.premium", "kr"},
      {"Tokyo", "other"},       {"日本🇯🇵", "jp"},
      {"uk-london", "gb"},      {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_region(c.name), c.region) << c.name;
  EXPECT_EQ(REGION_TABLE().size(), 66u);
  EXPECT_EQ(REGION_TABLE().back().code, "cn");
}

constexpr const char* kSubscription =
    "proxies:\n"
    "  - {name: ' A ', type: ss}\n"
    "  - {name: Direct out, type: DIRECT}\n"
    "  - {name: B, type: Trojan}\n"
    "  - {type: vmess}\n"
    "  - {name: '  ', type: vmess}\n"
    "  - just text\n"
    "  - {name: A, type: Reject}\n"
    "  - {name: A, type: vless}\n"
    "  - {name: Resolver, type: ' dns '}\n"
    "  - {name: 🇭🇰 香港 01}\n"
    "  - {name: A, type: reject-drop}\n"
    "  - !node {name: A, type: hysteria2}\n"
    "  - {name: C, type: ss}\n"
    "proxy-groups:\n"
    "  - {name: 节点选择, proxies: [A, B, C]}\n"
    "  - {name: GLOBAL, proxies: [C]}\n"
    "  - {name: 全部节点, proxies: [B]}\n"
    "  - {name: ' 亚洲 ', proxies: [' A ']}\n";

TEST(Nodes, ListsIdsTagsAndRegionsInSubscriptionOrder) {
  const std::string expected = R"({"ok":true,"relogin":false,"message":"","nodes":[)"
                               R"({"id":"A","name":"A","tag":"亚洲","region":"other"},)"
                               R"({"id":"B","name":"B","tag":"Trojan","region":"other"},)"
                               R"({"id":"A#2","name":"A","tag":"亚洲","region":"other"},)"
                               R"({"id":"🇭🇰 香港 01","name":"🇭🇰 香港 01","tag":"","region":"hk"},)"
                               R"({"id":"A#4","name":"A","tag":"亚洲","region":"other"},)"
                               R"({"id":"C","name":"C","tag":"GLOBAL","region":"other"}]})";
  EXPECT_EQ(listed(kSubscription), expected);

  // Ids are unique: a composed id that is another node's name or id counts on.
  const struct {
    std::vector<std::string> names;
    std::vector<std::string> ids;
  } cases[] = {
      {{"A", "B", "A", "A"}, {"A", "B", "A#2", "A#3"}},
      {{"a", "a", "a#1"}, {"a", "a#2", "a#1"}},
      {{"A", "B", "A", "A", "A#2"}, {"A", "B", "A#3", "A#4", "A#2"}},
      {{"a", "a#1", "a", "a", "a#1"}, {"a", "a#1", "a#2", "a#3", "a#1#4"}},
  };
  for (const auto& c : cases) {
    std::vector<NodeItem> nodes;
    for (const std::string& name : c.names) nodes.push_back({"", name, "", ""});
    assign_node_ids(nodes);
    std::vector<std::string> ids;
    for (const NodeItem& n : nodes) ids.push_back(n.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(Nodes, Base64SubscriptionsGiveTheSameList) {
  std::string encoded = base64(kSubscription);
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  EXPECT_EQ(listed(wrapped), listed(kSubscription));
  EXPECT_EQ(listed("\n  " + encoded + "  \n"), listed(kSubscription));
}

TEST(Nodes, ShapesThatAreNotAList) {
  const std::string unparsable =
      R"({"ok":false,"relogin":false,"message":"订阅内容无法解析。","nodes":[]})";
  for (const char* sub : {"", "  \n", "- a\n- b\n", "proxies: {name: A}\n", "a: [1\n",
                          "bm90IHlhbWwgYXQgYWxsIQ==" /* Base64 without "proxies" */}) {
    EXPECT_EQ(listed(sub), unparsable) << sub;
  }
  // A megabyte anchored once and aliased 8,000 times is refused, not expanded.
  std::string bomb = "proxies: [{name: A}]\na: &x " + std::string(1 << 20, 'x') + "\nb: [*x";
  for (int i = 1; i < 8000; ++i) bomb += ",*x";
  EXPECT_EQ(listed(bomb + "]\n"), unparsable);
  EXPECT_EQ(listed("mode: rule\n"), R"({"ok":true,"relogin":false,"message":"","nodes":[]})");
  EXPECT_EQ(listed("!conf {proxies: [{name: X, type: ss}]}"),
            R"({"ok":true,"relogin":false,"message":"","nodes":[)"
            R"({"id":"X","name":"X","tag":"ss","region":"other"}]})");
}

TEST(Nodes, FailureReplyCarriesThePanelText) {
  const NodesReply r = nodes_failure_reply(ErrorMessage{"登录已过期。", true});
  EXPECT_EQ(dump_compact(nodes_reply_json(r)),
            R"({"ok":false,"relogin":true,"message":"节点列表读取失败。登录已过期。","nodes":[]})");
}

TEST(SubscriptionText, DecodesOnlyUsableBase64) {
  const std::string yaml = "proxies: []\n# padding to be long enough";
  EXPECT_EQ(decode_subscription(base64(yaml)).value_or("<none>"), yaml);
  for (std::size_t cut : {1u, 2u}) {  // both padding lengths
    const std::string text = "proxies:" + std::string(10 + cut, 'x');
    EXPECT_EQ(decode_subscription(base64(text)).value_or("<none>"), text) << cut;
  }
  const std::string refused[] = {
      base64("proxies"),                    // shorter than 16 characters
      base64("no nodes in here, none"),     // no "proxies"
      base64("proxies: \xff\xfe\xfd\xfc"),  // not UTF-8
      base64("proxies: [a, b, c]").replace(4, 1, "="),
      base64("proxies: [a, b, c]").replace(3, 1, "-"),
      base64("proxies: [a, b, c]") + "A",
  };
  for (const std::string& text : refused) EXPECT_FALSE(decode_subscription(text)) << text;
}

}  // namespace
}  // namespace larkspan
