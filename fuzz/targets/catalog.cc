// The catalogue of API lines (apis.json) from a catalogue host: read, turned into probe
// settings and racers. Probe settings stay within their bounds; every racer has an http(s)
// origin and a probe URL.
#include "account/api_race.h"
#include "fuzz_support.h"

using namespace larkspan;

namespace {

bool is_http(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto catalog = parse_catalog(fuzz::text_of(data, size));
  if (!catalog) return 0;
  const ProbeSettings probe = resolve_probe_settings(*catalog, "https://main.example");
  fuzz::check(probe.path.starts_with('/'), "a probe path that is not a path");
  fuzz::check(probe.timeout.count() >= 1, "a probe time-out below a millisecond");
  fuzz::check(!probe.ok_http.empty() && !probe.ok_json_status.empty(), "a probe that cannot pass");
  fuzz::check(is_http(probe.fallback), "a fallback that is not an http(s) origin");
  for (const RaceCandidate& racer : catalog_candidates(catalog->apis, probe.path)) {
    fuzz::check(is_http(racer.origin) && is_http(racer.probe_url) && !racer.id.empty(),
                "a racer without an http(s) origin, probe URL or id");
  }
  (void)builtin_candidates({std::string(fuzz::text_of(data, size))});
  return 0;
}
