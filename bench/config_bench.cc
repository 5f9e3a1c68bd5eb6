// Speed of the node list and of the kernel configuration on a large subscription (10,000
// nodes, 50 groups, about 4 MB), each against the bare libyaml floor of what it does: the node
// list reads the subscription and writes nothing, so it is compared with a bare parse; the
// configuration reads and writes it, so it is compared with a bare parse + emit. Each step is
// timed alternately with its floor in this one process, and the ratios are printed at the end;
// on a busy machine add --benchmark_repetitions=5.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench_support.h"
#include "client/kernel_config.h"
#include "client/nodes.h"

namespace {

using bench::subscription;

void BM_ListNodes(benchmark::State& st) {
  bench::run_paired(
      st, "list_nodes", "bare parse",
      [] { benchmark::DoNotOptimize(bench::bare_parse(subscription())); },
      [&] {
        larkspan::NodesReply reply = larkspan::list_nodes(subscription());
        if (reply.nodes.size() != bench::kNodes) st.SkipWithError("wrong node count");
        benchmark::DoNotOptimize(reply);
      });
}

void BM_MakeKernelConfig(benchmark::State& st) {
  const std::optional<std::string> node = bench::node_name(bench::kNodes / 2);
  bench::run_paired(
      st, "make_kernel_config", "bare parse + emit",
      [] { benchmark::DoNotOptimize(bench::bare_parse_emit(subscription())); },
      [&] {
        auto out =
            larkspan::make_kernel_config(subscription(), "tun", node, "secret", "127.0.0.1:9090");
        if (!out) st.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
      });
}

BENCHMARK(BM_ListNodes)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_MakeKernelConfig)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("subscription: %zu bytes\n", subscription().size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_paired_ratios();
  return 0;
}
