#include "fake_panel.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "panel_crypto.h"

namespace fake_panel {
namespace {

using nlohmann::json;

constexpr std::size_t kOversize = 8 * 1024 * 1024 + 1;
constexpr const char* kSubscribe = "/subscribe";

const char* const kEndpoints[] = {
    "/passport/auth/login",           "/passport/auth/register", "/passport/auth/forget",
    "/passport/comm/sendEmailVerify", "/user/getSubscribe",      "/guest/comm/config",
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string envelope(const json& data) {
  return json{{"status", "success"}, {"message", "操作成功"}, {"data", data}}.dump();
}

std::string failure(const std::string& message) {
  return json{{"status", "fail"}, {"message", message}, {"data", nullptr}}.dump();
}

std::string random_hex(std::uint64_t seed) {
  const std::string n = fresh_nonce();
  static const char kDigits[] = "0123456789abcdef";
  std::string out = std::to_string(seed);
  for (unsigned char c : n) {
    out.push_back(kDigits[c / 16]);
    out.push_back(kDigits[c % 16]);
  }
  return out;
}

}  // namespace

std::string Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return {};
}

bool Recorded::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lower(h.first) == lower(name); });
}

std::string sample_subscription() {
  return "proxies:\n"
         "  - name: \"香港 01\"\n"
         "    type: ss\n"
         "    server: 127.0.0.1\n"
         "    port: 18388\n"
         "    cipher: aes-128-gcm\n"
         "    password: node-secret\n"
         "  - name: \"日本 02\"\n"
         "    type: trojan\n"
         "    server: 127.0.0.1\n"
         "    port: 18443\n"
         "    password: node-secret\n"
         "proxy-groups:\n"
         "  - name: 节点选择\n"
         "    type: select\n"
         "    proxies: [\"香港 01\", \"日本 02\"]\n";
}

FakePanel::FakePanel() : FakePanel(Options{}) {}

FakePanel::FakePanel(Options options)
    : options_(std::move(options)),
      subscription_(sample_subscription()),
      server_(options_.tls, options_.port) {
  if (!options_.transport_password.empty()) key_ = derive_key(options_.transport_password);
  server_.handle([this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
}

FakePanel::~FakePanel() { stop(); }

std::string FakePanel::origin() const {
  return std::string(server_.tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string FakePanel::api_base() const { return origin() + "/api/v1"; }

void FakePanel::add_account(Account a) {
  std::lock_guard lock(mu_);
  User u;
  u.token = random_hex(++counter_);
  u.account = std::move(a);
  users_[u.account.email] = std::move(u);
}

std::optional<Account> FakePanel::account(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(email);
  if (it == users_.end()) return std::nullopt;
  return it->second.account;
}

std::string FakePanel::auth_data_of(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(email);
  if (it == users_.end() || it->second.auth_values.empty()) return {};
  return it->second.auth_values.back();
}

std::string FakePanel::token_of(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(email);
  return it == users_.end() ? std::string() : it->second.token;
}

void FakePanel::add_auth(const std::string& email, const std::string& auth_data) {
  std::lock_guard lock(mu_);
  auto it = users_.find(email);
  if (it != users_.end()) it->second.auth_values.push_back(auth_data);
}

void FakePanel::revoke_logins(const std::string& email) {
  std::lock_guard lock(mu_);
  auto it = users_.find(email);
  if (it != users_.end()) it->second.auth_values.clear();
}

void FakePanel::set_subscription(std::string yaml, bool base64) {
  std::lock_guard lock(mu_);
  subscription_ = std::move(yaml);
  subscription_base64_ = base64;
}

void FakePanel::fail(const std::string& endpoint, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[endpoint].push_back(std::move(fault));
}

void FakePanel::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FakePanel::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
}

std::vector<Recorded> FakePanel::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Recorded> FakePanel::requests_to(const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const Recorded& r : requests_) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

void FakePanel::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakePanel::stop() {
  release();
  server_.stop();
}

std::optional<Fault> FakePanel::take_fault(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault f = it->second.front();
  if (it->second.front().times > 0 && --it->second.front().times == 0) {
    it->second.erase(it->second.begin());
  }
  return f;
}

std::string FakePanel::resolve_endpoint(const std::string& wire) const {
  if (wire == "/api/v1/client/subscribe") return kSubscribe;
  if (auto e = BoardRoutes::resolve(wire, options_.transport_password); !e.empty()) return e;
  std::vector<std::string> all(std::begin(kEndpoints), std::end(kEndpoints));
  all.insert(all.end(), FakeShop::endpoints().begin(), FakeShop::endpoints().end());
  for (const std::string& e : all) {
    if (wire == std::string("/api/v1") + e) return e;
    if (!options_.transport_password.empty() &&
        wire == digest_path(std::string("/api/v1") + e, options_.transport_password)) {
      return e;
    }
  }
  return {};
}

void FakePanel::wait_for_release() {
  std::unique_lock lock(mu_);
  // Bounded, so a forgotten release cannot keep a test process alive for ever.
  released_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
}

void FakePanel::reply(httplib::Response& res, int status, const std::string& body, bool encrypt,
                      const std::string& content_type) {
  res.status = status;
  if (encrypt) {
    const std::string nonce = fresh_nonce();
    res.set_header("x-encrypt-response", "1");
    res.set_header("x-salt", to_base64(nonce));
    res.set_content(seal(key_, nonce, body), "text/plain; charset=utf-8");
    return;
  }
  res.set_content(body, content_type);
}

void FakePanel::serve(const httplib::Request& req, httplib::Response& res) {
  Recorded rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.endpoint = resolve_endpoint(req.path);
  const auto q = req.target.find('?');
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
      rec.headers.emplace_back(k, v);
    }
  }
  rec.body = req.body;
  rec.plain_body = req.body;
  const bool digest = rec.endpoint.empty()
                          ? false
                          : req.path != "/api/v1" + rec.endpoint && rec.endpoint != kSubscribe;
  rec.encrypted = digest;
  bool undecryptable = false;
  if (digest && req.has_header("x-salt") && !req.body.empty()) {
    auto nonce = from_base64(req.get_header_value("x-salt"));
    auto plain = nonce && nonce->size() == 12 ? open(key_, *nonce, req.body) : std::nullopt;
    if (plain) {
      rec.plain_body = *plain;
    } else {
      undecryptable = true;
    }
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
  }
  const bool encrypt = digest && req.get_header_value("x-encrypt-response") == "1";
  if (rec.endpoint.empty()) return reply(res, 404, failure("Not Found"), false);
  if (undecryptable) return reply(res, 400, failure("解密失败"), false);

  if (auto fault = take_fault(rec.endpoint)) {
    if (fault->hold) wait_for_release();
    switch (fault->kind) {
      case Fault::Kind::Status:
        return reply(res, fault->status, failure(fault->message), false);
      case Fault::Kind::Fail:
        return reply(res, 200, failure(fault->message), false);
      case Fault::Kind::Unauthorized:
        return reply(res, 401, failure("未登录或登陆已过期"), false);
      case Fault::Kind::NonJson:
        return reply(res, fault->status, "<html><body>Bad Gateway</body></html>", false,
                     "text/html");
      case Fault::Kind::Oversized:
        return reply(res, 200, std::string(kOversize, 'x'), false, "text/plain");
      case Fault::Kind::OversizedStreamed:
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
          const std::size_t step = std::min<std::size_t>(256 * 1024, kOversize - offset);
          const std::string chunk(step, 'x');
          sink.write(chunk.data(), chunk.size());
          if (offset + step >= kOversize) sink.done();
          return true;
        });
        return;
      case Fault::Kind::Hang:
        wait_for_release();
        break;
      case Fault::Kind::Slow: {
        route(rec.endpoint, rec, res, encrypt);
        const std::string body = res.body;
        res.body.clear();
        res.set_chunked_content_provider(res.get_header_value("Content-Type"),
                                         [this, body](size_t offset, httplib::DataSink& sink) {
                                           const std::size_t half = body.size() / 2;
                                           if (offset == 0) {
                                             sink.write(body.data(), half);
                                             return true;
                                           }
                                           wait_for_release();
                                           sink.write(body.data() + half, body.size() - half);
                                           sink.done();
                                           return true;
                                         });
        return;
      }
    }
  }
  route(rec.endpoint, rec, res, encrypt);
}

void FakePanel::route(const std::string& endpoint, const Recorded& rec, httplib::Response& res,
                      bool encrypt) {
  if (std::count(FakeShop::endpoints().begin(), FakeShop::endpoints().end(), endpoint)) {
    return serve_shop(rec, res, encrypt);
  }
  if (board_.serve(endpoint, rec, res, encrypt)) return;
  const json body = json::parse(rec.plain_body.empty() ? "{}" : rec.plain_body, nullptr, false);
  auto text = [&](const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::string();
    return body[key].get<std::string>();
  };
  std::unique_lock lock(mu_);
  auto user = users_.find(text("email"));
  const bool known = user != users_.end();

  if (endpoint == "/passport/auth/login" || endpoint == "/passport/auth/register") {
    const bool registering = endpoint == "/passport/auth/register";
    if (registering) {
      if (text("email_code") != options_.email_code) {
        lock.unlock();
        return reply(res, 400, failure("邮箱验证码有误"), encrypt);
      }
      if (known) {
        lock.unlock();
        return reply(res, 400, failure("邮箱已在系统中存在"), encrypt);
      }
      User u;
      u.account.email = text("email");
      u.account.password = text("password");
      u.token = random_hex(++counter_);
      user = users_.emplace(u.account.email, std::move(u)).first;
    } else if (!known || user->second.account.password != text("password")) {
      lock.unlock();
      return reply(res, 400, failure("邮箱或密码错误"), encrypt);
    }
    const std::string auth = "Bearer " + random_hex(++counter_);
    user->second.auth_values.push_back(auth);
    const json data = {{"token", user->second.token},
                       {"is_admin", user->second.account.is_admin ? 1 : 0},
                       {"auth_data", auth}};
    lock.unlock();
    return reply(res, 200, envelope(data), encrypt);
  }
  if (endpoint == "/passport/auth/forget") {
    if (!known || text("email_code") != options_.email_code) {
      lock.unlock();
      return reply(res, 400, failure("邮箱验证码有误"), encrypt);
    }
    user->second.account.password = text("password");
    lock.unlock();
    return reply(res, 200, envelope(true), encrypt);
  }
  if (endpoint == "/passport/comm/sendEmailVerify") {
    lock.unlock();
    if (text("email").find('@') == std::string::npos) {
      return reply(res, 400, failure("邮箱格式不正确"), encrypt);
    }
    return reply(res, 200, envelope(true), encrypt);
  }
  if (endpoint == "/guest/comm/config") {
    lock.unlock();
    return reply(res, 200,
                 envelope({{"tos_url", nullptr},
                           {"is_email_verify", 1},
                           {"is_invite_force", 0},
                           {"email_whitelist_suffix", 0},
                           {"app_description", "Larkspan test panel"}}),
                 encrypt);
  }
  if (endpoint == "/user/getSubscribe") {
    const std::string auth = rec.header("Authorization");
    for (auto& [email, u] : users_) {
      if (std::find(u.auth_values.begin(), u.auth_values.end(), auth) == u.auth_values.end()) {
        continue;
      }
      const Account& a = u.account;
      json data = {{"plan_id", a.plan.empty() ? json(nullptr) : json(1)},
                   {"token", u.token},
                   {"expired_at", a.expired_at ? json(*a.expired_at) : json(nullptr)},
                   {"u", a.upload},
                   {"d", a.download},
                   {"transfer_enable", a.transfer_enable},
                   {"email", a.email},
                   {"uuid", "3b0c1f0e-0000-4000-8000-000000000001"},
                   {"plan", a.plan.empty() ? json(nullptr) : json{{"id", 1}, {"name", a.plan}}},
                   {"subscribe_url", origin() + "/api/v1/client/subscribe?token=" + u.token},
                   {"reset_day", a.reset_day ? json(*a.reset_day) : json(nullptr)}};
      lock.unlock();
      return reply(res, 200, envelope(data), encrypt);
    }
    lock.unlock();
    return reply(res, 401, failure("未登录或登陆已过期"), false);
  }
  if (endpoint == kSubscribe) {
    const std::string want = "token=";
    std::string token;
    for (std::size_t pos = 0; pos <= rec.query.size();) {
      const auto amp = std::min(rec.query.find('&', pos), rec.query.size());
      const std::string pair = rec.query.substr(pos, amp - pos);
      if (pair.starts_with(want)) token = pair.substr(want.size());
      pos = amp + 1;
    }
    const bool valid = std::any_of(users_.begin(), users_.end(), [&](const auto& u) {
      return !token.empty() && u.second.token == token;
    });
    const std::string text_body = subscription_base64_ ? to_base64(subscription_) : subscription_;
    lock.unlock();
    if (!valid) return reply(res, 403, "token is error", false, "text/plain");
    return reply(res, 200, text_body, false, "text/yaml; charset=utf-8");
  }
  lock.unlock();
  reply(res, 404, failure("Not Found"), false);
}

}  // namespace fake_panel
