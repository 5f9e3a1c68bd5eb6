// The log: one line per event on standard output, filtered by the configured level.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>

#include "stand_in.h"

namespace stand_in {

namespace {

// Levels in rising order; "silent" is above every level a line can have.
constexpr std::string_view kLevels[] = {"debug", "info", "warning", "error", "silent"};

int rank_of(std::string_view level) {
  for (std::size_t i = 0; i < std::size(kLevels); ++i) {
    if (kLevels[i] == level) return static_cast<int>(i);
  }
  return -1;
}

// Until the configuration names its level, lines are written from info up.
std::atomic<int> threshold{1};

std::mutex& output_mu() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string>& last_line() {
  static std::optional<std::string> line;
  return line;
}

void write_out(const std::string& text) {
  std::lock_guard lock(output_mu());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A value is written bare when it holds only these characters, else quoted with the usual
// escapes; bytes of UTF-8 text pass unchanged.
bool needs_quoting(std::string_view text) {
  if (text.empty()) return true;
  for (unsigned char c : text) {
    bool bare = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' ||
                c == '^' || c == '+';
    if (!bare) return true;
  }
  return false;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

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

bool known_log_level(std::string_view level) { return rank_of(level) >= 0; }

void set_log_level(std::string_view level) {
  if (int rank = rank_of(level); rank >= 0) threshold = rank;
}

void log(std::string_view level, std::string_view message) {
  // Fatal lines end the process and are written whatever the level.
  if (level != "fatal" && rank_of(level) < threshold.load()) return;
  std::string line = "time=\"" + rfc3339(std::chrono::system_clock::now()) + "\" level=";
  line.append(level).append(" msg=");
  line += needs_quoting(message) ? quoted(message) : std::string(message);
  line.push_back('\n');
  write_out(line);
}

void set_last_line(std::optional<std::string> line) { last_line() = std::move(line); }

void end_process(int status) {
  if (const auto& line = last_line()) {
    write_out(line->ends_with('\n') ? *line : *line + "\n");
  }
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace stand_in
