// The update manifest (client-update.json) as the update check reads it from a real reply: the
// answer is always a usable one, and a newer version is only claimed with a version text.
#include "account/update_check.h"
#include "fuzz_support.h"
#include "loopback.h"

using namespace larkspan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Settings settings = [] {
    Settings s = builtin_settings();
    s.update_manifest_url = fuzz::Loopback::instance().url("/client-update.json");
    return s;
  }();
  fuzz::Loopback::instance().reply(200, fuzz::text_of(data, size));
  const UpdateInfo info = check_app_update(settings, "1.2.3");
  fuzz::check(info.ok && info.current == "1.2.3", "the update answer lost the current version");
  fuzz::check(!info.newer || !info.latest.empty(), "a newer version without its number");
  fuzz::check(!info.download_url.empty(), "the update answer has no download page");
  (void)serialize_update_info(info);
  return 0;
}
