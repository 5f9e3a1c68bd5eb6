// The one date-and-time text of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace larkspan {

/// Unix seconds as "YYYY-MM-DD HH:MM UTC"; none for negative times and years past 9999.
std::optional<std::string> format_unix_time(std::int64_t seconds);

}  // namespace larkspan
