// How long select_api_base takes when most hosts are slow or dead: six catalogue hosts of
// which five accept the connection and never answer, and a catalogue whose three origins pass
// their probe after 50, 300 and 900 ms. The selection should answer with the 50 ms origin a
// little after 50 ms, held up by none of the others. Real bounds throughout (4 s catalogue
// stage, 5 s probes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/api_race.h"
#include "client/json_util.h"
#include "support/hanging_peer.h"
#include "test_server.h"

namespace {

using fake_panel::TestServer;
using larkspan::Json;

// An origin whose health probe passes after `delay`.
std::unique_ptr<TestServer> origin_after(std::chrono::milliseconds delay) {
  auto server = std::make_unique<TestServer>();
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
  std::filesystem::path data_dir;

  Peers() {
    for (int i = 0; i < 5; ++i) {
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
    std::string dir = (std::filesystem::temp_directory_path() / "larkspan-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    data_dir = dir;
  }
  ~Peers() { std::filesystem::remove_all(data_dir); }

  larkspan::Settings settings() const {
    Json urls = Json::array();
    for (const auto& h : hanging_catalogues) urls.push_back(h->url("/apis.json"));
    urls.push_back(catalogue.url("/apis.json"));  // the one that answers comes last
    const Json o = {{"catalog_urls", urls},
                    {"panel_host", testing_support::refused_host()},
                    {"alternate_panel_host", testing_support::refused_host()}};
    return larkspan::settings_with_override(o.dump()).value();
  }

  std::string fastest() const { return origins.back()->url(""); }
};

void select_with_hanging_hosts(benchmark::State& st, Peers& peers) {
  larkspan::App app(peers.settings());
  larkspan::AppState state(peers.data_dir, std::nullopt);
  double slowest_ms = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    const larkspan::SelectApiBaseReply r = larkspan::select_api_base(app, state);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    slowest_ms = std::max(slowest_ms, took.count());
    if (!r.ok || r.origin != peers.fastest()) {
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
                               select_with_hanging_hosts, std::ref(peers))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
