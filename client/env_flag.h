// Environment switches that carry a flag (LARKSPAN_NOTICE_POPUP, LARKSPAN_TRAFFIC_DUMP).
#pragma once

#include <optional>
#include <string>

namespace larkspan {

/// On when the value is exactly "1", or "true" in any ASCII letter case; unset and every other
/// value (blanks around it included) is off.
bool is_env_flag_on(const std::optional<std::string>& value);

}  // namespace larkspan
