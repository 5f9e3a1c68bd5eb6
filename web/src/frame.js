// The frame's machinery that every screen uses: rendering the page from the one state object,
// the notice line, the busy guard, starting the user's actions, and the check for the client.
import { in_client } from './bridge.js';
import { hooks } from './hooks.js';
import { page, view } from './state.js';
import { error_text, escape_html } from './util.js';

export const OUTSIDE_TEXT = '请在 LarkspanNet 客户端中操作。';

/// True inside the client; outside it says so and gives false.
export function require_client() {
  if (in_client()) return true;
  show_notice(OUTSIDE_TEXT, 'idle');
  return false;
}

// ---- rendering ----

const FADE_MS = 220;

/// Builds the page anew from the view; does nothing before the start sequence has drawn it.
export function render() {
  if (!page.booted) return;
  const app = document.getElementById('app');
  if (!app) return;
  const snap = page.sessionSnapshot;
  view.email = snap?.email ?? '';
  view.plan = snap?.plan ?? '';
  view.traffic = snap?.traffic ?? '';
  view.expires = snap?.expires ?? '';
  view.now = Date.now();
  if (page.prevTab !== null && page.prevTab !== view.tab) page.fadeTab = view.tab;
  page.prevTab = view.tab;
  // A new render of the same screen keeps its scroll position: a click low on a long screen
  // must not throw the user back to its top.
  const before = app.querySelector('.app');
  const same = before?.dataset.screen === view.screen;
  const scrolled = same ? before.querySelector('.stage')?.scrollTop : 0;
  app.innerHTML = hooks.render_app();
  if (scrolled) app.querySelector('.stage').scrollTop = scrolled;
  if (page.fadeTab === view.tab) {
    app.querySelector('.stage')?.classList.add('is-fade');
    const tab = view.tab;
    setTimeout(() => {
      if (page.fadeTab === tab) page.fadeTab = null;
    }, FADE_MS);
  }
  hooks.after_render();
}

// ---- notice line ----

/// The notice line of the screens; each screen decides where it stands.
export function notice_line() {
  const shown = view.notice !== '';
  const cls = shown && view.noticeKind !== 'idle' ? `notice ${view.noticeKind}` : 'notice';
  return (
    `<p id="notice" class="${escape_html(cls)}" role="status"${shown ? '' : ' hidden'}>` +
    `${escape_html(view.notice)}</p>`
  );
}

function patch_notice_element() {
  const el = document.getElementById('notice');
  if (!el) return false;
  el.textContent = view.notice;
  el.className = view.noticeKind === 'idle' ? 'notice' : `notice ${view.noticeKind}`;
  el.hidden = view.notice === '';
  return true;
}

/// Shows a text in the notice line, in place when the line is on screen.
export function show_notice(text, kind) {
  view.notice = text;
  view.noticeKind = kind;
  if (!patch_notice_element()) render();
}

/// Shows an error text in the notice line in place; never renders.
export function patch_error_notice(text) {
  view.notice = text;
  view.noticeKind = 'error';
  patch_notice_element();
}

export function clear_notice() {
  view.notice = '';
  view.noticeKind = 'idle';
}

// ---- actions ----

/// Runs one action at a time: while one runs, others are dropped, not queued.
export async function run_busy(action) {
  if (view.busy) return;
  view.busy = true;
  render();
  try {
    await action();
  } finally {
    view.busy = false;
    render();
  }
}

/// Runs an action started by the user; a rejection that reaches here is shown as an error.
export function spawn(action) {
  Promise.resolve()
    .then(action)
    .catch((e) => show_notice(error_text(e), 'error'));
}
