// The checkout: a plan, a period, a coupon and a payment method become one paid order. The page
// keeps one current trade: it is placed as soon as a period is chosen, replaced (cancelled, then
// placed again) when the period or the coupon changes, paid through checkout_order, and then
// followed with check_order at once and every 3 s until it is paid, cancelled or the user stops
// waiting. The following goes on when the user leaves the checkout; the orders screen shows it.
import { in_client, invoke_command } from './bridge.js';
import { caches } from './caches.js';
import { clear_notice, notice_line, render, require_client, run_busy, spawn } from './frame.js';
import { hooks } from './hooks.js';
import { navigate, refresh_all } from './nav.js';
import { cents_text, parse_price_cents, short_amount } from './prices.js';
import { force_relogin } from './session.js';
import { page, view } from './state.js';
import { error_text, escape_html } from './util.js';

export const POLL_MS = 3000;

// Raised by every press of "去支付" and by stop_payment: replies of an older attempt are dropped.
let payGen = 0;
let payTimer = null;
// A check_order call is outstanding; a tick that finds one skips.
let checkInFlight = false;
// Plan id, period and coupon joined by "|": the choice payTrade was placed for; '' for none.
let orderKey = '';
// Raised by reset_checkout: what a step of an earlier checkout learns changes nothing here.
let checkoutGen = 0;
// Raised by every coupon check and by reset_checkout: only the newest check is applied.
let couponGen = 0;
let couponChecks = 0;
// The order steps, one after another. Each step reads the trade and the choice when it runs,
// not when it was queued, so quick changes never leave a second unpaid order on the panel.
let orderChain = Promise.resolve(true);
// A resumed trade whose own amount is due as long as it stays the current trade; its amount
// may hold a coupon or an older price, so the catalogue's current price would be wrong.
let ownAmountTrade = '';

// ---- derived values ----

function checkout_plan() {
  return view.plans.find((p) => p.id === view.checkoutPlanId) ?? null;
}

/// The prices of the checkout's plan of the billing kind the shop shows.
function checkout_prices() {
  const plan = checkout_plan();
  if (plan === null) return [];
  const bill = view.shopBill === 'metered' ? 'metered' : 'period';
  return plan.prices.filter((p) => p.billing === bill);
}

/// The list price of the chosen period in fen, or null.
function list_cents() {
  const price = checkout_prices().find((p) => p.period === view.checkoutPeriod);
  if (price) return parse_price_cents(price.amount);
  return view.checkoutResume ? parse_price_cents(view.checkoutListAmount) : null;
}

/// What is to be paid, in fen, or null when no price is known.
export function due_cents(list, own, coupon_off, coupon_on) {
  if (own !== null) return own;
  if (list === null) return null;
  return list - (coupon_on ? Math.min(coupon_off, list) : 0);
}

function current_due() {
  const own =
    view.payTrade !== '' && view.payTrade === ownAmountTrade
      ? parse_price_cents(view.checkoutListAmount)
      : null;
  return due_cents(list_cents(), own, view.couponOffCents, view.couponCode !== '');
}

function checkout_block_reason() {
  if (!view.checkoutResume && view.checkoutPeriod === '') return '请选择付款周期。';
  if (view.payMethodId === null) return '请选择支付方式。';
  return '';
}

/// A status-check failure with what the user may do next; "（加密未加白）" marks the panel's
/// refusal of an unlisted encrypted client.
export function pay_hint_text(text) {
  let out = String(text ?? '');
  if (out.includes('无法还原') || out.toLowerCase().includes('whitelist')) out += '（加密未加白）';
  if (!out.includes('可以再次去支付')) out += ' 可以再次去支付，或取消订单。';
  return out;
}

function patch_pay_hint() {
  for (const el of document.querySelectorAll('[data-pay-hint]')) el.textContent = view.payHint;
}

const checkout_shown = () => view.loggedIn && view.screen === 'checkout';

// Renders a new payment hint and brings it into view above the bar stuck to the bottom, so a
// press of "去支付" low on a long checkout always shows what became of it.
function render_pay_hint() {
  render();
  document.querySelector('.checkout [data-pay-hint]')?.scrollIntoView({ block: 'nearest' });
}
const render_if_shown = () => {
  if (checkout_shown()) render();
};

// A relogin reply: back to the login form, unless the reply belongs to a session already over.
function relogin(reply, session) {
  if (reply?.relogin !== true) return false;
  if (page.sessionGen === session) force_relogin(reply.message ?? '');
  return true;
}

// ---- the payment ----

/// Ends the payment being followed; the checkout's choice stays. Does not render.
function stop_payment() {
  payGen += 1;
  if (payTimer !== null) clearInterval(payTimer);
  payTimer = null;
  view.payTrade = '';
  view.payMethods = [];
  view.payHint = '';
  view.payQr = '';
  view.paySubmitting = false;
}

/// Forgets the checkout. Does not render.
function reset_checkout() {
  checkoutGen += 1;
  couponGen += 1;
  view.checkoutPlanId = null;
  view.checkoutResume = false;
  view.checkoutTitle = '';
  view.checkoutPeriod = '';
  view.checkoutPeriodLabel = '';
  view.checkoutListAmount = '';
  view.couponDraft = '';
  view.couponCode = '';
  view.couponError = '';
  view.couponOffCents = 0;
  view.payQr = '';
  view.payHint = '';
  view.payMethodId = null;
  view.paySubmitting = false;
  orderKey = '';
  ownAmountTrade = '';
}

async function load_pay_methods() {
  if (!in_client()) return;
  const session = page.sessionGen;
  const mine = checkoutGen;
  const reply = await invoke_command('load_payment_methods');
  if (relogin(reply, session) || mine !== checkoutGen) return;
  if (reply?.ok === true) {
    view.payMethods = Array.isArray(reply.methods) ? reply.methods : [];
    if (!view.payMethods.some((m) => m.id === view.payMethodId)) {
      const pick = view.payMethods.find((m) => m.recommend === true) ?? view.payMethods[0];
      view.payMethodId = pick ? pick.id : null;
    }
  } else {
    view.payMethods = [];
    view.payHint = reply?.message || '支付方式读取失败。';
  }
  render_if_shown();
}

/// Opens the checkout of a plan and places the order of its first period.
function start_checkout(id) {
  const plan = view.plans.find((p) => p.id === id);
  if (!plan) return;
  stop_payment();
  reset_checkout();
  view.checkoutPlanId = id;
  view.checkoutTitle = String(plan.name ?? '');
  view.paidBanner = '';
  view.paidRefreshOk = false;
  navigate('checkout');
  const first = checkout_prices()[0];
  const mine = checkoutGen;
  // A rejected methods call leaves the checkout without a period and without an order.
  spawn(async () => {
    if (!in_client()) return;
    await load_pay_methods();
    if (first && mine === checkoutGen) await pick_period(first.period);
  });
}

async function pick_period(key) {
  const differs = key !== view.checkoutPeriod;
  view.checkoutPeriod = key;
  view.checkoutResume = false;
  // The coupon is checked again against the new period, also one whose check is still under
  // way for the old period (its answer is dropped); the check places the order itself.
  if (differs && (view.couponCode !== '' || couponChecks > 0)) await apply_coupon(false);
  await ensure_order();
  render_if_shown();
}

async function apply_coupon(with_render) {
  const code = view.couponDraft.trim();
  if (code === '') {
    view.couponError = '请输入优惠码。';
    view.couponCode = '';
    view.couponOffCents = 0;
    if (with_render) render_if_shown();
    return;
  }
  if (view.checkoutPeriod === '' || view.checkoutPlanId === null) {
    view.couponError = view.checkoutResume
      ? '这笔待支付订单已锁定价格，不能再改优惠码。'
      : '请先选择付款周期。';
    render_if_shown();
    return;
  }
  const list = list_cents();
  if (list === null) {
    view.couponError = '无法计算应付金额。';
    render_if_shown();
    return;
  }
  const session = page.sessionGen;
  const mine = ++couponGen;
  couponChecks += 1;
  let reply;
  try {
    reply = await invoke_command('check_coupon', {
      code,
      planId: view.checkoutPlanId,
      period: view.checkoutPeriod,
      listCents: list,
    });
  } finally {
    couponChecks -= 1;
  }
  if (relogin(reply, session) || mine !== couponGen) return;
  const newest = () => mine === couponGen;
  if (reply?.ok === true) {
    view.couponCode = code;
    view.couponOffCents = Number.isSafeInteger(reply.offCents) ? reply.offCents : 0;
    view.couponError = '';
    if (!(await ensure_order()) && newest() && checkout_shown()) {
      view.couponCode = '';
      view.couponOffCents = 0;
    }
  } else {
    view.couponError = reply?.message || '优惠码不可用。';
    if (view.couponCode !== '') {
      const before = { code: view.couponCode, off: view.couponOffCents };
      view.couponCode = '';
      view.couponOffCents = 0;
      if (!(await ensure_order()) && newest()) {
        view.couponCode = before.code;
        view.couponOffCents = before.off;
      }
    }
  }
  render_if_shown();
}

/// Makes the current trade fit the current choice; true when one fits afterwards. Steps run
/// one after another; a rejected step passes its rejection to its caller only.
function ensure_order() {
  const step = orderChain.then(ensure_order_now);
  orderChain = step.catch(() => false);
  return step;
}

async function ensure_order_now() {
  if (!in_client()) return false;
  if (view.checkoutPlanId === null || view.checkoutPeriod === '') {
    return view.checkoutResume && view.payTrade !== '';
  }
  const session = page.sessionGen;
  const checkout = checkoutGen;
  const key = `${view.checkoutPlanId}|${view.checkoutPeriod}|${view.couponCode}`;
  if (view.payTrade !== '' && orderKey === key) return true;
  if (view.payTrade !== '') {
    const old = view.payTrade;
    const cancelled = await invoke_command('cancel_order', { tradeNo: old });
    if (checkout !== checkoutGen) return false;
    if (cancelled?.ok !== true) {
      view.payHint = cancelled?.message || '原订单未能取消，价格未改。';
      return false;
    }
    if (view.payTrade === old) {
      view.payTrade = '';
      orderKey = '';
    }
    view.checkoutResume = false;
  }
  const [plan, period, coupon] = [view.checkoutPlanId, view.checkoutPeriod, view.couponCode];
  const reply = await invoke_command('place_order', { planId: plan, period, couponCode: coupon });
  if (relogin(reply, session) || checkout !== checkoutGen) return false;
  const trade = typeof reply?.tradeNo === 'string' ? reply.tradeNo : '';
  if (trade === '') {
    view.payHint = reply?.message || '下单失败。';
    return false;
  }
  caches.drop_screen_cache('orders');
  view.payTrade = trade;
  orderKey = `${plan}|${period}|${coupon}`;
  view.checkoutResume = false;
  if (Array.isArray(reply.methods) && reply.methods.length > 0) view.payMethods = reply.methods;
  if (reply.ok !== true && view.payMethods.length === 0) {
    view.payHint = reply.message || '支付方式读取失败。';
  }
  return true;
}

async function pay_now() {
  if (view.paySubmitting) return;
  if (!view.checkoutResume && view.checkoutPeriod === '') {
    view.payHint = '请选择付款周期。';
    render_pay_hint();
    return;
  }
  if (view.payMethodId === null) {
    view.payHint = '请选择支付方式。';
    render_pay_hint();
    return;
  }
  const attempt = ++payGen;
  view.paySubmitting = true;
  view.payHint = '';
  render();
  try {
    const placed = await ensure_order();
    if (payGen !== attempt) return;
    if (!placed || view.payTrade === '') {
      if (view.payHint === '') view.payHint = '还不能支付。';
      render_pay_hint();
      return;
    }
    await checkout_trade(view.payTrade, view.payMethodId, attempt);
  } finally {
    if (payGen === attempt) {
      view.paySubmitting = false;
      render_if_shown();
    }
  }
}

const CHECKOUT_HINTS = {
  browser: '已在系统浏览器打开收银台。付完后回到这里即可。',
  qr: '请用支付应用扫描下面的内容。付完后可再次去支付，或取消订单。',
};

async function checkout_trade(trade, method, attempt) {
  let reply;
  try {
    reply = await invoke_command('checkout_order', { tradeNo: trade, method });
  } catch (e) {
    if (payGen === attempt) {
      view.payHint = error_text(e);
      render_pay_hint();
    }
    return;
  }
  if (payGen !== attempt || view.payTrade !== trade) return;
  if (reply?.relogin === true) {
    force_relogin(reply.message ?? '');
    return;
  }
  if (reply?.ok === true) {
    view.payQr = reply.kind === 'qr' ? String(reply.data ?? '') : '';
    view.payHint = CHECKOUT_HINTS[reply.kind] ?? '零元订单无需打开浏览器，正在确认开通。';
    render_pay_hint();
    start_pay_polling(trade);
  } else {
    view.payHint = reply?.message || '发起支付失败。';
    view.payQr = '';
    render_pay_hint();
  }
}

function start_pay_polling(trade) {
  if (payTimer !== null) clearInterval(payTimer);
  spawn(() => check_order_once(trade));
  payTimer = setInterval(() => spawn(() => check_order_once(trade)), POLL_MS);
}

async function check_order_once(trade) {
  if (view.payTrade !== trade || checkInFlight) return;
  checkInFlight = true;
  let reply;
  try {
    reply = await invoke_command('check_order', { tradeNo: trade });
  } catch (e) {
    if (view.payTrade === trade) {
      view.payHint = pay_hint_text(error_text(e));
      patch_pay_hint();
    }
    return;
  } finally {
    checkInFlight = false;
  }
  if (view.payTrade !== trade) return;
  if (reply?.relogin === true) {
    stop_payment();
    force_relogin(reply.message ?? '');
  } else if (reply?.ok === true && reply.action === 'refresh') {
    stop_payment();
    render();
    await finish_paid();
  } else if (reply?.ok === true && reply.action === 'cancelled') {
    stop_payment();
    view.notice = '订单已取消。';
    view.noticeKind = 'error';
    render();
  } else if (reply?.ok === true) {
    view.payHint =
      reply.action === 'processing'
        ? '开通中，请稍候。页面可以继续使用。'
        : '待支付。可以再次去支付，或取消订单。';
    patch_pay_hint();
  } else {
    view.payHint = pay_hint_text(reply?.message || '订单状态未知。');
    patch_pay_hint();
  }
}

/// The order is paid: the subscription tab with the success box, the account refreshed.
async function finish_paid() {
  const title = view.checkoutTitle || page.sessionSnapshot?.plan || '';
  stop_payment();
  reset_checkout();
  caches.drop_screen_cache('orders');
  view.paidBanner = '';
  view.paidRefreshOk = false;
  if (!view.loggedIn) {
    render();
    return;
  }
  view.screen = 'sub';
  view.tab = 'sub';
  render();
  const was_busy = view.busy;
  await refresh_all();
  if (!view.loggedIn) return;
  view.paidBanner = page.sessionSnapshot?.plan || title || '套餐';
  view.paidRefreshOk = !was_busy && view.noticeKind !== 'error';
  clear_notice();
  view.screen = 'sub';
  view.tab = 'sub';
  render();
}

/// "继续支付" on an unpaid order: the checkout pays that trade as it stands.
function resume_order(trade) {
  if (!require_client()) return;
  const order = view.orders.find((o) => o.tradeNo === trade) ?? null;
  stop_payment();
  reset_checkout();
  view.checkoutResume = true;
  view.payTrade = trade;
  ownAmountTrade = trade;
  view.checkoutPlanId = order !== null && order.planId > 0 ? order.planId : null;
  view.checkoutPeriod = typeof order?.period === 'string' ? order.period : '';
  view.checkoutTitle = order?.planName || '待支付订单';
  view.checkoutPeriodLabel = order !== null ? `${order.periodLabel} · ${order.amount}` : '';
  view.checkoutListAmount = typeof order?.amount === 'string' ? order.amount : '';
  view.paidBanner = '';
  view.paidRefreshOk = false;
  if (view.checkoutPlanId !== null && view.checkoutPeriod !== '') {
    orderKey = `${view.checkoutPlanId}|${view.checkoutPeriod}|`;
  }
  navigate('checkout');
  spawn(load_pay_methods);
}

/// "取消订单", on the checkout and on an unpaid order.
function cancel_order_now(trade) {
  if (!require_client()) return;
  spawn(() =>
    run_busy(async () => {
      const reply = await invoke_command('cancel_order', { tradeNo: trade });
      if (reply?.ok === true) {
        view.orderDetail = null;
        stop_payment();
        reset_checkout();
        if (view.screen === 'checkout') navigate('orders');
        view.notice = reply.message || '订单已取消。';
        view.noticeKind = 'ok';
        spawn(() => hooks.load_orders_view('fresh'));
      } else {
        view.notice = reply?.message || '取消失败。';
        view.noticeKind = 'error';
      }
    }),
  );
}

// ---- rendering ----

function qr_card() {
  if (view.payQr === '') return '';
  return (
    `<div class="card pay-qr"><h3>扫码支付</h3>` +
    `<p class="pay-payload">${escape_html(view.payQr)}</p></div>`
  );
}

/// The payment being waited for, as the orders screen shows it.
function payment_waiting() {
  const hint =
    view.payHint !== ''
      ? `<p class="pay-hint" data-pay-hint>${escape_html(view.payHint)}</p>` +
        `<button type="button" class="chip" data-act="pay-stop">停止等待</button>`
      : '';
  return hint + qr_card();
}

function period_section() {
  const prices = checkout_prices();
  const grid =
    prices.length > 0 &&
    (!view.checkoutResume || prices.some((p) => p.period === view.checkoutPeriod));
  if (!grid) {
    return `<div class="card co-line">${escape_html(view.checkoutPeriodLabel || '待支付订单')}</div>`;
  }
  const buttons = prices.map(
    (p) =>
      `<button type="button" class="${p.period === view.checkoutPeriod ? 'on' : ''}" ` +
      `data-act="checkout-period" data-period="${escape_html(p.period)}">` +
      `<b>${escape_html(p.label)}</b><span>${escape_html(short_amount(p.amount))}</span></button>`,
  );
  return `<div class="period-grid">${buttons.join('')}</div>`;
}

function coupon_section() {
  let note = '';
  if (view.couponError !== '') {
    note = `<p class="coupon-note error">${escape_html(view.couponError)}</p>`;
  } else if (view.couponCode !== '') {
    note = `<p class="coupon-note ok">已抵扣 ${escape_html(cents_text(view.couponOffCents))}</p>`;
  }
  return (
    `<div class="coupon-row"><input name="couponDraft" maxlength="32" placeholder="输入优惠码" ` +
    `autocomplete="off" value="${escape_html(view.couponDraft)}" />` +
    `<button type="button" class="btn plain" data-act="coupon-apply">使用</button></div>${note}`
  );
}

function methods_section() {
  if (view.payMethods.length === 0) return `<p class="hint">暂无可用支付方式</p>`;
  const rows = view.payMethods.map((m) => {
    const on = m.id === view.payMethodId;
    return (
      `<button type="button" class="pay-line${on ? ' on' : ''}" data-act="checkout-method" ` +
      `data-id="${escape_html(m.id)}" aria-pressed="${on}"><i class="radio" aria-hidden="true"></i>` +
      `<span class="pay-name"><b>${escape_html(m.name)}</b>` +
      (m.detail ? `<small>${escape_html(m.detail)}</small>` : '') +
      `</span>${m.recommend === true ? '<em>推荐</em>' : ''}</button>`
    );
  });
  return `<div class="card">${rows.join('')}</div>`;
}

function checkout_screen() {
  const plan = checkout_plan();
  const name = plan?.name || view.checkoutTitle || '套餐';
  const sub = plan !== null ? `流量 ${plan.traffic}` : view.checkoutPeriodLabel;
  const hint = view.payHint || checkout_block_reason();
  const due = current_due();
  const blocked = checkout_block_reason() !== '' || view.paySubmitting;
  return (
    `<section class="checkout">${notice_line()}` +
    `<div class="card co-plan"><h3>${escape_html(name)}</h3>` +
    (sub ? `<p class="muted">${escape_html(sub)}</p>` : '') +
    `</div>` +
    `<h3 class="section-title">付款周期</h3>${period_section()}` +
    `<h3 class="section-title">优惠码</h3>${coupon_section()}` +
    `<h3 class="section-title">支付方式</h3>${methods_section()}` +
    (hint ? `<p class="pay-hint" data-pay-hint>${escape_html(hint)}</p>` : '') +
    qr_card() +
    (view.payTrade !== ''
      ? `<button type="button" class="chip" data-act="checkout-cancel">取消订单</button>`
      : '') +
    `<div class="pay-gap"></div><div class="pay-bar"><div class="pay-due"><span>应付</span>` +
    `<strong>${escape_html(due === null ? '—' : cents_text(due))}</strong></div>` +
    `<button type="button" class="btn primary" data-act="checkout-pay"${blocked ? ' disabled' : ''}>` +
    `去支付</button></div></section>`
  );
}

export const screens = { checkout: checkout_screen };

export const actions = {
  'checkout-period': (el) => {
    const key = el.dataset.period ?? '';
    if (view.paySubmitting || key === '') return;
    spawn(() => pick_period(key));
  },
  'checkout-method': (el) => {
    const id = Number(el.dataset.id);
    if (!Number.isFinite(id) || el.dataset.id === '') return;
    view.payMethodId = id;
    render();
  },
  'coupon-apply': () => {
    if (view.paySubmitting) return;
    spawn(() => apply_coupon(true));
  },
  'checkout-pay': () => spawn(pay_now),
  'checkout-cancel': () => {
    if (view.payTrade !== '') cancel_order_now(view.payTrade);
  },
  'order-pay': (el) => {
    if (el.dataset.trade) resume_order(el.dataset.trade);
  },
  'order-cancel': (el) => {
    if (el.dataset.trade) cancel_order_now(el.dataset.trade);
  },
  'pay-stop': () => {
    stop_payment();
    render();
  },
};

/// This group's part of ending a session: no payment is followed for an account that is gone.
export function reset() {
  stop_payment();
  reset_checkout();
  view.paidBanner = '';
  view.paidRefreshOk = false;
}

export const provides = { start_checkout, payment_waiting };
