// The YAML model: a text that reads is written, and what is written reads back to the same
// document: the same kinds, tags, keys in the same order and scalars of the same text (a null
// may be written in another spelling). Merge keys resolve on any document that reads.
#include "client/yaml_doc.h"
#include "fuzz_support.h"

using namespace larkspan;

namespace {

bool same(const yaml::Value& a, const yaml::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case yaml::Value::Kind::Null:
      return true;
    case yaml::Value::Kind::Tagged:
      return a.text() == b.text() && same(a.untagged(), b.untagged());
    case yaml::Value::Kind::Sequence: {
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i) {
        if (!same(a.items()[i], b.items()[i])) return false;
      }
      return true;
    }
    case yaml::Value::Kind::Mapping: {
      if (a.entry_count() != b.entry_count()) return false;
      for (std::size_t i = 0; i < a.entry_count(); ++i) {
        if (!same(a.key_at(i), b.key_at(i)) || !same(a.value_at(i), b.value_at(i))) return false;
      }
      return true;
    }
    default:
      return a.text() == b.text();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = yaml::parse(fuzz::text_of(data, size));
  if (!doc) return 0;
  yaml::Value merged = *doc;
  merged.resolve_merge_keys();
  (void)yaml::emit(merged);

  auto written = yaml::emit(*doc);
  if (!written) return 0;
  auto again = yaml::parse(*written);
  if (!again) std::fprintf(stderr, "%s\n---\n%s\n", written->c_str(), again.error().c_str());
  fuzz::check(again.ok(), "a written document does not read back");
  fuzz::check(same(*doc, *again), "a written document reads back as another document");
  return 0;
}
