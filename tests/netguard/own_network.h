// Tests that bind the fixed ports (7899, 9090, 9097, 6170) or create network devices do it in
// a network namespace of their own, entered before main so that every thread and child of the
// test program shares it, and the machine's own network is never touched. Needs root.
#pragma once

#include <sched.h>

#include <chrono>

#include "platform/env.h"

namespace testing_support {

/// True once the test program runs in its own network namespace with its loopback up.
inline const bool kOwnNetwork = [] {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  auto up = platform::system_env().run_program({"ip", "link", "set", "lo", "up"},
                                               std::chrono::seconds(10), 0);
  return up.ok() && up->exit_code == 0;
}();

}  // namespace testing_support
