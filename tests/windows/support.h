// What the Windows tests share: temporary folders, files, polling, and the test program itself
// started again as a child (the helper modes of main.cc) in the roles the backend must serve.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wintest {

/// A path as UTF-8, the form the portable code passes around.
std::string utf8(const std::filesystem::path& p);

/// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  explicit TempDir(std::wstring_view suffix = L"");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::wstring_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& p, std::string_view text);
/// The whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& p);

/// Polls `done` every 10 ms for up to `limit`; its last answer.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

/// This test program, which main.cc runs as a helper when its first argument says so.
std::filesystem::path self_exe();

/// A copy of this program at `to` (its folder created), for a program file of another name.
std::filesystem::path copy_self(const std::filesystem::path& to);

/// The arguments as the helper prints them: "args:" and each argument's UTF-8 bytes in
/// hexadecimal, separated by commas, on one line.
std::string args_line(const std::vector<std::string>& args);

/// The text after `key` up to the end of its line, from the first line that starts with it.
std::optional<std::string> line_value(std::string_view text, std::string_view key);

/// The pid a helper printed after `key` ("leaf:1234").
std::optional<std::uint32_t> pid_value(std::string_view text, std::string_view key);

/// Whether a process with this id runs, asked of the system directly.
bool runs(std::uint32_t pid);

}  // namespace wintest
