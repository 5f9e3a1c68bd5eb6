// The subscription tab: the account's current plan and the plans on sale, by billing kind,
// kept for a short while in local storage; a plan's "购买" opens its checkout. After a payment
// it shows the success box that the checkout fills.
import { in_client, invoke_command } from './bridge.js';
import { caches } from './caches.js';
import { notice_line, render } from './frame.js';
import { hooks } from './hooks.js';
import { PLAN_CACHE_TTL } from './screen_cache.js';
import { billing_of_period, short_amount } from './prices.js';
import { force_relogin } from './session.js';
import { view } from './state.js';
import {
  error_text,
  escape_html,
  expires_text,
  parse_traffic_text,
  plan_text,
  usage_bar,
} from './util.js';

const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/// A plan list as the page keeps it, from a reply or from storage: features without blank
/// texts, each price with its billing kind. Entries that are not plans are left out, so a
/// damaged stored catalogue cannot break the screen.
export function normalize_plans(plans) {
  if (!Array.isArray(plans)) return [];
  return plans.filter(is_object).map((plan) => ({
    ...plan,
    features: (Array.isArray(plan.features) ? plan.features : [])
      .filter((f) => is_object(f) && typeof f.text === 'string' && f.text.trim() !== '')
      .map((f) => ({ text: f.text, supported: f.supported !== false })),
    prices: (Array.isArray(plan.prices) ? plan.prices : []).filter(is_object).map((p) => ({
      ...p,
      billing:
        typeof p.billing === 'string' && p.billing !== '' ? p.billing : billing_of_period(p.period),
    })),
  }));
}

const has_billing = (plan, bill) => plan.prices.some((p) => p.billing === bill);

/// The billing kind to show: the chosen one while some plan has it, else the one there is.
export function settled_bill(plans, bill) {
  if (plans.some((p) => has_billing(p, bill))) return bill;
  const metered = plans.some((p) => has_billing(p, 'metered'));
  const period = plans.some((p) => has_billing(p, 'period'));
  return metered && !period ? 'metered' : 'period';
}

function settle_shop_bill() {
  view.shopBill = settled_bill(view.plans, view.shopBill);
}

const shown = () => view.loggedIn && view.screen === 'sub';
const render_if_shown = () => {
  if (shown()) render();
};

/// Loads the catalogue: from storage while it is young (unless forced), else from the panel
/// with the stored plans shown meanwhile. Overlapping loads both apply; the last reply wins.
async function load_plan_catalog(force = false) {
  if (!in_client() || !view.loggedIn) {
    view.plans = [];
    view.plansReady = true;
    view.plansError = in_client() ? '' : '请在 LarkspanNet 客户端中购买。';
    render_if_shown();
    return;
  }
  const cached = caches.read_plan_cache();
  if (!force && cached !== null && Date.now() - cached.fetchedAt < PLAN_CACHE_TTL) {
    view.plans = cached.plans;
    view.plansReady = true;
    view.plansError = '';
    settle_shop_bill();
    render_if_shown();
    return;
  }
  if (cached !== null) {
    view.plans = cached.plans;
    view.plansReady = true;
    settle_shop_bill();
  } else {
    view.plansReady = false;
    view.plansError = '';
  }
  render_if_shown();
  const fail = (text) => {
    if (cached === null) view.plans = [];
    view.plansError = text;
  };
  try {
    const reply = await invoke_command('load_plans');
    if (reply?.relogin === true) {
      force_relogin(reply.message ?? '');
      return;
    }
    if (reply?.ok === true) {
      view.plans = normalize_plans(reply.plans);
      caches.write_plan_cache(view.plans);
      view.plansError = '';
    } else {
      fail(reply?.message || '套餐读取失败。');
    }
  } catch (e) {
    fail(error_text(e));
  }
  view.plansReady = true;
  settle_shop_bill();
  render_if_shown();
}

// ---- rendering ----

const PERIOD_SUFFIX = {
  month_price: '/月',
  quarter_price: '/季',
  half_year_price: '/半年',
  year_price: '/年',
  two_year_price: '/两年',
  three_year_price: '/三年',
  onetime_price: '/一次性',
  reset_price: '/重置',
};

/// The headline price of a plan for a billing kind: the monthly (or one-time) price, else the
/// first of that kind; null when it has none.
export function card_price(plan, bill) {
  const of_kind = plan.prices.filter((p) => p.billing === bill);
  const main = bill === 'metered' ? 'onetime_price' : 'month_price';
  return of_kind.find((p) => p.period === main) ?? of_kind[0] ?? null;
}

function current_plan_card() {
  const usage = parse_traffic_text(view.traffic);
  return (
    `<h3 class="section-title">当前套餐</h3>` +
    `<div class="card plan-now"><h3>${escape_html(plan_text(view.plan))}</h3>` +
    `<p class="usage">${escape_html(usage?.used ?? '—')} / ${escape_html(usage?.total ?? '—')}</p>` +
    usage_bar(usage?.ratio ?? 0) +
    `<p class="muted">到期 ${escape_html(expires_text(view.expires))}</p></div>`
  );
}

function paid_box() {
  if (view.paidBanner === '') return '';
  const after = view.paidRefreshOk ? '流量与套餐已刷新' : '套餐还没刷新，请点右上角刷新。';
  return (
    `<div class="pay-ok" role="status"><strong>支付成功</strong>` +
    `<p>已开通 ${escape_html(view.paidBanner)}</p><p>${escape_html(after)}</p></div>`
  );
}

function plan_card(plan, bill) {
  const price = card_price(plan, bill);
  const features = plan.features.length
    ? `<ul class="features">${plan.features
        .map((f) => `<li${f.supported ? '' : ' class="off"'}>${escape_html(f.text)}</li>`)
        .join('')}</ul>`
    : '';
  return (
    `<article class="card shop-plan"><h3>${escape_html(plan.name)}</h3>` +
    `<p class="muted">流量 ${escape_html(plan.traffic)}</p>${features}` +
    `<p class="price">${escape_html(short_amount(price.amount))}` +
    `<span>${escape_html(PERIOD_SUFFIX[price.period] ?? '')}</span></p>` +
    `<button type="button" class="btn primary" data-act="buy" data-plan="${escape_html(plan.id)}">` +
    `购买</button></article>`
  );
}

function shop_body() {
  if (!view.plansReady) return `<div class="card shop-note">正在读取套餐。</div>`;
  if (view.plansError !== '' && view.plans.length === 0) {
    return `<div class="card shop-note">${escape_html(view.plansError)}</div>`;
  }
  const bill = view.shopBill === 'metered' ? 'metered' : 'period';
  const seg = (b, label) =>
    `<button type="button" class="${bill === b ? 'on' : ''}" data-act="shop-bill" ` +
    `data-bill="${b}">${label}</button>`;
  const cards = view.plans.filter((p) => has_billing(p, bill)).map((p) => plan_card(p, bill));
  const none =
    bill === 'metered' ? '暂时没有可购买的按量套餐，过后再来看一下。' : '这个计费方式暂无在售套餐。';
  const unpriced = view.plans
    .filter((p) => !has_billing(p, 'period') && !has_billing(p, 'metered'))
    .map((p) => p.name);
  return (
    (view.plansError !== '' ? `<p class="shop-error">${escape_html(view.plansError)}</p>` : '') +
    `<div class="seg" role="group" aria-label="计费方式">${seg('period', '周期计费')}` +
    `${seg('metered', '按量计费')}</div>` +
    (cards.length ? cards.join('') : `<div class="card shop-note">${none}</div>`) +
    (unpriced.length
      ? `<p class="hint">${escape_html(
          `Unknown：${unpriced.join('、')}。plan/fetch 没有周期价格，也没有 onetime_price。`,
        )}</p>`
      : '')
  );
}

function plan_screen() {
  return (
    `<section class="shop">${notice_line()}${paid_box()}${current_plan_card()}` +
    `<button type="button" class="btn plain wide" data-act="go" data-to="orders">我的订单</button>` +
    `<h3 class="section-title">购买套餐</h3>${shop_body()}</section>`
  );
}

export const screens = { sub: plan_screen };

export const actions = {
  'shop-bill': (el) => {
    const bill = el.dataset.bill;
    if (bill !== 'period' && bill !== 'metered') return;
    view.shopBill = bill;
    render();
  },
  buy: (el) => {
    const id = Number(el.dataset.plan);
    if (Number.isFinite(id)) hooks.start_checkout(id);
  },
};

export const provides = { load_plan_catalog, normalize_plans };
