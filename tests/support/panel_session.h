// A signed-in application against a fresh fake panel: the account exists on the panel and its
// login is the session of the state, so panel commands can be called at once. Header only: the
// fake panel is linked into the test programs, not into the support library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "account/session_guard.h"
#include "fake_panel.h"
#include "support/app_fixture.h"

namespace testing_support {

/// Test settings whose environment is `environment` alone: no proxy variables, and
/// LARKSPAN_SEC_PASSWORD only when it is given there.
inline larkspan::Settings panel_test_settings(std::map<std::string, std::string> environment = {}) {
  larkspan::Settings s = test_settings();
  s.environment = [environment](std::string_view name) -> std::optional<std::string> {
    auto it = environment.find(std::string(name));
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

class PanelSession {
 public:
  static constexpr const char* kEmail = "buyer@example.test";
  static constexpr const char* kAuth = "Bearer panel-session-login";

  explicit PanelSession(fake_panel::FakePanel::Options options = {},
                        std::map<std::string, std::string> environment = {})
      : panel(std::move(options)), f(panel_test_settings(std::move(environment))) {
    panel.add_account({.email = kEmail, .password = "pw"});
    panel.add_auth(kEmail, kAuth);
    sign_in();
  }

  /// Makes the account's login the session again (after a logout or a relogin reply), with a
  /// subscription cache beside it.
  void sign_in() {
    larkspan::Session s;
    s.api_base = panel.api_base();
    s.auth_data = kAuth;
    s.token = panel.token_of(kEmail);
    s.email = kEmail;
    ASSERT_TRUE(larkspan::commit_session(*f.state, s));
    write_text(f.data_dir() / "subscribe-cache.yaml", "proxies: []\n");
  }

  bool signed_in() { return f.state->session_copy().has_value(); }

  /// True when session.json and subscribe-cache.yaml are both still there.
  bool session_files_kept() {
    return std::filesystem::exists(f.data_dir() / "session.json") &&
           std::filesystem::exists(f.data_dir() / "subscribe-cache.yaml");
  }

  /// Calls a command and returns its resolved reply (a rejection fails the test).
  nlohmann::json call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    Answer a = f.call(name, std::move(args));
    EXPECT_TRUE(a.resolved) << name << ": " << a.value;
    if (!a.resolved) return nullptr;
    return a.json();
  }

  fake_panel::FakePanel panel;
  AppFixture f;
};

}  // namespace testing_support
