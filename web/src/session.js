// The page's side of the session: the API line it names, the snapshot of the signed-in account
// taken from session replies, and the way back to the login form when the session is gone.
import { in_client, invoke_command } from './bridge.js';
import { clear_notice, patch_error_notice, render, spawn } from './frame.js';
import { hooks } from './hooks.js';
import { page, view } from './state.js';
import { DEFAULT_API_BASE, error_text } from './util.js';

/// Makes a line the one the forms name and the caches compare against.
export function adopt_api_base(base) {
  const chosen = base || DEFAULT_API_BASE;
  view.fields.apiBase = chosen;
  page.committedApiBase = chosen;
}

/// Races the API lines on the native side and adopts the winner; true when one was adopted.
/// A race that ends after a session began or ended changes nothing: the start's race may still
/// run when the user signs in, and neither its failure nor another line may then replace the
/// sign-in's notice or the line the session is on.
export async function pick_api_base() {
  if (!in_client()) return false;
  const session = page.sessionGen;
  try {
    const reply = await invoke_command('select_api_base');
    if (page.sessionGen !== session) return false;
    if (reply?.ok !== true || !reply.apiBase) {
      patch_error_notice(reply?.message || '没有可用的 API 线路。');
      return false;
    }
    adopt_api_base(reply.apiBase);
    if (page.sessionSnapshot !== null) page.sessionSnapshot.apiBase = reply.apiBase;
    if (reply.message) patch_error_notice(reply.message);
    return true;
  } catch (e) {
    if (page.sessionGen === session) patch_error_notice(error_text(e));
    return false;
  }
}

/// Takes the account of a session reply as the page's snapshot.
export function set_session_snapshot(reply) {
  page.sessionSnapshot = {
    email: reply.email ?? '',
    plan: reply.plan ?? '',
    traffic: reply.traffic ?? '',
    expires: reply.expires ?? '',
    apiBase: reply.apiBase || view.fields.apiBase,
  };
  if (reply.apiBase) adopt_api_base(reply.apiBase);
  spawn(() => hooks.fetch_local_profile());
}

/// Applies a reply of login, register or refresh_home; does not render. A reply with an
/// e-mail belongs to a session even when it failed, so a failed refresh stays signed in.
export function apply_session_reply(reply, show_message) {
  if (reply?.relogin === true) {
    force_relogin(reply.message ?? '');
    return;
  }
  const ok = reply?.ok === true;
  if (ok || (reply?.email ?? '') !== '') {
    if (!view.loggedIn) page.sessionGen += 1;
    view.loggedIn = true;
    set_session_snapshot(reply);
    if (ok) view.refreshedAt = Date.now();
    if (view.screen === 'auth') view.screen = view.tab;
  }
  if (ok) {
    if (show_message && reply.message) {
      view.notice = reply.message;
      view.noticeKind = 'ok';
    } else {
      clear_notice();
    }
  } else {
    view.notice = reply?.message || '刷新失败。';
    view.noticeKind = 'error';
  }
}

/// Signs the page out: the login view, and everything of the account in memory emptied by
/// every group. Does not render.
export function end_session(reason) {
  page.sessionGen += 1;
  page.sessionSnapshot = null;
  view.loggedIn = false;
  view.screen = 'auth';
  view.auth = 'login';
  view.tab = 'home';
  view.logoutOpen = false;
  view.plans = [];
  view.plansReady = false;
  hooks.reset_account(reason);
}

/// Back to the login form after the native side has given up the session. The typed e-mail,
/// the stored records and the chosen mode stay.
export function force_relogin(message) {
  end_session('relogin');
  view.notice = message || '请重新登录。';
  view.noticeKind = 'error';
  render();
}
