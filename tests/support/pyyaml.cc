#include "support/pyyaml.h"

#include <cstdio>

#include "support/temp_dir.h"

namespace testing_support {
namespace {

// Unknown tags become {"!tag": tag, "value": value}; time stamps and other non-JSON scalars are
// written as their Python text.
constexpr const char* kScript = R"(
import json, sys, yaml
class L(yaml.SafeLoader): pass
def tagged(loader, suffix, node):
    if isinstance(node, yaml.ScalarNode): v = loader.construct_scalar(node)
    elif isinstance(node, yaml.SequenceNode): v = loader.construct_sequence(node, deep=True)
    else: v = loader.construct_mapping(node, deep=True)
    return {"!tag": node.tag, "value": v}
L.add_multi_constructor("", tagged)
with open(sys.argv[1], encoding="utf-8") as f: doc = yaml.load(f, Loader=L)
print(json.dumps(doc, sort_keys=True, ensure_ascii=False, default=repr))
)";

}  // namespace

std::optional<std::string> pyyaml_json(std::string_view yaml_text) {
  TempDir dir;
  write_text(dir / "doc.yaml", yaml_text);
  write_text(dir / "read.py", kScript);
  const std::string cmd = "python3 '" + (dir / "read.py").string() + "' '" +
                          (dir / "doc.yaml").string() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0 || out.empty()) return std::nullopt;
  return out;
}

}  // namespace testing_support
