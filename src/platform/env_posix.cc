#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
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

// Runs the program without a shell, in its own process group, with empty standard input, and
// collects its standard output (and, with `keep_errors`, its standard error, which then comes
// first in `out`) up to `max_output` bytes each, within `timeout`.
Result<ProgramOutput> run_child(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout, std::size_t max_output,
                                bool keep_errors) {
  if (argv.empty()) return error("没有要运行的程序。");
  int out_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return error(error_text(errno));
  Fd out_read{out_fds[0]};
  Fd out_write{out_fds[1]};
  int err_fds[2] = {-1, -1};
  if (keep_errors && ::pipe2(err_fds, O_CLOEXEC) != 0) return error(error_text(errno));
  Fd err_read{err_fds[0]};
  Fd err_write{err_fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  if (keep_errors) {
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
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
  ::close(out_write.fd);
  out_write.fd = -1;
  ::close(err_write.fd);
  err_write.fd = -1;

  ProgramOutput result;
  std::string errors;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // Read both streams until the program closed them; either may fill while the other is idle.
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd p[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready <= 0) continue;  // interrupted, or the next round sees the deadline
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      Fd& source = i == 0 ? out_read : err_read;
      std::string& sink = i == 0 ? result.out : errors;
      const ssize_t n = ::read(source.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // end of this stream: the program closed its side
        ::close(source.fd);
        source.fd = -1;
        continue;
      }
      const std::size_t room = max_output - std::min(max_output, sink.size());
      sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  if (keep_errors) result.out = (errors + result.out).substr(0, max_output);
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

// A child started by spawn_logged. It is reaped by exited() or wait(); a zombie left by a
// dropped handle is reaped by the next process_alive on its pid.
class ChildOfOurs final : public Env::Process {
 public:
  explicit ChildOfOurs(pid_t pid) : pid_(pid) {}

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  bool exited() override {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
      // Reaped elsewhere (ECHILD) is ended too.
      reaped_ = done == pid_ || (done < 0 && errno == ECHILD);
    }
    return reaped_;
  }

  void kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;  // the pid may belong to another process by now
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  void wait() override {
    // Waits without reaping and without the lock, so kill() from another thread still works
    // meanwhile; the pid stays reserved until it is reaped below.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    if (reaped_) return;
    reap(pid_);
    reaped_ = true;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

// A small file of /proc, whole; none when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || text.size() > (1u << 20)) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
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
    return run_child(argv, timeout, max_output, false);
  }

  SystemKind system_kind() override { return SystemKind::Posix; }

  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

  Result<std::unique_ptr<Process>, SpawnError> spawn_logged(
      const std::vector<std::string>& argv, const std::filesystem::path& dir,
      const std::filesystem::path& log) override {
    if (argv.empty()) return SpawnError{false, "没有要运行的程序。"};
    Fd out{::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
    if (out.fd < 0) return SpawnError{true, error_text(errno)};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so a tree kill reaches whatever it starts; and the signal mask and
    // the SIGPIPE disposition of a fresh program, whatever this process blocks or ignores.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return SpawnError{false, error_text(rc)};
    return std::unique_ptr<Process>(new ChildOfOurs(pid));
  }

  bool process_alive(std::uint32_t pid) override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) S ppid ...": the name may hold anything, so the fields follow its last ")".
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    const char state = (*stat)[close + 2];
    if (state != 'Z' && state != 'X') return true;
    long parent = -1;
    std::sscanf(stat->c_str() + close + 3, " %ld", &parent);
    if (parent == ::getpid()) ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    return false;
  }

  bool process_runs(std::uint32_t pid, const std::filesystem::path& program) override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(program, ec);
    if (ec) return false;
    char target[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (n >= 0) {
      std::string_view exe(target, static_cast<std::size_t>(n));
      // A program file replaced while it runs shows with this mark.
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
      return exe == wanted.native();
    }
    if (errno != EACCES && errno != EPERM) return false;
    // Another user's process (the elevated kernel) hides its program file, not its arguments.
    auto cmdline = read_small_file(proc + "/cmdline");
    if (!cmdline) return false;
    const std::string first = cmdline->substr(0, cmdline->find('\0'));
    if (first.empty()) return false;
    const std::filesystem::path named = std::filesystem::weakly_canonical(first, ec);
    return !ec && named == wanted;
  }

  void kill_process_tree(std::uint32_t pid) override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
    const auto p = static_cast<pid_t>(pid);
    if (::getpgid(p) == p) ::kill(-p, SIGKILL);
    ::kill(p, SIGKILL);
  }

  bool is_admin() override {
    if (::geteuid() == 0) return true;
    // The effective capability set: a hexadecimal mask, CAP_NET_ADMIN being bit 12.
    auto status = read_small_file("/proc/self/status");
    if (!status) return false;
    const auto at = status->find("\nCapEff:");
    if (at == std::string::npos) return false;
    const unsigned long long caps = std::strtoull(status->c_str() + at + 8, nullptr, 16);
    return (caps >> 12) & 1u;
  }

  Result<ProgramOutput> run_program_with_errors(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds timeout,
                                                std::size_t max_output) override {
    return run_child(argv, timeout, max_output, true);
  }

  Result<ProgramOutput> run_as_admin(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout,
                                     std::size_t max_output) override {
    // pkexec answers 126 for a dismissed prompt, the value of kElevationDismissed.
    std::vector<std::string> full = {"pkexec"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_child(full, timeout, max_output, true);
  }

  Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                        const ExchangeLimits& limits) override {
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return error(error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) return error(error_text(errno));
      pollfd p{s.fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limits.connect.count())) != 1) {
        return error(error_text(ETIMEDOUT));
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return error(error_text(err));
    }
    // Blocking from here on, each write and read bounded by the time-out.
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = limits.io.count() / 1000;
    tv.tv_usec = (limits.io.count() % 1000) * 1000;
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return error(error_text(n < 0 ? errno : EIO));
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char piece[2048];
    while (reply.size() <= limits.max_reply) {
      const ssize_t n = ::recv(s.fd, piece, sizeof piece, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // closed, failed or timed out: what arrived is the answer
      reply.append(piece, static_cast<std::size_t>(n));
    }
    return reply;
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
