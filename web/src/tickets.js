// Support tickets: the list (kept for a short while in local storage), one ticket with its
// conversation, the form of a new ticket, replying to an open ticket and closing it.
import { invoke_command } from './bridge.js';
import { caches } from './caches.js';
import { notice_line, render, require_client, run_busy, show_notice, spawn } from './frame.js';
import { force_relogin } from './session.js';
import { page, view } from './state.js';
import { escape_html, with_clicked_id } from './util.js';

/// The list loaders of this group's cached screens, by screen key.
export const cached = {
  tickets: {
    screen: 'tickets',
    command: 'load_tickets',
    ready: 'ticketsReady',
    error: 'ticketsError',
    shown: (v) => v.loggedIn && v.screen === 'tickets',
    valid: (data) => Array.isArray(data),
    put: (v, data) => {
      v.tickets = data ?? [];
    },
    from_reply: (reply) => (Array.isArray(reply.tickets) ? reply.tickets : []),
    outside_text: '请在 LarkspanNet 客户端中查看工单。',
    fail_text: '工单读取失败。',
  },
};

function load_ticket_list(mode = 'open') {
  return caches.load_cached_screen('tickets', mode);
}

const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function error_notice(text) {
  view.notice = text;
  view.noticeKind = 'error';
}

function ok_notice(text) {
  view.notice = text;
  view.noticeKind = 'ok';
}

// Sends a command for the signed-in account: its reply (an empty one for none), or null when the
// session ended or changed before the answer came; that answer belongs to an account that is
// gone and changes nothing.
async function send_for_session(command, args) {
  const session = page.sessionGen;
  const reply = await invoke_command(command, args);
  if (page.sessionGen !== session) return null;
  return reply !== null && typeof reply === 'object' ? reply : {};
}

/// Loads one ticket into the detail; true when it is shown.
async function load_ticket_detail(id) {
  const reply = await send_for_session('load_ticket', { id });
  if (reply === null) return false;
  if (reply.relogin === true) {
    force_relogin(reply.message ?? '');
    return false;
  }
  if (reply.ok !== true || !is_object(reply.ticket)) {
    error_notice(reply.message || '工单详情读取失败。');
    return false;
  }
  view.ticketDetail = reply.ticket;
  view.ticketMessages = Array.isArray(reply.messages) ? reply.messages.filter(is_object) : [];
  view.ticketReply = '';
  view.ticketCompose = false;
  return true;
}

function open_ticket(id) {
  if (!require_client()) return;
  spawn(() => run_busy(() => load_ticket_detail(id)));
}

function submit_ticket() {
  if (!require_client()) return;
  const subject = view.ticketSubject.trim();
  if (subject === '') {
    show_notice('请填写主题。', 'error');
    return;
  }
  const body = view.ticketBody.trim();
  if (body === '') {
    show_notice('请填写内容。', 'error');
    return;
  }
  spawn(() =>
    run_busy(async () => {
      const reply = await send_for_session('save_ticket', {
        subject,
        level: view.ticketLevel,
        message: body,
      });
      if (reply === null) return;
      if (reply.ok === true) {
        view.ticketCompose = false;
        view.ticketSubject = '';
        view.ticketBody = '';
        ok_notice(reply.message || '工单已提交。');
        await load_ticket_list('fresh');
      } else {
        error_notice(reply.message || '提交失败。');
      }
    }),
  );
}

function send_ticket_reply(id) {
  if (!require_client()) return;
  const text = view.ticketReply.trim();
  if (text === '') {
    show_notice('请填写回复。', 'error');
    return;
  }
  spawn(() =>
    run_busy(async () => {
      const reply = await send_for_session('reply_ticket', { id, message: text });
      if (reply === null) return;
      if (reply.ok === true) {
        view.ticketReply = '';
        ok_notice(reply.message || '已回复。');
        await load_ticket_detail(id);
        await load_ticket_list('fresh');
      } else {
        error_notice(reply.message || '回复失败。');
      }
    }),
  );
}

function close_ticket_now(id) {
  if (!require_client()) return;
  spawn(() =>
    run_busy(async () => {
      const reply = await send_for_session('close_ticket', { id });
      if (reply === null) return;
      if (reply.ok === true) {
        ok_notice(reply.message || '工单已关闭。');
        view.ticketDetail = null;
        view.ticketMessages = [];
        await load_ticket_list('fresh');
      } else {
        error_notice(reply.message || '关闭失败。');
      }
    }),
  );
}

// ---- clicks ----

export const actions = {
  'ticket-new': () => {
    view.ticketCompose = true;
    view.ticketDetail = null;
    view.ticketMessages = [];
    view.ticketSubject = '';
    view.ticketBody = '';
    view.ticketLevel = 0;
    render();
  },
  'ticket-level': (el) => {
    const level = Number(el.dataset.level);
    if (![0, 1, 2].includes(level)) return;
    view.ticketLevel = level;
    render();
  },
  'ticket-save': () => submit_ticket(),
  'ticket-open': with_clicked_id(open_ticket),
  'ticket-back': () => {
    view.ticketDetail = null;
    view.ticketMessages = [];
    view.ticketCompose = false;
    render();
  },
  'ticket-reply': with_clicked_id(send_ticket_reply),
  'ticket-close': with_clicked_id(close_ticket_now),
};

/// The hooks this group provides.
export const provides = { load_ticket_list };

// ---- rendering ----

function status_pill(t) {
  const kind = t.status === 0 ? 'open' : t.status === 1 ? 'closed' : 'other';
  return `<span class="pill ${kind}">${escape_html(t.statusLabel)}</span>`;
}

const ticket_head = (t) =>
  `<span class="ticket-main"><b>${escape_html(t.subject)}</b>` +
  `<small>${escape_html(t.created)}</small></span>${status_pill(t)}`;

function compose_form() {
  const chips = [0, 1, 2]
    .map(
      (l) =>
        `<button type="button" class="chip${view.ticketLevel === l ? ' on' : ''}" ` +
        `data-act="ticket-level" data-level="${l}">等级 ${l}</button>`,
    )
    .join('');
  return (
    `${notice_line()}<div class="card ticket-form">` +
    `<label class="field-label">主题<input name="ticketSubject" type="text" maxlength="80" ` +
    `autocomplete="off" value="${escape_html(view.ticketSubject)}" /></label>` +
    `<p class="hint">等级只能是 0、1、2。中文名称未在契约里冻结。</p><div class="chips">${chips}</div>` +
    `<label class="field-label">内容<textarea name="ticketBody" rows="5">` +
    `${escape_html(view.ticketBody)}</textarea></label></div>` +
    `<button type="button" class="btn primary" data-act="ticket-save">提交</button>`
  );
}

function author(mine) {
  if (mine === true) return '我';
  if (mine === false) return '客服';
  return '未知';
}

function ticket_detail(t) {
  const hints = [];
  if (t.level !== null && t.level !== undefined) hints.push(`level=${t.level}。等级中文名未冻结。`);
  if (t.replyStatus !== null && t.replyStatus !== undefined) {
    hints.push(`reply_status=${t.replyStatus}。该字段含义未冻结。`);
  }
  const talk =
    view.ticketMessages.length === 0
      ? `<p class="hint">暂无回复</p>`
      : view.ticketMessages
          .map(
            (m) =>
              `<div class="ticket-msg${m.mine === true ? ' mine' : ''}">` +
              `<b>${escape_html(author(m.mine))}</b><p>${escape_html(m.message)}</p>` +
              `<small>${escape_html(m.created)}</small></div>`,
          )
          .join('');
  const id = `data-id="${escape_html(t.id)}"`;
  let foot;
  if (t.status === 0) {
    foot =
      `<label class="field-label">回复<textarea name="ticketReply" rows="4">` +
      `${escape_html(view.ticketReply)}</textarea></label><div class="ticket-actions">` +
      `<button type="button" class="btn primary small" data-act="ticket-reply" ${id}>发送</button>` +
      `<button type="button" class="btn plain" data-act="ticket-close" ${id}>关闭工单</button></div>`;
  } else if (t.status === 1) {
    foot = `<p class="hint">工单已关闭，不能再回复。</p>`;
  } else {
    foot = `<p class="hint">状态未知，未提供回复和关单。</p>`;
  }
  return (
    `${notice_line()}<div class="card ticket-card ticket-head">${ticket_head(t)}</div>` +
    hints.map((h) => `<p class="hint">${escape_html(h)}</p>`).join('') +
    `<div class="ticket-talk">${talk}</div>${foot}`
  );
}

function ticket_list() {
  let body;
  if (!view.ticketsReady) body = `<p class="hint">正在读取工单。</p>`;
  else if (view.ticketsError !== '') body = `<p class="hint">${escape_html(view.ticketsError)}</p>`;
  else if (view.tickets.length === 0) body = `<p class="hint">暂无工单</p>`;
  else {
    body = view.tickets
      .map(
        (t) =>
          `<button type="button" class="card ticket-card" data-act="ticket-open" ` +
          `data-id="${escape_html(t.id)}">${ticket_head(t)}</button>`,
      )
      .join('');
  }
  return (
    `${notice_line()}<div class="chips"><button type="button" class="chip" data-act="ticket-new">` +
    `新建工单</button></div>${body}`
  );
}

function tickets_screen() {
  let body;
  if (view.ticketCompose) body = compose_form();
  else if (view.ticketDetail !== null) body = ticket_detail(view.ticketDetail);
  else body = ticket_list();
  return `<section class="tickets">${body}</section>`;
}

export const screens = { tickets: tickets_screen };
