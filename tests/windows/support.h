// What the Windows tests share beside tests/support: polling, a loopback listener, and the test
// program itself started again as a child (the helper modes of main.cc) in the roles the
// backend must serve.
#pragma once

#include <winsock2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace wintest {

using testing_support::read_text;
using testing_support::write_text;

/// A fresh folder under the temporary directory, removed with its content at the end. A file
/// that a dying process still holds stays listed, pending its deletion, until the last handle
/// closes; the removal waits for that within a bound and fails the test naming what is left,
/// where std::filesystem::remove_all of this run time would retry without end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// A path as UTF-8, the form the portable code passes around.
std::string utf8(const std::filesystem::path& p);

/// The folder `name` (any characters) made inside `dir`.
std::filesystem::path make_dir(const TempDir& dir, std::wstring_view name);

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

/// Names the step the running case has reached, for the watchdog's message when it hangs.
void step(std::string_view what);
std::string current_step();

/// Whether a process with this id runs, asked of the system directly.
bool runs(std::uint32_t pid);

/// A TCP listener on 127.0.0.1 at a port the system chose.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  void close();
  /// Connects a client to the listener and accepts it, so the system's table shows the
  /// connection as well.
  void connect_one();
  /// On a thread: takes one connection (waiting 10 s at most), reads up to `want` bytes into
  /// `received`, answers, keeps the connection `hold_ms` longer and closes it.
  std::thread serve(std::size_t want, std::string answer, unsigned hold_ms = 0);

  std::string received;

 private:
  SOCKET s_ = INVALID_SOCKET;
  SOCKET client_ = INVALID_SOCKET;
  SOCKET accepted_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

}  // namespace wintest
