// Choosing the API base: the catalogue of API lines (apis.json) is fetched from every catalogue
// host at once and the first intact copy is used; its origins are then raced with a health
// probe and the first to pass becomes the API base. Without any catalogue the built-in origins
// are raced instead.
//
// Every fetch and every probe is a task of its own, so a slow or hanging host delays the answer
// by nothing once another has answered. Results travel over bounded channels with one slot per
// producer; the chooser closes its receiver once it has what it needs, and producers still
// running finish within their own time-outs and drop their result. They never write anything.
//
// Diagnostic lines go to standard output; they carry catalogue texts and origins (escaped and
// cut by log_value), never anything of the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/plain_client.h"
#include "app/app.h"
#include "app/channel.h"
#include "client/result.h"

namespace larkspan {

/// The health probe appended to each origin unless the catalogue names another.
inline constexpr std::string_view DEFAULT_PROBE_PATH = "/api/v1/guest/comm/config";

/// The catalogue's `probe` object; a member that is absent or null is none.
struct ProbeSpec {
  std::optional<std::string> path;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::vector<std::uint16_t>> ok_http;
  std::optional<std::string> ok_json_status;
};

/// One line of the catalogue's `apis` list.
struct ApiEntry {
  std::optional<std::string> id;
  std::string origin;
  std::optional<std::string> probe_url;
};

/// The content of apis.json.
struct Catalog {
  std::optional<ProbeSpec> probe;
  std::vector<ApiEntry> apis;
  std::optional<std::string> fallback;
};

/// Reads apis.json: one JSON object with only white space around it. None when it is not
/// JSON, when a member has the wrong type, when an entry has no `origin`, or when a member
/// the catalogue knows is given twice (members it does not know are ignored).
std::optional<Catalog> parse_catalog(std::string_view text);

/// How the origins of one race are probed.
struct ProbeSettings {
  std::string path;
  std::vector<std::uint16_t> ok_http;
  std::string ok_json_status;
  std::chrono::milliseconds timeout{5000};
  /// The catalogue race only: the origin tried when no listed origin passes.
  std::string fallback;
};

/// The probe settings of a catalogue, each member falling back to its default when absent or
/// out of bounds; `main_origin` is the fallback's default.
ProbeSettings resolve_probe_settings(const Catalog& catalog, std::string_view main_origin);

/// The fixed settings of the built-in race (the default path, status 200, "success").
ProbeSettings builtin_probe_settings(std::chrono::milliseconds timeout = std::chrono::seconds(4));

/// One origin in a race.
struct RaceCandidate {
  std::string id;
  std::string origin;
  std::string probe_url;
};

/// What one racer reports.
struct ProbeOutcome {
  std::string id;
  std::string origin;
  bool ok = false;
};

/// The chosen origin; `base` is the origin followed by "/api/v1".
struct RaceWinner {
  std::string id;
  std::string origin;
  std::string base;
  std::string message;
};

/// The answer of select_api_base; on failure only `message` is filled.
struct SelectApiBaseReply {
  bool ok = false;
  std::string message;
  std::string api_base;
  std::string winner_id;
  std::string origin;
};

/// `{"ok":…,"message":…,"apiBase":…,"winnerId":…,"origin":…}`, compact.
std::string serialize_select_api_base_reply(const SelectApiBaseReply& reply);

/// The bounds of one selection. The defaults are the program's; tests shorten them.
struct RaceTimeouts {
  /// Time-out of each catalogue request.
  std::chrono::milliseconds catalog_fetch{4000};
  /// How long after the last catalogue request was started the catalogue stage gives up.
  std::chrono::milliseconds catalog_deadline{4000};
  /// Time-out of each probe of the built-in race.
  std::chrono::milliseconds builtin_probe{4000};
};

/// The command: fetches the catalogue, races its origins (or the built-in ones), and adopts
/// the winner: api-base.json, and the session with session.json when logged in. Runs inside a
/// task and blocks it; the fetches and probes run as further tasks of the app's run time.
SelectApiBaseReply select_api_base(App& app, AppState& state, const RaceTimeouts& timeouts = {});

/// One catalogue request, as a task body: sends the catalogue or the failure text, waiting for
/// room; a result the receiver no longer wants is dropped.
void fetch_catalog(const PlainClient& client, const std::string& url,
                   std::chrono::milliseconds timeout, Sender<Result<Catalog>> sender);

/// Probes every candidate of `entries` at once and returns the first to pass, or none when
/// there are no candidates, every probe failed, or the probe time-out (and a moment to report)
/// passed without a pass, also when racers could not start. Prints the winner line.
std::optional<RaceWinner> race_origins(TaskRuntime& rt, const PlainClient& client,
                                       const std::vector<ApiEntry>& entries,
                                       const ProbeSettings& settings);

/// The built-in origins as catalogue entries: id is the host, probed at the default path.
/// Texts that are not http(s) origins are skipped.
std::vector<ApiEntry> builtin_candidates(const std::vector<std::string>& origins);

/// The racers of a catalogue's entries, in list order. An entry without a usable origin is
/// skipped, and so is one whose probe URL is its own origin.
std::vector<RaceCandidate> catalog_candidates(const std::vector<ApiEntry>& entries,
                                              std::string_view path);

/// One racer, as a task body: probes and reports, dropping the report once the race is over.
void race_task(const PlainClient& client, const RaceCandidate& candidate,
               const std::vector<std::uint16_t>& ok_http, const std::string& ok_json_status,
               std::chrono::milliseconds timeout, Sender<ProbeOutcome> sender);

/// True when a GET of `url` answers with a status of `ok_http` and a JSON object whose
/// member `status` is exactly `ok_json_status`.
bool probe_origin(const PlainClient& client, const std::string& url,
                  std::chrono::milliseconds timeout, const std::vector<std::uint16_t>& ok_http,
                  const std::string& ok_json_status);

/// The text trimmed and without trailing "/", when it begins with "https://" or "http://".
std::optional<std::string> normalize_origin(std::string_view text);

}  // namespace larkspan
