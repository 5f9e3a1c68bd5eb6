// The home screen and the connection: the power button that connects and disconnects the
// kernel, the three proxy modes, the rates and totals patched in place every second, the plan
// card and the advanced figures with the two exit addresses.
//
// Every reply of a kernel command is applied only while the generation it was sent under is
// still current: a power press and the end of a session raise `kernelGen`, so a connect reply
// that arrives after a disconnect was asked for, or a status reply sent before a press, changes
// nothing. The exit probes and the delay tests of the node list have generations of their own.
import { in_client, invoke_command } from './bridge.js';
import {
  OUTSIDE_TEXT,
  clear_notice,
  notice_line,
  render,
  run_busy,
  show_notice,
  spawn,
} from './frame.js';
import { hooks } from './hooks.js';
import { icon_chevron_right, icon_power, icon_sparkle } from './icons.js';
import { force_relogin } from './session.js';
import { page, view } from './state.js';
import {
  delay_label,
  error_text,
  escape_html,
  expires_text,
  flag_image,
  pad2,
  parse_traffic_text,
  plan_text,
  usage_bar,
} from './util.js';

export const MODE_LABELS = { rule: '规则', global: '全局', tun: 'TUN' };

const PULSE_MS = 700;
const KIB = 1024;
const MIB = 1024 ** 2;
const GIB = 1024 ** 3;

let kernelGen = 0;
// "up" while a connect is in flight, "down" while a disconnect is.
let powerOp = 'idle';
let statusInFlight = false;
let pulseUntil = 0;
let exitGen = 0;

// ---- texts ----

/// A rate in bytes per second as the speed cards show it.
export function rate_text(bps) {
  const v = Number(bps);
  if (!Number.isFinite(v)) return '0 B/s';
  if (v < KIB) return `${Math.max(0, Math.round(v))} B/s`;
  const scaled = (x) => (x >= 100 ? String(Math.round(x)) : x.toFixed(1));
  if (v < MIB) return `${scaled(v / KIB)} KB/s`;
  return `${scaled(v / MIB)} MB/s`;
}

/// The class of a rate figure: above 1 MiB/s it is painted in the accent colour.
export function speed_class(bps) {
  const v = Number(bps);
  return Number.isFinite(v) && v > MIB ? 'speed-n hot' : 'speed-n';
}

/// A byte total of the connection.
export function total_text(bytes) {
  const v = Number(bytes);
  if (!Number.isFinite(v) || v <= 0) return '0 B';
  if (v < KIB) return `${Math.round(v)} B`;
  if (v < MIB) return `${(v / KIB).toFixed(1)} KB`;
  if (v < GIB) return `${(v / MIB).toFixed(1)} MB`;
  return `${(v / GIB).toFixed(2)} GB`;
}

export function count_text(n) {
  return n === null || n === undefined ? '未知' : String(n);
}

/// The kernel's memory.
export function memory_text(bytes) {
  if (bytes === null || bytes === undefined) return '未知';
  const b = Number(bytes);
  if (!Number.isFinite(b)) return '未知';
  const m = b / MIB;
  if (m >= 10) return `${Math.round(m)} MB`;
  if (m >= 0.1) return `${m.toFixed(1)} MB`;
  return b > 0 ? '<0.1 MB' : '0 MB';
}

/// How long the connection has run: "已运行 H:MM:SS" with at least two digits each.
export function running_text(connected_at, now) {
  const s = Math.max(0, Math.floor((now - connected_at) / 1000));
  return `已运行 ${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
}

/// How long ago the account was refreshed.
export function ago_text(t, now) {
  if (t === null || t === undefined) return '尚未更新';
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 5) return '刚刚更新';
  if (s < 60) return `${s}秒前更新`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}分钟前更新`;
  return `${Math.floor(m / 60)}小时前更新`;
}

export function phase_title(phase) {
  if (phase === 'connecting') return '连接中';
  if (phase === 'on') return '已连接';
  if (phase === 'failed') return '连接失败';
  return '未连接';
}

/// The line under the title: the running time, or what the phase means.
export function phase_detail(v, now) {
  if (v.kernelPhase === 'on' && v.connectedAt !== null) return running_text(v.connectedAt, now);
  if (v.kernelPhase === 'connecting') return '启动中';
  if (v.kernelPhase === 'failed') return String(v.kernelMessage ?? '').trim() || '启动失败';
  return '未运行';
}

/// The green line under the status while connected; empty otherwise.
export function conn_hint_text(v) {
  if (v.kernelPhase !== 'on') return '';
  const message = String(v.kernelMessage ?? '').trim();
  if (message.startsWith('已连接')) return message;
  const notice = String(v.notice ?? '').trim();
  if (v.noticeKind === 'ok' && notice.startsWith('已连接')) return notice;
  return '已连接。';
}

/// The plan line of the plan card.
export function plan_name_text(plan) {
  const text = plan_text(plan);
  return text === '无套餐' || text === '未知' ? text : `LarkspanNet · ${text}`;
}

const is_rate = (x) => (Number.isFinite(x) && x > 0 ? x : 0);
const or_null = (x) => (x === undefined ? null : x);

// ---- the view ----

// What every way out of "on" empties: the delay chips (and the tests still running), the exit
// addresses (and the probe still running) and the mode of the kernel.
function leave_on() {
  view.appliedMode = null;
  view.delays = new Map();
  page.delayGen += 1;
  view.directExit = '';
  view.proxyExit = '';
  exitGen += 1;
}

function clear_figures() {
  view.uploadBps = 0;
  view.downloadBps = 0;
  view.uploadRate = '0 KB/s';
  view.downloadRate = '0 KB/s';
  view.proxyConnections = null;
  view.directConnections = null;
  view.memoryBytes = null;
  view.dnsMode = '';
  view.uploadTotal = '—';
  view.downloadTotal = '—';
}

/// Applies a reply of connect_kernel, disconnect_kernel or kernel_status; does not render.
/// False when the reply ended the session (the login form is shown then).
export function apply_kernel_reply(reply, show_message) {
  if (reply?.relogin === true) {
    force_relogin(reply.message ?? '');
    return false;
  }
  const was_on = view.kernelPhase === 'on';
  const p = reply?.phase;
  const phase = p === 'on' || p === 'connecting' || p === 'failed' ? p : 'off';
  view.kernelPhase = phase;
  if (phase === 'on') {
    if (view.appliedMode === null) view.appliedMode = view.mode;
    if (!was_on) spawn(probe_exit_ips);
  } else {
    leave_on();
  }
  const message = typeof reply?.message === 'string' ? reply.message : '';
  view.kernelMessage = message;
  const at = reply?.connectedAtMs;
  view.connectedAt = Number.isFinite(at) && at > 0 ? at : null;
  if (phase === 'on') {
    view.uploadBps = is_rate(reply.uploadBps);
    view.downloadBps = is_rate(reply.downloadBps);
    view.uploadRate = rate_text(view.uploadBps);
    view.downloadRate = rate_text(view.downloadBps);
    view.proxyConnections = or_null(reply.proxyConnections);
    view.directConnections = or_null(reply.directConnections);
    view.memoryBytes = or_null(reply.memoryBytes);
    view.dnsMode = typeof reply.dnsMode === 'string' ? reply.dnsMode : '';
    view.uploadTotal = total_text(reply.uploadTotal);
    view.downloadTotal = total_text(reply.downloadTotal);
  } else {
    clear_figures();
  }
  if (show_message && message !== '') {
    if (reply.ok === true && phase === 'on') {
      clear_notice();
    } else {
      view.notice = message;
      view.noticeKind = reply.ok === true ? 'ok' : 'error';
    }
  }
  return true;
}

/// Empties the connection's part of the view after relogin or logout; does not render and
/// keeps the chosen mode.
export function reset_kernel_view() {
  kernelGen += 1;
  powerOp = 'idle';
  view.kernelPhase = 'off';
  view.kernelMessage = '';
  view.connectedAt = null;
  clear_figures();
  view.directExit = '';
  view.proxyExit = '';
  exitGen += 1;
  view.delays = new Map();
  page.delayGen += 1;
}

function selected_node() {
  return view.nodes.find((n) => n.id === view.selectedNodeId) ?? null;
}

// A press of the power button: during a connect or while connected it disconnects at once;
// otherwise it connects with the chosen mode and node.
async function toggle_power() {
  if (!in_client()) {
    show_notice(OUTSIDE_TEXT, 'idle');
    return;
  }
  const down = view.kernelPhase === 'on' || view.kernelPhase === 'connecting' || powerOp === 'up';
  if (!down && (view.busy || powerOp !== 'idle')) return;
  const g = ++kernelGen;
  powerOp = down ? 'down' : 'up';
  let call;
  if (down) {
    call = invoke_command('disconnect_kernel');
  } else {
    const node = selected_node();
    view.kernelPhase = 'connecting';
    view.kernelMessage = '正在启动内核';
    render();
    call = invoke_command('connect_kernel', { mode: view.mode, nodeName: node?.name ?? '' });
  }
  try {
    const reply = await call;
    if (kernelGen === g && apply_kernel_reply(reply, true)) spawn(() => hooks.reload_connection_log());
  } catch (e) {
    // The phase stays: after a failed connect call the next press disconnects, in case the
    // kernel did start.
    if (kernelGen === g) {
      view.notice = error_text(e);
      view.noticeKind = 'error';
    }
  }
  if (kernelGen === g) {
    powerOp = 'idle';
    render();
  }
}

/// Asks the kernel for its figures; at most one call is outstanding, and a reply is dropped
/// when a power press or the end of the session came between.
export async function poll_kernel_status() {
  if (statusInFlight || !in_client() || view.kernelPhase !== 'on' || view.busy) return;
  statusInFlight = true;
  const g = kernelGen;
  try {
    const reply = await invoke_command('kernel_status');
    if (kernelGen !== g) return;
    if (!apply_kernel_reply(reply, reply?.phase !== 'on')) return;
    if (view.kernelPhase === 'on') {
      patch_kernel_view();
    } else {
      spawn(() => hooks.reload_connection_log());
      render();
    }
  } catch (e) {
    // A rejection that arrives after a press or a reset is as late as a reply would be.
    if (kernelGen !== g) return;
    const text = error_text(e);
    view.kernelPhase = 'failed';
    view.kernelMessage = text;
    leave_on();
    clear_figures();
    view.notice = text;
    view.noticeKind = 'error';
    render();
  } finally {
    statusInFlight = false;
  }
}

// The six figures of the advanced panel: key, label, value.
function advanced_values() {
  const or_unknown = (text) => String(text ?? '').trim() || '未知';
  return [
    ['proxy', '代理连接', count_text(view.proxyConnections)],
    ['direct', '直连连接', count_text(view.directConnections)],
    ['memory', '内存', memory_text(view.memoryBytes)],
    ['dns', 'DNS', or_unknown(view.dnsMode)],
    ['cn', '国内出口', or_unknown(view.directExit)],
    ['abroad', '境外出口', or_unknown(view.proxyExit)],
  ];
}

const EXIT_KEYS = ['cn', 'abroad'];

function patch_advanced() {
  for (const [key, , value] of advanced_values()) {
    const el = document.querySelector(`[data-adv="${key}"]`);
    if (!el) continue;
    el.textContent = value;
    if (EXIT_KEYS.includes(key)) el.closest('.adv-cell')?.setAttribute('title', value);
  }
}

function set_text(selector, text) {
  const el = document.querySelector(selector);
  if (el) el.textContent = text;
  return el;
}

/// Brings the home screen's figures up to date in place; nothing when it is not shown.
export function patch_kernel_view() {
  if (!document.querySelector('[data-kernel-title]')) return;
  set_text('[data-kernel-title]', phase_title(view.kernelPhase));
  set_text('[data-kernel-detail]', phase_detail(view, Date.now()));
  const up = set_text('[data-upload]', view.uploadRate);
  if (up) up.className = speed_class(view.uploadBps);
  const down = set_text('[data-download]', view.downloadRate);
  if (down) down.className = speed_class(view.downloadBps);
  set_text('[data-upload-total]', `会话 ${view.uploadTotal}`);
  set_text('[data-download-total]', `会话 ${view.downloadTotal}`);
  const power = document.querySelector('.power[data-act="power"]');
  if (power) {
    power.classList.toggle('on', view.kernelPhase === 'on');
    power.classList.toggle('connecting', view.kernelPhase === 'connecting');
    power.setAttribute('aria-label', view.kernelPhase === 'on' ? '断开' : '连接');
  }
  patch_advanced();
}

/// Where the machine's traffic leaves, directly and through the kernel; probed on entering
/// "on" and after a mode switch.
async function probe_exit_ips() {
  if (view.kernelPhase !== 'on' || !in_client()) return;
  const g = ++exitGen;
  const current = () => exitGen === g && view.kernelPhase === 'on';
  try {
    const reply = await invoke_command('probe_exits', { mode: view.appliedMode ?? view.mode });
    if (current()) {
      view.directExit = typeof reply?.direct === 'string' ? reply.direct : '';
      view.proxyExit = typeof reply?.proxy === 'string' ? reply.proxy : '';
    }
  } catch {
    if (current()) {
      view.directExit = '';
      view.proxyExit = '';
    }
  }
  patch_advanced();
}

// A mode button: before a connect it only chooses; while connected the kernel switches.
function switch_mode(mode) {
  if (view.kernelPhase !== 'on') {
    view.mode = mode;
    render();
    return;
  }
  if (!in_client()) {
    view.mode = mode;
    view.appliedMode = mode;
    render();
    return;
  }
  spawn(() =>
    run_busy(async () => {
      try {
        await invoke_command('set_kernel_mode', { mode });
      } catch (e) {
        view.notice = error_text(e);
        view.noticeKind = 'error';
        return;
      }
      view.mode = mode;
      // The session may have ended while the kernel switched; a mode of no kernel is none.
      if (view.kernelPhase !== 'on') return;
      view.appliedMode = mode;
      spawn(probe_exit_ips);
      spawn(() => hooks.reload_connection_log());
    }),
  );
}

// The 1 s tick: the "ago" text of the plan card and, while connected, the running time and
// the status poll.
function tick() {
  const ago = document.querySelector('[data-ago]');
  if (ago && view.refreshedAt !== null) ago.textContent = ago_text(view.refreshedAt, Date.now());
  if (view.kernelPhase === 'on') {
    set_text('[data-kernel-detail]', phase_detail(view, Date.now()));
    spawn(poll_kernel_status);
  }
}

// ---- rendering ----

function status_row() {
  const phase = view.kernelPhase;
  const cls = phase === 'on' ? ' on' : phase === 'connecting' ? ' connecting' : '';
  return (
    `<div class="card status-card"><div class="status-text">` +
    `<h2 data-kernel-title>${escape_html(phase_title(phase))}</h2>` +
    `<p data-kernel-detail>${escape_html(phase_detail(view, view.now))}</p></div>` +
    `<button type="button" class="power${cls}" data-act="power" ` +
    `aria-label="${phase === 'on' ? '断开' : '连接'}">${icon_power()}</button></div>`
  );
}

function node_card() {
  const node = selected_node();
  const name = node ? node.name : '自动选择';
  const chip = node
    ? `<span class="lat" data-delay-for="${escape_html(node.id)}">` +
      `${escape_html(delay_label(view.delays.get(node.id)))}</span>`
    : `<span class="lat">未测</span>`;
  return (
    `<button type="button" class="card node-card" data-act="open-nodes">` +
    (node ? flag_image(node.region) : `<span class="auto-disc">${icon_sparkle()}</span>`) +
    `<span class="node-text"><strong>${escape_html(name)}</strong>` +
    `<small>节点选择 &gt; ${escape_html(name)}</small></span>${chip}${icon_chevron_right()}` +
    `</button>` +
    (view.nodesError !== '' ? `<p class="node-error">${escape_html(view.nodesError)}</p>` : '')
  );
}

function mode_group() {
  const buttons = Object.entries(MODE_LABELS).map(([key, label]) => {
    const on = view.mode === key;
    return (
      `<button type="button" class="${on ? 'on' : ''}" data-act="mode" data-mode="${key}" ` +
      `aria-pressed="${on}">${label}</button>`
    );
  });
  return `<div class="seg modes" role="group" aria-label="代理模式">${buttons.join('')}</div>`;
}

function speed_card(dir, arrow, label, rate, bps, total) {
  return (
    `<div class="card speed ${dir}"><p class="speed-label"><span aria-hidden="true">${arrow}</span> ` +
    `${label}</p><p class="${speed_class(bps)}" data-${dir}>${escape_html(rate)}</p>` +
    `<p class="speed-total" data-${dir}-total>会话 ${escape_html(total)}</p></div>`
  );
}

function plan_card() {
  const usage = parse_traffic_text(view.traffic);
  return (
    `<div class="card home-plan"><p class="plan-name">${escape_html(plan_name_text(view.plan))}</p>` +
    `<p class="usage">${escape_html(usage?.used ?? '—')} / ${escape_html(usage?.total ?? '—')}</p>` +
    usage_bar(usage?.ratio ?? 0) +
    `<p class="plan-foot"><span>到期 ${escape_html(expires_text(view.expires))}</span>` +
    `<span data-ago>${escape_html(ago_text(view.refreshedAt, view.now))}</span></p></div>`
  );
}

function advanced_card() {
  const open = view.advancedOpen;
  const cells = advanced_values().map(([key, label, value]) => {
    const exit = EXIT_KEYS.includes(key);
    return (
      `<div class="adv-cell${exit ? ' exit' : ''}"${exit ? ` title="${escape_html(value)}"` : ''}>` +
      `<span>${label}</span><strong data-adv="${key}">${escape_html(value)}</strong></div>`
    );
  });
  return (
    `<div class="card adv${open ? ' open' : ''}"><button type="button" class="adv-toggle" ` +
    `data-act="advanced" aria-expanded="${open}"><span>高级信息</span>${icon_chevron_right()}` +
    `</button>${open ? `<div class="adv-grid">${cells.join('')}</div>` : ''}</div>`
  );
}

/// The home screen; `banner` is the notice banner shown under the notice line.
function home_screen({ banner = '' } = {}) {
  const hint = conn_hint_text(view);
  const notice = view.notice.trim();
  // The hint says it already.
  const hide_notice =
    hint !== '' && (notice === hint || (view.noticeKind === 'ok' && notice.startsWith('已连接')));
  return (
    `<section class="home">${hide_notice ? '' : notice_line()}${banner}` +
    status_row() +
    (hint !== '' ? `<p class="conn-hint">${escape_html(hint)}</p>` : '') +
    node_card() +
    mode_group() +
    `<div class="speeds">` +
    speed_card('upload', '↑', '上传', view.uploadRate, view.uploadBps, view.uploadTotal) +
    speed_card('download', '↓', '下载', view.downloadRate, view.downloadBps, view.downloadTotal) +
    `</div>` +
    plan_card() +
    advanced_card() +
    `</section>`
  );
}

export const screens = { home: home_screen };

export const actions = {
  power: (el) => {
    const connects = view.kernelPhase !== 'on' && view.kernelPhase !== 'connecting' && powerOp !== 'up';
    if (connects) {
      pulseUntil = Date.now() + PULSE_MS;
      el.classList.add('pulse');
    }
    spawn(toggle_power);
  },
  mode: (el) => {
    const mode = el.dataset.mode;
    if (Object.hasOwn(MODE_LABELS, mode)) switch_mode(mode);
  },
  advanced: () => {
    view.advancedOpen = !view.advancedOpen;
    render();
  },
};

/// A connect in flight can always be cancelled, also while another action keeps the page busy.
export function click_while_busy(act) {
  return act === 'power' && powerOp === 'up';
}

/// The press animation of the power button survives the renders of its 0.7 s.
export function after_render() {
  if (Date.now() >= pulseUntil) return;
  document.querySelector('.power[data-act="power"]')?.classList.add('pulse');
}

/// This group's part of ending a session: no kernel figure or late reply of it stays.
export function reset() {
  reset_kernel_view();
}

export const provides = { tick };
