#include <gtest/gtest.h>

#include <chrono>

#include "platform/env.h"

namespace {

using namespace std::chrono_literals;

platform::ProgramOutput run(std::vector<std::string> argv, std::chrono::milliseconds limit = 5s,
                            std::size_t cap = 1 << 20) {
  auto out = platform::system_env().run_program(argv, limit, cap);
  EXPECT_TRUE(static_cast<bool>(out)) << (out ? "" : out.error());
  return out ? *out : platform::ProgramOutput{};
}

TEST(RunProgram, OutputAndExitStatusWithoutAShell) {
  auto echo = run({"echo", "$HOME", "a;b", "`id`"});
  EXPECT_EQ(echo.out, "$HOME a;b `id`\n");
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_FALSE(echo.timed_out);

  auto failing = run({"sh", "-c", "echo partial; echo hidden >&2; exit 3"});
  EXPECT_EQ(failing.out, "partial\n");
  EXPECT_EQ(failing.exit_code, 3);
}

TEST(RunProgram, AHungProgramIsStoppedWithItsChildrenAtTheLimit) {
  // The child keeps the output open after its parent is gone; both belong to the group.
  const auto start = std::chrono::steady_clock::now();
  auto hung = run({"sh", "-c", "echo started; sleep 30 & sleep 30"}, 300ms);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.exit_code, -1);
  EXPECT_EQ(hung.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Closing its output does not let a program run past the limit.
  auto quiet = run({"sh", "-c", "exec >&-; sleep 30"}, 300ms);
  EXPECT_TRUE(quiet.timed_out);
}

TEST(RunProgram, OutputPastTheCapIsDroppedWithoutBlockingTheProgram) {
  auto big = run({"head", "-c", "1000000", "/dev/zero"}, 5s, 100);
  EXPECT_EQ(big.out.size(), 100u);
  EXPECT_EQ(big.exit_code, 0);
}

TEST(RunProgram, AProgramThatCannotStartIsAnError) {
  EXPECT_FALSE(platform::system_env().run_program({"no-such-program-here"}, 1s, 10));
  EXPECT_FALSE(platform::system_env().run_program({}, 1s, 10));
}

}  // namespace
