// api-base.json: the API base chosen last, kept across logouts and restarts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/result.h"

namespace larkspan {

/// The stored base when the file is valid and its base normalises (returned as stored), else
/// `default_api_base`. Never fails.
std::string load_api_base(const std::filesystem::path& data_dir, std::string_view default_api_base);

/// The file's bytes: exactly three lines, no line break after the closing brace.
std::string serialize_prefs_file(std::string_view base);

/// Writes api-base.json with the base as given, creating the data directory first.
Status save_api_base(const std::filesystem::path& data_dir, std::string_view base);

}  // namespace larkspan
