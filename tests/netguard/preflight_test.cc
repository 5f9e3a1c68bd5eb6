// The check before a kernel start, in a network namespace of the test's own: a stale kernel of
// ours (the stand-in), other programs' TUN devices with their routes and their controllers on
// the well-known ports (small HTTP servers), another program's system proxy, and busy ports.
#include "netguard/preflight.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "netguard/foreign_tun.h"
#include "netguard/leftovers.h"
#include "netguard/own_network.h"
#include "netguard/ports.h"
#include "netguard/proxy_backup.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace larkspan {

std::ostream& operator<<(std::ostream& os, const PreflightOutcome& o) {
  return os << (o.kind == PreflightOutcome::Kind::Ready ? "Ready " + o.controller
                                                        : "Refused " + o.message);
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ProxyValues;
using testing_support::FakeEnv;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

const std::string kRefused = "已拒绝连接，内核未启动，系统路由未改动。";
const std::string kBusy = "127.0.0.1:7899 已有监听。为避免重复启动内核，已拒绝连接。网络未改动。";
const std::string kBothBusy =
    "127.0.0.1:9090 和 127.0.0.1:33210 都已有监听。为避免结束其它进程或再次启动内核，已拒绝连接。"
    "网络未改动。";
const std::string kNoneClosable = "没有可关闭的控制口，无法在不结束进程的情况下关掉对方的 TUN。";
const PreflightOutcome kReady9090 = PreflightOutcome::ready("127.0.0.1:9090");
const PreflightOutcome kReady33210 = PreflightOutcome::ready("127.0.0.1:33210");
const ProxyValues kForeignProxy{"0x1", "10.0.0.2:8080", "<local>"};

PreflightOutcome refused(const std::string& message) { return PreflightOutcome::refused(message); }

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto run = platform::system_env().run_program(args, 10s, 1 << 16);
  return run && run->exit_code == 0;
}

// Polls (every 5 ms, for at most 10 s) until `done` holds; true when it did.
bool becomes(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The check's waits on a clock that moves only when it pauses; every pause is recorded, and
// `on_pause` sees the number of each.
struct Waits {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void(std::size_t)> on_pause;

  PreflightPacing pacing() {
    auto clock = [this] { return now; };
    auto pause = [this](std::chrono::milliseconds d) {
      now += d;
      pauses.push_back(d);
      if (on_pause) on_pause(pauses.size());
    };
    PreflightPacing p;
    p.port_release = Pacing{2000ms, 40ms, clock, pause};
    p.kill = Pacing{800ms, 50ms, clock, pause};
    p.pause = pause;
    return p;
  }
};

// A TUN device with routes, as another TUN program (or a kernel of ours that died) leaves it.
// Deleting the device takes its routes with it.
class TunRoutes {
 public:
  TunRoutes(std::string device, const std::vector<std::string>& prefixes)
      : device_(std::move(device)) {
    EXPECT_TRUE(ip({"tuntap", "add", "dev", device_, "mode", "tun"}));
    EXPECT_TRUE(ip({"link", "set", device_, "up"}));
    for (const std::string& p : prefixes) EXPECT_TRUE(ip({"route", "add", p, "dev", device_}));
  }
  ~TunRoutes() { remove(); }
  void remove() { (void)ip({"link", "del", device_}); }

 private:
  std::string device_;
};

// Another program's server on a port, as its controller: answers "METHOD /path" from its table
// (404 for the rest) and lists what it was asked. A request that is not a GET is a close
// request: `on_close` runs before the answer.
class OtherServer {
 public:
  using Table = std::map<std::string, std::pair<int, std::string>>;

  explicit OtherServer(std::uint16_t port, Table table = {}, std::function<void()> on_close = {})
      : table_(std::move(table)), on_close_(std::move(on_close)) {
    server_.set_keep_alive_max_count(1);
    // Every method and path ends here, before any routing.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", port)) << port;
    listening_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost, and the join would wait forever.
    EXPECT_TRUE(becomes([this] { return server_.is_running(); }));
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  /// Closes the port.
  void stop() {
    server_.stop();
    if (listening_.joinable()) listening_.join();
  }
  ~OtherServer() { stop(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    const std::string key = req.method + " " + req.path;
    std::unique_lock lock(mu_);
    asked_.push_back(key);
    lock.unlock();
    if (req.method != "GET" && on_close_) on_close_();
    const auto row = table_.find(key);
    if (row == table_.end()) {
      res.status = 404;
      return;
    }
    res.status = row->second.first;
    res.set_content(row->second.second, "application/json");
  }

  const Table table_;
  const std::function<void()> on_close_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  httplib::Server server_;
  std::thread listening_;
};

// The fake's system proxy, with the faults of a desktop that ignores writes, a read that fails
// once, and a backup that cannot be stored.
class ProxyEnv : public FakeEnv {
 public:
  using FakeEnv::FakeEnv;

  /// The read with this 1-based number fails.
  int fail_read_at = 0;
  bool ignore_writes = false;
  std::string fail_rename;

  Result<ProxyValues> read_proxy_values() override {
    if (++reads_ == fail_read_at) return error("read failed");
    return FakeEnv::read_proxy_values();
  }
  std::optional<platform::ProxyFault> write_proxy_values(
      const platform::ProxyChange& change) override {
    if (ignore_writes) return std::nullopt;
    return FakeEnv::write_proxy_values(change);
  }
  Status rename_no_replace(const fs::path& from, const fs::path& to) override {
    if (!fail_rename.empty()) return error(fail_rename);
    return FakeEnv::rename_no_replace(from, to);
  }

 private:
  int reads_ = 0;
};

// A process of another program, ended with the test.
class OtherProgram {
 public:
  explicit OtherProgram(const fs::path& dir) {
    auto p = platform::system_env().spawn_logged({"/bin/sleep", "30"}, dir, dir / "other.log");
    EXPECT_TRUE(p.ok());
    if (p) p_ = std::move(*p);
  }
  ~OtherProgram() {
    if (!p_) return;
    p_->kill();
    p_->wait();
  }
  std::uint32_t pid() const { return p_ ? p_->pid() : 0; }
  bool runs() { return p_ && !p_->exited(); }

 private:
  std::unique_ptr<platform::Env::Process> p_;
};

class Preflight : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::kOwnNetwork) GTEST_SKIP() << "needs a network namespace of its own";
  }
  // The markers a kernel start leaves in the kernel folder.
  void mark(const std::string& pid) {
    write_text(kdir_ / "mihomo.pid", pid);
    write_text(kdir_ / "tun.stop", "stop");
  }
  bool marked() { return fs::exists(kdir_ / "mihomo.pid") || fs::exists(kdir_ / "tun.stop"); }
  // The elevation tool's stand-in, which lists its calls next to itself.
  void elevation(const std::string& body) {
    env_.elevation_tool = dir_ / "elevate";
    write_text(env_.elevation_tool, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n" + body);
    fs::permissions(env_.elevation_tool, fs::perms::owner_all);
  }
  std::string elevations() { return read_text(dir_ / "elevate.calls"); }
  // The pid of a process that has ended.
  std::uint32_t ended_pid() {
    auto p = platform::system_env().spawn_logged({"/bin/true"}, dir_.path(), dir_ / "true.log");
    EXPECT_TRUE(p.ok());
    if (!p) return 0;
    (*p)->wait();
    EXPECT_TRUE((*p)->exited());
    return (*p)->pid();
  }
  PreflightOutcome check(const std::string& mode = "rule") {
    return preflight_check(dir_.path(), mode, waits_.pacing());
  }

  TempDir dir_;
  const fs::path kdir_ = kernel_dir(dir_.path());
  ProxyEnv env_{dir_.path()};
  Waits waits_;
};

// --- an idle machine and the controller port --------------------------------------------------

TEST_F(Preflight, AnIdleMachineIsReadyAtOnceWithoutAskingAnyone) {
  OtherServer verge(9097, {{"GET /version", {200, "{}"}}});
  EXPECT_EQ(check(), kReady9090);
  EXPECT_EQ(check("tun"), kReady9090);
  EXPECT_TRUE(verge.asked().empty());
  EXPECT_TRUE(waits_.pauses.empty());
  EXPECT_EQ(env_.proxy_writes(), 0);
}

TEST_F(Preflight, TheControllerPortFallsBackThenRefuses) {
  {
    OtherServer other(9090);
    EXPECT_EQ(check(), kReady33210);
  }
  {
    OtherServer other(33210);
    EXPECT_EQ(check(), kReady9090);
  }
  OtherServer a(9090), b(33210);
  EXPECT_EQ(check(), refused(kBothBusy));
}

TEST_F(Preflight, BothControllerPortsTakenPutsASwitchedOffProxyBack) {
  env_.set_proxy_values(kForeignProxy);
  OtherServer a(9090), b(33210);
  EXPECT_EQ(check("tun"), refused(kBothBusy));
  EXPECT_EQ(env_.proxy_values().enable, "0x1");
  EXPECT_FALSE(fs::exists(proxy_backup_path(dir_.path())));
}

TEST_F(Preflight, WithoutTheSocketTableEveryPortCountsAsTaken) {
  env_.tcp_listing = Result<platform::TcpSocketListing>(error("netstat missing"));
  EXPECT_EQ(check(), refused(kBusy));
  EXPECT_TRUE(waits_.pauses.empty());
}

// --- a stale kernel on 7899 ---------------------------------------------------------------

// A kernel of this data folder left running by an earlier run: the stand-in installed where
// the program installs the kernel, listening on 7899 with its controller on 9090, its pid
// recorded. `knobs` are set for its start only.
class StaleKernel {
 public:
  StaleKernel(const fs::path& data_dir, const std::map<std::string, std::string>& knobs = {}) {
    const fs::path kdir = kernel_dir(data_dir);
    const fs::path exe = kdir / "bin" / "mihomo";
    fs::create_directories(exe.parent_path());
    fs::copy_file(LARKSPAN_STAND_IN_KERNEL, exe, fs::copy_options::overwrite_existing);
    write_text(kdir / "config.yaml",
               "mixed-port: 7899\nexternal-controller: 127.0.0.1:9090\nproxies: []\n");
    for (const auto& [name, value] : knobs) ::setenv(name.c_str(), value.c_str(), 1);
    auto started = spawn_kernel_process(exe, kdir / "config.yaml", kdir);
    for (const auto& knob : knobs) ::unsetenv(knob.first.c_str());
    EXPECT_TRUE(started.ok()) << started.error();
    if (!started) return;
    child_ = started->child;
    write_kernel_pid(data_dir, child_->pid());
    EXPECT_TRUE(becomes([] { return port_listening(kMixedPort); }));
    EXPECT_TRUE(becomes([&] { return is_own_kernel_process(data_dir, child_->pid()); }));
  }
  ~StaleKernel() {
    if (child_ && !child_->exited()) child_->kill();
    if (child_) child_->wait();
  }
  bool runs() { return child_ && !child_->exited(); }
  std::uint32_t pid() const { return child_ ? child_->pid() : 0; }

 private:
  std::shared_ptr<ChildProcess> child_;
};

TEST_F(Preflight, OurStaleKernelIsEndedAndItsPortWaitedFor) {
  elevation("exec \"$@\"\n");
  StaleKernel stale(dir_.path());
  write_text(kdir_ / "tun.stop", "stop");
  // The real clock: the kill and the release take a moment.
  PreflightPacing pacing;
  pacing.kill = Pacing{10s, 5ms};
  pacing.port_release = Pacing{10s, 5ms};
  pacing.pause = [](std::chrono::milliseconds) { ADD_FAILURE() << "nobody to ask"; };
  EXPECT_EQ(preflight_check(dir_.path(), "tun", pacing), kReady9090);
  EXPECT_FALSE(stale.runs());
  // One prompt, for the kernel's process group.
  EXPECT_EQ(elevations(), "/bin/sh -c kill -KILL \"-$1\" 2>/dev/null || kill -KILL \"$1\" sh " +
                              std::to_string(stale.pid()) + "\n");
  EXPECT_FALSE(marked());
}

TEST_F(Preflight, ADismissedElevationLeavesTheKernelAndRefuses) {
  elevation("exit 126\n");
  StaleKernel stale(dir_.path());
  EXPECT_EQ(check(), refused("没有获得管理员权限，TUN 未能关闭。"));
  EXPECT_TRUE(stale.runs());
  EXPECT_TRUE(fs::exists(kdir_ / "mihomo.pid"));
}

// Ends the processes that listen on the port, as the system's socket list names them.
void end_listeners(std::uint16_t port) {
  auto listed = platform::system_env().run_program(
      {"ss", "-Hltnp", "sport = :" + std::to_string(port)}, 10s, 1 << 16);
  ASSERT_TRUE(listed && listed->exit_code == 0);
  for (std::size_t at = listed->out.find("pid="); at != std::string::npos;
       at = listed->out.find("pid=", at + 4)) {
    ::kill(static_cast<pid_t>(std::stol(listed->out.substr(at + 4))), SIGKILL);
  }
}

TEST_F(Preflight, AKernelWhosePortOutlivesItIsRefusedAfterTheWait) {
  elevation("exec \"$@\"\n");
  {
    // The stand-in's helper holds the port far longer than the wait takes on any machine.
    StaleKernel stale(dir_.path(), {{"LARKSPAN_STAND_IN_HOLD_PORT_MS", "600000"}});
    PreflightPacing pacing = waits_.pacing();
    pacing.kill = Pacing{10s, 5ms};
    EXPECT_EQ(preflight_check(dir_.path(), "rule", pacing), refused(kBusy));
    EXPECT_FALSE(stale.runs());
    EXPECT_EQ(waits_.pauses, std::vector<std::chrono::milliseconds>(50, 40ms));
  }
  // Only the helper is left listening; the next test needs 7899.
  end_listeners(kMixedPort);
  EXPECT_TRUE(becomes([] { return !port_listening(kMixedPort); }));
}

TEST_F(Preflight, AHeldMixedPortIsNeverFreedByEndingAnotherProcess) {
  elevation("exec \"$@\"\n");
  OtherProgram other(dir_.path());
  struct Case {
    const char* what;
    std::string pid;  // the pid file's text; empty: no file
    std::size_t pauses;
  } cases[] = {
      {"nothing recorded", "", 0},
      {"the program's own pid", std::to_string(::getpid()), 0},
      {"another program under the recorded pid", std::to_string(other.pid()), 50},
      {"a recorded kernel that is gone", std::to_string(ended_pid()), 50},
  };
  OtherServer holder(7899);  // another program's server
  for (const Case& c : cases) {
    fs::remove_all(kdir_);
    if (!c.pid.empty()) mark(c.pid);
    waits_.pauses.clear();
    EXPECT_EQ(check(), refused(kBusy)) << c.what;
    EXPECT_EQ(waits_.pauses.size(), c.pauses) << c.what;
    EXPECT_EQ(marked(), !c.pid.empty()) << c.what;
  }
  EXPECT_EQ(elevations(), "");  // no prompt: none of them is a kernel of ours
  EXPECT_TRUE(other.runs());
}

TEST_F(Preflight, AFreeMixedPortClearsMarkersThatNameNoLiveProcess) {
  OtherProgram other(dir_.path());
  struct Case {
    std::string pid;
    bool kept;
  } cases[] = {
      {std::to_string(ended_pid()), false},
      {"not a pid", false},
      {"0", false},
      {std::to_string(other.pid()), true},  // alive: not ours to judge here
  };
  for (const Case& c : cases) {
    mark(c.pid);
    EXPECT_EQ(check(), kReady9090) << c.pid;
    EXPECT_EQ(fs::exists(kdir_ / "mihomo.pid"), c.kept) << c.pid;
    EXPECT_EQ(fs::exists(kdir_ / "tun.stop"), c.kept) << c.pid;
  }
  EXPECT_TRUE(other.runs());
}

TEST_F(Preflight, APortReleasedDuringTheWaitLetsTheCheckGoOn) {
  mark(std::to_string(ended_pid()));
  OtherServer holder(7899);
  waits_.on_pause = [&](std::size_t n) {
    if (n == 3) holder.stop();
  };
  EXPECT_EQ(check(), kReady9090);
  EXPECT_EQ(waits_.pauses, std::vector<std::chrono::milliseconds>(3, 40ms));
  EXPECT_FALSE(marked());
}

// --- other programs' TUN and controllers --------------------------------------------------

struct PeerSpec {
  std::uint16_t port;
  OtherServer::Table table;
  /// A close request takes the device (and its routes) away.
  bool closes;
  std::vector<std::string> asked;
};

const OtherServer::Table kVergeTunOn{{"GET /version", {200, R"({"version":"v1"})"}},
                                     {"GET /configs", {200, R"({"tun":{"enable":true}})"}},
                                     {"PATCH /configs", {204, ""}}};
const std::vector<std::string> kVergeAsked{"GET /version", "GET /configs", "PATCH /configs"};

TEST_F(Preflight, OtherProgramsRoutesAreClearedOnlyThroughTheirControllers) {
  const std::vector<std::string> split{"0.0.0.0/1", "128.0.0.0/1"};
  const std::string taken = "0.0.0.0/1 已由 utun-other 占用。";
  struct Case {
    const char* what;
    std::string device;
    std::vector<std::string> prefixes;
    std::vector<PeerSpec> peers;
    PreflightOutcome outcome;
    std::size_t pauses;
  } cases[] = {
      {"routes and nobody to ask",
       "utun-other",
       split,
       {},
       refused(taken + kNoneClosable + kRefused),
       0},
      {"a controller that switches its TUN off",
       "utun-other",
       split,
       {{9097, kVergeTunOn, true, kVergeAsked}},
       kReady9090,
       1},
      {"a controller whose routes stay: asked once, then refused",
       "utun-other",
       split,
       {{9097, kVergeTunOn, false, kVergeAsked}},
       refused(taken + "已尝试关闭 Clash Verge 127.0.0.1:9097 的 TUN，但路由还在。" + kRefused),
       1},
      {"the controller on 9090 closes its TUN and keeps the port",
       "utun-other",
       split,
       {{9090,
         {{"GET /version", {200, "{}"}}, {"GET /configs", {200, R"({"tun":"maybe"})"}}},
         true,
         kVergeAsked}},
       kReady33210,
       1},
      {"Surge switches its enhanced mode and its system proxy off",
       "utun-other",
       split,
       {{6170,
         {{"GET /v1/features/enhanced_mode", {200, R"({"enabled":true})"}},
          {"POST /v1/features/enhanced_mode", {200, ""}},
          {"POST /v1/features/system_proxy", {200, ""}}},
         true,
         {"GET /version", "GET /v1/features/enhanced_mode", "POST /v1/features/enhanced_mode",
          "POST /v1/features/system_proxy"}}},
       kReady9090,
       1},
      {"a controller that wants a password is not asked to close",
       "utun-other",
       split,
       {{6170,
         {{"GET /version", {401, ""}}},
         true,
         {"GET /version", "GET /v1/features/enhanced_mode"}}},
       refused(taken + "Surge 127.0.0.1:6170 需要口令，无法关闭它的 TUN，也不能结束它的进程。" +
               kRefused),
       0},
      {"the default route on another TUN adapter",
       "utun-other",
       {"default"},
       {},
       refused("默认路由已由 utun-other 占用。" + kNoneClosable + kRefused),
       0},
      {"routes left on our own adapter",
       "Meta",
       {"0.0.0.0/1"},
       {},
       refused("0.0.0.0/1 仍在本机设备 Meta 上。无法关掉这块 TUN，" + kRefused),
       0},
  };
  for (const Case& c : cases) {
    TunRoutes routes(c.device, c.prefixes);
    std::vector<std::unique_ptr<OtherServer>> peers;
    for (const PeerSpec& p : c.peers) {
      peers.push_back(std::make_unique<OtherServer>(
          p.port, p.table, p.closes ? std::function<void()>([&] { routes.remove(); }) : nullptr));
    }
    waits_.pauses.clear();
    EXPECT_EQ(check(), c.outcome) << c.what;
    EXPECT_EQ(waits_.pauses, std::vector<std::chrono::milliseconds>(c.pauses, 200ms)) << c.what;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      EXPECT_EQ(peers[i]->asked(), c.peers[i].asked) << c.what;
    }
  }
}

// --- another program's system proxy -------------------------------------------------------

TEST_F(Preflight, AnotherProgramsSystemProxyIsSwitchedOffOnlyForTun) {
  const std::string still_on = "系统代理仍是 10.0.0.2:8080。";
  struct Case {
    const char* what;
    std::string mode;
    ProxyValues before;
    int fail_read_at = 0;
    bool ignore_writes = false;
    int fail_write_at = -1;
    std::string fail_rename;
    PreflightOutcome outcome;
    std::optional<std::string> enable_after;
    bool backup_kept = false;
  } cases[] = {
      {"TUN: switched off, its values backed up", "tun", kForeignProxy, 0, false, -1, "",
       kReady9090, "0x0", true},
      {"rule: left to the start's own takeover", "rule", kForeignProxy, 0, false, -1, "",
       kReady9090, "0x1"},
      {"global: the same", "global", kForeignProxy, 0, false, -1, "", kReady9090, "0x1"},
      {"TUN: our own endpoint is no other program's",
       "tun",
       {"0x1", "127.0.0.1:7899", "<local>"},
       0,
       false,
       -1,
       "",
       kReady9090,
       "0x1"},
      {"TUN: a desktop in automatic mode has no proxy on",
       "tun",
       {"0x2", "10.0.0.2:8080", ""},
       0,
       false,
       -1,
       "",
       kReady9090,
       "0x2"},
      // The put-back fails like the switch-off, so the backup stays for the next start.
      {"TUN: the switch-off cannot be written", "tun", kForeignProxy, 0, false, 0, "",
       refused(still_on + "无法关掉它。无法写入系统代理（denied）。" + kRefused), "0x1", true},
      {"TUN: the backup cannot be stored, so nothing is switched off", "tun", kForeignProxy, 0,
       false, -1, "disk full",
       refused(still_on + "无法关掉它。无法记录系统代理。disk full" + kRefused), "0x1"},
      {"TUN: the desktop keeps the proxy on", "tun", kForeignProxy, 0, true, -1, "",
       refused(still_on + kRefused), "0x1"},
      {"TUN: the proxy cannot be read after the switch-off: put back", "tun", kForeignProxy, 3,
       false, -1, "",
       refused("无法读取系统代理。无法打开系统代理注册表（read failed）。" + kRefused), "0x1"},
      {"the proxy cannot be read at all", "rule", kForeignProxy, 1, false, -1, "",
       refused("无法读取系统代理。无法打开系统代理注册表（read failed）。" + kRefused), "0x1"},
  };
  for (const Case& c : cases) {
    // A fresh fake for each case, its count of reads from zero; it takes the fixture's place.
    ProxyEnv env(dir_.path());
    env.set_proxy_values(c.before);
    env.fail_read_at = c.fail_read_at;
    env.ignore_writes = c.ignore_writes;
    env.fail_proxy_write_at = c.fail_write_at;
    env.fail_proxy_write = "denied";
    env.fail_rename = c.fail_rename;
    EXPECT_EQ(check(c.mode), c.outcome) << c.what;
    const ProxyValues after = env.proxy_values();
    EXPECT_EQ(after.enable, c.enable_after) << c.what;
    // The server and bypass lists are never touched.
    EXPECT_EQ(after.server, c.before.server) << c.what;
    EXPECT_EQ(after.bypass, c.before.bypass) << c.what;
    EXPECT_EQ(fs::exists(proxy_backup_path(dir_.path())), c.backup_kept) << c.what;
    if (c.backup_kept) {
      EXPECT_EQ(
          parse_proxy_backup(read_text(proxy_backup_path(dir_.path()))).value(),
          windows_backup(*c.before.enable, *c.before.server, *c.before.bypass, env.platform_name()))
          << c.what;
    }
    fs::remove_all(kdir_);
  }
}

TEST_F(Preflight, AForeignProxyWithItsControllerIsAskedToo) {
  // Surge's close request also switches its system proxy off; the rest is the TUN-mode rule.
  OtherServer surge(6170,
                    {{"GET /v1/features/enhanced_mode", {200, "{}"}},
                     {"POST /v1/features/enhanced_mode", {200, ""}},
                     {"POST /v1/features/system_proxy", {200, ""}}},
                    [&] {
                      env_.set_proxy_values({"0x0", "10.0.0.2:8080", "<local>"});
                    });
  env_.set_proxy_values(kForeignProxy);
  EXPECT_EQ(check("tun"), kReady9090);
  EXPECT_EQ(surge.asked().back(), "POST /v1/features/system_proxy");
  EXPECT_EQ(waits_.pauses, std::vector<std::chrono::milliseconds>{200ms});
  EXPECT_EQ(env_.proxy_writes(), 0);  // it was off by the second look
}

TEST_F(Preflight, RoutesThatCannotBeReadRefuse) {
  env_.route_command = {"false"};
  EXPECT_EQ(check(), refused("无法读取系统路由（false）。" + kRefused));
}

// The desktop's own proxy settings (GSettings, in a key file under a temporary folder) with the
// system's backend, as the program runs.
TEST(PreflightDesktopProxy, TunModeSwitchesTheDesktopProxyOffAndKeepsItsValues) {
  if (!testing_support::kOwnNetwork) GTEST_SKIP() << "needs a network namespace of its own";
  TempDir home, data;
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  auto gsettings = [](std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    auto run = platform::system_env().run_program(args, 5s, 1 << 16);
    EXPECT_TRUE(run && run->exit_code == 0);
    return run ? run->out : "";
  };
  gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
  gsettings({"set", "org.gnome.system.proxy.http", "host", "'10.0.0.2'"});
  gsettings({"set", "org.gnome.system.proxy.http", "port", "8080"});
  EXPECT_EQ(preflight_check(data.path(), "tun"), kReady9090);
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'\n");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'10.0.0.2'\n");
  auto backup = parse_proxy_backup(read_text(proxy_backup_path(data.path())));
  ASSERT_TRUE(backup.ok()) << backup.error();
  ASSERT_TRUE(backup->windows);
  EXPECT_EQ(backup->windows->enable, "0x1");
  EXPECT_EQ(backup->windows->server, "http=10.0.0.2:8080");
  // The disconnect's restore brings it back.
  ASSERT_TRUE(restore_system_proxy(data.path()).ok());
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'\n");
  ::unsetenv("GSETTINGS_BACKEND");
  ::unsetenv("XDG_CONFIG_HOME");
}

// --- what the judgement is given ----------------------------------------------------------

TEST(ForeignTunInput, JoinsTheProxyAndTheRouteTable) {
  const RouteEntry low{"0.0.0.0/1", "utun-other", ""};
  struct Case {
    const char* what;
    SystemProxy proxy;
    const char* default_alias;  // null: no default route
    bool tun_default;
    bool foreign_proxy;
  } cases[] = {
      {"off", {"", 0, false}, "eth0", false, false},
      {"another program's", {"10.0.0.2", 8080, true}, nullptr, false, true},
      {"on without a usable entry", {"", 0, true}, nullptr, false, true},
      {"our own endpoint", {"[::1]", 7899, true}, "utun3", true, false},
      {"our own adapter's default route", {"localhost", 7899, true}, "Meta", true, false},
      {"an ordinary adapter's", {"", 0, false}, "Wi-Fi", false, false},
  };
  for (const Case& c : cases) {
    RouteTable table{{low}, std::nullopt};
    if (c.default_alias) table.default_route = RouteEntry{"default", c.default_alias, "10.0.0.1"};
    const ForeignTunInput input = foreign_tun_input(c.proxy, table);
    EXPECT_EQ(input.split_routes, std::vector<RouteEntry>{low}) << c.what;
    EXPECT_EQ(input.tun_default_route, c.tun_default ? table.default_route : std::nullopt)
        << c.what;
    EXPECT_EQ(input.foreign_proxy_on, c.foreign_proxy) << c.what;
  }
}

}  // namespace
}  // namespace larkspan
