// What the kernel runtime's tests share: the stand-in kernel as a child process of the test
// with its log in a data directory, a run held in the state's kernel slot, a scripted fake
// controller, and hooks that record what the runtime asked of them.
//
// A test program that links kernel_fixture.cc enters a network namespace of its own before
// main, so the fixed ports 7899 and 9090 are never those of the machine (it needs root).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/state.h"
#include "kernel/hooks.h"

namespace kernel_testing {

/// True when the process runs in its own network namespace with loopback up.
bool in_own_network();

inline constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

/// A configuration for the stand-in: one http node "HK 1" at `node_port` in the group
/// "节点选择", the rules DOMAIN,localhost to the group, IP-CIDR 127.0.0.1/32 direct and MATCH
/// direct; mixed port 7899, controller 127.0.0.1:9090 with kSecret.
struct StandInConfig {
  std::string mode = "rule";
  bool tun = false;
  std::uint16_t node_port = 9;
  bool sniffer = true;
};
std::string stand_in_config(const StandInConfig& c);

/// The stand-in kernel installed from the carried archive into `<data_dir>/kernel` and started
/// there with the configuration, its output appended to mihomo.log as the program does, and
/// the extra environment entries (knobs). Killed and reaped when destroyed.
class StandIn : public larkspan::ChildProcess {
 public:
  StandIn(const std::filesystem::path& data_dir, const std::string& config,
          std::vector<std::string> env = {});
  ~StandIn() override;

  std::uint32_t pid() const override;
  bool exited() override;
  void kill() override;
  void wait() override;

  std::string log() const;
  /// Polls the log for the text (10 s at most).
  bool log_shows(std::string_view text) const;

 private:
  std::filesystem::path log_;
  int pid_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
};

/// A child that is alive until the test says otherwise.
class FakeChild : public larkspan::ChildProcess {
 public:
  std::uint32_t pid() const override { return 4242; }
  bool exited() override { return dead.load(); }
  void kill() override { dead = true; }
  void wait() override {}
  std::atomic<bool> dead{false};
};

/// Stores a run for the child in the state's kernel slot, as a successful start does.
void hold_run(larkspan::AppState& state, std::shared_ptr<larkspan::ChildProcess> child,
              const std::string& mode, const std::string& controller,
              const std::string& secret = kSecret);

/// Raises the epoch and takes the run out, as a disconnect does first.
void drop_run(larkspan::AppState& state);

/// Hooks that never touch the machine: no process is alive but our children, ports are probed
/// directly, the network never drifts, and the disconnect drops the run and answers as set in
/// `disconnect_status` (counted in `disconnects`).
struct RecordingHooks {
  explicit RecordingHooks(larkspan::AppState& state);
  larkspan::KernelHooks hooks;
  std::shared_ptr<std::atomic<int>> disconnects = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<larkspan::KernelStatus> disconnect_status;
};

/// One request as the fake controller received it.
struct Received {
  std::string method;
  std::string target;  // path and query as sent, still percent-encoded
  std::string body;
  httplib::Headers headers;
};

/// An HTTP server on a free loopback port whose every answer comes from `answer`.
class FakeController {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  using Script = std::function<Answer(const Received&)>;

  explicit FakeController(Script answer);
  ~FakeController();

  /// "127.0.0.1:{port}".
  std::string address() const;
  std::uint16_t port() const { return port_; }
  std::vector<Received> requests();
  /// Replaces the script.
  void set_script(Script answer);

 private:
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  Script script_;
  std::vector<Received> received_;
};

/// A web server on a free loopback port with fixed answers by path.
class LocalService {
 public:
  LocalService();
  ~LocalService();
  void answer(const std::string& path, int status, std::string body);
  std::string url(const std::string& path) const;
  std::uint16_t port() const { return port_; }
  int hits(const std::string& path);

 private:
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, int> hits_;
};

/// "The node": an HTTP CONNECT proxy (or, with `socks5`, a SOCKS5 proxy without
/// authentication) on a free loopback port that sends every tunnel to 127.0.0.1 at `far_port`
/// (or the requested port when 0), counts its tunnels and records the ports asked for.
class HttpNode {
 public:
  explicit HttpNode(std::uint16_t far_port = 0, bool socks5 = false);
  ~HttpNode();
  std::uint16_t port() const { return port_; }
  int tunnels() const { return tunnels_.load(); }
  /// The destination ports of the tunnels so far.
  std::vector<std::uint16_t> destinations();

 private:
  void serve(int client);
  std::uint16_t read_socks5_request(int client);
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t far_port_ = 0;
  bool socks5_ = false;
  std::thread thread_;
  std::atomic<int> tunnels_{0};
  std::mutex mu_;
  std::vector<std::uint16_t> destinations_;
};

/// Polls until done() holds, 10 s at most.
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kernel_testing
