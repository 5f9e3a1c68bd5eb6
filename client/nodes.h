// The node list of the page: every usable proxy of a subscription with a stable id, a tag for
// grouping (the specific group that lists it, or its protocol type) and a region code for the
// flag and the country filter. Pure functions; fetching the subscription is the command's job.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.h"
#include "client/json_util.h"
#include "client/kernel_config.h"
#include "client/yaml_doc.h"

namespace larkspan {

/// One proxy of the list.
struct NodeItem {
  /// Unique in the list: the name; for a name met before, "{name}#{0-based position in the
  /// list}", counting on from the position while that id is another node's name or id.
  std::string id;
  /// The proxy's "name", trimmed.
  std::string name;
  /// The first specific group listing the node, else its type as written; may be empty.
  std::string tag;
  /// A two-letter code of REGION_TABLE, or "other".
  std::string region;
};

/// The reply of `load_nodes`.
struct NodesReply {
  bool ok = false;
  bool relogin = false;
  std::string message;
  std::vector<NodeItem> nodes;
};

/// Proxy types that are not nodes a user can pick (compared trimmed, ASCII lower case).
inline constexpr std::array<std::string_view, 6> SKIPPED_PROXY_TYPES = {
    "dns", "pass", "block", "direct", "reject", "reject-drop"};

/// A row of the region table: names matched as substrings (the flag first), then lower-case
/// Latin keywords matched against the name's tokens.
struct RegionRow {
  std::string_view code;
  std::vector<std::string_view> names;
  std::vector<std::string_view> keywords;
};

/// The 66 regions in the order they are tried; the first match wins.
const std::vector<RegionRow>& REGION_TABLE();

/// The region of a node name: the first row one of whose names occurs in it; else the first
/// row with a keyword equal to a token of the lower-cased name (a run of ASCII letters and
/// digits), or equal to the keyword followed by digits only; else "other".
std::string_view classify_region(std::string_view name);

/// Gives every node its id (see NodeItem::id), in list order.
void assign_node_ids(std::vector<NodeItem>& nodes);

/// The node list of a subscription document (as `subscription_document` gives it): a
/// successful reply, or "订阅内容无法解析。" when there is none or its "proxies" is not a sequence.
NodesReply list_nodes(const std::optional<yaml::Value>& document);

/// The node list of a subscription text (YAML, or Base64 of YAML), parsed here.
NodesReply list_nodes(std::string_view subscription_text);

/// The reply for a panel or download failure: "节点列表读取失败。" and the error's text, with
/// its re-login flag. Clearing the session on re-login is the caller's part.
NodesReply nodes_failure_reply(const ErrorMessage& failure);

/// The reply as the page reads it: {ok, relogin, message, nodes: [{id, name, tag, region}]}.
Json nodes_reply_json(const NodesReply& reply);

}  // namespace larkspan
