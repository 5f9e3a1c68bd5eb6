#include "app/conn_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "app/files.h"
#include "client/json_util.h"
#include "client/text.h"

namespace larkspan {
namespace {

constexpr const char* kFileName = "connection-log.json";

// Appends come from the main thread, tasks and the blocking pool; each rereads and rewrites
// the whole file, so all of them (and the clearing) take this one lock from read to write.
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

std::vector<ConnEvent> parse_log(std::string_view text) {
  auto doc = parse_json_document(text);
  if (!doc || !doc->value.is_array()) return {};
  std::vector<ConnEvent> out;
  out.reserve(doc->value.size());
  for (const auto& item : doc->value) {
    if (!item.is_object()) return {};
    auto at = item.find("atMs");
    auto level = item.find("level");
    auto message = item.find("message");
    if (at == item.end() || level == item.end() || message == item.end()) return {};
    if (!at->is_number_unsigned() || !level->is_string() || !message->is_string()) return {};
    out.push_back(
        {at->get<std::uint64_t>(), level->get<std::string>(), message->get<std::string>()});
  }
  return out;
}

Json to_json(const std::vector<ConnEvent>& events) {
  Json arr = Json::array();
  for (const ConnEvent& e : events) {
    Json j;
    j["atMs"] = e.atMs;
    j["level"] = e.level;
    j["message"] = e.message;
    arr.push_back(std::move(j));
  }
  return arr;
}

// The log is rewritten in place (truncate and write), not through the atomic writer.
Status write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return error(platform::error_text(errno));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) return error(platform::error_text(ok ? errno : err));
  return {};
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<ConnEvent> load_unlocked(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / kFileName);
  if (!text) return {};
  return parse_log(*text);
}

}  // namespace

std::vector<ConnEvent> load_conn_log(const std::filesystem::path& data_dir) {
  // Under the lock, so a reader never sees a file that an appender is rewriting.
  std::lock_guard lock(log_mutex());
  return load_unlocked(data_dir);
}

void append_conn_event(const std::filesystem::path& data_dir, std::string_view level,
                       std::string_view message) {
  const std::string_view trimmed = trim(message);
  if (trimmed.empty()) return;
  const std::string stored_level =
      (level == "ok" || level == "error") ? std::string(level) : "info";
  std::lock_guard lock(log_mutex());
  std::vector<ConnEvent> events = load_unlocked(data_dir);
  events.push_back({now_ms(), stored_level, std::string(trimmed)});
  if (events.size() > kConnLogCap) events.erase(events.begin(), events.end() - kConnLogCap);
  (void)write_in_place(data_dir / kFileName, dump_compact(to_json(events)));
}

Status clear_conn_log(const std::filesystem::path& data_dir) {
  std::lock_guard lock(log_mutex());
  const std::filesystem::path path = data_dir / kFileName;
  if (Status st = create_dirs(path.parent_path()); !st) return st;
  return write_in_place(path, "[]");
}

std::string conn_log_reply(const std::filesystem::path& data_dir) {
  std::vector<ConnEvent> events = load_conn_log(data_dir);
  return dump_compact(to_json({events.rbegin(), events.rend()}));
}

}  // namespace larkspan
