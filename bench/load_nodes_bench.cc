// The whole load_nodes command on a large subscription (10,000 nodes, about 4 MB): the panel's
// subscription record and the download come from the fake panel on loopback, then the check
// and the node list. Its floor is what any client pays for the same list: one plain GET of the
// subscription from the same server and one bare libyaml parse of it. Both are timed
// alternately in this one process and the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "account/commands.h"
#include "account/session_guard.h"
#include "bench_support.h"
#include "client/json_util.h"
#include "signed_in_peer.h"

namespace {

constexpr const char* kEmail = "bench@example.test";
constexpr const char* kAuth = "Bearer load-nodes-bench";

struct Peers : bench::SignedInPeer {
  bench::ScratchDir dir;

  Peers() : SignedInPeer(kEmail, kAuth) { panel.set_subscription(bench::subscription()); }
};

void BM_LoadNodes(benchmark::State& st, Peers& peers) {
  larkspan::App app(peers.settings());
  larkspan::AppState state(peers.dir.path(), std::nullopt);
  if (!larkspan::commit_session(state, peers.session())) {
    st.SkipWithError("no session");
    return;
  }
  const larkspan::Args no_args(std::vector<larkspan::Args::Value>{});
  httplib::Client plain("127.0.0.1", peers.panel.port());
  const std::string path = "/api/v1/client/subscribe?token=" + peers.panel.token_of(kEmail);
  bench::run_paired(
      st, "load_nodes", "GET + bare parse",
      [&] {
        auto res = plain.Get(path);
        if (!res || res->status != 200) std::abort();
        benchmark::DoNotOptimize(bench::bare_parse(res->body));
      },
      [&] {
        auto reply = larkspan::cmd_load_nodes(app, state, no_args);
        if (!reply || !reply->starts_with(R"({"ok":true)")) {
          st.SkipWithError(reply ? reply->substr(0, 200).c_str() : reply.error().c_str());
        }
        benchmark::DoNotOptimize(reply);
      });
  peers.panel.clear_requests();
}

}  // namespace

int main(int argc, char** argv) {
  Peers peers;
  benchmark::RegisterBenchmark("BM_LoadNodes", BM_LoadNodes, std::ref(peers))
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->MinTime(2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("subscription: %zu bytes\n", bench::subscription().size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_paired_ratios();
  return 0;
}
