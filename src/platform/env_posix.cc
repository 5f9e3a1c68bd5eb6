#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

#include "platform/env.h"

namespace platform {
namespace {

using larkspan::error;

extern "C" char** environ;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reaps the child, retrying interrupted waits; gives its exit status or -1 for a signal.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PosixEnv final : public Env {
 public:
  Result<std::filesystem::path> config_home() override {
    // An empty or relative XDG_CONFIG_HOME is invalid and must be ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return error("找不到用户目录（HOME 未设置）。");
    return std::filesystem::path(home) / ".config";
  }

  Status write_and_flush(const std::filesystem::path& path, std::string_view bytes,
                         FileAccess access) override {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return error(error_text(errno));
    // A file left by an earlier attempt keeps its old mode through O_TRUNC; set it again.
    if (access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) return fail_and_close(fd);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_and_close(fd);
      if (n == 0) {
        ::close(fd);
        return error(error_text(EIO));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_and_close(fd);
    if (::close(fd) != 0) return error(error_text(errno));
    return {};
  }

  Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return error(error_text(errno));
    return {};
  }

  Status flush_dir(const std::filesystem::path& dir) override {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error(error_text(errno));
    if (::fsync(fd) != 0) return fail_and_close(fd);
    ::close(fd);
    return {};
  }

  Status open_uri(const std::string& uri) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      std::string text = err != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      return error(text);
    }
    return {};
  }

  // The desktop's proxy setting is not read yet: the program behaves as with no system proxy.
  Result<larkspan::SystemProxy> read_system_proxy() override { return larkspan::SystemProxy{}; }

  Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout,
                                    std::size_t max_output) override {
    if (argv.empty()) return error("没有要运行的程序。");
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return error(error_text(errno));
    Fd read_end{pipe_fds[0]};
    Fd write_end{pipe_fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a time-out ends whatever the program started too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return error(error_text(rc));
    ::close(write_end.fd);
    write_end.fd = -1;

    ProgramOutput result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      pollfd p{read_end.fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;  // the next round sees the deadline
      const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of output: the program closed its side
      const std::size_t room = max_output - std::min(max_output, result.out.size());
      result.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    // The output is closed; the program itself may still be running, within the same limit.
    while (!result.timed_out) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
      }
      if (done < 0 && errno != EINTR) return result;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      ::usleep(2000);
    }
    ::kill(-pid, SIGKILL);
    reap(pid);
    return result;
  }

 private:
  static Status fail_and_close(int fd) {
    const int err = errno;
    ::close(fd);
    return error(error_text(err));
  }
};

std::atomic<Env*> g_override{nullptr};

}  // namespace

Env& system_env() {
  static PosixEnv env;
  return env;
}

Env& env() {
  Env* e = g_override.load();
  return e != nullptr ? *e : system_env();
}

void set_env(Env* e) { g_override.store(e); }

std::string error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace platform
