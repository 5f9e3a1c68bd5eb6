// Installs the carried kernel (the stand-in) into a kernel folder. Kept apart from the app
// headers: the installer's namespace larkspan::runtime and the run time's larkspan::runtime()
// cannot meet in one translation unit.
#pragma once

#include <filesystem>
#include <optional>

namespace kernel_testing {

/// The installed executable (installed once per folder), or none after a failure the test is
/// told about.
std::optional<std::filesystem::path> install_stand_in(const std::filesystem::path& kernel_dir);

}  // namespace kernel_testing
