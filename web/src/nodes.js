// The node list: the nodes of the subscription, the pick of the node the next connect uses,
// the delay tests through the running kernel (at most four in flight per run), and the pull
// gesture of the home, node and activity screens that refreshes them.
import { in_client, invoke_command } from './bridge.js';
import { notice_line, render, show_notice, spawn } from './frame.js';
import { hooks } from './hooks.js';
import { icon_bolt, icon_check, icon_sparkle } from './icons.js';
import { navigate, refresh_all } from './nav.js';
import { force_relogin } from './session.js';
import { page, view } from './state.js';
import { delay_label, error_text, escape_html, flag_image } from './util.js';

/// Delay tests of one run that are in flight at the same time, at most.
export const DELAY_WORKERS = 4;
const NOT_ON_TEXT = '请先连接后再测延迟。';
const NO_NODES_TEXT = '暂无节点。';

const is_text = (v) => typeof v === 'string';

/// The nodes of a load_nodes reply as the page keeps them; entries without a text id and name
/// are left out, so a damaged reply cannot break the screens.
export function clean_nodes(nodes) {
  if (!Array.isArray(nodes)) return [];
  return nodes
    .filter((n) => n !== null && typeof n === 'object' && is_text(n.id) && is_text(n.name))
    .map((n) => ({
      id: n.id,
      name: n.name,
      tag: is_text(n.tag) ? n.tag : '',
      region: is_text(n.region) ? n.region : 'other',
    }));
}

const has_node = (id) => view.nodes.some((n) => n.id === id);

function reset_node_list() {
  view.nodes = [];
  view.nodesReady = false;
  view.nodesError = '';
  view.selectedNodeId = 'auto';
}

/// Loads the node list; does not render. A reply that arrives after the session it was asked
/// for has ended changes nothing.
async function load_node_list() {
  if (!in_client() || page.sessionSnapshot === null) {
    view.nodes = [];
    view.nodesReady = true;
    view.nodesError = '';
    return;
  }
  const session = page.sessionGen;
  try {
    const reply = await invoke_command('load_nodes');
    if (page.sessionGen !== session) return;
    if (reply?.relogin === true) {
      force_relogin(reply.message ?? '');
      return;
    }
    view.nodes = clean_nodes(reply?.nodes);
    if (!has_node(view.selectedNodeId)) view.selectedNodeId = 'auto';
    view.nodesError = reply?.ok === true ? '' : reply?.message || '节点列表读取失败。';
  } catch (e) {
    if (page.sessionGen !== session) return;
    view.nodes = [];
    view.nodesError = error_text(e);
    view.selectedNodeId = 'auto';
  }
  view.nodesReady = true;
}

// ---- delay tests ----

function delay_title(state) {
  if (state?.message) return state.message;
  return view.kernelPhase === 'on' ? '测这个节点' : NOT_ON_TEXT;
}

/// Brings every chip of a node up to date in place: on this screen's buttons also their
/// colour and title, on the home card only the text.
export function patch_delay_labels(id) {
  const state = view.delays.get(id);
  for (const el of document.querySelectorAll(`[data-delay-for="${CSS.escape(id)}"]`)) {
    el.textContent = delay_label(state);
    if (!el.classList.contains('delay')) continue;
    el.classList.toggle('fail', state?.phase === 'fail');
    el.title = delay_title(state);
  }
}

// The state a test_proxy_delay reply gives.
export function delay_state(reply) {
  if (reply?.ok === true && Number.isFinite(reply.delayMs) && reply.delayMs > 0) {
    return { phase: 'ok', ms: reply.delayMs, message: is_text(reply.message) ? reply.message : '' };
  }
  return { phase: 'fail', message: (is_text(reply?.message) && reply.message) || '测试失败。' };
}

/// Tests the nodes through the running kernel, in list order, at most four at a time. The run
/// stops, and its late results are dropped, as soon as the connection leaves "on".
export async function test_delays(list) {
  if (view.kernelPhase !== 'on') {
    show_notice(NOT_ON_TEXT, 'error');
    return;
  }
  if (list.length === 0) {
    show_notice(NO_NODES_TEXT, 'idle');
    return;
  }
  const g = page.delayGen;
  const live = () => page.delayGen === g && view.kernelPhase === 'on';
  for (const node of list) {
    view.delays.set(node.id, { phase: 'testing' });
    patch_delay_labels(node.id);
  }
  let next = 0;
  const worker = async () => {
    while (live() && next < list.length) {
      const node = list[next++];
      let state;
      try {
        state = delay_state(await invoke_command('test_proxy_delay', { name: node.name }));
      } catch (e) {
        state = { phase: 'fail', message: error_text(e) };
      }
      if (!live()) return;
      view.delays.set(node.id, state);
      patch_delay_labels(node.id);
    }
  };
  const workers = Array.from({ length: Math.min(DELAY_WORKERS, list.length) }, worker);
  await Promise.all(workers);
}

// ---- the pick ----

function pick_node(id) {
  view.selectedNodeId = id || 'auto';
  if (view.kernelPhase === 'on' && in_client()) {
    const name = view.nodes.find((n) => n.id === view.selectedNodeId)?.name ?? view.selectedNodeId;
    spawn(async () => {
      try {
        const message = `已选择节点 ${name}。重新连接后生效。`;
        await invoke_command('note_connection', { message });
      } catch {
        return;
      }
      await hooks.reload_connection_log();
    });
  }
  navigate('home');
}

// ---- the pull gesture ----

const PULL_SCREENS = ['home', 'nodes', 'dyn'];
// The stage counts as at its top within this many pixels.
const PULL_TOP = 2;
// A drag longer than this is a pull: the stage captures the pointer, the click is swallowed.
const PULL_CAPTURE = 8;
export const PULL_THRESHOLD = 64;

let pullState = 'idle';
let pullDistance = 0;
let pullStart = null;

function update_pull_indicator() {
  const el = document.querySelector('.pull-ind');
  if (!el) return;
  const on = pullState === 'refresh' || (pullState === 'drag' && pullDistance >= PULL_THRESHOLD);
  el.classList.toggle('on', on);
  el.setAttribute('aria-hidden', on ? 'false' : 'true');
}

function on_pull_down(event) {
  if (pullState === 'refresh' || event.button !== 0 || !view.loggedIn) return;
  if (!PULL_SCREENS.includes(view.screen)) return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || target.closest('input, textarea, select, a, .modal-back')) return;
  const stage = target.closest('.stage');
  if (!stage || stage.scrollTop > PULL_TOP) return;
  pullStart = { id: event.pointerId, y: event.clientY, stage, captured: false };
  pullState = 'drag';
  pullDistance = 0;
}

function cancel_pull() {
  pullStart = null;
  pullDistance = 0;
  pullState = 'idle';
  update_pull_indicator();
}

function on_pull_move(event) {
  if (pullState !== 'drag' || pullStart === null || event.pointerId !== pullStart.id) return;
  const dy = event.clientY - pullStart.y;
  if (pullStart.stage.scrollTop > PULL_TOP && dy > 0) {
    cancel_pull();
    return;
  }
  pullDistance = Math.max(0, dy);
  if (pullDistance > PULL_CAPTURE) {
    if (!pullStart.captured) {
      pullStart.captured = true;
      // The stage may have been drawn anew since the press; capture is only a nicety then.
      try {
        pullStart.stage.setPointerCapture(event.pointerId);
      } catch {}
    }
    event.preventDefault();
  }
  update_pull_indicator();
}

// The click that ends a pull must not reach the row under the finger.
function swallow_next_click() {
  const swallow = (e) => {
    e.preventDefault();
    e.stopPropagation();
    document.removeEventListener('click', swallow, true);
  };
  document.addEventListener('click', swallow, true);
}

function on_pull_end(event) {
  if (pullStart === null || event.pointerId !== pullStart.id) return;
  const trigger = pullState === 'drag' && pullDistance >= PULL_THRESHOLD;
  const moved = pullDistance > PULL_CAPTURE;
  pullStart = null;
  pullDistance = 0;
  // A cancelled pointer is followed by no click; a swallower left waiting would eat the
  // user's next real one.
  if (moved && event.type === 'pointerup') swallow_next_click();
  if (trigger) {
    spawn(pull_refresh);
  } else {
    pullState = 'idle';
    update_pull_indicator();
  }
}

async function pull_refresh() {
  pullState = 'refresh';
  update_pull_indicator();
  try {
    if (view.screen === 'dyn') {
      await hooks.reload_connection_log();
      if (view.loggedIn) await hooks.load_traffic_records('force');
    } else {
      await refresh_all();
      if (view.kernelPhase === 'on' && view.nodes.length > 0) await test_delays(view.nodes);
    }
  } finally {
    pullState = 'idle';
    pullDistance = 0;
    update_pull_indicator();
  }
}

// ---- rendering ----

/// The lightning button at the right of the screen head: tests every node.
export function head_right() {
  const off = view.kernelPhase !== 'on';
  return (
    `<button type="button" class="icon-btn ping-all" data-act="ping" aria-label="测全部延迟" ` +
    `aria-disabled="${off}">${icon_bolt()}</button>`
  );
}

const check_slot = (on) => `<span class="check">${on ? icon_check() : ''}</span>`;

function auto_row() {
  const on = view.selectedNodeId === 'auto' || !has_node(view.selectedNodeId);
  return (
    `<button type="button" class="cell node-row auto-row${on ? ' on' : ''}" data-act="node" ` +
    `data-id="auto"><span class="auto-disc">${icon_sparkle()}</span>` +
    `<span class="node-text"><strong>自动选择</strong><small>系统将为您推荐最优节点</small></span>` +
    `<span class="lat">未测</span>${check_slot(on)}</button>`
  );
}

function node_row(node) {
  const on = view.selectedNodeId === node.id;
  const state = view.delays.get(node.id);
  const id = escape_html(node.id);
  return (
    `<div class="cell node-row${on ? ' on' : ''}">` +
    `<button type="button" class="node-pick" data-act="node" data-id="${id}">` +
    `${flag_image(node.region)}<span class="node-name">${escape_html(node.name)}</span></button>` +
    `<button type="button" class="lat delay${state?.phase === 'fail' ? ' fail' : ''}" ` +
    `data-act="ping-node" data-id="${id}" data-delay-for="${id}" ` +
    `title="${escape_html(delay_title(state))}"${view.kernelPhase === 'on' ? '' : ' disabled'}>` +
    `${escape_html(delay_label(state))}</button>${check_slot(on)}</div>`
  );
}

function list_state() {
  if (!view.nodesReady) return `<p class="muted nodes-note">正在读取节点。</p>`;
  if (view.nodesError !== '') return `<p class="node-error">${escape_html(view.nodesError)}</p>`;
  if (view.nodes.length === 0) return `<p class="muted nodes-note">${NO_NODES_TEXT}</p>`;
  return '';
}

function nodes_screen() {
  return (
    `<section class="nodes">${notice_line()}` +
    (view.kernelPhase === 'on' ? '' : `<p class="muted nodes-note">${NOT_ON_TEXT}</p>`) +
    list_state() +
    `<div class="card node-list">${auto_row()}${view.nodes.map(node_row).join('')}</div>` +
    `</section>`
  );
}

export const screens = { nodes: nodes_screen };

export const actions = {
  ping: () => spawn(() => test_delays(view.nodes)),
  'ping-node': (el) => {
    const node = view.nodes.find((n) => n.id === el.dataset.id);
    if (node) spawn(() => test_delays([node]));
  },
  node: (el) => pick_node(el.dataset.id),
};

/// The pull indicator follows every render.
export const after_render = update_pull_indicator;

/// This group's part of ending a session.
export const reset = reset_node_list;

export const provides = { load_node_list, on_pull_down, on_pull_move, on_pull_end };
