// An App with its state in a fresh data directory, and a way to call its commands and wait for
// the answer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/dispatcher.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace testing_support {

/// The answer of one call.
struct Answer {
  bool resolved = false;
  std::string value;  // JSON text when resolved, the rejection text otherwise
  std::thread::id thread;

  nlohmann::json json() const { return nlohmann::json::parse(value); }
};

/// A Reply that records its answer and lets the test wait for it.
class RecordingReply : public larkspan::Reply {
 public:
  void resolve(std::string json) override { finish(true, std::move(json)); }
  void reject(std::string text) override { finish(false, std::move(text)); }

  /// Waits for the answer (fails the test after 30 s).
  Answer wait();
  bool answered();
  int answer_count();

 private:
  void finish(bool resolved, std::string value);
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

/// Settings that point at no real host.
larkspan::Settings test_settings();

/// Waits (at most 30 s) until the latest prefetch run of the state is done; a test that
/// restored or made a session waits for it before its platform fake and folders go away.
void wait_prefetch(larkspan::AppState& state);

class AppFixture {
 public:
  explicit AppFixture(larkspan::Settings settings = test_settings());

  /// The data directory of the state.
  std::filesystem::path data_dir() const;

  /// Calls a command and waits for its answer; an unhandled name fails the test.
  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object());

  TempDir home;
  FakeEnv env;
  larkspan::App app;
  larkspan::AppState* state = nullptr;
};

}  // namespace testing_support
