// The stand-in kernel: a small program of our own that behaves like the proxy kernel as far as
// the client relies on it (command line, log lines, the mixed HTTP+SOCKS5 port, the REST
// controller, the TUN lines) and can be told to fail the ways a real kernel fails. See README.md.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stand_in {

// --- log ------------------------------------------------------------------------------------

/// True for the levels a configuration may name: debug, info, warning, error, silent.
bool known_log_level(std::string_view level);
/// From now on only lines at this level or above are written (fatal lines always are).
void set_log_level(std::string_view level);

/// Writes one line `time="<RFC 3339>" level=<level> msg=<text>` to standard output, the text
/// quoted when it holds anything but letters, digits and "-._/@^+"; nothing when the level is
/// below the configured one.
void log(std::string_view level, std::string_view message);
inline void log_debug(std::string_view m) { log("debug", m); }
inline void log_info(std::string_view m) { log("info", m); }
inline void log_warning(std::string_view m) { log("warning", m); }
inline void log_error(std::string_view m) { log("error", m); }

/// The line written verbatim just before the process ends by itself (a knob).
void set_last_line(std::optional<std::string> line);
/// Writes the chosen last line, if any, and ends the process with the status.
[[noreturn]] void end_process(int status);

/// A time point as RFC 3339 text with the local offset (as the kernel writes it).
std::string rfc3339(std::chrono::system_clock::time_point t);

// --- configuration --------------------------------------------------------------------------

/// One node of the subscription's "proxies".
struct Proxy {
  std::string name;
  std::string type;  // as written: "socks5", "http", "ss", ...
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

/// One entry of "proxy-groups".
struct Group {
  std::string name;
  std::string type;  // "select", "url-test", ...
  std::vector<std::string> members;
};

/// One rule of "rules": TYPE,payload,target (MATCH has no payload).
struct Rule {
  std::string type;
  std::string payload;
  std::string target;
};

/// The outbounds every kernel has, in the order /proxies lists them.
inline constexpr std::array<std::string_view, 5> kBuiltinOutbounds = {
    "DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};

/// True for the modes "rule", "global" and "direct", exactly so written.
bool known_mode(std::string_view mode);

struct TunConfig {
  bool enable = false;
  std::string device = "Meta";
  std::string stack = "gVisor";  // in the kernel's own spelling
  bool auto_route = false;
};

/// What the stand-in reads of the configuration; every other key is accepted and ignored.
struct Config {
  std::uint16_t mixed_port = 0;
  std::string bind_address = "*";
  bool allow_lan = false;
  std::string external_controller;
  std::string secret;
  std::string mode = "rule";
  std::string log_level = "info";
  bool ipv6 = false;
  bool sniffing = false;
  bool unified_delay = false;
  TunConfig tun;
  std::vector<Proxy> proxies;
  std::vector<Group> groups;
  std::vector<Rule> rules;
};

/// Reads the configuration text; the error is the parser's text.
std::optional<Config> parse_config(const std::string& text, std::string* error);

// --- knobs ----------------------------------------------------------------------------------

/// The environment variables that make the stand-in misbehave (README.md lists them).
struct Knobs {
  std::optional<long> start_delay_ms;    // LARKSPAN_STAND_IN_START_DELAY_MS
  std::optional<long> exit_after_ms;     // LARKSPAN_STAND_IN_EXIT_AFTER_MS
  std::optional<std::string> tun_error;  // LARKSPAN_STAND_IN_TUN_ERROR
  // LARKSPAN_STAND_IN_BIND_ERROR, or "address already in use" for LARKSPAN_STAND_IN_REFUSE_BIND
  std::optional<std::string> bind_error;
  std::optional<std::string> version;     // LARKSPAN_STAND_IN_VERSION
  bool sniffing_off = false;              // LARKSPAN_STAND_IN_SNIFFING_OFF
  std::optional<long> drop_tun_after_ms;  // LARKSPAN_STAND_IN_DROP_TUN_AFTER_MS
  bool create_tun = false;                // LARKSPAN_STAND_IN_CREATE_TUN
  bool tun_line_while_off = false;        // LARKSPAN_STAND_IN_TUN_LINE_WHILE_OFF
  std::optional<long> tun_delay_ms;       // LARKSPAN_STAND_IN_TUN_DELAY_MS
  bool tun_hang = false;                  // LARKSPAN_STAND_IN_TUN_HANG
  std::optional<std::string> last_line;   // LARKSPAN_STAND_IN_LAST_LINE
  std::optional<long> hold_port_ms;       // LARKSPAN_STAND_IN_HOLD_PORT_MS
};

Knobs read_knobs();

// --- running state --------------------------------------------------------------------------

/// Where a connection goes: the outbound first (a node, "DIRECT" or "REJECT"), then the groups
/// that led to it; and the rule that chose it.
struct Route {
  std::vector<std::string> chains;
  const Proxy* node = nullptr;  // null for DIRECT and REJECT
  bool reject = false;
  std::string rule;
  std::string rule_payload;
};

/// One open connection through the mixed port, as /connections shows it.
struct Connection {
  std::string id;
  std::string type;  // "HTTP", "HTTPS" or "Socks5"
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string host;
  std::uint16_t destination_port = 0;
  std::chrono::system_clock::time_point start;
  Route route;
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
};

class Tun;

/// Everything the listener and the controller share. Fields under `mu` change at run time.
struct Kernel {
  Config config;
  Knobs knobs;

  std::mutex mu;
  std::string mode;
  bool sniffing = false;
  std::map<std::string, std::string> selected;  // group -> member
  bool tun_enabled = false;
  std::uint64_t tun_generation = 0;  // raised by every switch-off; a late bring-up checks it
  std::unique_ptr<Tun> tun;

  std::mutex connections_mu;
  std::map<std::string, std::shared_ptr<Connection>> connections;
  std::atomic<std::uint64_t> upload_total{0};
  std::atomic<std::uint64_t> download_total{0};

  const Proxy* find_proxy(std::string_view name) const;
  const Group* find_group(std::string_view name) const;
  /// The members of a group; for "GLOBAL", DIRECT, REJECT and every node and group.
  std::vector<std::string> members_of(std::string_view group) const;
  /// The current choice of a group (its first member until one is selected).
  std::string selection_of(std::string_view group);
  /// Follows a target (node, group, DIRECT, REJECT) to its outbound.
  Route resolve(std::string_view target, Route route);
  /// The route of a destination in the current mode.
  Route route_for(std::string_view host);

  std::shared_ptr<Connection> add_connection(Connection&& c);
  void remove_connection(const std::string& id);
};

// --- network --------------------------------------------------------------------------------

/// A socket that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

/// A TCP connection to host:port (a name is resolved) before the deadline, or the error text.
Socket connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                   std::string* error);
bool send_all(int fd, std::string_view bytes);
/// Reads exactly n bytes before the deadline.
bool recv_exact(int fd, char* out, std::size_t n, Clock::time_point deadline);
/// Reads until `delimiter` (kept in the result) before the deadline, at most `max` bytes; bytes
/// read past the delimiter go to `rest`.
std::optional<std::string> recv_until(int fd, std::string_view delimiter, std::size_t max,
                                      Clock::time_point deadline, std::string* rest);

/// Opens a stream to host:port through the route's outbound: direct, or through a socks5 or
/// http node as upstream proxy. Other node types go direct (logged once per node).
Socket dial(Kernel& kernel, const Route& route, const std::string& host, std::uint16_t port,
            Clock::time_point deadline, std::string* error);

/// Result of a delay test.
struct DelayResult {
  int status = 0;  // 200 with delay, 504 time-out, 503 other failure
  long delay_ms = 0;
  std::string message;
};

/// Sends a HEAD request for `url` through the route and measures the time until the reply's
/// head; with `unified`, the time of a second HEAD request instead (on the same connection when
/// the reply keeps it open). Any reply status counts; a delay of 0 ms counts as a failure.
DelayResult measure_delay(Kernel& kernel, const Route& route, const std::string& url,
                          std::chrono::milliseconds timeout, bool unified);

// --- listeners ------------------------------------------------------------------------------

/// Binds the mixed port and serves it on its own threads; logs the listening line or the
/// bind failure. False when it does not listen.
bool start_mixed_listener(Kernel& kernel);

/// Starts the REST controller on its own thread; logs its address or the failure.
bool start_controller(Kernel& kernel);

// --- TUN ------------------------------------------------------------------------------------

/// A TUN device with split default routes (only when a knob asks for a real device).
class Tun {
 public:
  static std::unique_ptr<Tun> open(const std::string& device, bool auto_route, std::string* error);
  ~Tun();

 private:
  Tun() = default;
  int fd_ = -1;
};

/// The adapter line of the configured TUN, `[TUN] Tun adapter listening at: ...`.
std::string tun_adapter_line(const TunConfig& tun);
/// Brings TUN up as configured: logs the adapter line or the start error (later, or never, when
/// a knob says so).
void start_tun(Kernel& kernel);
/// Switches TUN off (PATCH or the drop knob).
void stop_tun(Kernel& kernel, std::string_view why);

}  // namespace stand_in
