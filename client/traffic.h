// The panel's traffic log (/user/stat/getTrafficLog): its records, the paging of the log, and
// the sums per local calendar day of today and the six days before.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/errors.h"
#include "client/result.h"

namespace larkspan {

/// A byte count: a JSON integer from 0 to the unsigned 64-bit maximum, or a JSON text that,
/// trimmed of Unicode white space, is ASCII digits with one optional leading "+". Negative
/// numbers, floating point, other texts and other types give none.
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);

/// One record of the log.
struct TrafficRecord {
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
  /// Unix seconds (milliseconds above 10,000,000,000 divided by 1000); 0 when missing. A record
  /// is dated when this is above 0.
  std::int64_t record_at = 0;

  bool operator==(const TrafficRecord&) const = default;
};

/// The parsed log and its figures.
struct TrafficLog {
  std::vector<TrafficRecord> rows;
  std::uint64_t raw_count = 0;
  std::uint64_t dated = 0;
  std::uint64_t undated = 0;
  std::optional<std::int64_t> earliest;
  std::optional<std::int64_t> latest;
  /// The panel's number of records.
  std::optional<std::int64_t> total;
  /// The answer carried paging information (a total, "current_page" or "per_page").
  bool paged = false;

  /// Counts raw_count, dated, undated, earliest and latest over the rows.
  void recount();
};

/// The log of a reply document whose envelope passed; none when it holds no record list (the
/// caller's "响应没有流量记录").
std::optional<TrafficLog> traffic_log_from_doc(const nlohmann::json& doc);

/// One reply: the envelope as parse_envelope checks it, then traffic_log_from_doc.
Result<TrafficLog, ApiError> parse_traffic_log(std::uint16_t status, std::string_view body);

/// The paging of one log: page 1, then pages 2 to 6 while the panel says it has more.
class TrafficPages {
 public:
  static constexpr int kLastPage = 6;
  /// No further page is asked once the log holds this many records (pages of 50 make 300 at
  /// most; this only stops a panel that sends far larger pages from piling them up).
  static constexpr std::size_t kMaxRows = 100'000;

  explicit TrafficPages(TrafficLog first);

  /// Whether page `n` (2 to 6) is to be asked: page 1 was paged with a total above its rows,
  /// and the rows have reached neither that total nor kMaxRows.
  bool wants(int n) const;
  /// Takes page `n`'s records; false when the paging ends there: the page was empty, or every
  /// record of it repeats one already taken (the page is then left out).
  bool add(const TrafficLog& page);

  /// The log with every page taken, recounted; paging and total stay those of page 1.
  TrafficLog finish();

 private:
  using Key = std::tuple<std::int64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
  static Key key_of(const TrafficRecord& r);
  TrafficLog log_;
  bool more_ = false;
  std::set<Key> seen_;
};

/// One day of the reply.
struct TrafficDay {
  /// The Unix time of the local midnight that starts the day.
  std::int64_t record_at = 0;
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;

  bool operator==(const TrafficDay&) const = default;
};

/// The day sums of today and the six days before, newest first, for a local time `offset_secs`
/// east of UTC at `now_unix`; days without a value are left out. Sums stop at the unsigned
/// 64-bit maximum. The arithmetic wraps rather than overflows for absurd offsets.
std::vector<TrafficDay> traffic_days(const TrafficLog& log, std::int64_t offset_secs,
                                     std::int64_t now_unix);

/// "traffic raw={} dated={} undated={} earliest={} latest={} paged={} total={} ui={}".
std::string traffic_dump_line(const TrafficLog& log, std::size_t day_rows);

}  // namespace larkspan
