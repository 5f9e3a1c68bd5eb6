// The orders screen: the account's orders, filtered by state, one order's detail, and for unpaid
// orders the ways to pay them or cancel them (the checkout's). The list is kept for a short
// while in local storage.
import { invoke_command } from './bridge.js';
import { caches } from './caches.js';
import { notice_line, render, require_client, run_busy, spawn } from './frame.js';
import { hooks } from './hooks.js';
import { force_relogin } from './session.js';
import { view } from './state.js';
import { escape_html } from './util.js';

const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/// Orders as the page keeps them, from a reply or from storage: the plan id a number (0 for
/// none), the period a text. Entries that are not orders are left out.
export function normalize_orders(orders) {
  if (!Array.isArray(orders)) return [];
  return orders.filter(is_object).map((o) => ({
    ...o,
    planId: Number.isFinite(o.planId) ? o.planId : 0,
    period: typeof o.period === 'string' ? o.period : '',
  }));
}

const FILTERS = [
  { id: 'all', label: '全部', empty: '暂无订单' },
  { id: 'paid', label: '已支付', empty: '暂无已支付订单' },
  { id: 'cancelled', label: '已取消', empty: '暂无已取消订单' },
];

/// True when an order is shown under a filter: paid (completed or credited), cancelled, all.
export function order_matches_filter(order, filter) {
  if (filter === 'paid') return order.status === 3 || order.status === 4;
  if (filter === 'cancelled') return order.status === 2;
  return true;
}

/// The list loader of the orders screen.
export const cached = {
  orders: {
    screen: 'orders',
    command: 'load_orders',
    ready: 'ordersReady',
    error: 'ordersError',
    shown: (v) => v.loggedIn && v.screen === 'orders',
    valid: (data) => Array.isArray(data),
    put: (v, data) => {
      v.orders = normalize_orders(data ?? []);
    },
    from_reply: (reply) => normalize_orders(reply.orders),
    outside_text: '请在 LarkspanNet 客户端中查看订单。',
    fail_text: '订单读取失败。',
  },
};

function load_orders_view(mode = 'open') {
  return caches.load_cached_screen('orders', mode);
}

function open_order_detail(trade) {
  if (!require_client()) return;
  spawn(() =>
    run_busy(async () => {
      const reply = await invoke_command('load_order_detail', { tradeNo: trade });
      if (reply?.relogin === true) {
        force_relogin(reply.message ?? '');
      } else if (reply?.ok !== true || !is_object(reply.order)) {
        view.notice = reply?.message || '订单详情读取失败。';
        view.noticeKind = 'error';
      } else {
        view.orderDetail = reply.order;
      }
    }),
  );
}

// ---- rendering ----

const trade_attr = (order) => `data-trade="${escape_html(order.tradeNo)}"`;

function unpaid_actions(order) {
  if (order.status !== 0) return '';
  return (
    `<div class="order-actions">` +
    `<button type="button" class="btn primary" data-act="order-pay" ${trade_attr(order)}>继续支付</button>` +
    `<button type="button" class="btn plain" data-act="order-cancel" ${trade_attr(order)}>取消订单</button>` +
    `</div>`
  );
}

const order_line = (o) =>
  [o.tradeNo, o.periodLabel, o.amount].map((t) => escape_html(t)).join(' · ');

function order_detail(order) {
  return (
    `${notice_line()}<button type="button" class="chip" data-act="order-back">返回列表</button>` +
    `<article class="card order-detail"><h3>${escape_html(order.planName)}</h3>` +
    `<p class="order-status">${escape_html(order.statusLabel)}</p>` +
    `<p class="order-line">${order_line(order)}</p>` +
    `<p class="muted order-foot">${escape_html(order.created)}</p></article>` +
    unpaid_actions(order)
  );
}

function order_list() {
  if (!view.ordersReady) return `<p class="hint">正在读取订单。</p>`;
  if (view.ordersError !== '') return `<p class="hint">${escape_html(view.ordersError)}</p>`;
  const filter = FILTERS.find((f) => f.id === view.orderFilter) ?? FILTERS[0];
  const shown = view.orders.filter((o) => order_matches_filter(o, filter.id));
  if (shown.length === 0) return `<p class="hint">${escape_html(filter.empty)}</p>`;
  return shown
    .map(
      (o) =>
        `<div class="card order-card"><button type="button" class="order-open" ` +
        `data-act="order-open" ${trade_attr(o)}><span class="order-main">` +
        `<b>${escape_html(o.planName)}</b><small>${order_line(o)}</small></span>` +
        `<span class="order-status">${escape_html(o.statusLabel)}</span></button>` +
        `${unpaid_actions(o)}</div>`,
    )
    .join('');
}

function orders_screen() {
  if (view.orderDetail !== null) {
    return `<section class="orders">${order_detail(view.orderDetail)}</section>`;
  }
  const chips = FILTERS.map(
    (f) =>
      `<button type="button" class="chip${view.orderFilter === f.id ? ' on' : ''}" ` +
      `data-act="order-filter" data-filter="${f.id}">${f.label}</button>`,
  ).join('');
  return (
    `<section class="orders">${notice_line()}<div class="chips">${chips}</div>` +
    `${hooks.payment_waiting()}${order_list()}</section>`
  );
}

export const screens = { orders: orders_screen };

export const actions = {
  'order-filter': (el) => {
    if (!FILTERS.some((f) => f.id === el.dataset.filter)) return;
    view.orderFilter = el.dataset.filter;
    render();
  },
  'order-open': (el) => {
    if (el.dataset.trade) open_order_detail(el.dataset.trade);
  },
  'order-back': () => {
    view.orderDetail = null;
    render();
  },
};

export const provides = { load_orders_view };
