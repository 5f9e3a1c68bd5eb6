#include "account/session_guard.h"

#include <cstdio>
#include <mutex>

#include "account/prefetch.h"
#include "account/prefs.h"
#include "account/session_store.h"
#include "client/api_base.h"

namespace larkspan {
namespace {

bool holds(const std::optional<Session>& slot, std::string_view auth_data) {
  return slot && slot->auth_data == auth_data;
}

// session.json was replaced, so the save counts; only its survival of a crash is in doubt.
void warn_unflushed(const AtomicWrite& write) {
  if (write.unflushed.empty()) return;
  std::fprintf(stderr,
               "larkspan: warning: session.json was saved, but its folder was not flushed: %s\n",
               write.unflushed.c_str());
  std::fflush(stderr);
}

}  // namespace

bool forget_session_if_current(AppState& state, std::string_view used_auth_data) {
  {
    std::lock_guard lock(state.session.mu);
    if (state.session.value && !holds(state.session.value, used_auth_data)) return false;
  }
  // Raised before the files go: a prefetch write of this session either finished already (and
  // its file is deleted below) or can no longer happen.
  invalidate_prefetch(state);
  std::lock_guard lock(state.session.mu);
  if (state.session.value && !holds(state.session.value, used_auth_data)) return false;
  (void)clear_session_files(state.data_dir);
  state.session.value.reset();
  return true;
}

ErrorMessage command_error_reply(App& app, AppState& state, const ClientError& e,
                                 std::string_view used_auth_data) {
  ErrorMessage m = client_error_message(e, app.settings().DEFAULT_API_BASE);
  if (m.relogin) forget_session_if_current(state, used_auth_data);
  return m;
}

SessionWrite commit_refresh(AppState& state, const Session& refreshed,
                            std::string_view expected_auth_data, Session* committed,
                            std::string* save_error) {
  std::lock_guard lock(state.session.mu);
  if (!holds(state.session.value, expected_auth_data)) return SessionWrite::Replaced;
  Session merged = *state.session.value;
  merged.email = refreshed.email;
  merged.plan = refreshed.plan;
  merged.traffic = refreshed.traffic;
  merged.expires = refreshed.expires;
  merged.reset_day = refreshed.reset_day;
  merged.token = refreshed.token;
  if (committed != nullptr) *committed = merged;
  const AtomicWrite write = save_session(state.data_dir, merged);
  if (!write) {
    if (save_error != nullptr) *save_error = write.error();
    return SessionWrite::SaveFailed;
  }
  state.session.value = std::move(merged);
  warn_unflushed(write);
  return SessionWrite::Saved;
}

Status commit_session(AppState& state, const Session& session) {
  std::lock_guard lock(state.session.mu);
  const AtomicWrite write = save_session(state.data_dir, session);
  if (!write) return write;
  state.session.value = session;
  warn_unflushed(write);
  return {};
}

void move_session_base(AppState& state, std::string_view default_api_base,
                       std::string_view auth_data, std::string_view from_base,
                       std::string_view to_base) {
  std::lock_guard lock(state.session.mu);
  // Stored bases may differ in form (a restored session keeps a trailing slash), so the file is
  // compared by what its base means.
  const auto from = normalize_api_base(from_base);
  const auto stored = normalize_api_base(load_api_base(state.data_dir, default_api_base));
  if (from && stored && *from == *stored) (void)save_api_base(state.data_dir, to_base);
  if (!holds(state.session.value, auth_data) || state.session.value->api_base != from_base) return;
  state.session.value->api_base = std::string(to_base);
  (void)save_session(state.data_dir, *state.session.value);
}

}  // namespace larkspan
