// The stand-in kernel's entry: `mihomo -d DIR -f FILE`.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "stand_in.h"

namespace {

int usage() {
  std::cerr << "usage: mihomo -d DIR -f FILE\n";
  return 2;
}

void after(long ms, void (*action)(stand_in::Kernel&), stand_in::Kernel& kernel) {
  std::thread([ms, action, &kernel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    action(kernel);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-v") {
      std::cout << "Mihomo Meta v1.19.33 linux amd64 (stand-in)\n";
      return 0;
    }
    if ((arg == "-d" || arg == "-f") && i + 1 < argc) {
      (arg == "-d" ? dir : file) = argv[++i];
    } else {
      return usage();
    }
  }
  if (file.empty()) file = dir + "/config.yaml";

  // Every thread inherits the blocked stop signals; the main thread alone waits for them.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Threads that serve connections hold it until the process ends.
  auto* kernel = new stand_in::Kernel();
  kernel->knobs = stand_in::read_knobs();
  stand_in::set_last_line(kernel->knobs.last_line);
  const auto begin = std::chrono::steady_clock::now();
  if (kernel->knobs.start_delay_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*kernel->knobs.start_delay_ms));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    stand_in::log("fatal", "Parse config error: open " + file + ": no such file or directory");
    stand_in::end_process(1);
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string error;
  auto config = stand_in::parse_config(text.str(), &error);
  if (!config) {
    stand_in::log("fatal", "Parse config error: " + error);
    stand_in::end_process(1);
  }
  // Only a fatal line is written before the level is known, so "silent" keeps the log empty.
  stand_in::set_log_level(config->log_level);
  stand_in::log_info("Start initial configuration in progress");
  kernel->config = std::move(*config);
  kernel->mode = kernel->config.mode;
  kernel->sniffing = kernel->config.sniffing;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  stand_in::log_info("Initial configuration complete, total time: " + std::to_string(took.count()) +
                     "ms");

  stand_in::start_controller(*kernel);
  stand_in::start_mixed_listener(*kernel);
  if (kernel->config.tun.enable) {
    stand_in::start_tun(*kernel);
  } else if (kernel->knobs.tun_line_while_off) {
    stand_in::log_info(stand_in::tun_adapter_line(kernel->config.tun));
  }

  if (auto ms = kernel->knobs.exit_after_ms) {
    after(
        *ms,
        [](stand_in::Kernel&) {
          stand_in::log_error("the stand-in kernel exits as its knob asks");
          stand_in::end_process(1);
        },
        *kernel);
  }
  if (auto ms = kernel->knobs.drop_tun_after_ms) {
    after(
        *ms, [](stand_in::Kernel& k) { stand_in::stop_tun(k, "dropped as the knob asks"); },
        *kernel);
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  stand_in::log_warning("received signal " + std::to_string(sig) + ", exiting");
  // Connections still open are simply cut; the sockets close with the process.
  stand_in::end_process(0);
}
