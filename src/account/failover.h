// The subscription record with a move between the service's two built-in origins: when the
// session's base is one of them and cannot be reached, the other one is tried at once, and a
// success there becomes the remembered base (api-base.json, the session and its file).
#pragma once

#include <optional>
#include <string_view>

#include "app/app.h"
#include "app/state.h"
#include "client/subscription.h"

namespace larkspan {

/// fetch_subscribe_info on `base`, then, after a Network failure on a built-in origin, on the
/// other built-in origins in order. A move sets `session.api_base`; api-base.json, and the
/// slot's session with session.json, follow only where they still name the base `session`
/// started with (and, for the slot, while it holds this same login).
/// Only Network failures move; when every other origin fails too, the first error is returned.
Result<SubscribeInfo, ClientError> fetch_subscribe_info_with_fallback(
    App& app, AppState& state, Session& session, std::string_view base,
    std::optional<std::string_view> proxy);

}  // namespace larkspan
