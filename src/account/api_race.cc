#include "account/api_race.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "account/commands.h"
#include "account/log_value.h"
#include "account/prefs.h"
#include "account/session_store.h"
#include "client/api_base.h"
#include "client/json_util.h"
#include "client/text.h"

namespace larkspan {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApiPath = "/api/v1";
constexpr std::uint64_t kMaxProbeTimeoutMs = 30000;
constexpr milliseconds kDefaultProbeTimeout{5000};
// What a racer needs beyond its probe's time-out to start and to report.
constexpr milliseconds kRaceReportGrace{250};

const char* const kNoLineText = "没有可用的 API 线路。已尝试的探测都失败。";

// One line at a time, so lines of concurrent selections never interleave.
void print_line(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The winner's line. Its texts come from a catalogue host, so they are escaped and cut.
void print_winner(const RaceWinner& w) {
  print_line("api base race winner id=" + log_value(w.id) + " origin=" + log_value(w.origin) +
             " base=" + log_value(w.base));
}

bool is_http_url(std::string_view s) {
  return s.starts_with("https://") || s.starts_with("http://");
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// A member that the catalogue's format knows, given twice at its place.
bool repeats_known_member(const std::set<std::string>& repeated) {
  static const std::set<std::string> kFixed = {"/probe",
                                               "/apis",
                                               "/fallback",
                                               "/probe/path",
                                               "/probe/timeout_ms",
                                               "/probe/ok_http",
                                               "/probe/ok_json_status"};
  static const std::set<std::string_view> kEntryMembers = {"id", "origin", "probe_url"};
  for (const std::string& pointer : repeated) {
    if (kFixed.contains(pointer)) return true;
    std::string_view rest(pointer);
    if (!rest.starts_with("/apis/")) continue;
    rest.remove_prefix(6);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    if (kEntryMembers.contains(rest.substr(slash + 1))) return true;
  }
  return false;
}

// Reads the optional members of one object; any wrong type marks the whole read as failed.
class MemberReader {
 public:
  explicit MemberReader(const nlohmann::json& obj) : obj_(obj) {}

  bool failed() const { return failed_; }

  // The member, or null when it is absent or JSON null.
  const nlohmann::json* find(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::optional<std::string> text(const char* key) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return fail<std::string>();
    return v->get<std::string>();
  }

  std::optional<std::uint64_t> unsigned_number(const char* key) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!is_json_unsigned_at_most(*v, UINT64_MAX)) return fail<std::uint64_t>();
    return v->get<std::uint64_t>();
  }

  std::optional<std::vector<std::uint16_t>> statuses(const char* key) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) return fail<std::vector<std::uint16_t>>();
    std::vector<std::uint16_t> out;
    for (const auto& item : *v) {
      if (!is_json_unsigned_at_most(item, 65535)) return fail<std::vector<std::uint16_t>>();
      out.push_back(static_cast<std::uint16_t>(item.get<std::uint64_t>()));
    }
    return out;
  }

 private:
  template <class T>
  std::optional<T> fail() {
    failed_ = true;
    return std::nullopt;
  }

  const nlohmann::json& obj_;
  bool failed_ = false;
};

std::optional<ProbeSpec> read_probe(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  MemberReader r(v);
  ProbeSpec given;
  given.path = r.text("path");
  given.timeout_ms = r.unsigned_number("timeout_ms");
  given.ok_http = r.statuses("ok_http");
  given.ok_json_status = r.text("ok_json_status");
  if (r.failed()) return std::nullopt;
  return given;
}

std::optional<ApiEntry> parse_api_entry(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  MemberReader r(v);
  ApiEntry entry;
  entry.id = r.text("id");
  auto origin = r.text("origin");
  entry.probe_url = r.text("probe_url");
  if (r.failed() || !origin) return std::nullopt;
  entry.origin = std::move(*origin);
  return entry;
}

SelectApiBaseReply failure(std::string message) {
  SelectApiBaseReply r;
  r.message = std::move(message);
  return r;
}

// The winner becomes the API base of the program: the file, and the session when logged in.
SelectApiBaseReply adopt_winner(AppState& state, const RaceWinner& winner) {
  // The normalised text only serves as the test; the base is kept as the race formed it.
  if (!normalize_api_base(winner.base)) return failure("胜出的 API 基址无效。");
  {
    // The file and the session move together under the session's lock (see set_api_base).
    std::lock_guard lock(state.session.mu);
    if (Status st = save_api_base(state.data_dir, winner.base); !st) {
      return failure("无法保存 API 基址：" + st.error());
    }
    if (state.session.value) {
      state.session.value->api_base = winner.base;
      if (Status st = save_session(state.data_dir, *state.session.value); !st) {
        return failure("无法保存 API 基址：" + st.error());
      }
    }
  }
  SelectApiBaseReply r;
  r.ok = true;
  r.message = winner.message;
  r.api_base = winner.base;
  r.winner_id = winner.id;
  r.origin = winner.origin;
  return r;
}

// The catalogue stage: the first intact copy, or the text that says why there is none.
Result<Catalog> fetch_first_catalog(TaskRuntime& rt, const PlainClient& client,
                                    const std::vector<std::string>& urls,
                                    const RaceTimeouts& timeouts) {
  if (urls.empty()) return error("API 线路清单获取失败：没有配置清单地址。");
  auto [first_tx, rx] = make_channel<Result<Catalog>>(urls.size());
  Sender<Result<Catalog>> tx = std::move(first_tx);
  for (const std::string& url : urls) {
    rt.spawn([client, url, timeout = timeouts.catalog_fetch, tx]() mutable {
      fetch_catalog(client, url, timeout, std::move(tx));
    });
  }
  tx = Sender<Result<Catalog>>();
  const auto deadline = Clock::now() + timeouts.catalog_deadline;
  std::vector<std::string> errors;
  while (errors.size() < urls.size()) {
    auto got = rx.receive_until(deadline);
    if (!got) break;  // every fetch has ended, or the deadline passed
    if (got->ok()) {
      rx.close();
      return std::move(got->value());
    }
    errors.push_back(got->error());
  }
  rx.close();
  if (errors.empty()) return error("API 线路清单获取失败：超时。");
  return error(errors.front());
}

}  // namespace

std::optional<Catalog> parse_catalog(std::string_view text) {
  auto doc = parse_json_document(text);
  if (!doc || !doc->value.is_object() || repeats_known_member(doc->repeated_paths)) {
    return std::nullopt;
  }
  MemberReader r(doc->value);
  Catalog catalog;
  if (const nlohmann::json* probe = r.find("probe")) {
    catalog.probe = read_probe(*probe);
    if (!catalog.probe) return std::nullopt;
  }
  if (const nlohmann::json* apis = r.find("apis")) {
    if (!apis->is_array()) return std::nullopt;
    for (const auto& item : *apis) {
      auto entry = parse_api_entry(item);
      if (!entry) return std::nullopt;
      catalog.apis.push_back(std::move(*entry));
    }
  }
  catalog.fallback = r.text("fallback");
  if (r.failed()) return std::nullopt;
  return catalog;
}

ProbeSettings resolve_probe_settings(const Catalog& catalog, std::string_view main_origin) {
  const ProbeSpec given = catalog.probe.value_or(ProbeSpec{});
  ProbeSettings s = builtin_probe_settings(kDefaultProbeTimeout);
  if (given.path) {
    const std::string_view path = trim(*given.path);
    if (path.starts_with('/')) s.path = std::string(path);
  }
  if (given.timeout_ms && *given.timeout_ms >= 1 && *given.timeout_ms <= kMaxProbeTimeoutMs) {
    s.timeout = milliseconds(*given.timeout_ms);
  }
  if (given.ok_http && !given.ok_http->empty()) s.ok_http = *given.ok_http;
  if (given.ok_json_status && !given.ok_json_status->empty())
    s.ok_json_status = *given.ok_json_status;
  s.fallback = std::string(main_origin);
  if (catalog.fallback) {
    const std::string_view fallback = trim(*catalog.fallback);
    if (is_http_url(fallback)) s.fallback = std::string(strip_trailing_slashes(fallback));
  }
  return s;
}

ProbeSettings builtin_probe_settings(milliseconds timeout) {
  ProbeSettings s;
  s.path = std::string(DEFAULT_PROBE_PATH);
  s.ok_http = {200};
  s.ok_json_status = "success";
  s.timeout = timeout;
  return s;
}

std::string serialize_select_api_base_reply(const SelectApiBaseReply& reply) {
  Json j;
  j["ok"] = reply.ok;
  j["message"] = reply.message;
  j["apiBase"] = reply.api_base;
  j["winnerId"] = reply.winner_id;
  j["origin"] = reply.origin;
  return dump_compact(j);
}

SelectApiBaseReply select_api_base(App& app, AppState& state, const RaceTimeouts& timeouts) {
  const Settings& settings = app.settings();
  auto client = build_plain_client(settings);
  if (!client) return failure("无法创建探测客户端：" + client.error());

  auto catalog = fetch_first_catalog(app.runtime(), *client, settings.CATALOG_URLS, timeouts);
  std::optional<RaceWinner> winner;
  if (catalog) {
    const std::string main_origin =
        settings.BUILTIN_ORIGINS.size() > 1 ? settings.BUILTIN_ORIGINS[1] : std::string();
    const ProbeSettings probe = resolve_probe_settings(*catalog, main_origin);
    winner = race_origins(app.runtime(), *client, catalog->apis, probe);
    if (!winner) {
      // The built-in origins are not tried here: the catalogue named its own last resort.
      auto origin = normalize_origin(probe.fallback);
      if (!origin || !probe_origin(*client, *origin + probe.path, probe.timeout, probe.ok_http,
                                   probe.ok_json_status)) {
        return failure(kNoLineText);
      }
      RaceWinner fb{"fallback", *origin, *origin + std::string(kApiPath), ""};
      print_winner(fb);
      winner = std::move(fb);
    }
  } else {
    print_line("api catalog unavailable, racing built-in origins: " + log_value(catalog.error()));
    winner = race_origins(app.runtime(), *client, builtin_candidates(settings.BUILTIN_ORIGINS),
                          builtin_probe_settings(timeouts.builtin_probe));
    if (!winner) return failure(catalog.error() + " 内置线路也没有响应。");
    winner->message = "线路清单暂时不可用，已改用内置 API。";
  }
  return adopt_winner(state, *winner);
}

void fetch_catalog(const PlainClient& client, const std::string& url, milliseconds timeout,
                   Sender<Result<Catalog>> sender) {
  auto result = [&]() -> Result<Catalog> {
    auto res = get_json(client, url, timeout);
    // The status is judged before the body: a failed body of an error answer is that error.
    const std::uint16_t status = res ? res->status : res.error().status;
    if (status != 0 && (status < 200 || status > 299)) {
      return error("API 线路清单获取失败：HTTP " + std::to_string(status) + " (" + url + ")");
    }
    if (!res) return error("API 线路清单获取失败：" + res.error().text());
    auto catalog = parse_catalog(res->body);
    if (!catalog) return error("API 线路清单不是 JSON。（" + url + "）");
    const bool usable_fallback = catalog->fallback && is_http_url(trim(*catalog->fallback));
    if (catalog->apis.empty() && !usable_fallback) {
      return error("API 线路清单没有线路。（" + url + "）");
    }
    return std::move(*catalog);
  }();
  sender.send(std::move(result));
}

std::optional<RaceWinner> race_origins(TaskRuntime& rt, const PlainClient& client,
                                       const std::vector<ApiEntry>& entries,
                                       const ProbeSettings& settings) {
  const std::vector<RaceCandidate> candidates = catalog_candidates(entries, settings.path);
  if (candidates.empty()) return std::nullopt;
  // One slot per racer, so no racer ever waits to report.
  auto [first_tx, rx] = make_channel<ProbeOutcome>(candidates.size());
  Sender<ProbeOutcome> tx = std::move(first_tx);
  for (const RaceCandidate& candidate : candidates) {
    rt.spawn([client, candidate, ok_http = settings.ok_http,
              ok_json_status = settings.ok_json_status, timeout = settings.timeout, tx]() mutable {
      race_task(client, candidate, ok_http, ok_json_status, timeout, std::move(tx));
    });
  }
  tx = Sender<ProbeOutcome>();
  // Once it runs, a racer reports within its probe's time-out; the race as a whole keeps the
  // same bound, so racers that never got a thread (a pool at its ceiling) cannot hold it open.
  const auto deadline = Clock::now() + settings.timeout + kRaceReportGrace;
  while (auto outcome = rx.receive_until(deadline)) {
    if (!outcome->ok) continue;
    RaceWinner winner{outcome->id, outcome->origin, outcome->origin + std::string(kApiPath), ""};
    print_winner(winner);
    rx.close();
    return winner;
  }
  return std::nullopt;
}

std::vector<ApiEntry> builtin_candidates(const std::vector<std::string>& origins) {
  std::vector<ApiEntry> out;
  for (const std::string& text : origins) {
    const std::string_view origin = strip_trailing_slashes(trim(text));
    if (!is_http_url(origin)) continue;
    std::string_view id = origin;
    while (id.starts_with("https://")) id.remove_prefix(8);
    while (id.starts_with("http://")) id.remove_prefix(7);
    out.push_back(ApiEntry{std::string(id), std::string(origin),
                           std::string(origin) + std::string(DEFAULT_PROBE_PATH)});
  }
  return out;
}

std::vector<RaceCandidate> catalog_candidates(const std::vector<ApiEntry>& entries,
                                              std::string_view path) {
  std::vector<RaceCandidate> out;
  for (const ApiEntry& entry : entries) {
    auto origin = normalize_origin(entry.origin);
    if (!origin) continue;
    std::string probe_url = *origin + std::string(path);
    if (entry.probe_url) {
      const std::string_view given = trim(*entry.probe_url);
      if (is_http_url(given)) {
        // Probing the bare origin says nothing about the API behind it.
        if (strip_trailing_slashes(given) == *origin) continue;
        probe_url = std::string(given);
      }
    }
    std::string id = entry.id && !is_blank(*entry.id) ? *entry.id : *origin;
    out.push_back(RaceCandidate{std::move(id), std::move(*origin), std::move(probe_url)});
  }
  return out;
}

void race_task(const PlainClient& client, const RaceCandidate& candidate,
               const std::vector<std::uint16_t>& ok_http, const std::string& ok_json_status,
               milliseconds timeout, Sender<ProbeOutcome> sender) {
  const bool ok = probe_origin(client, candidate.probe_url, timeout, ok_http, ok_json_status);
  sender.send(ProbeOutcome{candidate.id, candidate.origin, ok});
}

bool probe_origin(const PlainClient& client, const std::string& url, milliseconds timeout,
                  const std::vector<std::uint16_t>& ok_http, const std::string& ok_json_status) {
  auto res = get_json(client, url, timeout);
  if (!res) return false;
  bool status_ok = false;
  for (std::uint16_t s : ok_http) status_ok = status_ok || s == res->status;
  if (!status_ok) return false;
  auto doc = parse_json_document(res->body);
  if (!doc || !doc->value.is_object()) return false;
  auto it = doc->value.find("status");
  return it != doc->value.end() && it->is_string() && it->get<std::string>() == ok_json_status;
}

std::optional<std::string> normalize_origin(std::string_view text) {
  const std::string_view origin = strip_trailing_slashes(trim(text));
  if (origin.empty() || !is_http_url(origin)) return std::nullopt;
  return std::string(origin);
}

Result<std::string> cmd_select_api_base(App& app, AppState& state, const Args&) {
  return serialize_select_api_base_reply(select_api_base(app, state));
}

}  // namespace larkspan
