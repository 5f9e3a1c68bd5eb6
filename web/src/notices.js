// The panel's notices in the page: the banner of the home screen, the pop-up dialog with
// "稍后再说" and "知道了", the notices screen (list and one notice) and the bell. The native side
// keeps what is dismissed and snoozed and chooses the pop-up; the page remembers, while it stays
// loaded, what was snoozed since it was loaded and which pop-up it shows a second time today.
//
// Every field of a notice is the panel's text: it is escaped like every other text, and its line
// breaks are kept by the style sheet (white-space: pre-line), never by markup.
import { in_client, invoke_command } from './bridge.js';
import { clear_notice, notice_line, render, show_notice } from './frame.js';
import { icon_chevron_right } from './icons.js';
import { page, view } from './state.js';
import { error_text, escape_html, local_day_text, tab_of_screen, with_clicked_id } from './util.js';

// Raised by every load, dismiss and snooze: a load answer older than the last of them is
// dropped, so a notice just dismissed cannot come back from it.
let boardGen = 0;
// Ids snoozed since the page was loaded; sent with every load, never stored.
let sessionHidden = [];
// The pop-up shown for the second time today, kept open across loads until it is answered.
let replayModalId = null;

const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const ids_of = (list) => (Array.isArray(list) ? list.filter((id) => Number.isFinite(id)) : []);

/// The notices of a reply as the page keeps them; entries without a numeric id are left out.
export function normalize_board_items(items) {
  if (!Array.isArray(items)) return [];
  return items
    .filter((n) => is_object(n) && Number.isFinite(n.id))
    .map((n) => ({
      id: n.id,
      title: typeof n.title === 'string' ? n.title : '',
      summary: typeof n.summary === 'string' ? n.summary : '',
      body: typeof n.body === 'string' ? n.body : '',
      tags: Array.isArray(n.tags) ? n.tags : [],
      createdAt: Number.isFinite(n.createdAt) ? n.createdAt : 0,
    }));
}

/// The title a notice is shown with.
export function board_title(item) {
  const title = String(item?.title ?? '').trim();
  return title === '' ? '公告' : title;
}

/// The newest notice: the largest createdAt, between equal times the larger id; null for none.
export function newest_notice(items) {
  let best = null;
  for (const n of items) {
    if (best === null || n.createdAt > best.createdAt || (n.createdAt === best.createdAt && n.id > best.id)) {
      best = n;
    }
  }
  return best;
}

/// The first notice, in list order, that has not been dismissed; null for none.
export function banner_notice(items, dismissed) {
  return items.find((n) => !dismissed.includes(n.id)) ?? null;
}

function board_has_unread() {
  return banner_notice(view.boardItems, view.boardDismissed) !== null;
}

const find_item = (id) => view.boardItems.find((n) => n.id === id) ?? null;
const today = () => local_day_text(new Date());

/// Loads the board and decides the dialog. Callers start it without waiting.
async function load_board() {
  if (!in_client() || !view.loggedIn) return;
  const mine = ++boardGen;
  const session = page.sessionGen;
  const day = today();
  const current = () => boardGen === mine && view.loggedIn && page.sessionGen === session;
  let reply;
  try {
    reply = await invoke_command('load_notices', { today: day, sessionHidden: [...sessionHidden] });
  } catch {
    if (!current()) return;
    view.boardItems = [];
    view.boardModalId = null;
    render();
    return;
  }
  if (!current()) return;
  if (reply?.ok !== true) {
    view.boardItems = [];
    view.boardDismissed = [];
    view.boardModalId = null;
    if (view.screen === 'notices') view.boardDetailId = null;
    render();
    return;
  }
  view.boardItems = normalize_board_items(reply.items);
  view.boardDismissed = ids_of(reply.dismissed);
  const modal = Number.isFinite(reply.modalId) ? reply.modalId : null;
  if (modal !== null) {
    const snoozes = Array.isArray(reply.snoozes) ? reply.snoozes : [];
    const snooze = snoozes.find((s) => is_object(s) && s.id === modal && s.day === day);
    if (snooze?.count === 1) {
      // The second showing of today: noted at once, so the native side offers it no more today.
      replayModalId = modal;
      invoke_command('note_notice_replay', { id: modal, day }).catch(() => {});
    }
    view.boardModalId = modal;
  } else if (replayModalId === null || view.boardDismissed.includes(replayModalId)) {
    replayModalId = null;
    view.boardModalId = null;
  } else {
    view.boardModalId = replayModalId;
  }
  if (view.boardDetailId !== null && find_item(view.boardDetailId) === null) {
    view.boardDetailId = null;
  }
  render();
}

// Takes one notice out of the dialog and out of the replay memory.
function settle(id) {
  boardGen += 1;
  if (replayModalId === id) replayModalId = null;
  if (view.boardModalId === id) view.boardModalId = null;
}

// Tells the native side, shows a refusal, then loads the board again.
async function tell_native(command, args) {
  if (!in_client()) return;
  try {
    await invoke_command(command, args);
  } catch (e) {
    show_notice(error_text(e), 'error');
  }
  await load_board();
}

/// "知道了" or the banner's ×: the notice is dismissed for good. `where` is "banner", "modal"
/// or "detail".
async function dismiss_board_item(id, where) {
  if (where === 'detail') {
    view.boardDetailId = null;
    view.screen = view.boardFrom === 'home' ? 'home' : 'notices';
    view.tab = tab_of_screen(view.screen);
  }
  settle(id);
  if (!view.boardDismissed.includes(id)) view.boardDismissed = [...view.boardDismissed, id];
  sessionHidden = sessionHidden.filter((h) => h !== id);
  render();
  await tell_native('dismiss_notice', { id });
}

/// "稍后再说": the pop-up is hidden while the page stays loaded and snoozed for today.
async function snooze_board_item(id) {
  settle(id);
  if (!sessionHidden.includes(id)) sessionHidden = [...sessionHidden, id];
  render();
  await tell_native('snooze_notice', { id, day: today() });
}

/// Opens one notice on the notices screen; `origin` ("home" or "list") sets its way back.
function open_board_item(id, origin) {
  if (find_item(id) === null) return;
  view.boardFrom = origin ?? (view.screen === 'home' ? 'home' : 'list');
  view.boardDetailId = id;
  view.screen = 'notices';
  view.tab = 'me';
  clear_notice();
  render();
}

/// The bell: the newest notice at once, or the empty notices screen.
async function open_bell() {
  if (!view.loggedIn) {
    show_notice('请先登录后再查看公告。', 'idle');
    return;
  }
  if (in_client()) await load_board();
  if (!view.loggedIn) return;
  const newest = newest_notice(view.boardItems);
  if (newest !== null) {
    open_board_item(newest.id, 'list');
    return;
  }
  view.boardDetailId = null;
  view.screen = 'notices';
  view.tab = 'me';
  clear_notice();
  render();
}

/// Everything the page keeps of the notices; a logout's part (a relogin keeps the notices,
/// and the dialog is not drawn while signed out).
export function reset(reason) {
  if (reason !== 'logout') return;
  boardGen += 1;
  sessionHidden = [];
  replayModalId = null;
  view.boardItems = [];
  view.boardDismissed = [];
  view.boardModalId = null;
  view.boardDetailId = null;
}

// ---- clicks ----

export const actions = {
  'board-open': with_clicked_id((id) => open_board_item(id)),
  'board-dismiss': with_clicked_id((id) => dismiss_board_item(id, 'banner')),
  'board-later': with_clicked_id((id) => snooze_board_item(id)),
  'board-ack': with_clicked_id((id, el) => dismiss_board_item(id, el.dataset.where || 'modal')),
  bell: () => open_bell(),
};

export const provides = { load_board, board_has_unread };

// ---- rendering ----

const id_attr = (n) => `data-id="${escape_html(n.id)}"`;

/// The banner of the home screen, under its notice line: the first notice not dismissed, or ''.
export function notice_banner() {
  const n = banner_notice(view.boardItems, view.boardDismissed);
  if (n === null) return '';
  const summary = n.summary !== '' ? `<span class="board-sum">${escape_html(n.summary)}</span>` : '';
  return (
    `<div class="board-banner"><button type="button" class="board-open" data-act="board-open" ` +
    `${id_attr(n)}><b class="board-title">${escape_html(board_title(n))}</b>${summary}</button>` +
    `<button type="button" class="board-x" data-act="board-dismiss" ${id_attr(n)} ` +
    `aria-label="关闭">×</button></div>`
  );
}

function notice_dialog() {
  if (!view.loggedIn || view.boardModalId === null) return '';
  const n = find_item(view.boardModalId);
  if (n === null) return '';
  // The backdrop carries no action: the dialog closes only through its two buttons.
  return (
    `<div class="modal-back board-modal">` +
    `<div class="modal board-dialog" data-act="stop" role="dialog" aria-modal="true">` +
    `<h2 class="modal-title">${escape_html(board_title(n))}</h2>` +
    `<p class="board-body">${escape_html(n.body)}</p><div class="modal-actions">` +
    `<button type="button" class="btn plain" data-act="board-later" ${id_attr(n)}>稍后再说</button>` +
    `<button type="button" class="btn primary small" data-act="board-ack" ${id_attr(n)} ` +
    `data-where="modal">知道了</button></div></div></div>`
  );
}

function notice_article(n) {
  return (
    `<article class="board-article"><h1>${escape_html(board_title(n))}</h1>` +
    `<p class="board-body">${escape_html(n.body)}</p>` +
    `<button type="button" class="btn primary" data-act="board-ack" ${id_attr(n)} ` +
    `data-where="detail">知道了</button></article>`
  );
}

function notice_list() {
  if (view.boardItems.length === 0) return `<p class="hint board-empty">暂无公告</p>`;
  const rows = view.boardItems.map((n) => {
    const dot = view.boardDismissed.includes(n.id) ? '' : '<i class="dot" aria-hidden="true"></i>';
    return (
      `<button type="button" class="row" data-act="board-open" ${id_attr(n)}>` +
      `<span class="row-label board-row">${dot}<span>${escape_html(board_title(n))}</span></span>` +
      `<span class="row-value">${icon_chevron_right()}</span></button>`
    );
  });
  return `<div class="card menu board-list">${rows.join('')}</div>`;
}

function notices_screen() {
  const n = view.boardDetailId === null ? null : find_item(view.boardDetailId);
  return (
    `<section class="notices"><div class="pad-notice">${notice_line()}</div>` +
    `${n !== null ? notice_article(n) : notice_list()}</section>`
  );
}

export const screens = { notices: notices_screen };
export const dialogs = { notice: notice_dialog };
