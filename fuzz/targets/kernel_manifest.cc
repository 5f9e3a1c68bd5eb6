// The kernel manifest the installer checks before it unpacks anything: read strictly, then
// compared with the locked release and searched for this platform's asset.
#include "fuzz_support.h"
#include "runtime/install.h"

using namespace larkspan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = runtime::read_asset_manifest(fuzz::text_of(data, size));
  if (!manifest) return 0;
  (void)runtime::manifest_matches_lock(*manifest);
  for (const runtime::AssetEntry& asset : manifest->assets) {
    (void)runtime::map_os_word(asset.os);
    (void)runtime::map_arch_word(asset.arch);
    (void)runtime::check_sha256("", asset.sha256);
  }
  if (const auto* asset = runtime::find_asset_entry(manifest->assets, "linux", "amd64")) {
    fuzz::check(asset->os == "linux" && asset->arch == "amd64", "the asset of another platform");
  }
  return 0;
}
