// What the benchmarks share: a large subscription, the bare libyaml floors that our parsing and
// writing are compared with, timing a step alternately with its floor, and a scratch folder.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline constexpr int kNodes = 10000;
inline constexpr int kGroups = 50;

inline std::string node_name(int i) {
  static const char* const kRegions[] = {"🇭🇰 香港",   "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡",
                                         "TW-Taipei", "KR01",    "Laos",    "DE Frankfurt"};
  char num[16];
  std::snprintf(num, sizeof num, " %05d", i);
  return std::string(kRegions[i % 8]) + num;
}

// 10,000 nodes in 50 groups, about 4 MB, in block style throughout as panels write
// subscriptions, with a few scalars of every kind.
inline std::string make_subscription() {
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

inline const std::string& subscription() {
  static const std::string kText = make_subscription();
  return kText;
}

// libyaml alone reading the text: every parser event taken and dropped. The floor of anything
// that reads a subscription and writes nothing.
inline std::size_t bare_parse(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::size_t events = 0;
  for (bool done = false; !done; ++events) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) break;
    done = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  return events;
}

inline int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// libyaml alone: every parser event handed straight to an emitter set up like ours. The floor
// any configuration writer on libyaml pays.
inline std::string bare_parse_emit(const std::string& text) {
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
    if (!yaml_emitter_emit(&emitter, &ev)) break;  // the emitter takes the event
  }
  yaml_emitter_delete(&emitter);
  yaml_parser_delete(&parser);
  return out;
}

// ---- a step against its floor ----

struct PairedTimes {
  std::string floor;
  std::vector<double> floor_ms;
  std::vector<double> step_ms;
};

inline std::map<std::string, PairedTimes>& paired_results() {
  static std::map<std::string, PairedTimes> results;
  return results;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Times `step` and `floor` alternately, each iteration one of each and the order turned every
// time, so that what else the machine does falls on both alike. The benchmark's own time is
// the step's (register it with UseManualTime); the medians of both and their ratio go into its
// counters and into print_paired_ratios().
template <class Floor, class Step>
void run_paired(benchmark::State& st, const std::string& step_name, const std::string& floor_name,
                Floor&& floor, Step&& step) {
  using Clock = std::chrono::steady_clock;
  auto time = [](auto& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  PairedTimes& all = paired_results()[step_name];
  all.floor = floor_name;
  std::vector<double> floor_ms, step_ms;
  bool step_first = true;
  for (auto _ : st) {
    double s = 0, f = 0;
    if (step_first) {
      s = time(step);
      f = time(floor);
    } else {
      f = time(floor);
      s = time(step);
    }
    step_first = !step_first;
    st.SetIterationTime(s / 1000);
    step_ms.push_back(s);
    floor_ms.push_back(f);
  }
  all.floor_ms.insert(all.floor_ms.end(), floor_ms.begin(), floor_ms.end());
  all.step_ms.insert(all.step_ms.end(), step_ms.begin(), step_ms.end());
  st.counters["floor_ms"] = median(floor_ms);
  st.counters["ratio"] = median(step_ms) / median(floor_ms);
}

// One line per paired benchmark over all its repetitions: the medians and their ratio.
inline void print_paired_ratios() {
  for (const auto& [name, t] : paired_results()) {
    const double step = median(t.step_ms), floor = median(t.floor_ms);
    std::printf("%s: %.2f ms / %s %.2f ms = %.2f (%zu alternate pairs)\n", name.c_str(), step,
                t.floor.c_str(), floor, step / floor, t.step_ms.size());
  }
}

// ---- a scratch folder ----

class ScratchDir {
 public:
  ScratchDir() {
    std::string dir = (std::filesystem::temp_directory_path() / "larkspan-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    path_ = dir;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bench
