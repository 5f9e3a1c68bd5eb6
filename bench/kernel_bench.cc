// The kernel runtime's own costs against the stand-in kernel, inside a network namespace of the
// benchmark's own (run as root) with the desktop proxy settings in a scratch key file:
// - connect overhead: connect_kernel from the call to "on", minus the stand-in's own time from
//   its launch to its mixed-port listening line (read from its log), so what is left is ours:
//   clean-up, pre-connect check, configuration, installation, launch, readiness polling, node
//   selection and the proxy takeover (the refresh of the cache afterwards is not counted);
// - kernel_status: the process CPU time of one status poll while connected (rates, counts and
//   the drift check with its system-proxy and route reads), and so of the one-second poll over
//   a minute.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "account/prefetch.h"
#include "account/session_guard.h"
#include "app/files.h"
#include "bench_support.h"
#include "kernel/connect.h"
#include "kernel/disconnect.h"
#include "kernel/kernel_files.h"
#include "kernel/status.h"
#include "netguard/own_network.h"
#include "signed_in_peer.h"

namespace {

constexpr const char* kEmail = "bench@example.test";
constexpr const char* kAuth = "Bearer kernel-bench";

// The wall-clock time of the first log line holding `text` after `offset` (the stand-in
// writes UTC times with nanoseconds when TZ is UTC), or none.
std::optional<std::chrono::system_clock::time_point> logged_at(const std::string& log,
                                                               std::size_t offset,
                                                               std::string_view text) {
  const std::size_t hit = log.find(text, offset);
  if (hit == std::string::npos) return std::nullopt;
  const std::size_t start = log.rfind("time=\"", hit);
  if (start == std::string::npos) return std::nullopt;
  std::tm tm{};
  long nanos = 0;
  if (std::sscanf(log.c_str() + start + 6, "%d-%d-%dT%d:%d:%d.%ld", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &nanos) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(nanos));
}

std::string kernel_log(const larkspan::AppState& state) {
  auto text = larkspan::read_file(larkspan::kernel_log_path(state.data_dir));
  return text ? *text : std::string();
}

struct Peers : bench::SignedInPeer {
  bench::ScratchDir dir;
  bench::ScratchDir home;

  Peers() : SignedInPeer(kEmail, kAuth) {
    panel.set_subscription(
        "proxies:\n  - {name: SG 1, type: socks5, server: 127.0.0.1, port: 9}\n"
        "proxy-groups:\n  - {name: 节点选择, type: select, proxies: [SG 1]}\n"
        "rules:\n  - MATCH,DIRECT\n");
  }
};

struct Connected {
  larkspan::App app;
  larkspan::AppState state;
  Connected(Peers& peers) : app(peers.settings()), state(peers.dir.path(), std::nullopt) {
    if (!larkspan::commit_session(state, peers.session())) std::abort();
  }
};

void BM_ConnectOverhead(benchmark::State& st, Peers& peers) {
  Connected c(peers);
  larkspan::KernelHooks hooks = larkspan::default_kernel_hooks(c.state);
  std::chrono::system_clock::time_point launched;
  const auto real_launch = hooks.launch_kernel;
  hooks.launch_kernel = [&](const auto& exe, const auto& config, const auto& dir, bool tun) {
    launched = std::chrono::system_clock::now();
    return real_launch(exe, config, dir, tun);
  };
  // Where our part goes: the blocking steps, each timed through its hook.
  std::map<std::string, double> step_ms;
  auto timed = [&step_ms](const char* name, auto& hook) {
    hook = [name, &step_ms, real = hook](auto&&... args) {
      const auto t = std::chrono::steady_clock::now();
      auto r = real(std::forward<decltype(args)>(args)...);
      step_ms[name] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
      return r;
    };
  };
  timed("preflight_ms", hooks.preflight_check);
  timed("install_ms", hooks.install_kernel);
  timed("geodata_ms", hooks.ensure_geodata);
  timed("restore_ms", hooks.restore_system_proxy);
  timed("proxy_ms", hooks.apply_system_proxy);
  timed("snapshot_ms", hooks.take_net_snapshot);
  double kernel_ms = 0;
  for (auto _ : st) {
    const std::string before = kernel_log(c.state);
    const auto t0 = std::chrono::steady_clock::now();
    const larkspan::KernelStatus s =
        larkspan::connect_kernel(c.app, c.state, "rule", "SG 1", hooks);
    const auto t1 = std::chrono::steady_clock::now();
    if (s.phase != "on") {
      st.SkipWithError(s.message.c_str());
      break;
    }
    const std::string log = kernel_log(c.state);
    const auto listening =
        logged_at(log, before.size(), "Mixed(http+socks) proxy listening at: 127.0.0.1:7899");
    if (!listening) {
      st.SkipWithError("no listening line");
      break;
    }
    const double own = std::chrono::duration<double>(*listening - launched).count();
    kernel_ms += own * 1000;
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() - own);
    (void)larkspan::run_disconnect(c.state);
  }
  st.counters["kernel_ms"] = benchmark::Counter(kernel_ms, benchmark::Counter::kAvgIterations);
  for (const auto& [name, ms] : step_ms) {
    st.counters[name] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  }
}

void BM_KernelStatus(benchmark::State& st, Peers& peers) {
  Connected c(peers);
  const larkspan::KernelHooks hooks = larkspan::default_kernel_hooks(c.state);
  const larkspan::KernelStatus on = larkspan::connect_kernel(c.app, c.state, "rule", "SG 1", hooks);
  if (on.phase != "on") {
    st.SkipWithError(on.message.c_str());
    return;
  }
  for (auto _ : st) {
    const larkspan::KernelStatus s = larkspan::query_kernel_status(c.state, hooks);
    if (s.phase != "on") {
      st.SkipWithError(s.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  (void)larkspan::run_disconnect(c.state);
}

}  // namespace

int main(int argc, char** argv) {
  if (!testing_support::kOwnNetwork) {
    std::fprintf(stderr, "needs a network namespace of its own (run as root)\n");
    return 1;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Peers peers;
  // The desktop proxy settings of a scratch folder, never the machine's.
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", peers.home.path().c_str(), 1);
  benchmark::RegisterBenchmark("BM_ConnectOverhead", BM_ConnectOverhead, std::ref(peers))
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(20);
  benchmark::RegisterBenchmark("BM_KernelStatus", BM_KernelStatus, std::ref(peers))
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->MinTime(3);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
