// Speed of the kernel configuration and of the node list on a large subscription (10,000 nodes,
// 50 groups, about 4 MB), each against a bare libyaml parse + emit of the same text, which is
// the floor any configuration writer on libyaml pays. The ratios of the best runs are printed
// at the end; run with --benchmark_repetitions=5 on a busy machine.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "client/kernel_config.h"
#include "client/nodes.h"

namespace {

constexpr int kNodes = 10000;
constexpr int kGroups = 50;

std::string node_name(int i) {
  static const char* const kRegions[] = {"🇭🇰 香港",   "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡",
                                         "TW-Taipei", "KR01",    "Laos",    "DE Frankfurt"};
  char num[16];
  std::snprintf(num, sizeof num, " %05d", i);
  return std::string(kRegions[i % 8]) + num;
}

// Block style throughout, as panels write subscriptions, with a few scalars of every kind.
std::string make_subscription() {
  std::string s = "port: 7890\nsocks-port: 7891\nallow-lan: true\nmode: Rule\nlog-level: info\n";
  s += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver:\n  - 223.5.5.5\n";
  s += "proxies:\n";
  static const char* const kTypes[] = {"ss", "vmess", "trojan", "vless", "hysteria2"};
  for (int i = 0; i < kNodes; ++i) {
    s += "- name: \"" + node_name(i) + "\"\n";
    s += std::string("  type: ") + kTypes[i % 5] + "\n";
    s += "  server: node" + std::to_string(i) + ".example.net\n";
    s += "  port: " + std::to_string(10000 + i) + "\n";
    s += "  cipher: aes-128-gcm\n";
    s += "  password: 3f8a5c1e-" + std::to_string(100000 + i) + "-4b2d-9e7f-0a1b2c3d4e5f\n";
    s += "  udp: true\n";
    s += "  sni: cdn" + std::to_string(i % 97) + ".example.org\n";
    s += "  network: ws\n";
    s += "  ws-opts:\n    path: /ray" + std::to_string(i) + "\n";
  }
  s += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    const bool all = g == 0;
    s += all ? "- name: 节点选择\n  type: select\n"
             : "- name: 线路 " + std::to_string(g) +
                   "\n  type: url-test\n  url: "
                   "http://www.example.com/generate_204\n  interval: 300\n";
    s += "  proxies:\n";
    for (int i = all ? 0 : g; i < kNodes; i += all ? 1 : 8) s += "  - \"" + node_name(i) + "\"\n";
  }
  s += "rules:\n- DOMAIN-SUFFIX,example.com,节点选择\n- GEOIP,CN,DIRECT\n- MATCH,节点选择\n";
  return s;
}

const std::string& subscription() {
  static const std::string kText = make_subscription();
  return kText;
}

int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// libyaml alone: every parser event handed straight to an emitter set up like ours.
std::string bare_parse_emit(const std::string& text) {
  std::string out;
  yaml_parser_t parser;
  yaml_emitter_t emitter;
  yaml_parser_initialize(&parser);
  yaml_emitter_initialize(&emitter);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_emitter_set_output(&emitter, append_output, &out);
  yaml_emitter_set_unicode(&emitter, 1);
  yaml_emitter_set_indent(&emitter, 2);
  yaml_emitter_set_width(&emitter, -1);
  for (bool done = false; !done;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) break;
    done = ev.type == YAML_STREAM_END_EVENT;
    if (!yaml_emitter_emit(&emitter, &ev)) break;
  }
  yaml_emitter_delete(&emitter);
  yaml_parser_delete(&parser);
  return out;
}

void BM_BareParseEmit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare_parse_emit(subscription()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(subscription().size()));
}

void BM_MakeKernelConfig(benchmark::State& state) {
  const std::optional<std::string> node = node_name(kNodes / 2);
  for (auto _ : state) {
    auto out =
        larkspan::make_kernel_config(subscription(), "tun", node, "secret", "127.0.0.1:9090");
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(subscription().size()));
}

void BM_ListNodes(benchmark::State& state) {
  for (auto _ : state) {
    larkspan::NodesReply reply = larkspan::list_nodes(subscription());
    if (reply.nodes.size() != kNodes) state.SkipWithError("wrong node count");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(subscription().size()));
}

BENCHMARK(BM_BareParseEmit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeKernelConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNodes)->Unit(benchmark::kMillisecond);

// The console report, then each benchmark's time as a multiple of the bare parse + emit.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The best of the repetitions: the machine's other load only ever adds time.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        auto [it, fresh] = times_.try_emplace(r.benchmark_name(), r.GetAdjustedRealTime());
        if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto base = times_.find("BM_BareParseEmit");
    if (base == times_.end()) return;
    std::printf("subscription: %zu bytes\n", subscription().size());
    for (const auto& [name, t] : times_) {
      if (name != base->first)
        std::printf("%s / BM_BareParseEmit = %.2f\n", name.c_str(), t / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
