// A subscription text to the kernel configuration, in every mode and with the first node
// chosen: a configuration that is made reads back, and holds the controller address, the
// secret and the local-only listener exactly as forced, whatever the subscription said.
#include "client/kernel_config.h"
#include "client/nodes.h"
#include "fuzz_support.h"

using namespace larkspan;

namespace {

const std::string kSecret = "fuzz-secret";
const std::string kController = "127.0.0.1:39090";

void check_forced(const KernelConfigOutput& out) {
  auto doc = yaml::parse(out.yaml);
  fuzz::check(doc.ok(), "a made configuration does not read back");
  const yaml::Value& root = doc->untagged();
  const std::pair<const char*, std::string> forced[] = {{"external-controller", kController},
                                                        {"secret", kSecret},
                                                        {"allow-lan", "false"},
                                                        {"bind-address", "127.0.0.1"},
                                                        {"mixed-port", "7899"},
                                                        {"port", "0"},
                                                        {"socks-port", "0"},
                                                        {"redir-port", "0"},
                                                        {"tproxy-port", "0"},
                                                        {"log-level", "info"}};
  for (const auto& [key, text] : forced) {
    const yaml::Value* value = root.find(key);
    fuzz::check(value != nullptr && !value->is_tagged() && value->text() == text,
                "a forced root key does not hold the forced value");
  }
  fuzz::check(root.find("listeners") == nullptr, "the subscription's listeners are kept");
  fuzz::check(out.controller == kController && out.secret == kSecret,
              "the reported controller differs from the written one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  std::optional<std::string> first_node;
  if (const NodesReply nodes = list_nodes(text); nodes.ok && !nodes.nodes.empty()) {
    first_node = nodes.nodes.front().name;
  }
  for (const char* mode : {"rule", "global", "tun"}) {
    for (const auto& node : {std::optional<std::string>(), first_node}) {
      auto out = make_kernel_config(text, mode, node, kSecret, kController);
      if (out) check_forced(*out);
      if (!first_node) break;
    }
  }
  return 0;
}
