// The frame of the page and its machinery: rendering from the one state object, the notice
// line, the busy guard, the click, submit and input listeners, navigation, the refresh of
// everything and the way back to the login form when the session is gone.
import {
  auth_action,
  auth_screen,
  auth_submit,
  apply_session_reply,
  logout_dialog,
  update_code_buttons,
} from './auth.js';
import { in_client, invoke_command } from './bridge.js';
import { caches } from './caches.js';
import { icon_back, icon_bell, icon_refresh, tab_icon } from './icons.js';
import * as later from './later.js';
import {
  about_screen,
  clear_profile_fields,
  me_action,
  me_screen,
  me_submit,
  nickname_dialog,
  placeholder_screen,
  settings_screen,
  update_dialog,
} from './me.js';
import { page, view } from './state.js';
import {
  DEFAULT_API_BASE,
  SCREENS,
  TABS,
  error_text,
  escape_html,
  stage_class,
  tab_of_screen,
} from './util.js';

export const OUTSIDE_TEXT = '请在 LarkspanNet 客户端中操作。';

/// True inside the client; outside it says so and gives false.
export function require_client() {
  if (in_client()) return true;
  show_notice(OUTSIDE_TEXT, 'idle');
  return false;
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

// ---- busy guard ----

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

// ---- frame ----

function back_button(to, act = 'back') {
  return (
    `<button type="button" class="icon-btn back" data-act="${escape_html(act)}" ` +
    `data-to="${escape_html(to)}" aria-label="返回">${icon_back()}</button>`
  );
}

function top_actions() {
  return (
    `<div class="top-actions">` +
    `<button type="button" class="icon-btn${view.busy ? ' is-busy' : ''}" data-act="refresh" ` +
    `aria-label="刷新">${icon_refresh()}</button>` +
    `<button type="button" class="icon-btn" data-act="bell" aria-label="通知">${icon_bell()}</button>` +
    `</div>`
  );
}

function top_bar() {
  return (
    `<header class="topbar"><div class="brand"><img src="/brand.png" alt="" width="28" ` +
    `height="28" /><span>LarkspanNet</span></div>${top_actions()}</header>`
  );
}

function balanced_head(title, to, right) {
  return (
    `<header class="topbar balanced">${back_button(to)}<h1>${escape_html(title)}</h1>` +
    `<div class="head-right">${right}</div></header>`
  );
}

function sub_head(title, to, { center = false, act = 'back' } = {}) {
  return (
    `<div class="subhead${center ? ' center' : ''}">${back_button(to, act)}` +
    `<h2>${escape_html(title)}</h2>${center ? '<span></span>' : ''}</div>`
  );
}

function notices_back_target() {
  if (view.boardDetailId === null) return 'me';
  return view.boardFrom === 'home' ? 'home' : 'notices';
}

function head() {
  if (!view.loggedIn) return top_bar();
  switch (view.screen) {
    case 'nodes':
      return balanced_head('节点选择', 'home', '');
    case 'settings':
      return balanced_head('账号设置', 'me', top_actions());
    case 'terms':
      return balanced_head('用户协议', 'about', top_actions());
    case 'privacy':
      return balanced_head('隐私政策', 'about', top_actions());
    case 'orders':
      return top_bar() + sub_head('订单', 'me');
    case 'checkout':
      return top_bar() + sub_head('结算', 'sub');
    case 'tickets': {
      const inside = view.ticketDetail !== null || view.ticketCompose;
      return top_bar() + sub_head('工单', 'me', { act: inside ? 'ticket-back' : 'back' });
    }
    case 'invite':
      return top_bar() + sub_head('邀请返佣', 'me', { center: true });
    case 'notices':
      return top_bar() + sub_head('公告', notices_back_target());
    default:
      return top_bar();
  }
}

const TAB_LABELS = { home: '首页', sub: '订阅', dyn: '动态', me: '我的' };

function tab_bar() {
  const buttons = TABS.map((tab) => {
    const on = view.tab === tab;
    return (
      `<button type="button" class="tab${on ? ' on' : ''}" data-act="tab" data-tab="${escape_html(tab)}"` +
      `${on ? ' aria-current="page"' : ''}>${tab_icon(tab, on)}` +
      `<span>${escape_html(TAB_LABELS[tab])}</span></button>`
    );
  });
  return `<nav class="tabbar" aria-label="主导航">${buttons.join('')}</nav>`;
}

function screen_body() {
  if (!view.loggedIn) return auth_screen();
  switch (view.screen) {
    case 'me':
      return me_screen();
    case 'settings':
      return settings_screen();
    case 'about':
      return about_screen();
    case 'terms':
      return placeholder_screen('用户协议尚未在此客户端发布。');
    case 'privacy':
      return placeholder_screen('隐私政策尚未在此客户端发布。');
    default:
      return later.later_screen(notice_line());
  }
}

/// The HTML of the whole page for the current view.
export function render_app() {
  const dialogs =
    (view.logoutOpen ? logout_dialog() : '') +
    (view.nickOpen ? nickname_dialog() : '') +
    (view.updateOpen ? update_dialog() : '');
  return (
    `<div class="app" data-screen="${escape_html(view.screen)}" ` +
    `data-bridge="${escape_html(page.bridge)}">` +
    head() +
    `<div class="pull-ind" aria-hidden="true"><span class="spinner"></span>` +
    `<span>正在刷新</span></div>` +
    `<div class="stage-frame"><main class="stage ${stage_class(view.loggedIn, view.screen)}">` +
    `${screen_body()}</main></div>` +
    tab_bar() +
    dialogs +
    `</div>`
  );
}

const FADE_MS = 220;

/// Builds the page anew from the view.
export function render() {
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
  app.innerHTML = render_app();
  if (page.fadeTab === view.tab) {
    app.querySelector('.stage')?.classList.add('is-fade');
    const tab = view.tab;
    setTimeout(() => {
      if (page.fadeTab === tab) page.fadeTab = null;
    }, FADE_MS);
  }
  later.update_pull_indicator();
}

// ---- navigation ----

/// Opens a screen and starts its loads.
export function navigate(screen) {
  clear_notice();
  view.logoutOpen = false;
  view.connClearOpen = false;
  view.boardDetailId = null;
  view.screen = screen;
  view.tab = tab_of_screen(screen);
  if (screen !== 'sub') view.paidBanner = '';
  caches.hydrate_screen(screen);
  render();
  const signed = view.loggedIn;
  if (screen === 'sub' && signed) spawn(() => later.load_plan_catalog());
  if (screen === 'orders' && signed) {
    view.orderDetail = null;
    spawn(() => later.load_orders_view('open'));
  }
  if (screen === 'tickets' && signed) {
    view.ticketDetail = null;
    view.ticketCompose = false;
    spawn(() => later.load_ticket_list('open'));
  }
  if (screen === 'invite' && signed) spawn(() => later.load_invite_view('open'));
  if ((screen === 'home' || screen === 'me') && signed) spawn(() => later.load_board());
  if (screen === 'dyn') {
    spawn(async () => {
      await later.reload_connection_log();
      if (view.loggedIn) {
        await later.load_traffic_records('open');
      } else {
        view.trafficRows = [];
        view.trafficReady = true;
        view.trafficError = '请先登录后再查看流量记录。';
      }
    });
  }
}

function on_tab(tab) {
  if (!TABS.includes(tab)) return;
  view.tab = tab;
  view.logoutOpen = false;
  clear_notice();
  if (view.loggedIn) {
    view.screen = tab === 'me' ? 'settings' : tab;
    caches.hydrate_screen(view.screen);
  }
  render();
  if (view.loggedIn && tab === 'sub') spawn(() => later.load_plan_catalog());
  if (view.screen === 'dyn') {
    spawn(() => later.reload_connection_log());
    spawn(() => later.load_traffic_records('open'));
  }
  if (view.loggedIn && (tab === 'home' || tab === 'me')) spawn(() => later.load_board());
}

/// The refresh button: the account and every loaded list anew.
export function refresh_all() {
  if (!in_client()) {
    show_notice(OUTSIDE_TEXT, 'idle');
    return Promise.resolve();
  }
  return run_busy(async () => {
    if (!view.loggedIn || page.sessionSnapshot === null) {
      const prefs = await invoke_command('load_prefs');
      const base = prefs?.apiBase || DEFAULT_API_BASE;
      view.fields.apiBase = base;
      page.committedApiBase = base;
      clear_notice();
      return;
    }
    apply_session_reply(await invoke_command('refresh_home'), true);
    if (!view.loggedIn) return;
    await later.load_node_list();
    caches.drop_plan_cache();
    await later.load_plan_catalog(true);
    if (view.screen === 'dyn') {
      await later.reload_connection_log();
      await later.load_traffic_records('force');
    }
    if (view.screen === 'orders') await later.load_orders_view('force');
    if (view.screen === 'tickets') await later.load_ticket_list('force');
    if (view.screen === 'invite') await later.load_invite_view('force');
    spawn(() => later.load_board());
  });
}

/// Everything of the signed-in account that lives in memory, emptied at the end of a session.
export function reset_account_view() {
  later.stop_payment();
  page.sessionSnapshot = null;
  view.loggedIn = false;
  view.screen = 'auth';
  view.auth = 'login';
  view.tab = 'home';
  view.logoutOpen = false;
  later.reset_invite_view();
  caches.drop_plan_cache();
  caches.reset_screen_lists();
  view.plans = [];
  view.plansReady = false;
  later.reset_node_list();
  later.reset_kernel_view();
  clear_profile_fields();
}

/// Back to the login form after the native side has given up the session. The typed e-mail,
/// the stored records and the chosen mode stay.
export function force_relogin(message) {
  reset_account_view();
  view.notice = message || '请重新登录。';
  view.noticeKind = 'error';
  render();
}

// ---- listeners ----

const LATER_ACTIONS = new Set([
  'bell',
  'board-open',
  'board-dismiss',
  'board-later',
  'board-ack',
  'power',
  'mode',
  'advanced',
  'node',
  'ping',
  'ping-node',
  'dyn',
  'conn-clear-ask',
  'conn-clear-cancel',
  'conn-clear',
  'shop-bill',
  'buy',
  'checkout-period',
  'checkout-method',
  'coupon-apply',
  'checkout-pay',
  'checkout-cancel',
  'pay-stop',
  'order-filter',
  'order-open',
  'order-back',
  'order-pay',
  'order-cancel',
  'ticket-new',
  'ticket-level',
  'ticket-save',
  'ticket-open',
  'ticket-back',
  'ticket-reply',
  'ticket-close',
  'copy-invite',
]);

export function on_click(event) {
  const el = event.target instanceof Element ? event.target.closest('[data-act]') : null;
  if (!el) return;
  const act = el.dataset.act;
  if (act === 'stop') return;
  if (view.busy) return;
  switch (act) {
    case 'tab':
      on_tab(el.dataset.tab);
      return;
    case 'back':
    case 'go':
      if (SCREENS.includes(el.dataset.to)) navigate(el.dataset.to);
      return;
    case 'refresh':
      spawn(refresh_all);
      return;
    case 'open-nodes':
      navigate('nodes');
      return;
    case 'bell':
      later.open_bell();
      return;
    default:
      if (LATER_ACTIONS.has(act)) {
        later.on_later_action(act, el);
      } else if (!auth_action(act, el)) {
        me_action(act, el);
      }
  }
}

export function on_submit(event) {
  const form = event.target;
  if (!(form instanceof HTMLFormElement)) return;
  event.preventDefault();
  if (!auth_submit(form.id)) me_submit(form);
}

// Typed values kept in the view (not in the auth forms) so the next full render shows them.
const VIEW_INPUTS = new Set(['ticketSubject', 'ticketBody', 'ticketReply', 'couponDraft']);
const VIEW_TEXT_AREAS = new Set(['ticketBody', 'ticketReply']);

export function on_input(event) {
  const el = event.target;
  if (el instanceof HTMLTextAreaElement) {
    if (VIEW_TEXT_AREAS.has(el.name)) view[el.name] = el.value;
  } else if (el instanceof HTMLInputElement) {
    if (Object.hasOwn(view.fields, el.name)) view.fields[el.name] = el.value;
    else if (VIEW_INPUTS.has(el.name)) view[el.name] = el.value;
  }
}

export function on_key_down(event) {
  if (event.key === 'Escape' && view.logoutOpen && !view.busy) {
    view.logoutOpen = false;
    render();
  }
}

export { update_code_buttons };
