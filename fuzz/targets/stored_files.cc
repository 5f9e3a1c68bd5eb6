// The readers of the files the program keeps in its data folder, each given the same bytes:
// session.json, api-base.json, local-profile.json, connection-log.json, subscribe-cache.yaml,
// the notice state and the settings override. What a reader accepts, written again, reads
// back to the same value.
#include <fstream>

#include "account/prefetch.h"
#include "account/prefs.h"
#include "account/session_store.h"
#include "app/conn_log.h"
#include "app/local_profile.h"
#include "client/notice_state.h"
#include "client/settings.h"
#include "fuzz_support.h"

using namespace larkspan;

namespace {

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fuzz::check(out.good(), "cannot write a stored file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::filesystem::path& dir = fuzz::private_dir();

  if (auto session = parse_session_file(text)) {
    auto again = parse_session_file(serialize_session_file(*session));
    fuzz::check(again && *again == *session, "a saved session reads back otherwise");
  }
  if (auto notices = parse_notice_state(text)) {
    auto again = parse_notice_state(serialize_notice_state(*notices));
    fuzz::check(again && *again == *notices, "a saved notice state reads back otherwise");
  }
  (void)settings_with_override(text);

  for (const char* name :
       {"api-base.json", "local-profile.json", "connection-log.json", "subscribe-cache.yaml"}) {
    put(dir / name, text);
  }
  const std::string base = load_api_base(dir, "https://default.example/api/v1");
  if (base != "https://default.example/api/v1") {
    put(dir / "api-base.json", serialize_prefs_file(base));
    fuzz::check(load_api_base(dir, "") == base, "a saved API base reads back otherwise");
  }
  (void)local_profile_reply(load_local_profile(dir));
  (void)load_conn_log(dir);
  (void)conn_log_reply(dir);
  (void)read_subscribe_cache(dir);
  return 0;
}
