// The carried kernel and geodata as the start installs them, with the user's messages. Kept in
// a file of its own: the installer's namespace larkspan::runtime and the run time's
// larkspan::runtime() cannot meet in one translation unit.
#pragma once

#include <filesystem>

#include "client/result.h"

namespace larkspan {

/// Installs the carried kernel into the kernel folder (new file renamed over the old one, so a
/// kernel of the old file that is still going away never blocks the write): the executable's
/// path, or the user's message for the failure.
Result<std::filesystem::path> install_carried_kernel(const std::filesystem::path& kernel_dir);

/// Keeps or rewrites the carried geodata in the kernel folder.
Status install_carried_geodata(const std::filesystem::path& kernel_dir);

}  // namespace larkspan
