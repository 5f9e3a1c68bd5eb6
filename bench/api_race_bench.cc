// How long select_api_base takes when hosts are slow or dead, with the program's real bounds
// (4 s catalogue stage, 5 s catalogue probes, 4 s built-in probes), in two cases:
// - five of the six catalogue hosts accept the connection and never answer, and the catalogue
//   of the sixth lists three origins that pass their probe after 900, 300 and 50 ms: the
//   selection should answer with the 50 ms origin a little after 50 ms, held up by none of the
//   others;
// - all six catalogue hosts hang: the catalogue stage ends at its deadline, and the built-in
//   origin, which passes its probe after 50 ms, wins the race that follows.
// Each case's median is printed as a multiple of the fastest origin's 50 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/api_race.h"
#include "bench_support.h"
#include "client/json_util.h"
#include "support/hanging_peer.h"
#include "support/tls_fixtures.h"
#include "test_server.h"

namespace {

using fake_panel::TestServer;
using larkspan::Json;

constexpr std::chrono::milliseconds kFastest{50};

// An origin whose health probe passes after `delay`.
std::unique_ptr<TestServer> origin_after(std::chrono::milliseconds delay,
                                         std::optional<TestServer::Tls> tls = std::nullopt) {
  auto server = std::make_unique<TestServer>(tls);
  server->handle([delay](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(delay);  // the peer's own latency
    res.set_content(R"({"status":"success"})", "application/json");
  });
  return server;
}

struct Peers {
  std::vector<std::unique_ptr<testing_support::HangingPeer>> hanging_catalogues;
  TestServer catalogue;
  std::vector<std::unique_ptr<TestServer>> origins;
  // The built-in origins are https: the alternate host passes after 50 ms, the main one refuses.
  std::unique_ptr<TestServer> builtin = origin_after(kFastest, testing_support::test_server_tls());
  bench::ScratchDir dir;

  Peers() {
    for (int i = 0; i < 6; ++i) {
      hanging_catalogues.push_back(std::make_unique<testing_support::HangingPeer>());
    }
    // Listed slowest first, so list order cannot be what makes the fast one win.
    for (int ms : {900, 300, 50}) origins.push_back(origin_after(std::chrono::milliseconds(ms)));
    Json apis = Json::array();
    for (const auto& o : origins) apis.push_back({{"id", o->url("")}, {"origin", o->url("")}});
    const std::string doc = Json{{"apis", apis}}.dump();
    catalogue.handle([doc](const httplib::Request&, httplib::Response& res) {
      res.set_content(doc, "application/json");
    });
  }

  // Five hanging catalogue hosts and the one that answers, last; or all six hanging.
  larkspan::Settings settings(bool all_hang) const {
    Json urls = Json::array();
    for (std::size_t i = 0; i < hanging_catalogues.size() - (all_hang ? 0 : 1); ++i) {
      urls.push_back(hanging_catalogues[i]->url("/apis.json"));
    }
    if (!all_hang) urls.push_back(catalogue.url("/apis.json"));
    const Json o = {{"catalog_urls", urls},
                    {"panel_host", testing_support::refused_host()},
                    {"alternate_panel_host", "127.0.0.1:" + std::to_string(builtin->port())},
                    {"ca_file", testing_support::tls_fixture("ca.pem")}};
    return larkspan::settings_with_override(o.dump()).value();
  }

  std::string winner(bool all_hang) const {
    return all_hang ? builtin->url("") : origins.back()->url("");
  }
};

std::vector<double>& times_of(bool all_hang) {
  static std::vector<double> times[2];
  return times[all_hang ? 1 : 0];
}

void select_with_hanging_hosts(benchmark::State& st, Peers& peers, bool all_hang) {
  larkspan::App app(peers.settings(all_hang));
  larkspan::AppState state(peers.dir.path(), std::nullopt);
  double slowest_ms = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    const larkspan::SelectApiBaseReply r = larkspan::select_api_base(app, state);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    slowest_ms = std::max(slowest_ms, took.count());
    times_of(all_hang).push_back(took.count());
    if (!r.ok || r.origin != peers.winner(all_hang)) {
      st.SkipWithError(("wrong answer: " + larkspan::serialize_select_api_base_reply(r)).c_str());
      break;
    }
  }
  st.counters["slowest_ms"] = slowest_ms;
}

}  // namespace

int main(int argc, char** argv) {
  Peers peers;
  benchmark::RegisterBenchmark("SelectApiBase/5HangingCatalogueHosts/Probes50_300_900ms",
                               select_with_hanging_hosts, std::ref(peers), false)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(20);
  benchmark::RegisterBenchmark("SelectApiBase/AllCatalogueHostsHang/Builtin50ms",
                               select_with_hanging_hosts, std::ref(peers), true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (bool all_hang : {false, true}) {
    const double ms = bench::median(times_of(all_hang));
    std::printf("%s: median %.1f ms = %.2f x the fastest origin (%lld ms)\n",
                all_hang ? "every catalogue host hangs" : "one catalogue host answers", ms,
                ms / static_cast<double>(kFastest.count()),
                static_cast<long long>(kFastest.count()));
  }
  return 0;
}
