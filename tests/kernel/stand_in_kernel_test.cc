// The stand-in kernel as the client meets it: installed from the carried archive, started as a
// child with a configuration, watched through its log, its mixed port and its controller.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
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

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/install.h"
#include "support/hanging_peer.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
using Clock = std::chrono::steady_clock;

// The fixed ports 7899 and 9090 are only ever bound in a network namespace of this process,
// entered before any thread exists so that every later thread and child shares it.
const bool kOwnNetwork = [] {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}();

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
constexpr const char* kNodePassword = "node-pass-4f1c";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

/// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool tcp_connects(std::uint16_t port) {
  int s = connect_loopback(port);
  if (s >= 0) ::close(s);
  return s >= 0;
}

template <class F>
bool poll_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// --- peers of the test ----------------------------------------------------------------------

void relay(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        return;
      }
    }
  }
}

bool read_n(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

int listen_any_port(std::uint16_t* port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(s, 16), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

// "The node": a SOCKS5 server with a user name and password that sends every destination to
// 127.0.0.1 and counts what it carried.
class SocksNode {
 public:
  SocksNode() {
    fd_ = listen_any_port(&port_);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~SocksNode() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connects() const { return connects_.load(); }
  std::string last_host() {
    std::lock_guard lock(mu_);
    return last_host_;
  }

 private:
  void serve(int c) {
    unsigned char hello[2];
    std::string methods;
    bool ok = read_n(c, hello, 2) && hello[0] == 5;
    if (ok) {
      methods.resize(hello[1]);
      ok = read_n(c, methods.data(), methods.size()) && methods.find('\x02') != std::string::npos;
    }
    ok = ok && ::send(c, "\x05\x02", 2, MSG_NOSIGNAL) == 2;
    unsigned char ver = 0, len = 0;
    std::string user, pass;
    ok = ok && read_n(c, &ver, 1) && read_n(c, &len, 1);
    if (ok) user.resize(len);
    ok = ok && read_n(c, user.data(), len) && read_n(c, &len, 1);
    if (ok) pass.resize(len);
    ok = ok && read_n(c, pass.data(), len) && user == "node-user" && pass == kNodePassword;
    if (!ok) {
      ::send(c, "\x01\x01", 2, MSG_NOSIGNAL);
      ::close(c);
      return;
    }
    ::send(c, "\x01\x00", 2, MSG_NOSIGNAL);
    unsigned char req[4];
    std::string host;
    ok = read_n(c, req, 4) && req[1] == 1;
    if (ok && req[3] == 3) {
      ok = read_n(c, &len, 1);
      host.resize(len);
      ok = ok && read_n(c, host.data(), len);
    } else if (ok && req[3] == 1) {
      unsigned char a[4];
      ok = read_n(c, a, 4);
      host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
             std::to_string(a[3]);
    } else {
      ok = false;
    }
    unsigned char pb[2];
    ok = ok && read_n(c, pb, 2);
    if (!ok) {
      ::close(c);
      return;
    }
    {
      std::lock_guard lock(mu_);
      last_host_ = host;
    }
    connects_++;
    int up = connect_loopback(static_cast<std::uint16_t>((pb[0] << 8) | pb[1]));
    if (up < 0) {
      ::send(c, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10, MSG_NOSIGNAL);
    } else {
      ::send(c, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10, MSG_NOSIGNAL);
      relay(c, up);
    }
    if (up >= 0) ::close(up);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> connects_{0};
  std::mutex mu_;
  std::string last_host_;
};

// The web the traffic goes to: a page and the delay-test answer. It notes every HEAD request
// with the port it came from, which tells the requests of one connection apart.
class Target {
 public:
  Target() {
    auto page = [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content("hello through the kernel", "text/plain");
    };
    server_.Get("/hello", page);
    server_.Get("/generate_204", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 204;
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Target() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  /// The source ports of the HEAD requests since the last call.
  std::vector<int> take_heads() {
    std::lock_guard lock(mu_);
    return std::exchange(heads_, {});
  }

 private:
  void note(const httplib::Request& req) {
    if (req.method != "HEAD") return;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(req.remote_port);
    }
    // Loopback answers in well under a millisecond, and a delay of 0 counts as a failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> heads_;
};

// --- the kernel -----------------------------------------------------------------------------

std::string make_config(std::uint16_t node_port, std::string_view mode, bool tun) {
  std::string text = R"(proxies:
  - name: HK 1
    type: socks5
    server: 127.0.0.1
    port: NODE_PORT
    username: node-user
    password: NODE_PASSWORD
  - name: JP 2
    type: vmess
    server: 127.0.0.1
    port: 9
    uuid: !!str 6f1c2f2e-0000-4000-8000-000000000000
    ws-opts: !custom {path: /ws, headers: {Host: example.test}}
proxy-groups:
  - name: 节点选择
    type: select
    proxies: [HK 1, JP 2, DIRECT]
  - name: 自动选择
    type: url-test
    proxies: [HK 1]
    url: http://127.0.0.1/generate_204
  - name: 负载/均衡  # sent as %2F in paths
    type: load-balance
    proxies: [HK 1, JP 2]
  - name: 链式
    type: relay
    proxies: [HK 1, JP 2]
rules:
  - DOMAIN,localhost,节点选择
  - DOMAIN-KEYWORD,blocked,REJECT
  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve
  - PROCESS-NAME,curl,REJECT
  - MATCH,DIRECT
x-subscription-extra: !<tag:larkspan.test,2026:thing> {a: 1, b: [1, 2]}
mode: MODE
log-level: info
mixed-port: 7899
port: 0
socks-port: 0
redir-port: 0
tproxy-port: 0
allow-lan: false
bind-address: 127.0.0.1
external-controller: 127.0.0.1:9090
secret: SECRET
tun:
  enable: TUN
  stack: mips
  device: Meta
  auto-route: true
  auto-detect-interface: true
  dns-mode: native
  dns-hijack:
    - any:53
    - tcp://any:53
geodata-mode: false
geo-auto-update: false
unified-delay: true
tcp-concurrent: false
find-process-mode: strict
sniffer:
  enable: true
  parse-pure-ip: true
  force-dns-mapping: true
  override-destination: false
  sniff:
    HTTP:
      ports: [80, 443]
      override-destination: false
    TLS:
      ports: [443]
  skip-domain: ['+.push.example.test']
  skip-dst-address: [91.105.192.0/23, 2001:67c:4e8::/48]
dns:
  fake-ip-filter: ['*', +.lan, +.local, time.*.com, ntp.*.com, +.market.example.test]
profile:
  store-selected: true
  store-fake-ip: true
)";
  auto put = [&](std::string_view key, const std::string& value) {
    text.replace(text.find(key), key.size(), value);
  };
  put("NODE_PORT", std::to_string(node_port));
  put("NODE_PASSWORD", kNodePassword);
  put("MODE", std::string(mode));
  put("SECRET", kSecret);
  put("TUN", tun ? "true" : "false");
  return text;
}

/// The configuration with the first occurrence of `from` replaced by `to`.
std::string with(std::string config, std::string_view from, std::string_view to) {
  auto at = config.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) config.replace(at, from.size(), to);
  return config;
}

class Kernel {
 public:
  /// Installs the carried kernel under `dir`, writes the configuration and starts it with the
  /// extra environment entries, its output appended to mihomo.log as the client does.
  Kernel(const fs::path& dir, const std::string& config, std::vector<std::string> env = {}) {
    kernel_dir_ = dir / "kernel";
    auto exe = larkspan::runtime::install_kernel(kernel_dir_, larkspan::runtime::carried_kernel());
    if (!exe.ok()) {
      ADD_FAILURE() << larkspan::runtime::install_error_message(exe.error());
      return;
    }
    write_text(kernel_dir_ / "config.yaml", config);
    log_ = kernel_dir_ / "mihomo.log";
    std::vector<std::string> args = {exe->string(), "-d", kernel_dir_.string(), "-f",
                                     (kernel_dir_ / "config.yaml").string()};
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A process group of its own, as the client starts it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Kernel() {
    if (pid_ > 0) stop(SIGKILL);
  }

  std::string log() const { return read_text(log_); }
  bool log_shows(std::string_view text) const {
    return poll_until([&] { return log().find(text) != std::string::npos; });
  }
  /// Kills the whole process group, as the client ends a kernel's process tree, and reaps it.
  void kill_group() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  /// Sends the signal and reaps the process; gives its wait status.
  int stop(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  /// The exit status when the process ended by itself within the limit, else -1.
  int exit_status() {
    int status = 0;
    bool gone = poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!gone) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool exits_by_itself() { return exit_status() >= 0; }
  /// Polls until the controller answers /version.
  bool controller_answers() const {
    httplib::Client c("127.0.0.1", 9090);
    return poll_until([&] {
      auto res = c.Get("/version", {{"Authorization", std::string("Bearer ") + kSecret}});
      return res && res->status == 200;
    });
  }

 private:
  fs::path kernel_dir_;
  fs::path log_;
  pid_t pid_ = -1;
};

// Percent-encodes every byte but A-Z, a-z, 0-9 and "-._~", as the client does for paths.
std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

httplib::Headers bearer(const std::string& secret = kSecret) {
  return {{"Authorization", "Bearer " + secret}};
}

json get_json(httplib::Client& c, const std::string& path) {
  auto res = c.Get(path.c_str(), bearer());
  EXPECT_TRUE(res) << path;
  if (!res) return json();
  EXPECT_EQ(res->status, 200) << path;
  return json::parse(res->body, nullptr, false);
}

struct Fetched {
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

/// GETs a URL through the proxy ("http://..." or "socks5h://..."); with `tunnel`, an HTTP proxy
/// is asked for a CONNECT tunnel instead of the absolute-URI form.
Fetched fetch(const std::string& url, const std::string& proxy, bool tunnel = false) {
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  }
  curl_easy_cleanup(curl);
  return f;
}

class StandInKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_.set_url_encode(false);
    ASSERT_TRUE(kOwnNetwork) << "the test needs a network namespace of its own (run as root)";
  }
  std::string http_proxy() const { return "http://127.0.0.1:7899"; }
  std::string socks_proxy() const { return "socks5h://127.0.0.1:7899"; }
  std::string url(const std::string& host, const std::string& path = "/hello") const {
    return "http://" + host + ":" + std::to_string(target_.port()) + path;
  }

  TempDir dir_;
  SocksNode node_;
  Target target_;
  httplib::Client controller_{"127.0.0.1", 9090};
};

/// True when `text` has the shape: "#" stands for a decimal digit, "%" for a lower-case
/// hexadecimal digit, every other character for itself.
bool shaped(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (shape[i] == '#'   ? !digit
        : shape[i] == '%' ? !digit && !(c >= 'a' && c <= 'f')
                          : c != shape[i]) {
      return false;
    }
  }
  return true;
}

// A log line: time="<RFC 3339 with nanoseconds>" level=<level> msg=<text, quoted when needed>.
bool log_line_shaped(std::string_view line) {
  constexpr std::string_view kTime = "time=\"####-##-##T##:##:##.#########";
  if (line.size() < kTime.size() || !shaped(line.substr(0, kTime.size()), kTime)) return false;
  line.remove_prefix(kTime.size());
  if (line.starts_with("Z")) {
    line.remove_prefix(1);
  } else if (line.size() >= 6 &&
             (shaped(line.substr(0, 6), "+##:##") || shaped(line.substr(0, 6), "-##:##"))) {
    line.remove_prefix(6);
  } else {
    return false;
  }
  bool level = false;
  for (std::string_view name : {"debug", "info", "warning", "error", "fatal"}) {
    const std::string head = "\" level=" + std::string(name) + " msg=";
    if (line.starts_with(head)) {
      line.remove_prefix(head.size());
      level = true;
      break;
    }
  }
  if (!level || line.empty()) return false;
  if (line.front() != '"') {
    return std::all_of(line.begin(), line.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._/@^+", c) != nullptr;
    });
  }
  // A quoted text: ends at its only unescaped quote.
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return i + 1 == line.size();
    }
  }
  return false;
}

// --- tests ------------------------------------------------------------------------------------

TEST_F(StandInKernel, ListensAndForwardsHttpAndSocksThroughTheNode) {
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", false));
  ASSERT_TRUE(kernel.log_shows("Mixed(http+socks) proxy listening at: 127.0.0.1:7899"));
  EXPECT_TRUE(tcp_connects(7899));

  struct Case {
    const char* what;
    std::string url;
    std::string proxy;
    bool tunnel;
    bool via_node;
  } cases[] = {
      {"http absolute URI, rule to the group", url("localhost"), http_proxy(), false, true},
      {"http CONNECT, rule to the group", url("localhost"), http_proxy(), true, true},
      {"socks5, rule to the group", url("localhost"), socks_proxy(), false, true},
      {"http, IP rule to DIRECT", url("127.0.0.1"), http_proxy(), false, false},
      {"socks5, IP rule to DIRECT", url("127.0.0.1"), socks_proxy(), false, false},
  };
  for (const auto& c : cases) {
    const int before = node_.connects();
    Fetched f = fetch(c.url, c.proxy, c.tunnel);
    EXPECT_EQ(f.status, 200) << c.what;
    EXPECT_EQ(f.body, "hello through the kernel") << c.what;
    EXPECT_EQ(node_.connects() - before, c.via_node ? 1 : 0) << c.what;
  }
  EXPECT_EQ(node_.last_host(), "localhost");

  // REJECT answers without reaching anything.
  const int before = node_.connects();
  EXPECT_NE(fetch("http://blocked.test/", http_proxy()).status, 200);
  EXPECT_EQ(node_.connects(), before);

  // Neither the controller secret nor a node's password reaches the log.
  EXPECT_EQ(kernel.log().find(kSecret), std::string::npos);
  EXPECT_EQ(kernel.log().find(kNodePassword), std::string::npos);
}

TEST_F(StandInKernel, ControllerAnswersOnlyTheRightSecret) {
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", false));
  ASSERT_TRUE(kernel.log_shows("RESTful API listening at: 127.0.0.1:9090"));
  for (const auto& headers :
       {httplib::Headers{}, bearer("wrong"), bearer(std::string(kSecret) + "x"),
        httplib::Headers{{"Authorization", kSecret}}}) {
    auto res = controller_.Get("/version", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  EXPECT_EQ(get_json(controller_, "/version"), json({{"meta", true}, {"version", "v1.19.33"}}));

  json configs = get_json(controller_, "/configs");
  EXPECT_EQ(configs["mode"], "rule");
  EXPECT_EQ(configs["mixed-port"], 7899);
  EXPECT_EQ(configs["sniffing"], true);
  EXPECT_EQ(configs["tun"]["enable"], false);
}

TEST_F(StandInKernel, ControllerWithoutASecretAnswersEveryone) {
  Kernel kernel(dir_.path(), with(make_config(node_.port(), "rule", false),
                                  std::string("secret: ") + kSecret, "secret: ''"));
  ASSERT_TRUE(kernel.log_shows("RESTful API listening at: 127.0.0.1:9090"));
  for (const auto& headers : {httplib::Headers{}, bearer("anything")}) {
    auto res = controller_.Get("/configs", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(StandInKernel, ListsTheBuiltInsNodesAndGroups) {
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", false));
  ASSERT_TRUE(kernel.controller_answers());
  json proxies = get_json(controller_, "/proxies")["proxies"];
  struct Case {
    std::string name;
    std::string type;
    bool selectable;  // has "now" and "all"
  } cases[] = {
      {"DIRECT", "Direct", false},
      {"REJECT", "Reject", false},
      {"REJECT-DROP", "RejectDrop", false},
      {"PASS", "Pass", false},
      {"COMPATIBLE", "Compatible", false},
      {"HK 1", "Socks5", false},
      {"JP 2", "Vmess", false},
      {"节点选择", "Selector", true},
      {"自动选择", "URLTest", true},
      {"负载/均衡", "LoadBalance", false},
      {"链式", "Relay", false},
      {"GLOBAL", "Selector", true},
  };
  EXPECT_EQ(proxies.size(), std::size(cases)) << proxies.dump();
  for (const auto& c : cases) {
    const json& entry = proxies[c.name];
    EXPECT_EQ(entry["name"], c.name);
    EXPECT_EQ(entry["type"], c.type) << c.name;
    EXPECT_TRUE(entry["history"].is_array()) << c.name;
    EXPECT_EQ(entry.contains("now"), c.selectable) << c.name;
    EXPECT_EQ(entry.contains("all"), c.selectable) << c.name;
    EXPECT_EQ(get_json(controller_, "/proxies/" + url_encode(c.name)), entry) << c.name;
  }
  EXPECT_EQ(proxies["节点选择"]["now"], "HK 1");
  EXPECT_EQ(proxies["节点选择"]["all"], json({"HK 1", "JP 2", "DIRECT"}));
  EXPECT_EQ(proxies["GLOBAL"]["now"], "DIRECT");
  EXPECT_EQ(proxies["GLOBAL"]["all"], json({"DIRECT", "REJECT", "HK 1", "JP 2", "节点选择",
                                            "自动选择", "负载/均衡", "链式"}));
  auto unknown = controller_.Get("/proxies/nothing", bearer());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json::parse(unknown->body, nullptr, false), json({{"message", "Resource not found"}}));
}

TEST_F(StandInKernel, SelectsNodesAndFollowsTheMode) {
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", false));
  ASSERT_TRUE(kernel.log_shows("Mixed(http+socks) proxy listening at: 127.0.0.1:7899"));
  auto put_body = [&](const std::string& group, const std::string& body) {
    return controller_.Put(("/proxies/" + url_encode(group)).c_str(), bearer(), body,
                           "application/json");
  };
  auto put = [&](const std::string& group, const std::string& name) {
    auto res = put_body(group, json{{"name", name}}.dump());
    return res ? res->status : 0;
  };
  const std::string not_member = "Selector update error: proxy not exist";
  struct Case {
    std::string group;
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {"没有这个组", R"({"name":"HK 1"})", 404, "Resource not found"},
      {"HK 1", R"({"name":"HK 1"})", 400, "Must be a Selector"},
      {"DIRECT", R"({"name":"DIRECT"})", 400, "Must be a Selector"},
      {"负载/均衡", R"({"name":"HK 1"})", 400, "Must be a Selector"},
      {"链式", R"({"name":"HK 1"})", 400, "Must be a Selector"},
      {"节点选择", R"({"name":"没有这个节点"})", 400, not_member},
      {"节点选择", R"({"name":"自动选择"})", 400, not_member},  // a group, not a member
      {"GLOBAL", R"({"name":"REJECT-DROP"})", 400, not_member},
      {"节点选择", R"({})", 400, "Body invalid"},
      {"节点选择", "HK 1", 400, "Body invalid"},
  };
  for (const auto& c : refused) {
    auto res = put_body(c.group, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.group << " " << c.body;
    EXPECT_EQ(json::parse(res->body, nullptr, false), json({{"message", c.message}}))
        << c.group << " " << c.body;
  }
  EXPECT_EQ(get_json(controller_, "/proxies/" + url_encode("节点选择"))["now"], "HK 1");
  EXPECT_EQ(put("自动选择", "HK 1"), 204);
  ASSERT_EQ(put("节点选择", "DIRECT"), 204);
  EXPECT_EQ(get_json(controller_, "/proxies")["proxies"]["节点选择"]["now"], "DIRECT");
  int before = node_.connects();
  EXPECT_EQ(fetch(url("localhost"), http_proxy()).status, 200);
  EXPECT_EQ(node_.connects(), before) << "the group now goes direct";

  // Global mode sends everything, here even the IP rule's traffic, through GLOBAL's choice.
  auto patched =
      controller_.Patch("/configs", bearer(), R"({"mode":"global"})", "application/json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->status, 204);
  ASSERT_EQ(put("GLOBAL", "HK 1"), 204);
  EXPECT_EQ(get_json(controller_, "/configs")["mode"], "global");
  before = node_.connects();
  EXPECT_EQ(fetch(url("127.0.0.1"), socks_proxy()).status, 200);
  EXPECT_EQ(node_.connects(), before + 1);
}

std::string delay_path(const std::string& name, const std::optional<std::string>& target,
                       const std::string& timeout) {
  std::string path = "/proxies/" + url_encode(name) + "/delay?";
  if (target) path += "url=" + url_encode(*target) + "&";
  return path + "timeout=" + timeout + "&expected=204";
}

TEST_F(StandInKernel, MeasuresDelaysWithHeadRequestsThroughTheRoute) {
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", false));
  ASSERT_TRUE(kernel.controller_answers());
  testing_support::HangingPeer silent;
  // A TLS target whose certificate the kernel has no reason to trust: only the time counts.
  fake_panel::TestServer tls(testing_support::test_server_tls());
  std::mutex tls_mu;
  std::vector<int> tls_heads;
  tls.handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {
      std::lock_guard lock(tls_mu);
      tls_heads.push_back(req.remote_port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    res.status = 204;
  });
  const std::string ok = url("localhost", "/generate_204");
  const std::string failed = "An error occurred in the delay test";
  struct Case {
    std::string what;
    std::string name;
    std::optional<std::string> target;
    std::string timeout;
    int status;
    std::string message;  // of a refusal
    int node_connects;
  } cases[] = {
      {"a node", "HK 1", ok, "5000", 200, "", 1},
      {"a group, through its choice", "节点选择", ok, "5000", 200, "", 1},
      {"a group with a slash in its name", "负载/均衡", ok, "5000", 200, "", 1},
      {"direct", "DIRECT", url("127.0.0.1", "/generate_204"), "5000", 200, "", 0},
      {"another status than expected", "HK 1", url("localhost", "/hello"), "5000", 200, "", 1},
      {"the largest time limit", "HK 1", ok, "32767", 200, "", 1},
      {"a time limit beyond 16 bits", "HK 1", ok, "32768", 400, "Body invalid", 0},
      {"a time limit of 0", "HK 1", ok, "0", 400, "Body invalid", 0},
      {"a negative time limit", "HK 1", ok, "-5", 400, "Body invalid", 0},
      {"no time limit", "HK 1", ok, "", 400, "Body invalid", 0},
      {"no url", "HK 1", std::nullopt, "5000", 503, failed, 0},
      {"an url that is not http", "DIRECT", "ftp://127.0.0.1/", "5000", 503, failed, 0},
      {"https", "DIRECT", tls.url("/generate_204"), "5000", 200, "", 0},
      {"a refused connection", "DIRECT", "http://" + testing_support::refused_host() + "/", "5000",
       503, failed, 0},
      {"reject", "REJECT", ok, "5000", 503, failed, 0},
      {"a target that never answers", "DIRECT", silent.url("/"), "200", 504, "Timeout", 0},
      {"a TLS target that never answers", "DIRECT", silent.url("/", "https"), "200", 504, "Timeout",
       0},
      {"an unknown name", "没有这个节点", ok, "1000", 404, "Resource not found", 0},
  };
  for (const auto& c : cases) {
    const int before = node_.connects();
    auto res = controller_.Get(delay_path(c.name, c.target, c.timeout).c_str(), bearer());
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    json body = json::parse(res->body, nullptr, false);
    if (c.status == 200) {
      EXPECT_TRUE(body["delay"].is_number_integer() && body["delay"].get<int>() > 0) << res->body;
      // Unified delay: the second of two HEAD requests on one connection is timed.
      std::vector<int> heads = target_.take_heads();
      if (c.target->starts_with("https")) {
        std::lock_guard lock(tls_mu);
        heads = std::exchange(tls_heads, {});
      }
      EXPECT_EQ(heads.size(), 2u) << c.what;
      EXPECT_TRUE(heads.size() == 2 && heads[0] == heads[1]) << c.what;
    } else {
      EXPECT_EQ(body, json({{"message", c.message}})) << c.what;
    }
    EXPECT_EQ(node_.connects() - before, c.node_connects) << c.what;
  }
}

TEST_F(StandInKernel, TimesTheFirstHeadRequestWithoutUnifiedDelay) {
  Kernel kernel(dir_.path(), with(make_config(node_.port(), "rule", false), "unified-delay: true",
                                  "unified-delay: false"));
  ASSERT_TRUE(kernel.controller_answers());
  const int before = node_.connects();
  auto res = controller_.Get(delay_path("HK 1", url("localhost", "/generate_204"), "5000").c_str(),
                             bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(target_.take_heads().size(), 1u);
  EXPECT_EQ(node_.connects(), before + 1);
}

// Opens a CONNECT tunnel through the mixed port and keeps it open.
int open_tunnel(const std::string& authority) {
  int s = connect_loopback(7899);
  EXPECT_GE(s, 0);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  char reply[64] = {};
  EXPECT_GT(::recv(s, reply, sizeof reply - 1, 0), 0);
  EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 200", 0), 0u) << reply;
  return s;
}

TEST_F(StandInKernel, CountsConnectionsWithTheirChains) {
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", false));
  ASSERT_TRUE(kernel.log_shows("Mixed(http+socks) proxy listening at: 127.0.0.1:7899"));
  // No connection yet: the list is null, and memory is 0 as no memory stream is read.
  EXPECT_EQ(
      get_json(controller_, "/connections"),
      json({{"downloadTotal", 0}, {"uploadTotal", 0}, {"connections", nullptr}, {"memory", 0}}));
  ASSERT_EQ(fetch(url("localhost"), http_proxy()).status, 200);
  int via_node = open_tunnel("localhost:" + std::to_string(target_.port()));
  int direct = open_tunnel("127.0.0.1:" + std::to_string(target_.port()));

  json c = get_json(controller_, "/connections");
  EXPECT_GT(c["uploadTotal"].get<std::uint64_t>(), 0u);
  EXPECT_GT(c["downloadTotal"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(c["memory"], 0);
  std::vector<json> chains;
  std::set<std::string> ids;
  for (const auto& conn : c["connections"]) {
    chains.push_back(conn["chains"]);
    ids.insert(conn.value("id", ""));
    const std::string id = conn.value("id", "");
    EXPECT_TRUE(shaped(id, "%%%%%%%%-%%%%-4%%%-%%%%-%%%%%%%%%%%%") &&
                std::strchr("89ab", id[19]) != nullptr)
        << conn.dump();
  }
  EXPECT_EQ(chains.size(), 2u) << c.dump();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(std::find(chains.begin(), chains.end(), json({"HK 1", "节点选择"})), chains.end());
  EXPECT_NE(std::find(chains.begin(), chains.end(), json({"DIRECT"})), chains.end());

  ::close(via_node);
  ::close(direct);
  EXPECT_TRUE(
      poll_until([&] { return get_json(controller_, "/connections")["connections"].is_null(); }));
}

TEST_F(StandInKernel, ChangesSettingsOnlyForAValidBody) {
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", false));
  ASSERT_TRUE(kernel.controller_answers());
  auto patch = [&](const std::string& body) {
    auto res = controller_.Patch("/configs", bearer(), body, "application/json");
    return res ? res->status : 0;
  };
  // Each refused body would switch to global mode if any part of it were applied.
  for (const char* body :
       {"not json", "[]", R"("global")", R"({"mode":"tun"})", R"({"mode":"Global"})",
        R"({"mode":1})", R"({"mode":"global","sniffing":"yes"})", R"({"mode":"global","tun":true})",
        R"({"mode":"global","tun":{"enable":"no"}})"}) {
    auto res = controller_.Patch("/configs", bearer(), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(json::parse(res->body, nullptr, false), json({{"message", "Body invalid"}})) << body;
    EXPECT_EQ(get_json(controller_, "/configs")["mode"], "rule") << body;
  }
  struct Case {
    std::string body;
    std::string mode;
    bool sniffing;
  } accepted[] = {
      {"{}", "rule", true},
      {R"({"mode":"global","tun":{"enable":false}})", "global", true},
      {R"({"mode":"direct"})", "direct", true},
      {R"({"sniffing":false})", "direct", false},
      {R"({"mode":"rule","sniffing":true})", "rule", true},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(patch(c.body), 204) << c.body;
    json configs = get_json(controller_, "/configs");
    EXPECT_EQ(configs["mode"], c.mode) << c.body;
    EXPECT_EQ(configs["sniffing"], c.sniffing) << c.body;
  }
}

TEST_F(StandInKernel, CannotTurnSniffingOnWhenTheSnifferIsOff) {
  Kernel kernel(dir_.path(), with(make_config(node_.port(), "rule", false),
                                  "sniffer:\n  enable: true", "sniffer:\n  enable: false"));
  ASSERT_TRUE(kernel.controller_answers());
  EXPECT_EQ(get_json(controller_, "/configs")["sniffing"], false);
  auto res = controller_.Patch("/configs", bearer(), R"({"sniffing":true})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(get_json(controller_, "/configs")["sniffing"], false);
}

TEST_F(StandInKernel, SurvivesAClientThatClosesEarly) {
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", true));
  ASSERT_TRUE(kernel.log_shows("[TUN] Tun adapter listening at:"));
  // The client's TUN-off request: the head, then the body, one read of 128 bytes, close.
  int s = connect_loopback(9090);
  ASSERT_GE(s, 0);
  const std::string head = std::string("PATCH /configs HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n") +
                           "Authorization: Bearer " + kSecret +
                           "\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
                           "Connection: close\r\n\r\n";
  ::send(s, head.data(), head.size(), MSG_NOSIGNAL);
  ::send(s, R"({"tun":{"enable":false}})", 24, MSG_NOSIGNAL);
  char reply[128];
  ::recv(s, reply, sizeof reply, 0);
  ::close(s);

  EXPECT_EQ(get_json(controller_, "/configs")["tun"]["enable"], false);
  EXPECT_TRUE(get_json(controller_, "/version").is_object());
}

TEST_F(StandInKernel, StopsOnSignalsWithoutKeepingItsPort) {
  for (int sig : {SIGTERM, SIGKILL}) {
    TempDir dir;
    Kernel kernel(dir.path(), make_config(node_.port(), "rule", false));
    ASSERT_TRUE(kernel.log_shows("Mixed(http+socks) proxy listening at: 127.0.0.1:7899"));
    ASSERT_TRUE(poll_until([] { return tcp_connects(7899); }));
    int open = open_tunnel("127.0.0.1:" + std::to_string(target_.port()));
    int status = kernel.stop(sig);
    EXPECT_TRUE(sig == SIGKILL ? WIFSIGNALED(status)
                               : (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << sig;
    EXPECT_FALSE(tcp_connects(7899)) << sig;
    EXPECT_FALSE(tcp_connects(9090)) << sig;
    ::close(open);
  }
}

void expect_log_format(const std::string& log, const std::string& what) {
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(log_line_shaped(line)) << what << ": " << line;
  }
}

TEST_F(StandInKernel, WritesOnlyTheLinesOfTheConfiguredLevel) {
  const std::string listening = "Mixed(http+socks) proxy listening at: 127.0.0.1:7899";
  const std::string api = "RESTful API listening at: 127.0.0.1:9090";
  const std::string bind_failure = "Start Mixed(http+socks) server error:";
  const std::string start = "Start initial configuration in progress";
  const std::string signal = "received signal 15, exiting";
  struct Case {
    std::string level;
    bool refuse_bind;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"debug", false, {start, listening, api, signal}, {}},
      {"info", false, {start, listening, api, signal}, {}},
      {"warning", true, {bind_failure, signal}, {start, api}},
      {"warning", false, {signal}, {start, listening, api}},
      {"error", true, {bind_failure}, {start, api, signal}},
      {"silent", true, {}, {start, bind_failure, api, signal}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Kernel kernel(
        dir.path(),
        with(make_config(node_.port(), "rule", false), "log-level: info", "log-level: " + c.level),
        c.refuse_bind ? std::vector<std::string>{"LARKSPAN_STAND_IN_REFUSE_BIND=1"}
                      : std::vector<std::string>{});
    ASSERT_TRUE(kernel.controller_answers()) << c.level;
    EXPECT_EQ(get_json(controller_, "/configs")["log-level"], c.level);
    // The start lines all come before the stop signal is taken, so the log is complete here.
    int status = kernel.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.level;
    const std::string log = kernel.log();
    for (const auto& text : c.shown)
      EXPECT_NE(log.find(text), std::string::npos) << c.level << " " << text << "\n" << log;
    for (const auto& text : c.hidden)
      EXPECT_EQ(log.find(text), std::string::npos) << c.level << " " << text << "\n" << log;
    if (c.level == "silent") {
      EXPECT_EQ(log, "");
    }
    expect_log_format(log, c.level);
  }
}

TEST_F(StandInKernel, ReportsEachCarriedTunStackInItsOwnSpelling) {
  struct Case {
    std::string stack_line;
    std::string spelling;
  } cases[] = {
      {"  stack: mips\n", "Mips"},
      {"  stack: gvisor\n", "gVisor"},
      {"  stack: system\n", "System"},
      {"  stack: mixed\n", "Mixed"},
      {"", "gVisor"},  // no stack named
  };
  for (const auto& c : cases) {
    TempDir dir;
    Kernel kernel(dir.path(),
                  with(make_config(node_.port(), "rule", true), "  stack: mips\n", c.stack_line));
    EXPECT_TRUE(
        kernel.log_shows("[TUN] Tun adapter listening at: Meta([198.18.0.1/30]), mtu: "
                         "9000, auto route: true, auto redir: false, ip stack: " +
                         c.spelling + "\""))
        << c.spelling << "\n"
        << kernel.log();
    ASSERT_TRUE(kernel.controller_answers());
    EXPECT_EQ(get_json(controller_, "/configs")["tun"]["stack"], c.spelling);
  }
}

TEST_F(StandInKernel, RefusesAConfigurationTheKernelCannotRun) {
  const std::string base = make_config(node_.port(), "rule", false);
  const std::string jp = "  - name: JP 2\n    type: vmess\n";
  struct Case {
    std::string what;
    std::string config;
    std::string error;  // the text after "Parse config error: "
  } cases[] = {
      {"an unknown stack", with(base, "stack: mips", "stack: lwip"), "invalid tun stack: lwip"},
      {"a stack in other letters", with(base, "stack: mips", "stack: MIPS"),
       "invalid tun stack: MIPS"},
      {"an empty stack", with(base, "stack: mips", "stack: ''"), "invalid tun stack: "},
      {"a bad stack under silent",
       with(with(base, "stack: mips", "stack: lwip"), "log-level: info", "log-level: silent"),
       "invalid tun stack: lwip"},
      {"a node name twice", with(base, "name: JP 2", "name: HK 1"), "duplicate proxy name: HK 1"},
      {"a node named like a group", with(base, "name: JP 2", "name: 自动选择"),
       "duplicate proxy group name: 自动选择"},
      {"a node named like a built-in", with(base, "name: JP 2", "name: REJECT"),
       "duplicate proxy name: REJECT"},
      {"a group name twice", with(base, "name: 自动选择", "name: 节点选择"),
       "duplicate proxy group name: 节点选择"},
      {"a node that is not a mapping", with(base, "proxies:\n", "proxies:\n  - just text\n"),
       "proxy 1: not a mapping"},
      {"a node without a name", with(base, "name: JP 2\n", "\n"), "proxy 2: missing name"},
      {"a node without a type", with(base, jp, "  - name: JP 2\n"), "proxy 2 (JP 2): missing type"},
      {"a node of an unknown type", with(base, "type: vmess", "type: warp"),
       "proxy 2 (JP 2): unsupported proxy type: warp"},
      {"a node without a server", with(base, jp + "    server: 127.0.0.1\n", jp),
       "proxy 2 (JP 2): missing server"},
      {"a node on port 0", with(base, "port: 9\n", "port: 0\n"), "proxy 2 (JP 2): invalid port"},
      {"a node on port 70000", with(base, "port: 9\n", "port: 70000\n"),
       "proxy 2 (JP 2): invalid port"},
      {"a vmess node without uuid", with(base, "    uuid: !!str", "    id: !!str"),
       "proxy 2 (JP 2): missing uuid"},
      {"proxies not a list", with(base, "proxies:\n", "proxies: {}\nx-old-proxies:\n"),
       "proxies: not a sequence"},
      {"an unknown log level", with(base, "log-level: info", "log-level: loud"),
       "invalid log-level: loud"},
      {"an unknown mode", with(base, "mode: rule", "mode: tun"), "invalid mode: tun"},
      {"a mode in other letters", with(base, "mode: rule", "mode: Rule"), "invalid mode: Rule"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Kernel kernel(dir.path(), c.config);
    EXPECT_EQ(kernel.exit_status(), 1) << c.what;
    const std::string log = kernel.log();
    EXPECT_NE(log.find("level=fatal msg=\"Parse config error: " + c.error + "\""),
              std::string::npos)
        << c.what << "\n"
        << log;
    EXPECT_EQ(log.find("listening at"), std::string::npos) << c.what;
    expect_log_format(log, c.what);
  }
}

// --- knobs --------------------------------------------------------------------------------------

TEST_F(StandInKernel, KnobsFailTheWaysAKernelFails) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool tun;
    const char* line;  // a log line to wait for
    bool listens;      // on the mixed port
  } cases[] = {
      {"refused bind",
       {"LARKSPAN_STAND_IN_REFUSE_BIND=1"},
       false,
       "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7899: bind: address already in "
       "use",
       false},
      {"another bind error",
       {"LARKSPAN_STAND_IN_BIND_ERROR=permission denied"},
       false,
       "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7899: bind: permission denied",
       false},
      {"TUN error",
       {"LARKSPAN_STAND_IN_TUN_ERROR=configure tun interface: Access is denied."},
       true,
       "Start TUN listening error: configure tun interface: Access is denied.",
       true},
      {"slow start",
       {"LARKSPAN_STAND_IN_START_DELAY_MS=300"},
       false,
       "Mixed(http+socks) proxy listening at: 127.0.0.1:7899",
       true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Kernel kernel(dir.path(), make_config(node_.port(), "rule", c.tun), c.env);
    EXPECT_TRUE(kernel.log_shows(c.line)) << c.what << "\n" << kernel.log();
    EXPECT_EQ(kernel.log().find("[TUN] Tun adapter listening at:"), std::string::npos) << c.what;
    if (c.listens) {
      EXPECT_TRUE(poll_until([] { return tcp_connects(7899); })) << c.what;
    } else {
      EXPECT_FALSE(tcp_connects(7899)) << c.what;
    }
  }

  {
    TempDir dir;
    Kernel kernel(dir.path(), make_config(node_.port(), "rule", false),
                  {"LARKSPAN_STAND_IN_VERSION=v1.19.32", "LARKSPAN_STAND_IN_SNIFFING_OFF=1"});
    ASSERT_TRUE(kernel.log_shows("RESTful API listening at:"));
    EXPECT_EQ(get_json(controller_, "/version")["version"], "v1.19.32");
    EXPECT_EQ(get_json(controller_, "/configs")["sniffing"], false);
  }
  {
    TempDir dir;
    Kernel kernel(dir.path(), make_config(node_.port(), "rule", false),
                  {"LARKSPAN_STAND_IN_EXIT_AFTER_MS=300"});
    EXPECT_TRUE(kernel.exits_by_itself());
    EXPECT_TRUE(kernel.log_shows("Mixed(http+socks) proxy listening at: 127.0.0.1:7899"));
    EXPECT_FALSE(tcp_connects(7899));
  }
}

TEST_F(StandInKernel, KnobsMoveTheTunAdapterLine) {
  const std::string adapter = "[TUN] Tun adapter listening at: Meta([198.18.0.1/30])";
  const std::string mixed = "Mixed(http+socks) proxy listening at: 127.0.0.1:7899";
  {
    TempDir dir;  // the line although TUN is off
    Kernel kernel(dir.path(), make_config(node_.port(), "rule", false),
                  {"LARKSPAN_STAND_IN_TUN_LINE_WHILE_OFF=1"});
    EXPECT_TRUE(kernel.log_shows(adapter)) << kernel.log();
    ASSERT_TRUE(kernel.controller_answers());
    EXPECT_EQ(get_json(controller_, "/configs")["tun"]["enable"], false);
  }
  {
    TempDir dir;  // the line late
    const auto start = Clock::now();
    Kernel kernel(dir.path(), make_config(node_.port(), "rule", true),
                  {"LARKSPAN_STAND_IN_TUN_DELAY_MS=300"});
    ASSERT_TRUE(kernel.log_shows(adapter)) << kernel.log();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    const std::string log = kernel.log();
    EXPECT_LT(log.find(mixed), log.find(adapter));
    EXPECT_EQ(get_json(controller_, "/configs")["tun"]["enable"], true);
  }
  {
    TempDir dir;  // the line never
    Kernel kernel(dir.path(), make_config(node_.port(), "rule", true),
                  {"LARKSPAN_STAND_IN_TUN_HANG=1"});
    ASSERT_TRUE(kernel.controller_answers());
    EXPECT_EQ(get_json(controller_, "/configs")["tun"]["enable"], false);
    kernel.stop(SIGTERM);  // the start is over before the signal is taken: the log is complete
    const std::string log = kernel.log();
    EXPECT_NE(log.find(mixed), std::string::npos);
    EXPECT_EQ(log.find("[TUN]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Start TUN listening error"), std::string::npos) << log;
  }
}

TEST_F(StandInKernel, WritesTheChosenLastLineWheneverItEndsByItself) {
  const std::string chosen = "  the chosen last line, password: not-a-secret  ";
  const std::string env = "LARKSPAN_STAND_IN_LAST_LINE=" + chosen;
  const std::string config = make_config(node_.port(), "rule", false);
  struct Case {
    std::string what;
    std::string config;
    std::vector<std::string> env;
    bool signal;
    int status;
  } cases[] = {
      {"the exit knob", config, {env, "LARKSPAN_STAND_IN_EXIT_AFTER_MS=100"}, false, 1},
      {"a configuration error", with(config, "stack: mips", "stack: lwip"), {env}, false, 1},
      {"a stop signal", config, {env}, true, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Kernel kernel(dir.path(), c.config, c.env);
    int status = -1;
    if (c.signal) {
      ASSERT_TRUE(kernel.controller_answers());
      int wait_status = kernel.stop(SIGTERM);
      status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    } else {
      status = kernel.exit_status();
    }
    EXPECT_EQ(status, c.status) << c.what;
    const std::string log = kernel.log();
    ASSERT_TRUE(log.ends_with(chosen + "\n")) << c.what << "\n" << log;
    EXPECT_NE(log.substr(0, log.size() - chosen.size() - 1).find("level="), std::string::npos)
        << c.what << ": the usual lines come first";
  }
}

/// True when 127.0.0.1:port can be bound (a socket in TIME_WAIT does not count).
bool port_free(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return free;
}

TEST_F(StandInKernel, AHelperHoldsTheMixedPortAfterTheKernelIsKilled) {
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", false),
                {"LARKSPAN_STAND_IN_HOLD_PORT_MS=1500"});
  ASSERT_TRUE(kernel.log_shows("Mixed(http+socks) proxy listening at: 127.0.0.1:7899"));
  ASSERT_TRUE(kernel.controller_answers());
  // Taken before the kill: the helper's hold starts only once the kernel has ended, so the
  // port stays held for at least the knob's time after this point however late the test runs.
  const auto killed = Clock::now();
  kernel.kill_group();  // the helper has a session of its own and survives this; reaped here
  EXPECT_FALSE(tcp_connects(9090)) << "only the mixed port is held";
  EXPECT_FALSE(port_free(7899));
  EXPECT_TRUE(tcp_connects(7899));
  // The helper lets go by itself; this also leaves the port free for the tests that follow.
  EXPECT_TRUE(poll_until([] { return port_free(7899); }));
  EXPECT_GE(Clock::now() - killed, std::chrono::milliseconds(1500));
}

TEST_F(StandInKernel, ARealPortConflictIsReportedAsTheKernelDoes) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // earlier kernels of this process may have left the port in TIME_WAIT
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(7899);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", false));
  EXPECT_TRUE(
      kernel.log_shows("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7899: bind: "
                       "address already in use"));
  ::close(blocker);
}

bool tun_routes_present(const std::string& device) {
  std::ifstream routes("/proc/net/route");
  std::string line;
  int halves = 0;
  while (std::getline(routes, line)) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask: 0.0.0.0/1 and 128.0.0.0/1.
    std::istringstream in(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    in >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask;
    if (iface == device && mask == "00000080" && (dest == "00000000" || dest == "00000080")) {
      ++halves;
    }
  }
  return halves == 2;
}

TEST_F(StandInKernel, CreatesARealTunDeviceWithSplitRoutesAndDropsIt) {
  Kernel kernel(dir_.path(), make_config(node_.port(), "rule", true),
                {"LARKSPAN_STAND_IN_CREATE_TUN=1", "LARKSPAN_STAND_IN_DROP_TUN_AFTER_MS=3000"});
  ASSERT_TRUE(kernel.log_shows("[TUN] Tun adapter listening at: Meta")) << kernel.log();
  EXPECT_NE(if_nametoindex("Meta"), 0u);  // sysfs shows the machine's devices, not ours
  EXPECT_TRUE(tun_routes_present("Meta"));
  EXPECT_EQ(get_json(controller_, "/configs")["tun"]["enable"], true);

  EXPECT_TRUE(
      poll_until([&] { return get_json(controller_, "/configs")["tun"]["enable"] == false; }));
  EXPECT_EQ(if_nametoindex("Meta"), 0u);
  EXPECT_FALSE(tun_routes_present("Meta"));
}

}  // namespace
