// A fake panel with one account and an app signed in to it, for tests of panel commands. The
// app's environment is a table the test may change (LARKSPAN_SEC_PASSWORD for the encrypted
// transport, the switches of the commands). Header-only: only test programs that link the fake
// panel include it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "account/session_guard.h"
#include "fake_panel.h"
#include "support/app_fixture.h"

namespace testing_support {

class SignedInPanel {
 public:
  static constexpr const char* kEmail = "user@example.test";
  static constexpr const char* kAuth = "Bearer board-test-login";

  explicit SignedInPanel(fake_panel::FakePanel::Options options = {})
      : panel(std::move(options)), f(settings_for(env_)) {
    panel.add_account({.email = kEmail, .password = "pw"});
    panel.add_auth(kEmail, kAuth);
    sign_in();
  }

  /// Puts the session of the account into the app (slot and session.json).
  void sign_in(const std::string& auth_data = kAuth) {
    larkspan::Session s;
    s.api_base = panel.api_base();
    s.auth_data = auth_data;
    s.token = panel.token_of(kEmail);
    s.email = kEmail;
    (void)larkspan::commit_session(*f.state, s);
  }

  bool signed_in() { return f.state->session_copy().has_value(); }

  /// Sets (or, with an empty value, removes) a variable of the app's environment.
  void set_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_->mu);
    if (value.empty()) {
      env_->values.erase(name);
    } else {
      env_->values[name] = value;
    }
  }

  /// Calls a command that must resolve and gives its JSON value.
  nlohmann::json call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    Answer a = f.call(name, std::move(args));
    EXPECT_TRUE(a.resolved) << name << ": " << a.value;
    return a.resolved ? a.json() : nlohmann::json();
  }

 private:
  struct Env {
    std::mutex mu;
    std::map<std::string, std::string> values;
  };
  static larkspan::Settings settings_for(const std::shared_ptr<Env>& env) {
    larkspan::Settings s = test_settings();
    s.environment = [env](std::string_view name) -> std::optional<std::string> {
      std::lock_guard lock(env->mu);
      auto it = env->values.find(std::string(name));
      if (it == env->values.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }

  std::shared_ptr<Env> env_ = std::make_shared<Env>();

 public:
  fake_panel::FakePanel panel;
  AppFixture f;
};

}  // namespace testing_support
