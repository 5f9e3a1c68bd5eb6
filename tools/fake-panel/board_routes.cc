#include "board_routes.h"

#include <algorithm>
#include <chrono>

#include "fake_panel.h"
#include "panel_crypto.h"

namespace fake_panel {
namespace {

using nlohmann::json;

constexpr const char* kNotices = "/user/notice/fetch";
constexpr const char* kTraffic = "/user/stat/getTrafficLog";
constexpr const char* kTicketFetch = "/user/ticket/fetch";
constexpr const char* kTicketSave = "/user/ticket/save";
constexpr const char* kTicketReply = "/user/ticket/reply";
constexpr const char* kTicketClose = "/user/ticket/close";
constexpr const char* kInviteFetch = "/user/invite/fetch";
constexpr const char* kInviteSave = "/user/invite/save";
constexpr const char* kInviteDetails = "/user/invite/details";
constexpr const char* kUserConfig = "/user/comm/config";
constexpr const char* kGuestConfig = "/guest/comm/config";

const char* const kRoutes[] = {kNotices,       kTraffic,     kTicketFetch, kTicketSave,
                               kTicketReply,   kTicketClose, kInviteFetch, kInviteSave,
                               kInviteDetails, kUserConfig};

std::string ok_body(const json& data, const json& extra = json::object()) {
  json doc = {{"status", "success"}, {"message", "操作成功"}, {"data", data}};
  for (const auto& [k, v] : extra.items()) doc[k] = v;
  return doc.dump();
}

std::string fail_body(const std::string& message) {
  return json{{"status", "fail"}, {"message", message}, {"data", nullptr}}.dump();
}

// The value of one parameter of a query text, still percent-encoded.
std::optional<std::string> query_param(const std::string& query, const std::string& name) {
  for (std::size_t pos = 0; pos <= query.size();) {
    const auto amp = std::min(query.find('&', pos), query.size());
    const std::string pair = query.substr(pos, amp - pos);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    pos = amp + 1;
  }
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int hi = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

int positive_int(const std::optional<std::string>& text, int fallback) {
  if (!text || text->empty() || text->size() > 6) return fallback;
  if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  const int n = std::stoi(*text);
  return n > 0 ? n : fallback;
}

// One page of a list; anything that is not a list is served whole, as a malformed panel would.
json slice(const json& list, int page, int per_page) {
  if (!list.is_array()) return list;
  json out = json::array();
  const std::size_t start = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(per_page);
  for (std::size_t i = start; i < list.size() && i < start + static_cast<std::size_t>(per_page);
       ++i) {
    out.push_back(list[i]);
  }
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json sample_notices() {
  return json::array({
      {{"id", 3},
       {"title", "系统维护通知"},
       {"content",
        "<p>本周六 02:00 至 04:00 维护，期间可能断线。</p><p>A&amp;B &lt;p&gt; 不是标签 "
        "&#x4E2D;</p><script>alert('x')</script><style>p{color:red}</style>"},
       {"tags", json::array({"弹窗", "维护"})},
       {"show", true},
       {"created_at", 1700000000}},
      {{"id", 2},
       {"title", "新节点上线"},
       {"content",
        "<div>香港、日本新增节点</div><img src=\"https://example.invalid/x.png\">"
        "<a href=\"https://example.invalid/\">详情</a>"},
       {"tags", "公告,节点"},
       {"created_at", 1699000000}},
      {{"id", 9}, {"title", "隐藏的公告"}, {"content", "hidden"}, {"show", false}},
      {{"id", 2}, {"title", "重复的公告"}, {"content", "repeated id"}, {"created_at", 1}},
  });
}

json sample_tickets() {
  return json::array({
      {{"id", 1},
       {"subject", "无法连接节点"},
       {"level", 1},
       {"status", 0},
       {"reply_status", 0},
       {"created_at", 1714500000},
       {"updated_at", 1714503600},
       {"message", json::array({{{"id", 1},
                                 {"ticket_id", 1},
                                 {"is_me", true},
                                 {"message", "香港节点连不上。"},
                                 {"created_at", 1714500000}},
                                {{"id", 2},
                                 {"ticket_id", 1},
                                 {"is_me", false},
                                 {"message", "请更新订阅后重试。"},
                                 {"created_at", 1714503600}}})}},
      {{"id", 2},
       {"subject", "发票问题"},
       {"level", 0},
       {"status", 1},
       {"reply_status", 1},
       {"created_at", 1714000000},
       {"updated_at", 1714000000},
       {"message", json::array({{{"id", 3},
                                 {"ticket_id", 2},
                                 {"is_me", 1},
                                 {"message", "需要开发票。"},
                                 {"created_at", 1714000000}}})}},
  });
}

}  // namespace

BoardRoutes::BoardRoutes(FakePanel& panel)
    : panel_(&panel),
      notices_(sample_notices()),
      tickets_(sample_tickets()),
      invite_({{"codes", json::array({{{"id", 1},
                                       {"code", "LARK8X2Q"},
                                       {"status", 0},
                                       {"pv", 0},
                                       {"created_at", 1714000000}}})},
               {"stat", json::array({2, 12345, 0, 20, 6789})}}),
      commission_(json::array({{{"id", 1},
                                {"trade_no", "2024050112345678"},
                                {"get_amount", 1250},
                                {"created_at", 1714500000}},
                               {{"id", 2},
                                {"trade_no", "2024050298765432"},
                                {"get_amount", 800},
                                {"created_at", 1714600000}}})) {}

std::string BoardRoutes::resolve(const std::string& wire, const std::string& password) {
  for (const char* e : kRoutes) {
    if (wire == std::string("/api/v1") + e) return e;
    if (!password.empty() && wire == digest_path(std::string("/api/v1") + e, password)) return e;
  }
  return {};
}

void BoardRoutes::set_notices(json entries, int per_page, json total) {
  std::lock_guard lock(mu_);
  notices_ = std::move(entries);
  notices_per_page_ = std::max(per_page, 1);
  notices_total_ = std::move(total);
}

void BoardRoutes::set_traffic_log(json records, bool paged, int per_page,
                                  std::optional<std::int64_t> total) {
  std::lock_guard lock(mu_);
  traffic_ = std::move(records);
  traffic_paged_ = paged;
  traffic_per_page_ = std::max(per_page, 1);
  traffic_total_ = total;
}

void BoardRoutes::set_tickets(json tickets) {
  std::lock_guard lock(mu_);
  tickets_ = std::move(tickets);
}

json BoardRoutes::ticket(std::int64_t id) const {
  std::lock_guard lock(mu_);
  for (const json& t : tickets_) {
    if (t.value("id", json()) == json(id)) return t;
  }
  return nullptr;
}

void BoardRoutes::set_invite(json data) {
  std::lock_guard lock(mu_);
  invite_ = std::move(data);
}

void BoardRoutes::set_invite_save(json reply_data, std::optional<json> after_save) {
  std::lock_guard lock(mu_);
  invite_save_ = std::move(reply_data);
  invite_after_save_ = std::move(after_save);
}

void BoardRoutes::set_user_config(json data) {
  std::lock_guard lock(mu_);
  user_config_ = std::move(data);
}

void BoardRoutes::set_guest_config(json data) {
  std::lock_guard lock(mu_);
  guest_config_ = std::move(data);
}

void BoardRoutes::set_commission(json records, json total) {
  std::lock_guard lock(mu_);
  commission_ = std::move(records);
  commission_total_ = std::move(total);
}

void BoardRoutes::fail_page(const std::string& endpoint, int page, PageFault fault) {
  std::lock_guard lock(mu_);
  page_faults_[{endpoint, page}].push_back(std::move(fault));
}

void BoardRoutes::clear_page_faults() {
  std::lock_guard lock(mu_);
  page_faults_.clear();
}

bool BoardRoutes::authorized(const Recorded& rec) const {
  const std::string auth = rec.header("Authorization");
  std::lock_guard lock(panel_->mu_);
  return std::any_of(panel_->users_.begin(), panel_->users_.end(), [&](const auto& u) {
    const auto& values = u.second.auth_values;
    return std::find(values.begin(), values.end(), auth) != values.end();
  });
}

int BoardRoutes::page_of(const Recorded& rec) const {
  if (rec.encrypted) {
    if (auto q = query_param(rec.query, "q")) {
      auto nonce = from_base64(rec.header("x-salt"));
      auto plain = nonce ? open(panel_->key_, *nonce, percent_decode(*q)) : std::nullopt;
      const json doc = plain ? json::parse(*plain, nullptr, false) : json();
      if (doc.is_object() && doc.contains("current") && doc["current"].is_number_integer()) {
        return std::max(doc["current"].get<int>(), 1);
      }
      return 1;
    }
  }
  return positive_int(query_param(rec.query, "current"), 1);
}

std::optional<PageFault> BoardRoutes::take_page_fault(const std::string& endpoint, int page) {
  std::lock_guard lock(mu_);
  auto it = page_faults_.find({endpoint, page});
  if (it == page_faults_.end() || it->second.empty()) return std::nullopt;
  PageFault f = it->second.front();
  if (it->second.front().times > 0 && --it->second.front().times == 0) {
    it->second.erase(it->second.begin());
  }
  return f;
}

bool BoardRoutes::serve(const std::string& endpoint, const Recorded& rec, httplib::Response& res,
                        bool encrypt) {
  if (endpoint == kGuestConfig) {
    std::unique_lock lock(mu_);
    if (!guest_config_) return false;
    const std::string body = ok_body(*guest_config_);
    lock.unlock();
    panel_->reply(res, 200, body, encrypt);
    return true;
  }
  if (std::find(std::begin(kRoutes), std::end(kRoutes), endpoint) == std::end(kRoutes)) {
    return false;
  }
  if (!authorized(rec)) {
    panel_->reply(res, 401, fail_body("未登录或登陆已过期"), false);
    return true;
  }
  const int page = page_of(rec);
  if (auto fault = take_page_fault(endpoint, page)) {
    switch (fault->kind) {
      case PageFault::Kind::Status:
        panel_->reply(res, fault->status, fail_body(fault->message), false);
        break;
      case PageFault::Kind::Fail:
        panel_->reply(res, 200, fail_body(fault->message), false);
        break;
      case PageFault::Kind::Unauthorized:
        panel_->reply(res, 401, fail_body("未登录或登陆已过期"), false);
        break;
      case PageFault::Kind::NonJson:
        panel_->reply(res, 200, "<html><body>Bad Gateway</body></html>", false, "text/html");
        break;
      case PageFault::Kind::Drop:
        // Half a chunk, then the connection goes: the client sees a broken transfer.
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
          sink.write("{\"status\":", 10);
          return false;
        });
        break;
    }
    return true;
  }
  const Reply r = answer(endpoint, rec, page);
  panel_->reply(res, r.status, r.body, encrypt);
  return true;
}

BoardRoutes::Reply BoardRoutes::answer(const std::string& endpoint, const Recorded& rec, int page) {
  if (endpoint.starts_with("/user/ticket/")) return ticket_answer(endpoint, rec);
  if (endpoint.starts_with("/user/invite/") || endpoint == kUserConfig) {
    return invite_answer(endpoint, page);
  }
  std::lock_guard lock(mu_);
  if (endpoint == kNotices) {
    json extra = json::object();
    if (!notices_total_.is_null()) extra["total"] = notices_total_;
    return {200, ok_body(slice(notices_, page, notices_per_page_), extra)};
  }
  // The traffic log; without a log of its own, the sample is the last five days till now.
  json records = traffic_.value_or(json::array());
  if (!traffic_) {
    const std::int64_t now = now_seconds();
    for (int k = 0; k < 5; ++k) {
      records.push_back({{"u", 1048576 * (k + 1)},
                         {"d", 10485760 * (k + 1)},
                         {"record_at", now - k * 86400},
                         {"server_rate", "1.00"}});
    }
  }
  if (!traffic_paged_) return {200, ok_body(records)};
  const int per_page = positive_int(query_param(rec.query, "page_size"), traffic_per_page_);
  const std::int64_t total = traffic_total_.value_or(static_cast<std::int64_t>(records.size()));
  return {200, ok_body(slice(records, page, per_page),
                       {{"total", total}, {"current_page", page}, {"per_page", per_page}})};
}

BoardRoutes::Reply BoardRoutes::ticket_answer(const std::string& endpoint, const Recorded& rec) {
  const json body = json::parse(rec.plain_body.empty() ? "{}" : rec.plain_body, nullptr, false);
  auto text = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string()
               ? body[key].get<std::string>()
               : std::string();
  };
  std::lock_guard lock(mu_);
  auto find = [&](const json& id) -> json* {
    for (json& t : tickets_) {
      if (t.value("id", json()) == id) return &t;
    }
    return nullptr;
  };
  if (endpoint == kTicketFetch) {
    if (auto id = query_param(rec.query, "id")) {
      json* t = nullptr;
      try {
        t = find(json(std::stoll(*id)));
      } catch (...) {
      }
      if (t == nullptr) return {400, fail_body("工单不存在")};
      return {200, ok_body(*t)};
    }
    json list = json::array();
    for (json t : tickets_) {
      t.erase("message");
      list.push_back(std::move(t));
    }
    return {200, ok_body(list)};
  }
  const std::int64_t now = ++clock_;
  auto message = [&](const json& ticket_id, const std::string& words) {
    std::int64_t next = 1;
    for (const json& t : tickets_) {
      for (const json& m : t.value("message", json::array())) {
        if (m.contains("id") && m["id"].is_number_integer()) {
          next = std::max(next, m["id"].get<std::int64_t>() + 1);
        }
      }
    }
    return json{{"id", next},
                {"ticket_id", ticket_id},
                {"is_me", true},
                {"message", words},
                {"created_at", now}};
  };
  if (endpoint == kTicketSave) {
    if (text("subject").empty() || text("message").empty()) return {400, fail_body("请填写完整")};
    if (!body.contains("level") || !body["level"].is_number_integer()) {
      return {400, fail_body("工单等级格式有误")};
    }
    std::int64_t id = 1;
    for (const json& t : tickets_) {
      if (t.contains("id") && t["id"].is_number_integer()) {
        id = std::max(id, t["id"].get<std::int64_t>() + 1);
      }
    }
    json m = message(id, text("message"));
    tickets_.push_back({{"id", id},
                        {"subject", text("subject")},
                        {"level", body["level"]},
                        {"status", 0},
                        {"reply_status", 0},
                        {"created_at", now},
                        {"updated_at", now},
                        {"message", json::array({m})}});
    return {200, ok_body(true)};
  }
  const json id = body.is_object() && body.contains("id") ? body["id"] : json();
  json* t = find(id);
  if (t == nullptr) return {400, fail_body("工单不存在")};
  if (endpoint == kTicketClose) {
    (*t)["status"] = 1;
    (*t)["updated_at"] = now;
    return {200, ok_body(true)};
  }
  // A reply.
  if ((*t).value("status", json()) == json(1)) return {400, fail_body("工单已关闭，无法回复")};
  if (text("message").empty()) return {400, fail_body("请填写回复内容")};
  (*t)["message"].push_back(message(id, text("message")));
  (*t)["reply_status"] = 0;
  (*t)["updated_at"] = now;
  return {200, ok_body(true)};
}

BoardRoutes::Reply BoardRoutes::invite_answer(const std::string& endpoint, int page) {
  std::lock_guard lock(mu_);
  if (endpoint == kInviteFetch) return {200, ok_body(invite_)};
  if (endpoint == kInviteSave) {
    const json& d = invite_save_;
    const bool made = !(d.is_null() || d == json(false) || d == json(0) || d == json("0"));
    if (made) {
      if (invite_after_save_) {
        invite_ = *invite_after_save_;
      } else {
        if (!invite_.is_object()) invite_ = json::object();
        if (!invite_.contains("codes") || !invite_["codes"].is_array()) {
          invite_["codes"] = json::array();
        }
        invite_["codes"].push_back({{"id", ++clock_}, {"code", "NEW" + std::to_string(clock_)}});
      }
    }
    return {200, ok_body(invite_save_)};
  }
  if (endpoint == kUserConfig) {
    if (user_config_) return {200, ok_body(*user_config_)};
    return {200, ok_body({{"app_url", panel_->origin() + "/"}, {"currency_symbol", "¥"}})};
  }
  // Commission records, 50 a page.
  json extra = json::object();
  if (commission_total_ == json("count")) {
    extra["total"] = commission_.size();
  } else if (!commission_total_.is_null()) {
    extra["total"] = commission_total_;
  }
  return {200, ok_body(slice(commission_, page, 50), extra)};
}

}  // namespace fake_panel
