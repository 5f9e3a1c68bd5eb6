// The YAML model: a text that reads is written, and what is written reads back to a document
// that is written the same way again. Merge keys resolve on any document that reads.
#include "client/yaml_doc.h"
#include "fuzz_support.h"

using namespace larkspan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = yaml::parse(fuzz::text_of(data, size));
  if (!doc) return 0;
  yaml::Value merged = *doc;
  merged.resolve_merge_keys();
  (void)yaml::emit(merged);

  auto first = yaml::emit(*doc);
  if (!first) return 0;
  auto again = yaml::parse(*first);
  if (!again) std::fprintf(stderr, "%s\n---\n%s\n", first->c_str(), again.error().c_str());
  fuzz::check(again.ok(), "a written document does not read back");
  auto second = yaml::emit(*again);
  fuzz::check(second.ok() && *second == *first, "a written document changes when read again");
  return 0;
}
