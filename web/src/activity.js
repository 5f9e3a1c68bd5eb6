// The activity screen "动态": the local connection log, which the native side writes on every
// connect, disconnect, failure and mode switch, and the panel's traffic of the last seven local
// days, kept for a short while in local storage.
import { in_client, invoke_command } from './bridge.js';
import { caches } from './caches.js';
import { notice_line, render, show_notice } from './frame.js';
import { view } from './state.js';
import { error_text, escape_html, offset_secs, pad2 } from './util.js';

const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// ---- texts ----

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/// A byte count as "1.5 KB"; "Unknown" for none, a negative or a value that is not finite.
export function byte_text(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return 'Unknown';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 10 ? 0 : 1;
  return `${value.toFixed(digits)} ${BYTE_UNITS[unit]}`;
}

/// The date of a Unix time as "YYYY-MM-DD" at the given offset from UTC; "Unknown" for 0 or
/// none. The traffic days are local midnights made with this same offset, so a date read
/// with the UTC getters of the shifted time names the day they were grouped into, also across
/// a change of daylight-saving time.
export function day_text(unix, offset) {
  if (!Number.isFinite(unix) || unix === 0) return 'Unknown';
  const d = new Date((unix + offset) * 1000);
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`;
}

/// The local time of a log entry as "HH:MM:SS"; "Unknown" for 0 or none.
export function log_time_text(at_ms) {
  if (!Number.isFinite(at_ms) || at_ms === 0) return 'Unknown';
  const d = new Date(at_ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

const LEVEL_BADGES = { ok: 'OK', error: 'ERR', info: 'INFO' };

/// The level a log entry is shown with: "ok" and "error" as they are, anything else "info".
export function log_level(level) {
  return level === 'ok' || level === 'error' ? level : 'info';
}

const positive = (n) => (Number.isFinite(n) && n > 0 ? n : null);

/// The traffic of a reply as the page keeps it (also in storage).
export function normalize_traffic(reply) {
  return {
    rows: Array.isArray(reply?.rows) ? reply.rows.filter(is_object) : [],
    rawCount: Number.isFinite(reply?.rawCount) ? reply.rawCount : 0,
    earliest: positive(reply?.earliest),
    latest: positive(reply?.latest),
    paged: reply?.paged === true,
    total: Number.isFinite(reply?.total) && reply.total >= 0 ? reply.total : null,
  };
}

/// The line under the traffic rows that says what the panel answered.
export function dump_line(v, offset) {
  const range =
    v.trafficEarliest !== null && v.trafficLatest !== null
      ? `${day_text(v.trafficEarliest, offset)}–${day_text(v.trafficLatest, offset)}`
      : '无日期';
  const paging = v.trafficPaged ? `分页 total ${v.trafficTotal ?? 'Unknown'}` : '无分页';
  return `接口 ${v.trafficRawCount} 条（${range}，${paging}），界面 ${v.trafficRows.length} 行`;
}

// ---- loads ----

const LOGS_OUTSIDE = '请在 LarkspanNet 客户端中查看连接日志。';
const TRAFFIC_SIGNED_OUT = '请先登录后再查看流量记录。';

/// Reads the connection log anew; the last answer to arrive wins.
async function reload_connection_log() {
  if (!in_client()) {
    view.connEvents = [];
    view.connError = LOGS_OUTSIDE;
  } else {
    try {
      const events = await invoke_command('load_connection_log');
      view.connEvents = Array.isArray(events) ? events.filter(is_object) : [];
      view.connError = '';
    } catch (e) {
      view.connEvents = [];
      view.connError = error_text(e);
    }
  }
  view.connReady = true;
  if (view.screen === 'dyn' && view.dynSegment === 'logs') render();
}

const traffic_shown = (v) => v.loggedIn && v.screen === 'dyn' && v.dynSegment === 'traffic';

/// The list loader of the traffic segment.
export const cached = {
  traffic: {
    screen: 'dyn',
    command: 'load_traffic_log',
    args: () => {
      const now = new Date();
      return { offsetSecs: offset_secs(now), nowUnix: Math.floor(now.getTime() / 1000) };
    },
    ready: 'trafficReady',
    error: 'trafficError',
    shown: traffic_shown,
    valid: (data) => is_object(data) && Array.isArray(data.rows),
    put: (v, data) => {
      const t = data === null ? null : normalize_traffic(data);
      v.trafficRows = t?.rows ?? [];
      v.trafficRawCount = t?.rawCount ?? null;
      v.trafficEarliest = t?.earliest ?? null;
      v.trafficLatest = t?.latest ?? null;
      v.trafficPaged = t?.paged ?? false;
      v.trafficTotal = t?.total ?? null;
    },
    from_reply: normalize_traffic,
    outside_text: '请在 LarkspanNet 客户端中查看流量记录。',
    fail_text: '流量记录读取失败。',
  },
};

async function load_traffic_records(mode = 'open') {
  await caches.load_cached_screen('traffic', mode);
  // Signed out in the client the list is empty, and says why.
  if (in_client() && !view.loggedIn) view.trafficError = TRAFFIC_SIGNED_OUT;
}

async function confirm_clear_log() {
  if (!in_client()) {
    view.connClearOpen = false;
    render();
    show_notice('请在 LarkspanNet 客户端中清理连接日志。', 'idle');
    return;
  }
  try {
    await invoke_command('clear_connection_log');
    view.connEvents = [];
    view.connReady = true;
    view.connError = '';
    view.connClearOpen = false;
    view.notice = '连接日志已清空。';
    view.noticeKind = 'ok';
  } catch (e) {
    view.connClearOpen = false;
    view.notice = error_text(e);
    view.noticeKind = 'error';
  }
  render();
}

function switch_segment(seg) {
  view.dynSegment = seg === 'traffic' ? 'traffic' : 'logs';
  if (view.dynSegment === 'traffic' && !view.trafficReady) caches.hydrate_screen('dyn');
  render();
  if (view.dynSegment === 'traffic') load_traffic_records('open');
  else reload_connection_log();
}

export const actions = {
  dyn: (el) => switch_segment(el.dataset.seg),
  'conn-clear-ask': () => {
    view.connClearOpen = true;
    render();
  },
  'conn-clear-cancel': () => {
    view.connClearOpen = false;
    render();
  },
  'conn-clear': () => confirm_clear_log(),
};

export const provides = { reload_connection_log, load_traffic_records };

// ---- rendering ----

const empty = (title, line) =>
  `<div class="dyn-empty"><p>${escape_html(title)}</p><p class="muted">${escape_html(line)}</p></div>`;
const hint = (text) => `<p class="hint">${escape_html(text)}</p>`;

function logs_body() {
  if (!view.connReady) return hint('正在读取连接日志。');
  if (view.connError !== '') return hint(view.connError);
  if (view.connEvents.length === 0) return empty('暂无连接日志', '连接或断开后，记录会出现在这里。');
  const lines = view.connEvents.map((e) => {
    const level = log_level(e.level);
    return (
      `<div class="log-line"><span class="log-time">${escape_html(log_time_text(e.atMs))}</span>` +
      `<span class="badge ${level}">${LEVEL_BADGES[level]}</span>` +
      `<span class="log-msg">${escape_html(e.message)}</span></div>`
    );
  });
  return (
    `<div class="dyn-tools"><button type="button" class="chip" data-act="conn-clear-ask">清理日志</button></div>` +
    `<div class="card log-card">${lines.join('')}</div>`
  );
}

function traffic_body() {
  if (!view.trafficReady) return hint('正在读取流量记录。');
  if (view.trafficError !== '') return empty(view.trafficError, '暂不可用');
  if (view.trafficRows.length === 0) return empty('暂无流量记录', '最近 7 天没有流量统计。');
  const offset = offset_secs(new Date());
  const rows = view.trafficRows.map(
    (r) =>
      `<div class="traffic-row"><span class="traffic-day">${escape_html(day_text(r.recordAt, offset))}</span>` +
      `<span class="traffic-bytes"><span class="up">↑ ${escape_html(byte_text(r.uploadBytes))}</span>` +
      `<span class="down">↓ ${escape_html(byte_text(r.downloadBytes))}</span></span></div>`,
  );
  const dump =
    view.trafficRawCount === null ? '' : `<p class="hint traffic-dump">${escape_html(dump_line(view, offset))}</p>`;
  return `<div class="card traffic-card">${rows.join('')}</div>${dump}`;
}

function segment(seg, label) {
  const on = view.dynSegment === seg;
  return (
    `<button type="button" role="tab" class="seg-btn${on ? ' on' : ''}" aria-selected="${on}" ` +
    `data-act="dyn" data-seg="${seg}">${label}</button>`
  );
}

function activity_screen() {
  return (
    `<section class="dyn">${notice_line()}<h1 class="page-title">动态</h1>` +
    `<div class="seg" role="tablist" aria-label="动态">${segment('logs', '连接日志')}` +
    `${segment('traffic', '流量记录')}</div>` +
    `${view.dynSegment === 'traffic' ? traffic_body() : logs_body()}</section>`
  );
}

function clear_log_dialog() {
  if (!view.connClearOpen) return '';
  return (
    `<div class="modal-back" data-act="conn-clear-cancel">` +
    `<div class="modal" data-act="stop" role="dialog" aria-modal="true">` +
    `<h2 class="modal-title">清空本机连接日志？</h2><div class="modal-actions">` +
    `<button type="button" class="btn plain" data-act="conn-clear-cancel">取消</button>` +
    `<button type="button" class="btn primary small" data-act="conn-clear">清空</button>` +
    `</div></div></div>`
  );
}

export const screens = { dyn: activity_screen };
export const dialogs = { 'clear-log': clear_log_dialog };
