// The command load_traffic_log: the panel's traffic log (one page, or up to six when the panel
// pages it) summed per local day for the last seven days.
#include <cstdio>

#include "board/commands.h"
#include "board/reply_head.h"
#include "client/env_flag.h"
#include "client/panel_json.h"
#include "client/traffic.h"
#include "shop/panel_frame.h"

namespace larkspan {
namespace {

constexpr const char* kTrafficPath = "/user/stat/getTrafficLog";

PanelResult<TrafficLog> fetch_page(const PanelCall& call, std::optional<std::string> query) {
  auto reply = call.get(kTrafficPath, std::move(query));
  if (!reply) return reply.error();
  auto log = traffic_log_from_doc(reply->doc);
  if (!log) return shape_error(*reply, "响应没有流量记录");
  return std::move(*log);
}

PanelResult<TrafficLog> fetch_traffic_log(const PanelCall& call) {
  auto first = fetch_page(call, std::nullopt);
  if (!first) return first.error();
  TrafficPages pages(std::move(*first));
  for (int n = 2; pages.wants(n); ++n) {
    auto page = fetch_page(call, "current=" + std::to_string(n) + "&page_size=50");
    if (!page) return page.error();
    if (!pages.add(*page)) break;
  }
  return pages.finish();
}

Json traffic_reply(const ReplyHead& head, const std::vector<TrafficDay>& days,
                   const TrafficLog& log) {
  Json j = reply_head_json(head);
  j["rows"] = Json::array();
  for (const TrafficDay& d : days) {
    Json row;
    row["recordAt"] = d.record_at;
    row["uploadBytes"] = json_or_null(d.upload);
    row["downloadBytes"] = json_or_null(d.download);
    j["rows"].push_back(std::move(row));
  }
  j["rawCount"] = log.raw_count;
  j["earliest"] = log.earliest.value_or(0);
  j["latest"] = log.latest.value_or(0);
  j["paged"] = log.paged;
  j["total"] = log.total.value_or(-1);
  return j;
}

}  // namespace

Result<std::string> cmd_load_traffic_log(App& app, AppState& state, const Args& args) {
  const std::int64_t offset_secs = args.integer(0);
  const std::int64_t now_unix = args.integer(1);
  auto out = run_panel_command<TrafficLog>(app, state, true, fetch_traffic_log);
  if (!out.value) return dump_compact(traffic_reply(out.head, {}, TrafficLog{}));
  const std::vector<TrafficDay> days = traffic_days(*out.value, offset_secs, now_unix);
  if (is_env_flag_on(app.settings().environment("LARKSPAN_TRAFFIC_DUMP"))) {
    std::printf("%s\n", traffic_dump_line(*out.value, days.size()).c_str());
    std::fflush(stdout);
  }
  return dump_compact(traffic_reply(out.head, days, *out.value));
}

}  // namespace larkspan
