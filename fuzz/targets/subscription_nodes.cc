// A subscription text (YAML or Base64 of YAML) to the node list: ids unique, every node named.
#include <set>

#include "client/nodes.h"
#include "fuzz_support.h"

using namespace larkspan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const NodesReply reply = list_nodes(fuzz::text_of(data, size));
  std::set<std::string> ids;
  for (const NodeItem& node : reply.nodes) {
    fuzz::check(ids.insert(node.id).second, "two nodes share an id");
    fuzz::check(!node.name.empty(), "a node without a name");
    fuzz::check(!node.region.empty(), "a node without a region");
  }
  (void)dump_compact(nodes_reply_json(reply));
  return 0;
}
