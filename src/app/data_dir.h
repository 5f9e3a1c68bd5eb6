// Where the program keeps its files: the user's configuration folder joined with the
// application identifier.
#pragma once

#include <filesystem>

#include "client/result.h"

namespace larkspan {

inline constexpr const char* kAppIdentifier = "net.larkspan.client";

/// The data directory (not created here).
Result<std::filesystem::path> resolve_data_dir();

}  // namespace larkspan
