// Moving between screens and the refresh of everything: which loads a screen starts when it is
// opened, by a tab, by the start or by the refresh button.
import { in_client, invoke_command } from './bridge.js';
import { caches } from './caches.js';
import { OUTSIDE_TEXT, clear_notice, render, run_busy, show_notice, spawn } from './frame.js';
import { hooks } from './hooks.js';
import { adopt_api_base, apply_session_reply } from './session.js';
import { page, view } from './state.js';
import { TABS, tab_of_screen } from './util.js';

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
  if (screen === 'sub' && signed) spawn(() => hooks.load_plan_catalog());
  if (screen === 'orders' && signed) {
    view.orderDetail = null;
    spawn(() => hooks.load_orders_view('open'));
  }
  if (screen === 'tickets' && signed) {
    view.ticketDetail = null;
    view.ticketCompose = false;
    spawn(() => hooks.load_ticket_list('open'));
  }
  if (screen === 'invite' && signed) spawn(() => hooks.load_invite_view('open'));
  if ((screen === 'home' || screen === 'me') && signed) spawn(() => hooks.load_board());
  if (screen === 'dyn') {
    spawn(async () => {
      await hooks.reload_connection_log();
      if (view.loggedIn) {
        await hooks.load_traffic_records('open');
      } else {
        view.trafficRows = [];
        view.trafficReady = true;
        view.trafficError = '请先登录后再查看流量记录。';
      }
    });
  }
}

/// A tab button. Signed out it only moves the highlight; the tab "me" opens the settings.
export function open_tab(tab) {
  if (!TABS.includes(tab)) return;
  view.tab = tab;
  view.logoutOpen = false;
  clear_notice();
  if (view.loggedIn) {
    view.screen = tab === 'me' ? 'settings' : tab;
    caches.hydrate_screen(view.screen);
  }
  render();
  if (view.loggedIn && tab === 'sub') spawn(() => hooks.load_plan_catalog());
  if (view.screen === 'dyn') {
    spawn(() => hooks.reload_connection_log());
    spawn(() => hooks.load_traffic_records('open'));
  }
  if (view.loggedIn && (tab === 'home' || tab === 'me')) spawn(() => hooks.load_board());
}

/// The loads of the screen the page starts on, once the start has rendered it.
export function start_screen_loads() {
  const s = view.screen;
  if (s === 'sub') spawn(() => hooks.load_plan_catalog());
  if (s === 'orders') spawn(() => hooks.load_orders_view('open'));
  if (s === 'tickets') spawn(() => hooks.load_ticket_list('open'));
  if (s === 'invite') spawn(() => hooks.load_invite_view('open'));
  if (s === 'dyn') {
    spawn(() => hooks.reload_connection_log());
    spawn(() => hooks.load_traffic_records('open'));
  }
}

/// The refresh button and the pull gesture: the account and every loaded list anew.
export function refresh_all() {
  if (!in_client()) {
    show_notice(OUTSIDE_TEXT, 'idle');
    return Promise.resolve();
  }
  return run_busy(async () => {
    if (!view.loggedIn || page.sessionSnapshot === null) {
      const prefs = await invoke_command('load_prefs');
      adopt_api_base(prefs?.apiBase);
      clear_notice();
      return;
    }
    apply_session_reply(await invoke_command('refresh_home'), true);
    if (!view.loggedIn) return;
    await hooks.load_node_list();
    caches.drop_plan_cache();
    await hooks.load_plan_catalog(true);
    if (view.screen === 'dyn') {
      await hooks.reload_connection_log();
      await hooks.load_traffic_records('force');
    }
    if (view.screen === 'orders') await hooks.load_orders_view('force');
    if (view.screen === 'tickets') await hooks.load_ticket_list('force');
    if (view.screen === 'invite') await hooks.load_invite_view('force');
    spawn(() => hooks.load_board());
  });
}
