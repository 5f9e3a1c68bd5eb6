// What the netguard tests share: their captured fixture texts and a network of their own.
#pragma once

#include <sched.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace testing_support {

/// The text of tests/netguard/fixtures/<name>.
inline std::string netguard_fixture(const char* name) {
  return read_text(std::filesystem::path(__FILE__).parent_path() / "fixtures" / name);
}

/// Moves the process into a network namespace of its own (root only). Call it before main,
/// while the program has one thread, so that every later thread and child shares it.
inline bool enter_own_network() { return ::unshare(CLONE_NEWNET) == 0; }

}  // namespace testing_support
