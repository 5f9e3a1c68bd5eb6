#include "client/time_text.h"

#include <cstdio>

namespace larkspan {

std::optional<std::string> format_unix_time(std::int64_t seconds) {
  if (seconds < 0) return std::nullopt;
  const std::int64_t days = seconds / 86400;
  const std::int64_t rem = seconds - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  if (year < 1970 || year > 9999) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d UTC", static_cast<int>(year),
                static_cast<int>(month), static_cast<int>(day), static_cast<int>(rem / 3600),
                static_cast<int>(rem % 3600 / 60));
  return std::string(buf);
}

}  // namespace larkspan
