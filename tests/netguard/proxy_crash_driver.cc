// Takes over the system proxy, or restores it, exactly as the program does, so that a test can
// kill it at any moment of the takeover and then start it again.
//   proxy_crash_driver apply DATA_DIR     points the system proxy at 127.0.0.1:7899
//   proxy_crash_driver restore DATA_DIR   what the next start does first
#include <cstdio>
#include <string_view>

#include "netguard/proxy_backup.h"
#include "netguard/system_proxy.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s apply|restore DATA_DIR\n", argv[0]);
    return 2;
  }
  const std::string_view what = argv[1];
  const std::filesystem::path data_dir = argv[2];
  if (what == "apply") {
    auto previous = larkspan::apply_system_proxy(data_dir, larkspan::kMixedPort);
    if (!previous) std::fprintf(stderr, "%s\n", previous.error().c_str());
    return previous ? 0 : 1;
  }
  if (what == "restore") {
    auto st = larkspan::restore_system_proxy(data_dir);
    if (!st) std::fprintf(stderr, "%s\n", st.error().c_str());
    return st ? 0 : 1;
  }
  return 2;
}
