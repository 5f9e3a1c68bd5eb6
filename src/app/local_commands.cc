// The commands on local state that answer at once on the calling thread.
#include <mutex>

#include "account/prefetch.h"
#include "account/prefs.h"
#include "account/session_store.h"
#include "app/commands.h"
#include "app/conn_log.h"
#include "app/local_profile.h"
#include "client/api_base.h"
#include "client/json_util.h"
#include "client/text.h"
#include "kernel/disconnect.h"
#include "platform/env.h"

namespace larkspan {
namespace {

constexpr const char* kNull = "null";

std::string prefs_reply(std::string api_base, bool logged_in, std::string email) {
  Json j;
  j["apiBase"] = std::move(api_base);
  j["loggedIn"] = logged_in;
  j["email"] = std::move(email);
  return dump_compact(j);
}

std::string logged_out_prefs(App& app, AppState& state) {
  return prefs_reply(load_api_base(state.data_dir, app.settings().DEFAULT_API_BASE), false, "");
}

// True when the link has a control character or white space anywhere in it: such a link is
// never handed to the system, where it could be read as more than one argument or address.
bool has_space_or_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return split_words(s).size() != 1;
}

}  // namespace

Result<std::string> cmd_load_prefs(App& app, AppState& state, const Args&) {
  if (auto s = state.session_copy()) return prefs_reply(s->api_base, true, s->email);
  return logged_out_prefs(app, state);
}

Result<std::string> cmd_logout(App& app, AppState& state, const Args&) {
  invalidate_prefetch(state);
  run_disconnect(state);
  {
    // Files and slot change together, so a refresh that commits its copy of the session under
    // the same lock can never bring session.json back after the logout.
    std::lock_guard lock(state.session.mu);
    if (Status st = clear_session_files(state.data_dir); !st) return error(st.error());
    state.session.value.reset();
  }
  return logged_out_prefs(app, state);
}

Result<std::string> cmd_open_https(App&, const Args& args) {
  const std::string url = trim_copy(args.text(0));
  if ((!url.starts_with("https://") && !url.starts_with("http://")) || has_space_or_control(url)) {
    return error("链接不是 http(s)，未打开。");
  }
  if (Status st = platform::env().open_uri(url); !st) {
    return error("无法用系统浏览器打开。" + st.error());
  }
  return std::string(kNull);
}

Result<std::string> cmd_uninstall_tun_helper(App&, const Args&) {
  return error("仅 macOS 可以移除这项服务。");
}

Result<std::string> cmd_set_api_base(App& app, AppState& state, const Args& args) {
  auto base = normalize_api_base(args.text(0));
  if (!base)
    return error(client_error_message(base.error(), app.settings().DEFAULT_API_BASE).message);
  {
    // The file and the session move together under the session's lock, so a fail-over that
    // moves the base at the same moment sees either both or neither.
    std::lock_guard lock(state.session.mu);
    if (Status st = save_api_base(state.data_dir, *base); !st) return error(st.error());
    if (state.session.value) {
      state.session.value->api_base = *base;
      if (Status st = save_session(state.data_dir, *state.session.value); !st) {
        return error(st.error());
      }
    }
  }
  return dump_compact(Json(*base));
}

Result<std::string> cmd_note_connection(App&, AppState& state, const Args& args) {
  append_conn_event(state.data_dir, "info", args.text(0));
  return std::string(kNull);
}

Result<std::string> cmd_load_connection_log(App&, AppState& state, const Args&) {
  return conn_log_reply(state.data_dir);
}

Result<std::string> cmd_clear_connection_log(App&, AppState& state, const Args&) {
  if (Status st = clear_conn_log(state.data_dir); !st) return error(st.error());
  return std::string(kNull);
}

Result<std::string> cmd_load_local_profile(App&, AppState& state, const Args&) {
  return local_profile_reply(load_local_profile(state.data_dir));
}

Result<std::string> cmd_save_local_profile(App&, AppState& state, const Args& args) {
  if (Status st = save_local_profile(state.data_dir, args.text(0), args.text(1), args.text(2));
      !st) {
    return error(st.error());
  }
  return std::string(kNull);
}

}  // namespace larkspan
