// The fake panel: a real HTTP(S) server on loopback that speaks the panel API for tests and by
// hand, in the plain and the encrypted form, records every request and can be told to fail.
//
//   fake_panel::FakePanel panel;                       // plain, http://127.0.0.1:{port}
//   panel.add_account({.email = "a@example.test", .password = "pw"});
//   std::string base = panel.api_base();               // ".../api/v1"
//   panel.fail("/user/getSubscribe", {fake_panel::Fault::Kind::Unauthorized});
//   auto seen = panel.requests_to("/passport/auth/login");
//
// With Options::transport_password set, a request to "/" + the 40-digit digest of a path is
// served as that path, a body sent with "x-salt" is decrypted, and "x-encrypt-response: 1" gets
// an encrypted reply. Plain requests are served all the same.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shop_routes.h"
#include "board_routes.h"
#include "test_server.h"

namespace fake_panel {

/// One request as the panel received it.
struct Recorded {
  std::string method;
  /// The path on the wire (a digest path in the encrypted form).
  std::string path;
  /// The panel path it was served as, below /api/v1 ("/passport/auth/login"), or "/subscribe"
  /// for the subscription download; empty when nothing matched.
  std::string endpoint;
  /// The query text after "?", as received.
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  /// The body as received.
  std::string body;
  /// The body after decryption (equal to `body` for a plain request).
  std::string plain_body;
  bool encrypted = false;

  /// The first header of that name (case ignored), or empty.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Account {
  std::string email;
  std::string password;
  /// Plan name; empty for an account without a plan.
  std::string plan = "标准套餐";
  std::int64_t upload = 1536;
  std::int64_t download = 1048576;
  std::int64_t transfer_enable = 107374182400;
  /// Expiry (Unix seconds); none sends null.
  std::optional<std::int64_t> expired_at = 1893456000;
  std::optional<std::int64_t> reset_day = 12;
  bool is_admin = false;
};

/// A scripted failure of one endpoint.
struct Fault {
  enum class Kind {
    /// HTTP `status` with a JSON envelope {status: "fail", message}.
    Status,
    /// HTTP 200 with {status: "fail", message}.
    Fail,
    /// HTTP 401 (asks for a new login).
    Unauthorized,
    /// HTTP `status` with an HTML body.
    NonJson,
    /// 8 MiB + 1 byte, announced by Content-Length.
    Oversized,
    /// 8 MiB + 1 byte, streamed without a length.
    OversizedStreamed,
    /// The normal answer, but half of its body waits until release().
    Slow,
    /// No answer until release(); then the normal answer.
    Hang,
  };
  Kind kind = Kind::Status;
  /// Wait for release() before answering with this fault (Hang is a held normal answer).
  bool hold = false;
  int status = 500;
  std::string message = "服务器开小差了";
  /// How many requests it applies to; negative for all.
  int times = -1;
};

class FakePanel {
 public:
  struct Options {
    /// The transport password; empty serves the plain form only.
    std::string transport_password;
    /// Serve HTTPS with this certificate.
    std::optional<TestServer::Tls> tls;
    /// The code that sendEmailVerify "mails" and register and forget accept.
    std::string email_code = "246810";
    /// The port to listen on; 0 takes a free one (a restarted panel can reuse an old port).
    int port = 0;
  };

  FakePanel();
  explicit FakePanel(Options options);
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  int port() const { return server_.port(); }
  /// "http://127.0.0.1:{port}" (https with TLS).
  std::string origin() const;
  /// origin() + "/api/v1".
  std::string api_base() const;

  void add_account(Account a);
  /// The account's current state (its password after a reset), if it exists.
  std::optional<Account> account(const std::string& email) const;
  /// The Authorization value of the account's latest login, or empty.
  std::string auth_data_of(const std::string& email) const;
  /// The subscription token of the account, or empty.
  std::string token_of(const std::string& email) const;
  /// Accepts this Authorization value for the account, as a second panel of the same service
  /// would accept a login made at the first.
  void add_auth(const std::string& email, const std::string& auth_data);
  /// Ends every session of the account: its Authorization values now get 401.
  void revoke_logins(const std::string& email);

  /// The subscription served at the download URL (mihomo YAML); sent Base64-encoded when
  /// `base64` is set.
  void set_subscription(std::string yaml, bool base64 = false);

  /// Scripts a failure of an endpoint ("/passport/auth/login", "/subscribe", …).
  void fail(const std::string& endpoint, Fault fault);
  void clear_faults();

  /// Lets every Hang and Slow answer go on, now and from now on.
  void release();

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& endpoint) const;
  void clear_requests();

  /// Stops the server: the port refuses connections afterwards.
  void stop();

  /// Plans, coupons, payment methods and orders (shop_routes.h).
  FakeShop& shop() { return shop_; }
  /// Notices, traffic log, tickets and invitations (board_routes.h).
  BoardRoutes& board() { return board_; }

 private:
  friend class BoardRoutes;
  struct User {
    Account account;
    std::string token;
    std::vector<std::string> auth_values;
  };
  void serve(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> take_fault(const std::string& endpoint);
  std::string resolve_endpoint(const std::string& wire_path) const;
  void wait_for_release();
  void reply(httplib::Response& res, int status, const std::string& body, bool encrypt,
             const std::string& content_type = "application/json");
  void route(const std::string& endpoint, const Recorded& rec, httplib::Response& res,
             bool encrypt);
  void serve_shop(const Recorded& rec, httplib::Response& res, bool encrypt);

  Options options_;
  std::string key_;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, User> users_;
  std::map<std::string, std::vector<Fault>> faults_;
  std::vector<Recorded> requests_;
  std::string subscription_;
  bool subscription_base64_ = false;
  std::uint64_t counter_ = 0;
  FakeShop shop_;
  BoardRoutes board_{*this};
  TestServer server_;
};

/// A small subscription with two nodes, as the fake panel serves it by default.
std::string sample_subscription();

}  // namespace fake_panel
