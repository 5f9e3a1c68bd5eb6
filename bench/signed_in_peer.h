// A fake panel with one signed-in account for the benchmarks of panel-backed commands: settings
// whose own hosts all refuse (nothing leaves the loopback panel) and the account's session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/json_util.h"
#include "client/settings.h"
#include "fake_panel.h"
#include "support/hanging_peer.h"

namespace bench {

struct SignedInPeer {
  fake_panel::FakePanel panel;
  std::string email;
  std::string auth;

  SignedInPeer(std::string account, std::string auth_data)
      : email(std::move(account)), auth(std::move(auth_data)) {
    panel.add_account({.email = email, .password = "pw"});
    panel.add_auth(email, auth);
  }

  larkspan::Settings settings() const {
    const std::string refused = testing_support::refused_host();
    const larkspan::Json o = {{"panel_host", refused},
                              {"alternate_panel_host", refused},
                              {"website_host", refused},
                              {"catalog_urls", larkspan::Json::array()}};
    larkspan::Settings s = larkspan::settings_with_override(o.dump()).value();
    // No proxy from the machine's environment between the command and the loopback panel.
    s.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return s;
  }

  larkspan::Session session() const {
    larkspan::Session s;
    s.api_base = panel.api_base();
    s.auth_data = auth;
    s.token = panel.token_of(email);
    s.email = email;
    return s;
  }
};

}  // namespace bench
