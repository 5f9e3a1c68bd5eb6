// The program's settings: the built-in defaults, with the JSON object of the file named by
// LARKSPAN_SETTINGS on top when that variable is set (for tests and operators that point the
// program at other panel hosts or a CA file of their own).
#pragma once

#include "client/http.h"
#include "client/result.h"
#include "client/settings.h"

namespace larkspan {

/// The environment variable that names the settings override file.
inline constexpr const char* kSettingsFileVariable = "LARKSPAN_SETTINGS";

/// The settings the program runs with; read once at start. An unset or empty variable gives
/// the defaults; a file that cannot be read or is not a valid override fails with its reason.
Result<Settings> load_program_settings(const http::EnvLookup& env = http::process_env);

}  // namespace larkspan
