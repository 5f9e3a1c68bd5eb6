// The command load_invite: the invitation code and its registration link, the confirmed
// commission and the commission records. What the panel leaves out is named in `gap` (the
// link) and `recordsGap` (the records) instead of failing the command.
#include "client/invite.h"
#include "board/commands.h"
#include "board/reply_head.h"
#include "client/panel_json.h"
#include "shop/panel_frame.h"

namespace larkspan {
namespace {

constexpr int kRecordPages = 5;
// Five pages of 50 make 250 records; the bound only keeps a panel that sends far larger pages
// from filling the reply.
constexpr std::size_t kMaxRecords = 10'000;

struct InviteResult {
  InviteInfo info;
  std::string gap;
  std::vector<CommissionRecord> records;
  std::string records_gap;
  std::optional<std::int64_t> records_total;
};

bool asks_new_login(const ClientError& e) {
  return e.kind == ClientError::Kind::Api && e.api.unauthorized;
}

PanelResult<PanelDoc> get_marked(const PanelCall& call, const char* path,
                                 std::optional<std::string> query = {}) {
  auto reply = call.get(path, std::move(query));
  if (!reply) return mark_transport_error(reply.error());
  return reply;
}

PanelResult<InviteInfo> fetch_invite_info(const PanelCall& call) {
  auto reply = get_marked(call, "/user/invite/fetch");
  if (!reply) return reply.error();
  return invite_info_from_doc(reply->doc);
}

// The code, created at the panel when it has none (one try).
PanelResult<InviteInfo> fetch_or_create_code(const PanelCall& call) {
  auto info = fetch_invite_info(call);
  if (!info || !info->link.empty() || !info->code.empty()) return info;
  auto made = get_marked(call, "/user/invite/save");
  if (!made) return made.error();
  if (invite_creation_refused(made->doc)) return shape_error(*made, "邀请码创建失败。");
  return fetch_invite_info(call);
}

// The link built from the site address of the first configuration that names one. Only a
// new-login request ends the command; any other failure just leaves the link out.
PanelResult<std::monostate> add_site_link(const PanelCall& call, InviteResult& r) {
  std::optional<std::string> site;
  for (const char* path : {"/user/comm/config", "/guest/comm/config"}) {
    auto reply = get_marked(call, path);
    if (!reply) {
      if (asks_new_login(reply.error())) return reply.error();
      continue;
    }
    site = site_url_from_doc(reply->doc);
    if (site) break;
  }
  if (!site) {
    r.gap = "面板未返回站点地址，无法拼出邀请链接。";
  } else if (auto link = build_invite_link(*site, r.info.code)) {
    r.info.link = std::move(*link);
  } else {
    r.gap = "面板返回的站点地址无法用于邀请链接。";
  }
  return std::monostate{};
}

PanelResult<CommissionPage> fetch_records(const PanelCall& call) {
  CommissionPage all;
  for (int n = 1; n <= kRecordPages; ++n) {
    auto reply =
        get_marked(call, "/user/invite/details", "current=" + std::to_string(n) + "&page_size=50");
    if (!reply) return reply.error();
    auto page = commission_page_from_doc(reply->doc, kMaxRecords - all.records.size());
    if (!page) return shape_error(*reply, "响应没有返佣记录");
    if (!all.total) all.total = page->total;
    const bool empty = page->records.empty();
    for (CommissionRecord& rec : page->records) all.records.push_back(std::move(rec));
    if (empty || all.records.size() >= kMaxRecords ||
        (all.total && static_cast<std::int64_t>(all.records.size()) >= *all.total)) {
      break;
    }
  }
  return all;
}

std::string records_gap_text(const ClientError& e) {
  std::string text = "返佣记录读取失败。";
  if (e.kind == ClientError::Kind::Network) return text + e.text;
  if (e.kind == ClientError::Kind::Api) return text + e.api.message;
  return text;
}

PanelResult<InviteResult> load_invite(PanelCall& call) {
  auto info = fetch_or_create_code(call);
  if (!info) return info.error();
  InviteResult r{std::move(*info), {}, {}, {}, {}};
  if (r.info.link.empty() && !r.info.code.empty()) {
    if (auto done = add_site_link(call, r); !done) return done.error();
  }
  if (r.info.link.empty() && r.info.code.empty() && r.gap.empty()) r.gap = "面板没有返回邀请码。";
  auto records = fetch_records(call);
  if (records) {
    r.records = std::move(records->records);
    r.records_total = records->total;
  } else if (asks_new_login(records.error())) {
    return records.error();
  } else {
    r.records_gap = records_gap_text(records.error());
  }
  return r;
}

}  // namespace

Result<std::string> cmd_load_invite(App& app, AppState& state, const Args&) {
  auto out = run_panel_command<InviteResult>(app, state, true, load_invite);
  const InviteResult r = out.value.value_or(InviteResult{});
  Json j = reply_head_json(out.head);
  j["link"] = r.info.link;
  j["code"] = r.info.code;
  j["confirmedCommission"] = r.info.confirmed_commission;
  j["gap"] = r.gap;
  j["records"] = Json::array();
  for (const CommissionRecord& rec : r.records)
    j["records"].push_back(write_commission_record(rec));
  j["recordsGap"] = r.records_gap;
  j["recordsTotal"] = json_or_null(r.records_total);
  return dump_compact(j);
}

}  // namespace larkspan
