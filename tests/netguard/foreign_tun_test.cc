// Other programs' TUN and controllers: the judgement on fixture routes, the HTTP answer parser,
// and the probes and close requests against small controllers on the well-known ports, in a
// network namespace of the test's own.
#include "netguard/foreign_tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "netguard/own_network.h"

namespace larkspan {
namespace {

using Kind = ForeignTunCheck::Kind;

constexpr const char* kRefused = "已拒绝连接，内核未启动，系统路由未改动。";
const SeenRoute kLow{"0.0.0.0/1", "utun-clash"};
const SeenRoute kHigh{"128.0.0.0/1", "utun-clash"};
const ControllerProbe kVergeOn{"Clash Verge", 9097, true, TunState::On};
const ControllerProbe kVergeLocked{"Clash Verge", 9097, false, TunState::Unknown};
const ControllerProbe kSurgeLocked{"Surge", 6170, false, TunState::Unknown};

ForeignTunCheck refuse(const std::string& message) {
  return ForeignTunCheck{Kind::Refuse, false, {}, message};
}
ForeignTunCheck close(std::vector<std::uint16_t> ports) {
  return ForeignTunCheck{Kind::Close, false, std::move(ports), ""};
}
ForeignTunCheck clear(bool foreign_proxy) { return ForeignTunCheck{Kind::Clear, foreign_proxy}; }

bool same(const ForeignTunCheck& a, const ForeignTunCheck& b) {
  return a.kind == b.kind && a.foreign_proxy == b.foreign_proxy && a.ports == b.ports &&
         a.message == b.message;
}

TEST(EvaluateForeignTun, RoutesControllersAndProxyDecideInOrder) {
  const std::string taken_low = "0.0.0.0/1 已由 utun-clash 占用。";
  const std::string none_closable = "没有可关闭的控制口，无法在不结束进程的情况下关掉对方的 TUN。";
  struct Case {
    const char* what;
    ForeignTunInput input;
    std::vector<ControllerProbe> probed;
    bool second;
    ForeignTunCheck verdict;
  } cases[] = {
      {"nothing at all", {}, {}, false, clear(false)},
      {"another program's proxy", {{}, std::nullopt, true}, {}, false, clear(true)},
      {"its proxy with a controller to ask",
       {{}, std::nullopt, true},
       {kVergeOn},
       false,
       close({9097})},
      {"its proxy, second pass", {{}, std::nullopt, true}, {kVergeOn}, true, clear(true)},
      {"foreign split routes, nobody to ask",
       {{kLow, kHigh}},
       {},
       false,
       refuse(taken_low + none_closable + kRefused)},
      {"foreign split routes, a controller to ask",
       {{kLow, kHigh}},
       {kVergeOn},
       false,
       close({9097})},
      {"foreign split routes, asked already",
       {{kLow, kHigh}},
       {kVergeOn},
       true,
       refuse(taken_low + "已尝试关闭 Clash Verge 127.0.0.1:9097 的 TUN，但路由还在。" + kRefused)},
      {"a controller that wants a password",
       {{kLow}},
       {kVergeLocked},
       false,
       refuse(taken_low +
              "Clash Verge 127.0.0.1:9097 需要口令，无法关闭它的 TUN，也不能结束它的进程。" +
              kRefused)},
      {"two such controllers",
       {{kLow}},
       {kVergeLocked, kSurgeLocked},
       true,
       refuse(taken_low +
              "Clash Verge 127.0.0.1:9097、Surge 127.0.0.1:6170 需要口令，无法关闭它的 TUN，"
              "也不能结束它的进程。" +
              kRefused)},
      {"a closable controller whose TUN is off is not asked",
       {{kLow}},
       {{"Clash 控制口", 9090, true, TunState::Off}},
       false,
       refuse(taken_low + none_closable + kRefused)},
      {"unknown TUN is asked, in probe order",
       {{kLow}},
       {{"Clash Verge", 9097, true, TunState::Unknown},
        kSurgeLocked,
        {"Surge", 6170, true, TunState::Unknown}},
       false,
       close({9097, 6170})},
      {"only the default route, on another TUN adapter",
       {{}, SeenRoute{"default", "utun3"}},
       {},
       false,
       refuse("默认路由已由 utun3 占用。" + none_closable + kRefused)},
      {"the default route on our adapter, in another letter case",
       {{}, SeenRoute{"default", " meta "}},
       {},
       false,
       clear(false)},
      {"a split route without an alias is foreign",
       {{{"0.0.0.0/1", "  "}}},
       {},
       false,
       refuse("0.0.0.0/1 已由 未知网卡 占用。" + none_closable + kRefused)},
      {"the first foreign split route names the head, before the default route",
       {{{"0.0.0.0/1", "Meta"}, kHigh}, SeenRoute{"default", "utun3"}},
       {},
       false,
       refuse("128.0.0.0/1 已由 utun-clash 占用。" + none_closable + kRefused)},
      {"routes left on our own adapter",
       {{{"128.0.0.0/1", "META"}, {"0.0.0.0/1", "Meta"}}, std::nullopt, true},
       {},
       false,
       refuse("128.0.0.0/1 仍在本机设备 Meta 上。无法关掉这块 TUN，已拒绝连接，内核未启动，系统路由"
              "未改动。")},
      {"routes on our own adapter with a controller to ask",
       {{{"0.0.0.0/1", "Meta"}}},
       {kVergeOn},
       false,
       close({9097})},
  };
  for (const Case& c : cases) {
    const ForeignTunCheck got = evaluate_foreign_tun(c.input, c.probed, c.second);
    EXPECT_TRUE(same(got, c.verdict)) << c.what << ": " << got.message;
  }
}

TEST(ParseHttpResponse, StatusFromTheFirstLineBodyAfterTheBlankLine) {
  struct Case {
    std::string bytes;
    std::optional<HttpReply> reply;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"tun\":true}",
       HttpReply{200, "{\"tun\":true}"}},
      {"HTTP/1.1 204 No Content\r\n\r\n", HttpReply{204, ""}},
      {"HTTP/1.1 401 Unauthorized\r\nX: y", HttpReply{401, ""}},  // no blank line
      {"HTTP/1.0 404\nServer: x\n\nbody", HttpReply{404, ""}},    // LF only: no blank line
      {"HTTP/1.1   503   Busy\r\n\r\na\r\n\r\nb", HttpReply{503, "a\r\n\r\nb"}},
      {"HTTP/1.1 200 OK\r\n\r\n\xFF", HttpReply{200, "\xEF\xBF\xBD"}},
      {"", std::nullopt},
      {"HTTP/1.1\r\n\r\n", std::nullopt},
      {"HTTP/1.1 OK 200\r\n\r\n", std::nullopt},
      {"HTTP/1.1 +200 OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1 70000 OK\r\n\r\n", std::nullopt},
      {"SSH-2.0-OpenSSH_9.2\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_http_response(c.bytes), c.reply) << c.bytes;
}

// --- controllers on the well-known ports ----------------------------------------------------

// A controller: answers by method and path, and records what it was sent.
class Controller {
 public:
  struct Answer {
    int status;
    std::string body;
  };

  Controller(int port, std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    server_.set_keep_alive_max_count(1);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      const std::string key = req.method + " " + req.path;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(key + " " + req.body);
        if (req.has_header("Authorization")) seen_.push_back("credentials sent");
        if (req.method != "GET") {
          seen_.push_back(req.get_header_value("Content-Type") + " " +
                          req.get_header_value("Content-Length"));
        }
      }
      auto it = answers_.find(key);
      const Answer a = it != answers_.end() ? it->second : Answer{404, ""};
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Patch(".*", handle);
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", port));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Controller() {
    server_.stop();
    thread_.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::map<std::string, Answer> answers_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class Controllers : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::kOwnNetwork) GTEST_SKIP() << "needs a network namespace of its own";
  }
};

TEST_F(Controllers, NobodyListening) { EXPECT_TRUE(probe_controllers().empty()); }

TEST_F(Controllers, ProbesReadTheirAnswersByTheRules) {
  struct Case {
    const char* what;
    std::map<std::string, Controller::Answer> p9097, p9090, p6170;
    std::vector<ControllerProbe> probed;
  } cases[] = {
      {"TUN on, a password, a Surge answering its feature",
       {{"GET /version", {200, R"({"version":"v1"})"}},
        {"GET /configs", {200, R"({"tun":{"enable":true}})"}}},
       {{"GET /version", {401, R"({"message":"Unauthorized"})"}}},
       {{"GET /v1/features/enhanced_mode", {200, R"({"enabled":true})"}}},
       {{"Clash Verge", 9097, true, TunState::On},
        {"Clash 控制口", 9090, false, TunState::Unknown},
        {"Surge", 6170, true, TunState::Unknown}}},
      {"TUN as a flag, off; a failing version is no controller; Surge answering 404",
       {{"GET /version", {200, "{}"}}, {"GET /configs", {200, R"({"tun":false})"}}},
       {{"GET /version", {500, ""}}},
       {},
       {{"Clash Verge", 9097, true, TunState::Off}, {"Surge", 6170, false, TunState::Unknown}}},
      {"configs that say nothing usable about TUN",
       {{"GET /version", {200, "{}"}}, {"GET /configs", {200, R"({"tun":"yes"})"}}},
       {{"GET /version", {200, "{}"}}, {"GET /configs", {200, R"({"tun":{"enable":"on"}})"}}},
       {},
       {{"Clash Verge", 9097, true, TunState::Unknown},
        {"Clash 控制口", 9090, true, TunState::Unknown},
        {"Surge", 6170, false, TunState::Unknown}}},
      {"a password asked for the configs only; configs nested deeply",
       {{"GET /version", {200, "{}"}}, {"GET /configs", {403, ""}}},
       {{"GET /version", {200, "{}"}},
        {"GET /configs", {200, std::string(30000, '[') + std::string(30000, ']')}}},
       {{"GET /version", {401, ""}}, {"GET /v1/features/enhanced_mode", {200, "{}"}}},
       {{"Clash Verge", 9097, false, TunState::Unknown},
        {"Clash 控制口", 9090, true, TunState::Unknown},
        {"Surge", 6170, false, TunState::Unknown}}},
  };
  for (const Case& c : cases) {
    Controller verge(9097, c.p9097), clash(9090, c.p9090), surge(6170, c.p6170);
    EXPECT_EQ(probe_controllers(), c.probed) << c.what;
    for (Controller* peer : {&verge, &clash, &surge}) {
      for (const std::string& line : peer->seen()) {
        EXPECT_EQ(line.find("credentials"), std::string::npos) << c.what;
      }
    }
  }
}

TEST_F(Controllers, OnlyAnsweredVersionsAreFollowedByTheConfigs) {
  Controller clash(9090, {{"GET /version", {404, ""}}, {"GET /configs", {200, "{}"}}});
  EXPECT_TRUE(probe_controllers().empty());
  EXPECT_EQ(clash.seen(), std::vector<std::string>{"GET /version "});
}

TEST_F(Controllers, CloseRequestsSwitchTheirTunOff) {
  {
    Controller verge(9097, {{"PATCH /configs", {204, ""}}});
    close_controller_tun(9097);
    EXPECT_EQ(verge.seen(), (std::vector<std::string>{R"(PATCH /configs {"tun":{"enable":false}})",
                                                      "application/json 24"}));
  }
  {
    Controller surge(6170, {{"POST /v1/features/enhanced_mode", {200, ""}},
                            {"POST /v1/features/system_proxy", {200, ""}}});
    close_controller_tun(6170);
    EXPECT_EQ(surge.seen(),
              (std::vector<std::string>{
                  R"(POST /v1/features/enhanced_mode {"enabled":false})", "application/json 17",
                  R"(POST /v1/features/system_proxy {"enabled":false})", "application/json 17"}));
  }
  {
    // The system proxy is switched off only after the enhanced mode was.
    Controller surge(6170, {{"POST /v1/features/enhanced_mode", {403, ""}}});
    close_controller_tun(6170);
    EXPECT_EQ(surge.seen().size(), 2u);
  }
  close_controller_tun(9090);  // nobody there: nothing happens
}

TEST_F(Controllers, AskedOnceThenTheRoutesDecide) {
  // What the pre-connect check does with them: probe, ask those that allow it, judge again.
  const ForeignTunInput routes{{kLow, kHigh}};
  Controller verge(9097, {{"GET /version", {200, "{}"}},
                          {"GET /configs", {200, R"({"tun":{"enable":true}})"}},
                          {"PATCH /configs", {204, ""}}});
  Controller surge(6170, {{"GET /version", {403, ""}}});
  const auto probed = probe_controllers();
  const ForeignTunCheck first = evaluate_foreign_tun(routes, probed, false);
  ASSERT_EQ(first.kind, Kind::Close);
  ASSERT_EQ(first.ports, std::vector<std::uint16_t>{9097});
  for (std::uint16_t port : first.ports) close_controller_tun(port);
  EXPECT_EQ(verge.seen().back(), "application/json 24");
  // The routes are still there in the second pass.
  EXPECT_EQ(
      evaluate_foreign_tun(routes, probed, true).message,
      "0.0.0.0/1 已由 utun-clash 占用。已尝试关闭 Clash Verge 127.0.0.1:9097 的 TUN，但路由还在。" +
          std::string(kRefused));
  // Without the closable one, the locked one is named.
  EXPECT_EQ(evaluate_foreign_tun(routes, {probed[1]}, false).message,
            "0.0.0.0/1 已由 utun-clash 占用。Surge 127.0.0.1:6170 需要口令，无法关闭它的 "
            "TUN，也不能结束它"
            "的进程。" +
                std::string(kRefused));
}

// A raw peer on a fixed port: sends `reply` after the request (or nothing), then closes.
class RawPeer {
 public:
  RawPeer(std::uint16_t port, std::string reply, bool answer = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Both reuse options: the controllers before it (cpp-httplib) left their closed lines in
    // TIME_WAIT with the port-reuse option only.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 8);
    thread_ = std::thread([this, reply = std::move(reply), answer] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      if (answer) {
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        char more;
        (void)::recv(c, &more, 1, 0);  // until the client gives up
      }
      ::close(c);
    });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

std::string get_request(const std::string& host_line) {
  return "GET /version HTTP/1.1\r\n" + host_line + "\r\nConnection: close\r\n\r\n";
}

TEST_F(Controllers, TheRawExchangeIsBoundedAndFindsItsPortInTheHostLine) {
  {
    RawPeer flood(9097, "HTTP/1.1 200 OK\r\n\r\n" + std::string(1 << 20, 'x'));
    auto reply = raw_http_exchange(get_request("Host: 127.0.0.1:9097"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_GT(reply->body.size(), 60000u);
    EXPECT_LE(reply->body.size(), 67584u);
  }
  {
    // Answers and never closes the line: the reads end at their time-out.
    RawPeer silent(9097, "", false);
    EXPECT_EQ(raw_http_exchange(get_request("Host: 127.0.0.1:9097")), std::nullopt);
  }
  {
    // The port is the text after the last ":" of the value; the host written there is not
    // what is connected to.
    RawPeer peer(9097, "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(raw_http_exchange(get_request("Host:  [::1]:+9097  ")), (HttpReply{204, ""}));
  }
  for (const char* line : {"host: 127.0.0.1:9097", "Host: 127.0.0.1", "Host: 127.0.0.1:99999",
                           "Host: 127.0.0.1:", "X-Host: 127.0.0.1:9097"}) {
    RawPeer peer(9097, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(raw_http_exchange(get_request(line)), std::nullopt) << line;
    // Release the peer's waiting accept.
    (void)raw_http_exchange(get_request("Host: 127.0.0.1:9097"));
  }
  EXPECT_EQ(raw_http_exchange(get_request("Host: 127.0.0.1:9090")), std::nullopt);  // refused
}

}  // namespace
}  // namespace larkspan
