// The connection log: the user-visible history of connecting and disconnecting, the newest 200
// entries of connection-log.json in the data directory, oldest first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/result.h"

namespace larkspan {

struct ConnEvent {
  std::uint64_t atMs = 0;
  std::string level;
  std::string message;
};

inline constexpr std::size_t kConnLogCap = 200;

/// Adds one entry (levels other than "ok" and "error" are stored as "info"); a blank message
/// is not written. Every failure is silent.
void append_conn_event(const std::filesystem::path& data_dir, std::string_view level,
                       std::string_view message);

/// The entries, oldest first; a missing or damaged file is the empty log.
std::vector<ConnEvent> load_conn_log(const std::filesystem::path& data_dir);

/// Empties the log: the file then holds exactly "[]".
Status clear_conn_log(const std::filesystem::path& data_dir);

/// The entries newest first, as the compact JSON array the page reads.
std::string conn_log_reply(const std::filesystem::path& data_dir);

}  // namespace larkspan
