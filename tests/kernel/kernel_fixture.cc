#include "kernel_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "client/http.h"
#include "stand_in_install.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kernel_testing {
namespace {

namespace fs = std::filesystem;

// Entered before main, while the process has one thread, so every later thread and child
// shares the namespace.
const bool kOwnNetwork = [] {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}();

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int connect_loopback(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void relay(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        return;
      }
    }
  }
}

template <class Server>
std::uint16_t serve_on_free_port(Server& server, std::thread& thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return static_cast<std::uint16_t>(port);
}

}  // namespace

bool in_own_network() { return kOwnNetwork; }

std::string stand_in_config(const StandInConfig& c) {
  return "proxies:\n"
         "  - {name: HK 1, type: http, server: 127.0.0.1, port: " +
         std::to_string(c.node_port) +
         "}\n"
         "proxy-groups:\n"
         "  - {name: 节点选择, type: select, proxies: [HK 1, DIRECT]}\n"
         "rules:\n"
         "  - DOMAIN,localhost,节点选择\n"
         "  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve\n"
         "  - MATCH,DIRECT\n"
         "mode: " +
         c.mode +
         "\n"
         "log-level: info\n"
         "mixed-port: 7899\n"
         "allow-lan: false\n"
         "bind-address: 127.0.0.1\n"
         "external-controller: 127.0.0.1:9090\n"
         "secret: " +
         kSecret +
         "\n"
         "tun:\n"
         "  enable: " +
         (c.tun ? "true" : "false") +
         "\n"
         "  stack: mips\n"
         "  device: Meta\n"
         "  auto-route: true\n"
         "sniffer:\n"
         "  enable: " +
         (c.sniffer ? "true" : "false") +
         "\n"
         "dns:\n"
         "  enable: true\n"
         "  enhanced-mode: fake-ip\n";
}

StandIn::StandIn(const fs::path& data_dir, const std::string& config,
                 std::vector<std::string> env) {
  const fs::path dir = data_dir / "kernel";
  auto exe = install_stand_in(dir);
  if (!exe) return;
  testing_support::write_text(dir / "config.yaml", config);
  log_ = dir / "mihomo.log";
  std::vector<std::string> args = {exe->string(), "-d", dir.string(), "-f",
                                   (dir / "config.yaml").string()};
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  pid_ = pid;
}

StandIn::~StandIn() {
  kill();
  wait();
}

std::uint32_t StandIn::pid() const { return static_cast<std::uint32_t>(pid_); }

bool StandIn::exited() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || reaped_) return true;
  int status = 0;
  reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
  return reaped_;
}

void StandIn::kill() {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

void StandIn::wait() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

std::string StandIn::log() const { return testing_support::read_text(log_); }

bool StandIn::log_shows(std::string_view text) const {
  return poll_until([&] { return log().find(text) != std::string::npos; });
}

void hold_run(larkspan::AppState& state, std::shared_ptr<larkspan::ChildProcess> child,
              const std::string& mode, const std::string& controller, const std::string& secret) {
  larkspan::KernelRun run;
  run.secret = secret;
  run.controller = controller;
  run.mode = mode;
  run.pid = child->pid();
  run.handle.kind = larkspan::KernelHandle::Kind::Child;
  run.handle.child = std::move(child);
  run.sample_time = std::chrono::steady_clock::now();
  run.connected_at_ms = 1700000000123;
  std::lock_guard lock(state.kernel.mu);
  state.kernel.value.run = std::move(run);
}

void drop_run(larkspan::AppState& state) {
  std::lock_guard lock(state.kernel.mu);
  state.kernel.value.epoch += 1;
  state.kernel.value.run.reset();
}

RecordingHooks::RecordingHooks(larkspan::AppState& state)
    : hooks(larkspan::default_kernel_hooks(state)),
      disconnect_status(std::make_shared<larkspan::KernelStatus>()) {
  disconnect_status->message = "已断开。系统代理已按记录恢复。";
  hooks.pid_alive = [](std::uint32_t) { return false; };
  hooks.own_kernel_alive = [](const std::filesystem::path&, std::uint32_t) { return false; };
  hooks.port_listening = [](std::uint16_t port) {
    return larkspan::http::probe_tcp("127.0.0.1", port, std::chrono::milliseconds(50));
  };
  hooks.read_network = []() -> std::optional<larkspan::NetworkCheck> { return std::nullopt; };
  hooks.disconnect = [&state, count = disconnects, status = disconnect_status] {
    drop_run(state);
    ++*count;
    return *status;
  };
}

FakeController::FakeController(Script answer) : script_(std::move(answer)) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Received r{req.method, req.target, req.body, req.headers};
    Script script;
    {
      std::lock_guard lock(mu_);
      received_.push_back(r);
      script = script_;
    }
    const Answer a = script(r);
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, a.content_type.c_str());
  };
  server_.Get(".*", handle);
  server_.Put(".*", handle);
  server_.Patch(".*", handle);
  port_ = serve_on_free_port(server_, thread_);
}

FakeController::~FakeController() {
  server_.stop();
  thread_.join();
}

std::string FakeController::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<Received> FakeController::requests() {
  std::lock_guard lock(mu_);
  return received_;
}

void FakeController::set_script(Script answer) {
  std::lock_guard lock(mu_);
  script_ = std::move(answer);
}

LocalService::LocalService() {
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // A delay test that measures 0 ms counts as failed, as with the real kernel; a loopback
    // page answers within a millisecond, so the HEAD requests of a delay test take a little.
    if (req.method == "HEAD") std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::lock_guard lock(mu_);
    ++hits_[req.path];
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.first;
    if (!it->second.second.empty()) res.set_content(it->second.second, "application/json");
  });
  port_ = serve_on_free_port(server_, thread_);
}

LocalService::~LocalService() {
  server_.stop();
  thread_.join();
}

void LocalService::answer(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  answers_[path] = {status, std::move(body)};
}

std::string LocalService::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int LocalService::hits(const std::string& path) {
  std::lock_guard lock(mu_);
  return hits_[path];
}

HttpNode::HttpNode(std::uint16_t far_port, bool socks5) : far_port_(far_port), socks5_(socks5) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(fd_, 16), 0);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] { serve(c); }).detach();
    }
  });
}

HttpNode::~HttpNode() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

std::vector<std::uint16_t> HttpNode::destinations() {
  std::lock_guard lock(mu_);
  return destinations_;
}

// Greeting, "no authentication", then CONNECT to an IPv4 address or a name: the port, or 0.
std::uint16_t HttpNode::read_socks5_request(int c) {
  auto read_n = [c](unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(c, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  unsigned char buf[300];
  if (!read_n(buf, 2) || buf[0] != 5 || !read_n(buf + 2, buf[1])) return 0;
  ::send(c, "\x05\x00", 2, MSG_NOSIGNAL);
  if (!read_n(buf, 4) || buf[0] != 5 || buf[1] != 1) return 0;
  std::size_t addr = 0;
  if (buf[3] == 1) {
    addr = 4;
  } else if (buf[3] == 3) {
    if (!read_n(buf + 4, 1)) return 0;
    addr = buf[4];
    if (!read_n(buf + 5, addr)) return 0;
    addr = 0;
  } else {
    return 0;
  }
  unsigned char tail[6];
  if (!read_n(tail, addr + 2)) return 0;
  return static_cast<std::uint16_t>(tail[addr] << 8 | tail[addr + 1]);
}

// "CONNECT host:port HTTP/1.1" and its head: the port, or 0.
static std::uint16_t read_connect_request(int c) {
  std::string head;
  char ch = 0;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
         ::recv(c, &ch, 1, 0) == 1) {
    head.push_back(ch);
  }
  const auto space = head.find(' ');
  const auto colon = head.rfind(':', head.find(' ', space + 1));
  if (!head.starts_with("CONNECT ") || colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(head.c_str() + colon + 1));
}

void HttpNode::serve(int c) {
  const std::uint16_t port = socks5_ ? read_socks5_request(c) : read_connect_request(c);
  const int up = port == 0 ? -1 : connect_loopback(far_port_ != 0 ? far_port_ : port);
  if (up < 0) {
    if (socks5_) {
      ::send(c, "\x05\x05\x00\x01\0\0\0\0\0\0", 10, MSG_NOSIGNAL);
    } else {
      ::send(c, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28, MSG_NOSIGNAL);
    }
  } else {
    {
      std::lock_guard lock(mu_);
      destinations_.push_back(port);
    }
    ++tunnels_;
    if (socks5_) {
      ::send(c, "\x05\x00\x00\x01\0\0\0\0\0\0", 10, MSG_NOSIGNAL);
    } else {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    }
    relay(c, up);
    ::close(up);
  }
  ::close(c);
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace kernel_testing
