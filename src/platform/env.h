// Everything the program needs from the operating system, behind one interface. The program
// uses the process-wide Env; tests put a fake in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/result.h"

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

/// The user's system proxy setting as three stored values: on Windows the ProxyEnable,
/// ProxyServer and ProxyOverride values of the per-user Internet Settings. On Linux the
/// desktop's proxy settings (GSettings org.gnome.system.proxy) are mapped onto them: mode
/// "manual" reads as enable 0x1, "auto" as 0x2 and "none" as 0x0; the server list is
/// "http=HOST:PORT;https=HOST:PORT;socks=HOST:PORT" for each scheme whose host or port is set
/// (an IPv6 host in brackets); the bypass list is ignore-hosts joined with ";".
struct ProxyValues {
  /// The enable flag as "0x" and lower-case hexadecimal digits ("0x1", "0x0", "0x10"); none
  /// when missing or not a 32-bit number.
  std::optional<std::string> enable;
  /// The server list; none when missing.
  std::optional<std::string> server;
  /// The hosts that bypass the proxy; none when missing.
  std::optional<std::string> bypass;
};

/// Values to write to the system proxy setting; a value left none is not touched. On Linux an
/// enable of 1 sets the mode "manual", 2 "auto" and anything else "none"; a server entry
/// without a scheme ("127.0.0.1:7899") sets all three schemes and a scheme not named is
/// cleared; a bypass entry "<local>" stands for localhost, 127.0.0.0/8 and ::1.
struct ProxyChange {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
};

/// How a change of the system proxy setting failed, with the system's text.
struct ProxyFault {
  /// The setting could not be opened, so nothing was written.
  bool at_open = false;
  std::string text;
};

/// The system's table of TCP sockets as it prints it.
struct TcpSocketListing {
  enum class Layout {
    /// The output of `netstat -ano -n -p tcp` (Windows).
    Netstat,
    /// /proc/net/tcp followed by /proc/net/tcp6 (Linux).
    ProcNet,
  };
  Layout layout = Layout::Netstat;
  std::string text;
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

  // The system proxy, the routes and the TCP listeners, as raw as the system gives them; every
  // rule about them lives above this layer.

  /// The name of this system in the system proxy's backup file: "linux" or "windows".
  virtual std::string platform_name() = 0;

  /// The user's system proxy setting (blocking). Fails with the system's text when the setting
  /// cannot be opened at all; a value that is missing or of another type reads as none.
  virtual Result<ProxyValues> read_proxy_values() = 0;

  /// Writes the values of a change in the order enable, server, bypass, stopping at the first
  /// failure (blocking). None when every value was written.
  virtual std::optional<ProxyFault> write_proxy_values(const ProxyChange& change) = 0;

  /// The command that prints the IPv4 routes: PowerShell's route query as JSON on Windows,
  /// `ip -4 route show` on Linux. Its first word names the tool in error texts.
  virtual std::vector<std::string> route_list_command() = 0;

  /// The system's table of TCP sockets. Fails when it cannot be obtained.
  virtual Result<TcpSocketListing> list_tcp_sockets() = 0;

  /// True when a TCP socket could listen on 127.0.0.1 at the port just now (it is closed at
  /// once, with the address reuse a listening kernel asks for); false on any failure.
  virtual bool loopback_port_free(std::uint16_t port) = 0;

  /// Renames `from` to `to` only when nothing is at `to`; fails, changing nothing, when
  /// something is.
  virtual Status rename_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) = 0;

  /// Runs a program directly, never through a shell: `argv[0]` is looked up on PATH, standard
  /// input is empty, standard error is discarded, and the program gets its own process group.
  /// Waits at most `timeout`; a program still running then is killed with its whole group and
  /// reported as timed out. Output past `max_output` bytes is read and dropped, so a chatty
  /// program can neither block nor flood the caller. Fails only when it cannot be started.
  virtual Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout,
                                            std::size_t max_output) = 0;
  // --- Processes: the kernel, its elevated watcher, administrator rights ---------------------

  /// A process the program started and holds.
  class Process {
   public:
    virtual ~Process() = default;
    virtual std::uint32_t pid() const = 0;
    /// True once the process has ended (it is reaped then).
    virtual bool exited() = 0;
    /// Ends the process and its process group by force.
    virtual void kill() = 0;
    /// Waits until the process has ended.
    virtual void wait() = 0;
  };

  /// Why spawn_logged failed: the log could not be opened, or the program not started.
  struct SpawnError {
    bool log = false;
    std::string text;
  };

  /// Which tools the program drives its processes with: the calls below (POSIX systems), or
  /// Windows's command-line tools (tasklist, taskkill, PowerShell with its elevation prompt).
  enum class SystemKind { Posix, Windows };
  virtual SystemKind system_kind() = 0;

  /// The program's own process id.
  virtual std::uint32_t own_pid() = 0;

  /// Starts `argv[0]` (a path, no shell, no window) in `dir`, with empty standard input and its
  /// standard output and error appended to `log` (created when missing), as the leader of a new
  /// process group. Does not wait for it.
  virtual Result<std::unique_ptr<Process>, SpawnError> spawn_logged(
      const std::vector<std::string>& argv, const std::filesystem::path& dir,
      const std::filesystem::path& log) = 0;

  /// Whether a process with this id runs. One that has ended but was not reaped yet counts as
  /// dead; when it is the program's own child it is reaped here.
  virtual bool process_alive(std::uint32_t pid) = 0;

  /// Whether the process runs the program file `program` (compared after resolving links). The
  /// command interpreter that the elevated watcher runs the program in counts as running it.
  virtual bool process_runs(std::uint32_t pid, const std::filesystem::path& program) = 0;

  /// Ends the process and the processes of its group by force; errors are ignored.
  virtual void kill_process_tree(std::uint32_t pid) = 0;

  /// Whether the program may create network devices and routes itself (effective user root,
  /// or the network administration capability).
  virtual bool is_admin() = 0;

  /// Like run_program, but `out` holds the program's standard error followed directly by its
  /// standard output.
  virtual Result<ProgramOutput> run_program_with_errors(const std::vector<std::string>& argv,
                                                        std::chrono::milliseconds timeout,
                                                        std::size_t max_output) = 0;

  /// Runs `argv` with administrator rights through the system's elevation tool (pkexec), which
  /// may ask the user first, and reports like run_program_with_errors. Exit code
  /// kElevationDismissed means the user dismissed the prompt.
  virtual Result<ProgramOutput> run_as_admin(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds timeout,
                                             std::size_t max_output) = 0;
  static constexpr int kElevationDismissed = 126;

  /// Limits of one loopback exchange.
  struct ExchangeLimits {
    std::chrono::milliseconds connect;
    /// For each write and each read.
    std::chrono::milliseconds io;
    /// Reading stops once more than this many bytes arrived (reads take at most 2048 bytes).
    std::size_t max_reply;
  };

  /// Connects to 127.0.0.1:port over TCP, sends `request` whole and collects the answer until
  /// the peer closes, a read fails or times out, or the limit is passed. Fails when the
  /// connection or the send fails.
  virtual Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                                const ExchangeLimits& limits) = 0;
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
  std::string platform_name() override { return system_env().platform_name(); }
  Result<ProxyValues> read_proxy_values() override { return system_env().read_proxy_values(); }
  std::optional<ProxyFault> write_proxy_values(const ProxyChange& change) override {
    return system_env().write_proxy_values(change);
  }
  std::vector<std::string> route_list_command() override {
    return system_env().route_list_command();
  }
  Result<TcpSocketListing> list_tcp_sockets() override { return system_env().list_tcp_sockets(); }
  bool loopback_port_free(std::uint16_t port) override {
    return system_env().loopback_port_free(port);
  }
  Status rename_no_replace(const std::filesystem::path& from,
                           const std::filesystem::path& to) override {
    return system_env().rename_no_replace(from, to);
  }
  Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout,
                                    std::size_t max_output) override {
    return system_env().run_program(argv, timeout, max_output);
  }
  SystemKind system_kind() override { return system_env().system_kind(); }
  std::uint32_t own_pid() override { return system_env().own_pid(); }
  Result<std::unique_ptr<Process>, SpawnError> spawn_logged(
      const std::vector<std::string>& argv, const std::filesystem::path& dir,
      const std::filesystem::path& log) override {
    return system_env().spawn_logged(argv, dir, log);
  }
  bool process_alive(std::uint32_t pid) override { return system_env().process_alive(pid); }
  bool process_runs(std::uint32_t pid, const std::filesystem::path& program) override {
    return system_env().process_runs(pid, program);
  }
  void kill_process_tree(std::uint32_t pid) override { system_env().kill_process_tree(pid); }
  bool is_admin() override { return system_env().is_admin(); }
  Result<ProgramOutput> run_program_with_errors(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds timeout,
                                                std::size_t max_output) override {
    return system_env().run_program_with_errors(argv, timeout, max_output);
  }
  Result<ProgramOutput> run_as_admin(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout,
                                     std::size_t max_output) override {
    return system_env().run_as_admin(argv, timeout, max_output);
  }
  Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                        const ExchangeLimits& limits) override {
    return system_env().loopback_exchange(port, request, limits);
  }
};

/// The Env the program uses: the system's, unless a test set another.
Env& env();

/// Makes `e` the process-wide Env (nullptr puts the system's back). For tests.
void set_env(Env* e);

/// The system's description of an I/O error code.
std::string error_text(int err);

}  // namespace platform
