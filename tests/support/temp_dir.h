// A fresh folder under the system's temporary directory, removed with its content at the end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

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

/// Writes the file whole (creating its folder); fails the test on error.
void write_text(const std::filesystem::path& p, std::string_view text);

/// The whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& p);

}  // namespace testing_support
