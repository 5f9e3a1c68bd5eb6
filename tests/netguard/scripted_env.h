// A platform fake whose outside tools are scripted by the test: every program run is recorded
// and answered by the test's function, so the Windows tools' paths run here on fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_env.h"

namespace testing_support {

class ScriptedEnv : public FakeEnv {
 public:
  using Argv = std::vector<std::string>;
  using Answer = larkspan::Result<platform::ProgramOutput>;

  explicit ScriptedEnv(std::filesystem::path home = "/nonexistent") : FakeEnv(std::move(home)) {}

  /// Answers run_program and run_program_with_errors; a run without it fails to start.
  std::function<Answer(const Argv&)> programs;
  /// Every program run, in order.
  std::vector<Argv> ran;
  /// Pids handed to kill_process_tree; the kill really happens only with `kills_work`.
  std::vector<std::uint32_t> killed;
  bool kills_work = true;
  /// Answers process_runs when set (the pid); the system's answer otherwise.
  std::function<bool(std::uint32_t)> runs_kernel;

  Answer run_program(const Argv& argv, std::chrono::milliseconds, std::size_t) override {
    return answer(argv);
  }
  Answer run_program_with_errors(const Argv& argv, std::chrono::milliseconds,
                                 std::size_t) override {
    return answer(argv);
  }
  void kill_process_tree(std::uint32_t pid) override {
    killed.push_back(pid);
    if (kills_work) platform::system_env().kill_process_tree(pid);
  }
  bool process_runs(std::uint32_t pid, const std::filesystem::path& program) override {
    return runs_kernel ? runs_kernel(pid) : platform::system_env().process_runs(pid, program);
  }

  /// A finished run with this output and exit code.
  static Answer output(std::string out, int exit_code = 0) {
    platform::ProgramOutput o;
    o.out = std::move(out);
    o.exit_code = exit_code;
    return o;
  }

 private:
  Answer answer(const Argv& argv) {
    ran.push_back(argv);
    if (!programs) return larkspan::error("not scripted");
    return programs(argv);
  }
};

}  // namespace testing_support
