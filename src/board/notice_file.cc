#include "board/notice_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <variant>

#include "app/files.h"
#include "platform/env.h"

namespace larkspan {
namespace {

// The file holds at most 400 dismissed ids and one day's snoozes; anything much larger was
// not written by this program and is not read into memory.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

struct NotFound {};
struct ReadFailed {
  std::string text;
};
struct TooLarge {};
using FileRead = std::variant<NotFound, ReadFailed, TooLarge, std::string>;

FileRead read_state_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    if (errno == ENOENT) return NotFound{};
    return ReadFailed{platform::error_text(errno)};
  }
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    out.append(buf, n);
    if (out.size() > kMaxFileBytes) return TooLarge{};
  }
  if (std::ferror(f.get()) != 0) return ReadFailed{platform::error_text(errno)};
  return out;
}

std::filesystem::path state_path(const std::filesystem::path& dir) {
  return dir / kNoticeStateFile;
}

}  // namespace

NoticeStateFile load_notice_state(const std::filesystem::path& dir) {
  FileRead read = read_state_file(state_path(dir));
  if (const auto* text = std::get_if<std::string>(&read)) {
    if (auto state = parse_notice_state(*text)) return std::move(*state);
  }
  return {};
}

Result<NoticeStateFile> load_notice_state_for_change(const std::filesystem::path& dir) {
  const std::filesystem::path path = state_path(dir);
  FileRead read = read_state_file(path);
  if (std::holds_alternative<NotFound>(read)) return NoticeStateFile{};
  if (const auto* failed = std::get_if<ReadFailed>(&read)) {
    return error("无法读取公告状态文件，未改动。" + failed->text);
  }
  if (const auto* text = std::get_if<std::string>(&read)) {
    auto state = parse_notice_state(*text);
    if (state) return std::move(*state);
    if (state.error().kind == NoticeStateProblem::Kind::OtherVersion) {
      return error("公告状态文件来自其它版本（v=" + std::to_string(state.error().v) +
                   "），未改动。");
    }
  }
  // Damaged or oversized: kept beside the new file rather than overwritten.
  std::filesystem::path aside = path;
  aside += ".damaged";
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return error("公告状态文件已损坏且无法移开，未改动。" + ec.message());
  return NoticeStateFile{};
}

Status save_notice_state(const std::filesystem::path& dir, const NoticeStateFile& state) {
  if (Status st = create_dirs(dir); !st) return st;
  return write_file_atomic(state_path(dir), serialize_notice_state(state));
}

}  // namespace larkspan
