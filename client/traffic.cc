#include "client/traffic.h"

#include <algorithm>
#include <limits>
#include <map>

#include "client/envelope.h"
#include "client/panel_json.h"
#include "client/text.h"

namespace larkspan {
namespace {

using nlohmann::json;

constexpr std::int64_t kDay = 86400;

std::optional<std::uint64_t> member_u64(const json& obj, const char* key) {
  const json* member = find_member(obj, key);
  return member == nullptr ? std::nullopt : json_u64(*member);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void add_to(std::optional<std::uint64_t>& sum, const std::optional<std::uint64_t>& value) {
  if (value) sum = sum ? saturating_add(*sum, *value) : *value;
}

// Two's-complement wrapping, so a page's absurd offset cannot make the arithmetic undefined.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

std::int64_t floor_day(std::int64_t seconds) {
  std::int64_t q = seconds / kDay;
  if (seconds % kDay < 0) --q;
  return q;
}

}  // namespace

std::optional<std::uint64_t> json_u64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_string()) return parse_decimal_u64(trim(value.get_ref<const std::string&>()));
  return std::nullopt;
}

void TrafficLog::recount() {
  raw_count = rows.size();
  dated = 0;
  earliest.reset();
  latest.reset();
  for (const TrafficRecord& r : rows) {
    if (r.record_at <= 0) continue;
    ++dated;
    earliest = earliest ? std::min(*earliest, r.record_at) : r.record_at;
    latest = latest ? std::max(*latest, r.record_at) : r.record_at;
  }
  undated = raw_count - dated;
}

std::optional<TrafficLog> traffic_log_from_doc(const json& doc) {
  const json* data = &doc;
  if (doc.is_object()) {
    auto it = doc.find("data");
    if (it != doc.end()) data = &*it;
  }
  const json* list = nullptr;
  if (data->is_array()) {
    list = data;
  } else if (data->is_object()) {
    if (auto inner = data->find("data"); inner != data->end() && inner->is_array()) list = &*inner;
  }
  if (list == nullptr) return std::nullopt;
  TrafficLog log;
  for (const json& e : *list) {
    if (!e.is_object()) continue;
    TrafficRecord r;
    r.upload = member_u64(e, "u");
    r.download = member_u64(e, "d");
    r.record_at = panel_seconds(json_i64_member(e, "record_at").value_or(0));
    log.rows.push_back(r);
  }
  const json* data_object =
      doc.is_object() && doc.contains("data") && doc["data"].is_object() ? &doc["data"] : nullptr;
  log.total = json_i64_member(doc, "total");
  if (!log.total && data_object != nullptr) log.total = json_i64_member(*data_object, "total");
  log.paged = log.total.has_value() ||
              (doc.is_object() && (doc.contains("current_page") || doc.contains("per_page"))) ||
              (data_object != nullptr && data_object->contains("current_page"));
  log.recount();
  return log;
}

Result<TrafficLog, ApiError> parse_traffic_log(std::uint16_t status, std::string_view body) {
  auto doc = parse_envelope(status, body);
  if (!doc) return doc.error();
  auto log = traffic_log_from_doc(*doc);
  if (!log) return make_api_error(status, "响应没有流量记录", false, false);
  return std::move(*log);
}

TrafficPages::Key TrafficPages::key_of(const TrafficRecord& r) {
  return {r.record_at, r.upload, r.download};
}

TrafficPages::TrafficPages(TrafficLog first) : log_(std::move(first)) {
  more_ = log_.paged && log_.total && *log_.total > static_cast<std::int64_t>(log_.rows.size());
  if (more_) {
    for (const TrafficRecord& r : log_.rows) seen_.insert(key_of(r));
  }
}

bool TrafficPages::wants(int n) const {
  return more_ && n >= 2 && n <= kLastPage && log_.rows.size() < kMaxRows &&
         static_cast<std::int64_t>(log_.rows.size()) < *log_.total;
}

bool TrafficPages::add(const TrafficLog& page) {
  if (page.rows.empty()) return more_ = false;
  const bool all_seen =
      std::all_of(page.rows.begin(), page.rows.end(),
                  [&](const TrafficRecord& r) { return seen_.contains(key_of(r)); });
  if (all_seen) return more_ = false;
  for (const TrafficRecord& r : page.rows) {
    log_.rows.push_back(r);
    seen_.insert(key_of(r));
  }
  return true;
}

TrafficLog TrafficPages::finish() {
  log_.recount();
  return std::move(log_);
}

std::vector<TrafficDay> traffic_days(const TrafficLog& log, std::int64_t offset_secs,
                                     std::int64_t now_unix) {
  struct Sums {
    std::optional<std::uint64_t> upload;
    std::optional<std::uint64_t> download;
  };
  std::map<std::int64_t, Sums> days;
  for (const TrafficRecord& r : log.rows) {
    if (r.record_at <= 0) continue;
    Sums& s = days[floor_day(wrap_add(r.record_at, offset_secs))];
    add_to(s.upload, r.upload);
    add_to(s.download, r.download);
  }
  const std::int64_t today = floor_day(wrap_add(now_unix, offset_secs));
  std::vector<TrafficDay> out;
  for (std::int64_t k = 0; k <= 6; ++k) {
    const std::int64_t day = wrap_add(today, -k);
    auto it = days.find(day);
    if (it == days.end() || (!it->second.upload && !it->second.download)) continue;
    out.push_back({wrap_add(wrap_mul(day, kDay), wrap_mul(offset_secs, -1)), it->second.upload,
                   it->second.download});
  }
  return out;
}

std::string traffic_dump_line(const TrafficLog& log, std::size_t day_rows) {
  return "traffic raw=" + std::to_string(log.raw_count) + " dated=" + std::to_string(log.dated) +
         " undated=" + std::to_string(log.undated) +
         " earliest=" + std::to_string(log.earliest.value_or(0)) +
         " latest=" + std::to_string(log.latest.value_or(0)) +
         " paged=" + (log.paged ? "true" : "false") +
         " total=" + std::to_string(log.total.value_or(-1)) + " ui=" + std::to_string(day_rows);
}

}  // namespace larkspan
