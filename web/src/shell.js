// The composition root of the page: the one module that knows every screen group. It builds the
// page's HTML from the groups' screens and dialogs, the dispatch tables of clicks, forms and
// inputs from their tables, the screen caches from their list loaders, and installs the hooks
// through which the frame and the groups call each other.
//
// Imports point one way: main.js -> shell.js -> the screen groups -> the bottom layer (util,
// bridge, icons, state, hooks, frame, session, caches, nav, screen_cache). Nothing imports
// shell.js but main.js, and no group imports another group.
//
// A screen group is a module that exports any of:
//   screens    { screen id: () => body HTML }           signed-in screens it draws
//   dialogs    { slot: () => HTML or '' }                 its dialogs (slots in DIALOG_SLOTS)
//   actions    { data-act value: (element) => void }      its click actions
//   forms      { form id: (form) => void }                its forms
//   inputs     { input name: view field }                 typed text kept in the view
//   changes    { input name: (input) => void }            its change handlers
//   cached     { screen key: list loader description }    its cached list screens (caches.js)
//   provides   { hook name: implementation }              the hooks it provides (hooks.js)
//   reset(reason)                                         its part of ending a session
//   after_render()                                        what it patches after every render
//   click_while_busy(act)                                 true for its clicks that the busy
//                                                         guard lets through
// A new group plugs in with one import line below and its name in GROUPS.
import * as activity from './activity.js';
import * as auth from './auth.js';
import { reset_caches, register_cached_screen } from './caches.js';
import * as checkout from './checkout.js';
import { notice_line, render, spawn } from './frame.js';
import { hooks, install_hooks } from './hooks.js';
import * as home from './home.js';
import { icon_back, icon_bell, icon_refresh, tab_icon } from './icons.js';
import * as invite from './invite.js';
import * as me from './me.js';
import { navigate, open_tab, refresh_all } from './nav.js';
import * as nodes from './nodes.js';
import * as notices from './notices.js';
import * as orders from './orders.js';
import * as shop from './shop.js';
import { page, view } from './state.js';
import * as tickets from './tickets.js';
import { SCREENS, TABS, escape_html, stage_class } from './util.js';

const GROUPS = [auth, home, nodes, me, notices, activity, tickets, invite, shop, checkout, orders];

// ---- the frame of the page ----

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
      return balanced_head('节点选择', 'home', nodes.head_right());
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

// The tables of all groups in one, each name given by one group only.
function merge(kind, tables) {
  const all = {};
  for (const table of tables) {
    for (const [name, value] of Object.entries(table ?? {})) {
      if (Object.hasOwn(all, name)) throw new Error(`${kind} ${name} is given twice`);
      all[name] = value;
    }
  }
  return all;
}

const BODIES = merge('screen', GROUPS.map((g) => g.screens));
for (const id of Object.keys(BODIES)) {
  if (!SCREENS.includes(id)) throw new Error(`screen ${id} is not one of the screens`);
}

// The dialog slots, in the order they are drawn over each other.
const DIALOG_SLOTS = ['logout', 'nickname', 'clear-log', 'notice', 'update'];
const DIALOGS = merge('dialog', GROUPS.map((g) => g.dialogs));
for (const slot of Object.keys(DIALOGS)) {
  if (!DIALOG_SLOTS.includes(slot)) throw new Error(`dialog slot ${slot} does not exist`);
}

// A screen whose group does not exist yet shows only its notice line.
function empty_screen() {
  return `<section class="screen-empty">${notice_line()}</section>`;
}

// The home stage holds the notice banner under its notice line: the home group's screen is
// handed the banner's HTML as `slots.banner`; without a home group the empty stage shows it.
function home_body() {
  const banner = notices.notice_banner();
  if (BODIES.home) return BODIES.home({ banner });
  return `<section class="screen-empty home-empty">${notice_line()}${banner}</section>`;
}

function screen_body() {
  if (!view.loggedIn) return auth.auth_screen();
  const id = SCREENS.includes(view.screen) ? view.screen : 'home';
  if (id === 'home') return home_body();
  return (BODIES[id] ?? empty_screen)();
}

/// The HTML of the whole page for the current view.
function render_app() {
  const dialogs = DIALOG_SLOTS.map((slot) => DIALOGS[slot]?.() ?? '').join('');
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

// ---- the dispatch tables ----

function go_to(el) {
  if (SCREENS.includes(el.dataset.to)) navigate(el.dataset.to);
}

const FRAME_ACTIONS = {
  tab: (el) => open_tab(el.dataset.tab),
  back: go_to,
  go: go_to,
  refresh: () => spawn(refresh_all),
  'open-nodes': () => navigate('nodes'),
};
const ACTIONS = merge('action', [FRAME_ACTIONS, ...GROUPS.map((g) => g.actions)]);
const FORMS = merge('form', GROUPS.map((g) => g.forms));
const CHANGES = merge('change', GROUPS.map((g) => g.changes));

// Typed values kept in the view (besides the auth forms' fields) so the next full render
// shows them: input name -> view field.
const FRAME_INPUTS = {
  ticketSubject: 'ticketSubject',
  ticketBody: 'ticketBody',
  ticketReply: 'ticketReply',
  couponDraft: 'couponDraft',
};
const INPUTS = merge('input', [FRAME_INPUTS, ...GROUPS.map((g) => g.inputs)]);

for (const g of GROUPS) {
  for (const [key, instance] of Object.entries(g.cached ?? {})) {
    register_cached_screen(key, instance);
  }
}

// The functions of this name of every group that has one.
function every(name) {
  return GROUPS.map((g) => g[name]).filter((fn) => typeof fn === 'function');
}

const RESETS = [reset_caches, ...every('reset')];
const AFTER_RENDERS = every('after_render');
const BUSY_CLICKS = every('click_while_busy');

install_hooks(
  merge('hook', [
    {
      render_app,
      after_render: () => {
        for (const after of AFTER_RENDERS) after();
      },
      reset_account: (reason) => {
        for (const reset of RESETS) reset(reason);
      },
      click_while_busy: (act) => BUSY_CLICKS.some((accepts) => accepts(act)),
    },
    ...GROUPS.map((g) => g.provides),
  ]),
);

// ---- the document's listeners ----

export function on_click(event) {
  const el = event.target instanceof Element ? event.target.closest('[data-act]') : null;
  if (!el) return;
  const act = el.dataset.act;
  // The inner box of every dialog carries "stop", so a click inside it never reaches the
  // backdrop, whose own action closes the dialog.
  if (act === 'stop') return;
  if (view.busy && !hooks.click_while_busy(act)) return;
  if (Object.hasOwn(ACTIONS, act)) ACTIONS[act](el);
}

export function on_submit(event) {
  const form = event.target;
  if (!(form instanceof HTMLFormElement)) return;
  event.preventDefault();
  if (Object.hasOwn(FORMS, form.id)) FORMS[form.id](form);
}

export function on_input(event) {
  const el = event.target;
  const typed = el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
  if (el instanceof HTMLInputElement && Object.hasOwn(view.fields, el.name)) {
    view.fields[el.name] = el.value;
  } else if (typed && Object.hasOwn(INPUTS, el.name)) {
    view[INPUTS[el.name]] = el.value;
  }
}

export function on_change(event) {
  const el = event.target;
  if (el instanceof HTMLInputElement && Object.hasOwn(CHANGES, el.name)) CHANGES[el.name](el);
}

export function on_key_down(event) {
  if (event.key === 'Escape' && view.logoutOpen && !view.busy) {
    view.logoutOpen = false;
    render();
  }
}

export const boot = auth.boot;
export const tick = () => hooks.tick();
export const on_pull_down = (event) => hooks.on_pull_down(event);
export const on_pull_move = (event) => hooks.on_pull_move(event);
export const on_pull_end = (event) => hooks.on_pull_end(event);
