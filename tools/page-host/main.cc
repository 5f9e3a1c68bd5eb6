// larkspan-page-host: a test-only host for the page. It serves the program's own asset table
// over HTTP on 127.0.0.1 and carries the page's commands to the real dispatcher, so a browser
// driven by a test talks to the real native side. Never part of the shipped program.
//
//   larkspan-page-host [--settings FILE]
//
// Prints one line "page-host: http://127.0.0.1:PORT/?token=TOKEN" when it listens, then
// serves until SIGTERM or SIGINT. The protocol is described in README.md beside this file.
#include <httplib.h>
#include <openssl/rand.h>

#include <pthread.h>
#include <condition_variable>

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/dispatcher.h"
#include "app/files.h"
#include "app/lifecycle.h"
#include "client/json_util.h"
#include "client/settings.h"
#include "platform/env.h"
#include "shell/asset_table.h"
#include "shell/bridge.h"

namespace {

using larkspan::App;
using larkspan::Json;

// How long one command may take before the host gives up on it; the slowest commands (API
// race, update check) end well within this.
constexpr auto kCommandTimeout = std::chrono::seconds(90);

class NoWindow : public larkspan::ShellWindow {
 public:
  larkspan::Status set_light_theme() override { return {}; }
};

class HostShell : public larkspan::Shell {
 public:
  larkspan::ShellWindow* window(std::string_view label) override {
    return label == "main" ? &main_ : nullptr;
  }

 private:
  NoWindow main_;
};

// The system's Env, except that links are only reported: a test must never open a browser of
// the machine.
class HostEnv : public platform::ForwardingEnv {
 public:
  larkspan::Status open_uri(const std::string& uri) override {
    std::printf("page-host: open %s\n", uri.c_str());
    std::fflush(stdout);
    return {};
  }
};

// The answer of one command, waited for by the HTTP worker that carries the call.
class WaitingReply : public larkspan::Reply {
 public:
  void resolve(std::string json) override { finish(larkspan::shell::resolve_envelope(json)); }
  void reject(std::string text) override { finish(larkspan::shell::reject_envelope(text)); }

  std::optional<std::string> wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kCommandTimeout, [&] { return envelope_.has_value(); })) {
      return std::nullopt;
    }
    return envelope_;
  }

 private:
  void finish(std::string envelope) {
    {
      std::lock_guard lock(mu_);
      if (!envelope_) envelope_ = std::move(envelope);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> envelope_;
};

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string rejection(std::string_view text) { return larkspan::shell::reject_envelope(text); }

// Carries one POST /invoke body to the dispatcher and gives the answer envelope.
std::string invoke(App& app, const std::string& body) {
  auto message = nlohmann::json::parse(body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return rejection("命令格式不对。");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return rejection("命令格式不对。");
  auto args = message.find("args");
  nlohmann::json call_args = args == message.end() ? nlohmann::json::object() : *args;
  auto reply = std::make_shared<WaitingReply>();
  const std::string name = cmd->get<std::string>();
  if (!larkspan::dispatch_command(app, {name, std::move(call_args), reply})) {
    return rejection(larkspan::unknown_command_text(name));
  }
  auto envelope = reply->wait();
  return envelope ? *envelope : rejection("命令没有在时限内回答。");
}

}  // namespace

int main(int argc, char** argv) {
  larkspan::Settings settings = larkspan::builtin_settings();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--settings" && i + 1 < argc) {
      auto text = larkspan::read_file(argv[++i]);
      if (!text) {
        std::fprintf(stderr, "page-host: cannot read %s: %s\n", argv[i], text.error().c_str());
        return 2;
      }
      auto merged = larkspan::settings_with_override(*text);
      if (!merged) {
        std::fprintf(stderr, "page-host: bad settings: %s\n", merged.error().c_str());
        return 2;
      }
      settings = std::move(*merged);
    } else {
      std::fputs("usage: larkspan-page-host [--settings FILE]\n", stderr);
      return 2;
    }
  }

  // The stop signals are taken by one thread of their own (blocked here before any other
  // thread exists), which stops the server; nothing runs inside a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  HostEnv host_env;
  platform::set_env(&host_env);
  App app(std::move(settings));
  HostShell shell;
  if (auto st = larkspan::setup_app(app, shell); !st) {
    std::fprintf(stderr, "page-host: start-up failed: %s\n", st.error().c_str());
    return 1;
  }
  const std::string token = random_token();
  if (token.empty()) {
    std::fputs("page-host: no random token\n", stderr);
    return 1;
  }

  larkspan::shell::AssetTable assets(larkspan::shell::embedded_asset_data());
  httplib::Server server;
  server.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    // Only the test that started the host knows the token; nothing else on the machine may
    // drive the native side through it.
    if (req.get_header_value("Authorization") != "Bearer " + token) {
      res.status = 403;
      res.set_content(rejection("令牌不对。"), "application/json");
      return;
    }
    res.set_content(invoke(app, req.body), "application/json");
  });
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    auto served = larkspan::shell::serve_asset(assets, req.path);
    if (!served) {
      res.status = 404;
      return;
    }
    res.set_content(std::move(served->bytes), std::string(served->content_type));
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("page-host: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  std::printf("page-host: http://127.0.0.1:%d/?token=%s\n", port, token.c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  stopper.join();
  larkspan::on_run_event(app, larkspan::RunEvent::Exit);
  platform::set_env(nullptr);
  return 0;
}
