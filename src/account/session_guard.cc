#include "account/session_guard.h"

#include <mutex>

#include "account/prefetch.h"
#include "account/session_store.h"

namespace larkspan {
namespace {

bool holds(const std::optional<Session>& slot, std::string_view auth_data) {
  return slot && slot->auth_data == auth_data;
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

SessionWrite commit_session_if_current(AppState& state, const Session& session,
                                       std::string_view expected_auth_data,
                                       std::string* save_error) {
  std::lock_guard lock(state.session.mu);
  if (!holds(state.session.value, expected_auth_data)) return SessionWrite::Replaced;
  if (Status st = save_session(state.data_dir, session); !st) {
    if (save_error != nullptr) *save_error = st.error();
    return SessionWrite::SaveFailed;
  }
  state.session.value = session;
  return SessionWrite::Saved;
}

Status commit_session(AppState& state, const Session& session) {
  std::lock_guard lock(state.session.mu);
  if (Status st = save_session(state.data_dir, session); !st) return st;
  state.session.value = session;
  return {};
}

void move_current_session(AppState& state, std::string_view auth_data, std::string_view base) {
  std::lock_guard lock(state.session.mu);
  if (!holds(state.session.value, auth_data)) return;
  state.session.value->api_base = std::string(base);
  (void)save_session(state.data_dir, *state.session.value);
}

}  // namespace larkspan
