#include "account/failover.h"

#include <algorithm>

#include "account/prefs.h"
#include "account/session_guard.h"
#include "client/api_base.h"

namespace larkspan {

Result<SubscribeInfo, ClientError> fetch_subscribe_info_with_fallback(
    App& app, AppState& state, Session& session, std::string_view base,
    std::optional<std::string_view> proxy) {
  const Settings& settings = app.settings();
  const SessionCredentials credentials{session.auth_data, session.token};
  auto first = fetch_subscribe_info(settings, base, credentials, proxy);
  if (first || first.error().kind != ClientError::Kind::Network) return first;
  auto origin = api_origin(base);
  const auto& origins = settings.BUILTIN_ORIGINS;
  if (!origin || std::find(origins.begin(), origins.end(), *origin) == origins.end()) {
    return first;
  }
  for (const std::string& other : next_api_base(origins, *origin)) {
    auto attempt = fetch_subscribe_info(settings, other, credentials, proxy);
    if (attempt) {
      session.api_base = other;
      (void)save_api_base(state.data_dir, other);
      move_current_session(state, session.auth_data, other);
      return attempt;
    }
    if (attempt.error().kind != ClientError::Kind::Network) return attempt;
  }
  return first;
}

}  // namespace larkspan
