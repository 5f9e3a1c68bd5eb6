// Everything the program needs from the operating system, behind one interface. The program
// uses the process-wide Env; tests put a fake in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/result.h"
#include "client/system_proxy.h"

namespace platform {

using larkspan::Result;
using larkspan::Status;

/// Who may read a file that the program creates.
enum class FileAccess {
  /// The system's default mode for new files.
  Default,
  /// Readable and writable by the owner only: files with credentials or the user's e-mail.
  OwnerOnly,
};

/// What a program run by run_program printed and how it ended.
struct ProgramOutput {
  /// Standard output, cut after the limit the caller gave.
  std::string out;
  /// The exit status; -1 when the program ended by a signal or was stopped at the time limit.
  int exit_code = -1;
  /// The time limit passed and the program was stopped.
  bool timed_out = false;
};

class Env {
 public:
  virtual ~Env() = default;

  /// The per-user folder in which programs keep their settings ($XDG_CONFIG_HOME, else
  /// ~/.config, on Linux; the roaming application-data folder on Windows).
  virtual Result<std::filesystem::path> config_home() = 0;

  /// Creates or truncates the file, writes all bytes (retrying interrupted writes) and flushes
  /// its data and metadata to the disk before closing it.
  virtual Status write_and_flush(const std::filesystem::path& path, std::string_view bytes,
                                 FileAccess access) = 0;

  /// Renames `from` over `to`, replacing an existing `to` in one step.
  virtual Status replace_file(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;

  /// Flushes a directory's entries, so a rename inside it survives a crash.
  virtual Status flush_dir(const std::filesystem::path& dir) = 0;

  /// Hands a link to the user's default handler (the browser for http and https) without a
  /// shell, and returns once the system took it.
  virtual Status open_uri(const std::string& uri) = 0;

  /// The user's system proxy setting (blocking). Fails with the system's text when the setting
  /// cannot be read; a system without one gives an empty, disabled proxy.
  virtual Result<larkspan::SystemProxy> read_system_proxy() = 0;

  /// Runs a program directly, never through a shell: `argv[0]` is looked up on PATH, standard
  /// input is empty, standard error is discarded, and the program gets its own process group.
  /// Waits at most `timeout`; a program still running then is killed with its whole group and
  /// reported as timed out. Output past `max_output` bytes is read and dropped, so a chatty
  /// program can neither block nor flood the caller. Fails only when it cannot be started.
  virtual Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout,
                                            std::size_t max_output) = 0;
};

/// The Env of the running system.
Env& system_env();

/// An Env that hands every call to the system's; a program or test that changes only some
/// calls (where links go, a failure to simulate) overrides just those.
class ForwardingEnv : public Env {
 public:
  Result<std::filesystem::path> config_home() override { return system_env().config_home(); }
  Status write_and_flush(const std::filesystem::path& path, std::string_view bytes,
                         FileAccess access) override {
    return system_env().write_and_flush(path, bytes, access);
  }
  Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return system_env().replace_file(from, to);
  }
  Status flush_dir(const std::filesystem::path& dir) override {
    return system_env().flush_dir(dir);
  }
  Status open_uri(const std::string& uri) override { return system_env().open_uri(uri); }
  Result<larkspan::SystemProxy> read_system_proxy() override {
    return system_env().read_system_proxy();
  }
  Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout,
                                    std::size_t max_output) override {
    return system_env().run_program(argv, timeout, max_output);
  }
};

/// The Env the program uses: the system's, unless a test set another.
Env& env();

/// Makes `e` the process-wide Env (nullptr puts the system's back). For tests.
void set_env(Env* e);

/// The system's description of an I/O error code.
std::string error_text(int err);

}  // namespace platform
