#include "client/nodes.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "client/subscription_text.h"
#include "client/text.h"

namespace larkspan {
namespace {

using yaml::Value;

constexpr std::string_view kUnparsable = "订阅内容无法解析。";

// Generic group names say nothing about where a node is; unlike the kernel's selection, the
// tag keeps "GLOBAL", which names a group the user does see.
bool is_generic_tag_group(std::string_view name) {
  static constexpr std::string_view kGeneric[] = {"自动选择", "节点选择", "故障转移",
                                                  "负载均衡", "手动选择", "PROXY"};
  return std::find(std::begin(kGeneric), std::end(kGeneric), name) != std::end(kGeneric) ||
         name.find("全部") != std::string_view::npos;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool keyword_matches(std::string_view token, std::string_view keyword) {
  if (!token.starts_with(keyword)) return false;
  const std::string_view rest = token.substr(keyword.size());
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

NodesReply failure(std::string message, bool relogin) {
  return NodesReply{false, relogin, std::move(message), {}};
}

}  // namespace

const std::vector<RegionRow>& REGION_TABLE() {
  static const std::vector<RegionRow> kTable = {
      {"hk", {"🇭🇰", "香港"}, {"hk", "hkg"}},
      {"mo", {"🇲🇴", "澳门", "澳門"}, {"mo", "macau", "macao"}},
      {"tw", {"🇹🇼", "台湾", "台灣", "台北"}, {"tw"}},
      {"sg", {"🇸🇬", "新加坡"}, {"sg", "singapore"}},
      {"kr", {"🇰🇷", "韩国", "韓國", "首尔", "首爾"}, {"kr", "korea"}},
      {"jp", {"🇯🇵", "日本", "东京", "東京", "大阪"}, {"jp", "japan"}},
      {"us",
       {"🇺🇸", "美国", "美國", "洛杉矶", "洛杉磯", "圣何塞", "聖何塞", "西雅图", "西雅圖"},
       {"usa", "us", "lax", "la"}},
      {"my", {"🇲🇾", "马来西亚", "馬來西亞", "马来", "馬來", "吉隆坡"}, {"my", "malaysia"}},
      {"th", {"🇹🇭", "泰国", "泰國", "曼谷"}, {"th", "thailand"}},
      {"id", {"🇮🇩", "印度尼西亚", "印度尼西亞", "印尼", "雅加达", "雅加達"}, {"id", "indonesia"}},
      {"vn", {"🇻🇳", "越南", "胡志明", "河内", "河內"}, {"vn", "vietnam"}},
      {"ph", {"🇵🇭", "菲律宾", "菲律賓", "马尼拉", "馬尼拉"}, {"ph", "philippines"}},
      {"kh", {"🇰🇭", "柬埔寨", "金边", "金邊"}, {"kh", "cambodia"}},
      {"mm", {"🇲🇲", "缅甸", "緬甸"}, {"mm", "myanmar"}},
      {"la", {"🇱🇦", "老挝", "老撾"}, {"laos"}},
      {"bn", {"🇧🇳", "文莱", "文萊", "汶莱", "汶萊"}, {"bn", "brunei"}},
      {"in", {"🇮🇳", "印度", "孟买", "孟買"}, {"in", "india"}},
      {"au",
       {"🇦🇺", "澳大利亚", "澳洲", "澳大利亞", "悉尼", "墨尔本", "墨爾本"},
       {"au", "australia"}},
      {"nz", {"🇳🇿", "新西兰", "新西蘭", "奥克兰", "奧克蘭"}, {"nz", "zealand"}},
      {"gb", {"🇬🇧", "英国", "英國", "伦敦", "倫敦"}, {"uk", "gb", "britain"}},
      {"de", {"🇩🇪", "德国", "德國", "法兰克福", "法蘭克福"}, {"de", "germany"}},
      {"fr", {"🇫🇷", "法国", "法國", "巴黎"}, {"fr", "france"}},
      {"nl", {"🇳🇱", "荷兰", "荷蘭", "阿姆斯特丹"}, {"nl", "netherlands", "holland"}},
      {"ca", {"🇨🇦", "加拿大", "多伦多", "多倫多", "温哥华", "溫哥華"}, {"ca", "canada"}},
      {"ru", {"🇷🇺", "俄罗斯", "俄羅斯", "莫斯科"}, {"ru", "russia"}},
      {"tr", {"🇹🇷", "土耳其", "伊斯坦布尔", "伊斯坦布爾"}, {"tr", "turkey"}},
      {"ae", {"🇦🇪", "阿联酋", "阿聯酋", "迪拜"}, {"ae", "uae", "dubai"}},
      {"br", {"🇧🇷", "巴西"}, {"br", "brazil"}},
      {"ar", {"🇦🇷", "阿根廷"}, {"ar", "argentina"}},
      {"mx", {"🇲🇽", "墨西哥"}, {"mx", "mexico"}},
      {"za", {"🇿🇦", "南非"}, {"za"}},
      {"ie", {"🇮🇪", "爱尔兰", "愛爾蘭"}, {"ie", "ireland"}},
      {"it", {"🇮🇹", "意大利", "米兰", "米蘭"}, {"it", "italy"}},
      {"es", {"🇪🇸", "西班牙", "马德里", "馬德里"}, {"es", "spain"}},
      {"se", {"🇸🇪", "瑞典"}, {"se", "sweden"}},
      {"no", {"🇳🇴", "挪威"}, {"no", "norway"}},
      {"fi", {"🇫🇮", "芬兰", "芬蘭"}, {"fi", "finland"}},
      {"ch", {"🇨🇭", "瑞士", "苏黎世", "蘇黎世"}, {"ch", "switzerland"}},
      {"at", {"🇦🇹", "奥地利", "奧地利"}, {"at", "austria"}},
      {"pl", {"🇵🇱", "波兰", "波蘭"}, {"pl", "poland"}},
      {"ua", {"🇺🇦", "乌克兰", "烏克蘭"}, {"ua", "ukraine"}},
      {"il", {"🇮🇱", "以色列"}, {"il", "israel"}},
      {"sa", {"🇸🇦", "沙特"}, {"sa"}},
      {"pt", {"🇵🇹", "葡萄牙"}, {"pt", "portugal"}},
      {"gr", {"🇬🇷", "希腊", "希臘"}, {"gr", "greece"}},
      {"dk", {"🇩🇰", "丹麦", "丹麥"}, {"dk", "denmark"}},
      {"cz", {"🇨🇿", "捷克"}, {"cz", "czech"}},
      {"hu", {"🇭🇺", "匈牙利"}, {"hu", "hungary"}},
      {"ro", {"🇷🇴", "罗马尼亚", "羅馬尼亞"}, {"ro", "romania"}},
      {"pk", {"🇵🇰", "巴基斯坦"}, {"pk", "pakistan"}},
      {"bd", {"🇧🇩", "孟加拉"}, {"bd", "bangladesh"}},
      {"lk", {"🇱🇰", "斯里兰卡"}, {"lk"}},
      {"np", {"🇳🇵", "尼泊尔", "尼泊爾"}, {"np", "nepal"}},
      {"kz", {"🇰🇿", "哈萨克", "哈薩克"}, {"kz"}},
      {"mn", {"🇲🇳", "蒙古"}, {"mn", "mongolia"}},
      {"eg", {"🇪🇬", "埃及"}, {"eg", "egypt"}},
      {"ng", {"🇳🇬", "尼日利亚", "尼日利亞"}, {"ng", "nigeria"}},
      {"cl", {"🇨🇱", "智利"}, {"cl", "chile"}},
      {"co", {"🇨🇴", "哥伦比亚", "哥倫比亞"}, {"co", "colombia"}},
      {"pe", {"🇵🇪", "秘鲁", "秘魯"}, {"pe", "peru"}},
      {"pa", {"🇵🇦", "巴拿马", "巴拿馬"}, {"pa", "panama"}},
      {"qa", {"🇶🇦", "卡塔尔", "卡塔爾"}, {"qa", "qatar"}},
      {"kw", {"🇰🇼", "科威特"}, {"kw", "kuwait"}},
      {"bh", {"🇧🇭", "巴林"}, {"bh", "bahrain"}},
      {"om", {"🇴🇲", "阿曼"}, {"om", "oman"}},
      {"cn", {"🇨🇳", "中国", "中國"}, {"cn", "china"}},
  };
  return kTable;
}

std::string_view classify_region(std::string_view name) {
  const std::vector<RegionRow>& table = REGION_TABLE();
  for (const RegionRow& row : table) {
    for (std::string_view n : row.names) {
      if (name.find(n) != std::string_view::npos) return row.code;
    }
  }
  const std::string lower = ascii_lower(name);
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < lower.size();) {
    if (!is_ascii_alnum(lower[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lower.size() && is_ascii_alnum(lower[j])) ++j;
    tokens.push_back(std::string_view(lower).substr(i, j - i));
    i = j;
  }
  for (const RegionRow& row : table) {
    for (std::string_view keyword : row.keywords) {
      for (std::string_view token : tokens) {
        if (keyword_matches(token, keyword)) return row.code;
      }
    }
  }
  return "other";
}

void assign_node_ids(std::vector<NodeItem>& nodes) {
  // Every name is taken from the start, so a node whose name looks composed ("a#1") keeps it
  // even when a namesake of "a" comes first.
  std::unordered_set<std::string> taken;
  for (const NodeItem& n : nodes) taken.insert(n.name);
  std::unordered_set<std::string> named;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    NodeItem& n = nodes[i];
    if (named.insert(n.name).second) {
      n.id = n.name;
      continue;
    }
    for (std::size_t k = i;; ++k) {
      std::string id = n.name + "#" + std::to_string(k);
      if (taken.insert(id).second) {
        n.id = std::move(id);
        break;
      }
    }
  }
}

NodesReply list_nodes(const std::optional<Value>& doc) {
  if (!doc) return failure(std::string(kUnparsable), false);
  const Value& root = doc->untagged();
  const Value* proxies = root.find("proxies");
  if (proxies == nullptr) return NodesReply{true, false, "", {}};
  if (!proxies->untagged().is_sequence()) return failure(std::string(kUnparsable), false);

  // The tag of a name is the first specific group listing it; one pass over the groups
  // answers that for every node at once.
  std::unordered_map<std::string, std::string> group_of;
  if (const Value* groups = root.find("proxy-groups")) {
    for (GroupMembers& g : collect_group_members(*groups)) {
      if (is_generic_tag_group(g.name)) continue;
      for (std::string& member : g.members) group_of.try_emplace(std::move(member), g.name);
    }
  }

  NodesReply reply{true, false, "", {}};
  for (const Value& item : proxies->untagged().items()) {
    std::optional<std::string> name = yaml_item_name(item);
    if (!name) continue;
    const std::string type(trim(yaml_string_field(item, "type").value_or("")));
    const std::string lowered = ascii_lower(type);
    if (std::find(SKIPPED_PROXY_TYPES.begin(), SKIPPED_PROXY_TYPES.end(), lowered) !=
        SKIPPED_PROXY_TYPES.end()) {
      continue;
    }
    NodeItem node;
    const auto group = group_of.find(*name);
    node.tag = group != group_of.end() ? group->second : type;
    node.region = classify_region(*name);
    node.name = std::move(*name);
    reply.nodes.push_back(std::move(node));
  }
  assign_node_ids(reply.nodes);
  return reply;
}

NodesReply list_nodes(std::string_view subscription_text) {
  return list_nodes(subscription_document(subscription_text));
}

NodesReply nodes_failure_reply(const ErrorMessage& failure_message) {
  return failure("节点列表读取失败。" + failure_message.message, failure_message.relogin);
}

Json nodes_reply_json(const NodesReply& reply) {
  Json nodes = Json::array();
  for (const NodeItem& n : reply.nodes) {
    nodes.push_back(Json{{"id", n.id}, {"name", n.name}, {"tag", n.tag}, {"region", n.region}});
  }
  return Json{{"ok", reply.ok},
              {"relogin", reply.relogin},
              {"message", reply.message},
              {"nodes", std::move(nodes)}};
}

}  // namespace larkspan
