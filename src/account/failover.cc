#include "account/failover.h"

#include <algorithm>

#include "account/session_guard.h"
#include "client/api_base.h"

namespace larkspan {

Result<SubscribeInfo, ClientError> fetch_subscribe_info_with_fallback(
    App& app, AppState& state, Session& session, std::string_view base,
    std::optional<std::string_view> proxy) {
  const Settings& settings = app.settings();
  const SessionCredentials credentials{session.auth_data, session.token};
  // The base the caller's session named when the call began; a move replaces only that.
  const std::string start_base = session.api_base;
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
      move_session_base(state, settings.DEFAULT_API_BASE, session.auth_data, start_base, other);
      return attempt;
    }
    if (attempt.error().kind != ClientError::Kind::Network) return attempt;
  }
  return first;
}

}  // namespace larkspan
