// Changes of the session slot by paths that worked on a copy of the session (a panel call that
// failed with a new-login request, an account refresh, the origin fail-over). Each change is
// made only while the slot still holds the login the copy came from, so a late answer of an
// old session never logs out, or brings back, a session that a logout or a new login replaced.
// A login is identified by its Authorization value (auth_data).
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "app/state.h"
#include "client/errors.h"
#include "client/result.h"

namespace larkspan {

/// Forgets the session (slot and files) when the slot is empty or still holds the login with
/// this auth_data: raises the prefetch generation first, so no fetch of that session can write
/// the cache afterwards, then deletes session.json and subscribe-cache.yaml and empties the
/// slot under its lock. True when it forgot; a newer login is left alone.
bool forget_session_if_current(AppState& state, std::string_view used_auth_data);

/// The user's message and relogin flag of a panel error; a new-login request forgets the
/// session that made the failed call (`used_auth_data`) when it is still the current one.
ErrorMessage command_error_reply(App& app, AppState& state, const ClientError& e,
                                 std::string_view used_auth_data);

/// How a guarded write of the session ended.
enum class SessionWrite { Saved, Replaced, SaveFailed };

/// Commits an account refresh: the texts it read (e-mail, plan, traffic, expiry, reset day and
/// the token) go into the slot's session, and session.json is written from that, both under the
/// slot's lock, when the slot still holds the login `expected_auth_data`. Every other field stays
/// as the slot has it: its api_base is whatever set_api_base, the race or the fail-over chose
/// while the refresh ran. `committed` receives the session as written (or as it would have been
/// written), `save_error` the file's error text.
SessionWrite commit_refresh(AppState& state, const Session& refreshed,
                            std::string_view expected_auth_data, Session* committed,
                            std::string* save_error);

/// Writes session.json and puts the session into the slot under the slot's lock,
/// unconditionally (a new login replaces whatever was there).
Status commit_session(AppState& state, const Session& session);

/// The fail-over's move from `from_base` to `to_base`, made under the slot's lock so that it is
/// ordered with refresh commits and other moves. Only what still names `from_base` moves:
/// api-base.json (read as load_api_base reads it, with `default_api_base`), and the slot's
/// session with session.json when the slot holds the login `auth_data`. A base that someone
/// chose meanwhile (set_api_base, the race, another move) stays.
void move_session_base(AppState& state, std::string_view default_api_base,
                       std::string_view auth_data, std::string_view from_base,
                       std::string_view to_base);

}  // namespace larkspan
