// What the fuzz targets share: the input as text, the check that aborts on a broken property
// (so libFuzzer keeps the input) and a private folder for the readers of stored files.
#pragma once

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace larkspan::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

/// Aborts with the text when the condition does not hold.
inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

inline void remove_private_dir();

/// A folder of this process's own, made on first use and removed when the process exits.
inline const std::filesystem::path& private_dir() {
  // Never destroyed, so the removal at exit still has the name.
  static const std::filesystem::path* const dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "larkspan-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    std::atexit(remove_private_dir);
    return new std::filesystem::path(pattern);
  }();
  return *dir;
}

inline void remove_private_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(private_dir(), ignored);
}

}  // namespace larkspan::fuzz
