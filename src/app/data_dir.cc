#include "app/data_dir.h"

#include "platform/env.h"

namespace larkspan {

Result<std::filesystem::path> resolve_data_dir() {
  auto home = platform::env().config_home();
  if (!home) return error(home.error());
  return *home / kAppIdentifier;
}

}  // namespace larkspan
