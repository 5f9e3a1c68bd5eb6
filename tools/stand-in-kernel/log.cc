#include <cstdio>
#include <ctime>
#include <mutex>

#include "stand_in.h"

namespace stand_in {

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(t);
  auto nanos = duration_cast<nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  std::tm local{};
  localtime_r(&secs, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff / 60;
  char zone[32];
  if (offset == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                  (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
  }
  char out[128];
  std::snprintf(out, sizeof out, "%s.%09lld%s", base, static_cast<long long>(nanos), zone);
  return out;
}

void log(std::string_view level, std::string_view message) {
  static std::mutex mu;
  std::string line = "time=\"" + rfc3339(std::chrono::system_clock::now()) + "\" level=";
  line.append(level).append(" msg=\"");
  for (char c : message) {
    if (c == '"' || c == '\\') line.push_back('\\');
    if (c == '\n') {
      line.append("\\n");
      continue;
    }
    line.push_back(c);
  }
  line.append("\"\n");
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace stand_in
