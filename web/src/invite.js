// The invite screen "邀请返佣": the invitation code, a button that copies the registration link
// (the link itself is not shown), the confirmed commission and the commission records of today
// and of earlier days. Kept for a short while in local storage.
import { caches } from './caches.js';
import { notice_line, show_notice, spawn } from './frame.js';
import { view } from './state.js';
import { escape_html, local_day_text, pad2 } from './util.js';

const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v : '');

// ---- texts ----

/// Fen as "¥1,234.56" ("-¥0.05" for negatives).
export function commission_text(cents) {
  const sign = cents < 0 ? '-' : '';
  const abs = Math.abs(Math.trunc(cents));
  const yuan = String(Math.floor(abs / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return `${sign}¥${yuan}.${pad2(abs % 100)}`;
}

/// The local date and time of a Unix time as "YYYY-MM-DD HH:MM"; "Unknown" for 0 or none.
export function record_time_text(unix) {
  if (!Number.isFinite(unix) || unix === 0) return 'Unknown';
  const d = new Date(unix * 1000);
  return `${local_day_text(d)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/// The records of the local day of `now` and the others (those without a time among them),
/// each in reply order.
export function split_records_by_day(records, now) {
  const today = local_day_text(now);
  const on_today = (r) => Number.isFinite(r.createdAt) && r.createdAt > 0 && local_day_text(new Date(r.createdAt * 1000)) === today;
  return { today: records.filter(on_today), past: records.filter((r) => !on_today(r)) };
}

/// The sum of today's records as the screen shows it.
export function today_sum_text(v, today) {
  if (v.inviteError !== '' || v.inviteRecordsGap !== '') return 'Unknown';
  if (!v.inviteReady) return '—';
  if (today.some((r) => !Number.isFinite(r.cents))) return 'Unknown';
  return commission_text(today.reduce((sum, r) => sum + r.cents, 0));
}

// ---- loading ----

/// The data of a reply as the page keeps it (also in storage).
function invite_data(reply) {
  return {
    link: text(reply.link),
    code: text(reply.code),
    total: text(reply.confirmedCommission),
    gap: text(reply.gap),
    records: Array.isArray(reply.records) ? reply.records.filter(is_object) : [],
    recordsGap: text(reply.recordsGap),
    recordsTotal: Number.isFinite(reply.recordsTotal) ? reply.recordsTotal : null,
  };
}

export const cached = {
  invite: {
    screen: 'invite',
    command: 'load_invite',
    ready: 'inviteReady',
    error: 'inviteError',
    shown: (v) => v.loggedIn && v.screen === 'invite',
    valid: (data) => is_object(data) && Array.isArray(data.records),
    put: (v, data) => {
      v.inviteLink = text(data?.link);
      v.inviteCode = text(data?.code);
      v.inviteTotal = text(data?.total);
      v.inviteGap = text(data?.gap);
      v.inviteRecords = Array.isArray(data?.records) ? data.records.filter(is_object) : [];
      v.inviteRecordsGap = text(data?.recordsGap);
      v.inviteRecordsTotal = Number.isFinite(data?.recordsTotal) ? data.recordsTotal : null;
    },
    from_reply: invite_data,
    outside_text: '请在 LarkspanNet 客户端中查看邀请链接。',
    fail_text: '邀请链接读取失败。',
  },
};

function load_invite_view(mode = 'open') {
  return caches.load_cached_screen('invite', mode);
}

/// Puts a text on the clipboard; true when it got there.
export async function copy_text(value) {
  try {
    if (typeof navigator !== 'undefined' && navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(value);
      return true;
    }
  } catch {
    // Refused or unavailable: the document's copy command is tried next.
  }
  try {
    const area = document.createElement('textarea');
    area.value = value;
    area.readOnly = true;
    area.style.position = 'fixed';
    area.style.left = '-9999px';
    document.body.appendChild(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    return copied === true;
  } catch {
    return false;
  }
}

async function copy_invite_link() {
  const link = view.inviteLink.trim();
  if (link === '') {
    show_notice(view.inviteGap || view.inviteError || '还没有可复制的邀请链接。', 'error');
    return;
  }
  if (await copy_text(link)) show_notice('邀请链接已复制。', 'ok');
  else show_notice('复制失败，请手动选择链接。', 'error');
}

export const actions = { 'copy-invite': () => spawn(copy_invite_link) };
export const provides = { load_invite_view };

// ---- rendering ----

function code_card() {
  if (!view.inviteReady) return `<div class="card invite-card"><div class="invite-wait">正在读取邀请码</div></div>`;
  if (view.inviteError !== '') {
    return `<div class="card invite-card"><p class="invite-error">${escape_html(view.inviteError)}</p></div>`;
  }
  const gap =
    view.inviteLink === ''
      ? `<p class="hint invite-gap">${escape_html(view.inviteGap || '暂无邀请链接')}</p>`
      : '';
  return (
    `<div class="card invite-card"><p class="muted">邀请码</p>` +
    `<p class="invite-code">${escape_html(view.inviteCode || 'Unknown')}</p>${gap}</div>`
  );
}

function record_rows(records, empty) {
  if (view.inviteError !== '') return `<p class="hint">Unknown</p>`;
  if (view.inviteRecordsGap !== '') return `<p class="hint">${escape_html(view.inviteRecordsGap)}</p>`;
  if (records.length === 0) return `<p class="hint">${escape_html(empty)}</p>`;
  const rows = records.map(
    (r) =>
      `<div class="invite-row"><span class="invite-when">${escape_html(record_time_text(r.createdAt))}</span>` +
      `<span class="invite-trade">${escape_html(text(r.tradeNo) || 'Unknown')}</span>` +
      `<span class="invite-amount">${escape_html(text(r.amount) || 'Unknown')}</span></div>`,
  );
  return `<div class="card invite-records">${rows.join('')}</div>`;
}

function invite_screen() {
  const { today, past } = split_records_by_day(view.inviteRecords, new Date());
  const total =
    view.inviteTotal !== ''
      ? `<span class="invite-total">${escape_html(view.inviteTotal)}</span>`
      : `<span class="muted">Unknown</span>`;
  const missing =
    view.inviteRecordsGap === '' &&
    view.inviteRecordsTotal !== null &&
    view.inviteRecordsTotal > view.inviteRecords.length
      ? `<p class="hint">还有 ${view.inviteRecordsTotal - view.inviteRecords.length} 条未加载</p>`
      : '';
  return (
    `<section class="invite">${notice_line()}${code_card()}` +
    `<button type="button" class="btn primary invite-copy" data-act="copy-invite"` +
    `${view.inviteLink === '' ? ' disabled' : ''}>复制链接</button>` +
    `<h3 class="section-title">返佣明细</h3><div class="card invite-sums">` +
    `<div class="invite-row"><span>累计返佣</span>${total}</div>` +
    `<div class="invite-row"><span>今日返佣</span><span>${escape_html(today_sum_text(view, today))}</span></div></div>` +
    `<h3 class="section-title">今日返佣记录</h3>${record_rows(today, '今日无返佣')}` +
    `<h3 class="section-title">过往返佣记录</h3>${record_rows(past, '暂无过往返佣')}${missing}</section>`
  );
}

export const screens = { invite: invite_screen };
