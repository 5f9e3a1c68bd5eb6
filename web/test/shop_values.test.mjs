// The shop's pure rules on the page: money in fen, plan and order cleaning, the billing kind
// shown, the amount due, the hint of a failed status check, and the account's plan texts.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { due_cents, pay_hint_text } from '../src/checkout.js';
import { normalize_orders, order_matches_filter } from '../src/orders.js';
import { billing_of_period, cents_text, parse_price_cents, short_amount } from '../src/prices.js';
import { card_price, normalize_plans, settled_bill } from '../src/shop.js';
import { expires_text, parse_traffic_text, plan_text, usage_bar } from '../src/util.js';

test('parse_price_cents reads the first amount of a money text in whole fen', () => {
  const cases = [
    ['¥1,234.5', 123450],
    ['¥0.05', 5],
    ['¥19.99', 1999],
    ['¥30', 3000],
    ['¥-1.50', 150],
    ['¥1.999', 199],
    ['金额未知', null],
    ['', null],
    [null, null],
    ['¥90071992547409.91', 9007199254740991],
    ['¥90071992547409.92', null],
  ];
  for (const [text, fen] of cases) assert.equal(parse_price_cents(text), fen, String(text));
});

test('cents_text writes fen as yuan with two digits, the sign in front', () => {
  const cases = [
    [123450, '¥1234.50'],
    [5, '¥0.05'],
    [0, '¥0.00'],
    [-5, '-¥0.05'],
    [-150, '-¥1.50'],
  ];
  for (const [fen, text] of cases) assert.equal(cents_text(fen), text, String(fen));
});

test('short_amount drops only a trailing .00; billing_of_period by the key', () => {
  assert.equal(short_amount('¥30.00'), '¥30');
  assert.equal(short_amount('¥30.50'), '¥30.50');
  assert.equal(short_amount('¥100.001'), '¥100.001');
  assert.equal(billing_of_period('year_price'), 'period');
  assert.equal(billing_of_period('onetime_price'), 'metered');
  assert.equal(billing_of_period('reset_price'), 'unknown');
  assert.equal(billing_of_period('toString'), 'unknown');
});

test('normalize_plans keeps real features, fills missing billing kinds, drops non-plans', () => {
  const [plan, ...rest] = normalize_plans([
    {
      id: 1,
      name: 'A',
      features: [{ text: '  ' }, { text: 'x', supported: false }, { text: 'y' }, 'z', null],
      prices: [{ period: 'quarter_price', amount: '¥1.00' }, { period: 'onetime_price', billing: 'period' }, 7],
    },
    null,
    'plan',
    [1],
  ]);
  assert.deepEqual(rest, []);
  assert.deepEqual(plan.features, [
    { text: 'x', supported: false },
    { text: 'y', supported: true },
  ]);
  assert.deepEqual(
    plan.prices.map((p) => p.billing),
    ['period', 'period'],
  );
  assert.deepEqual(normalize_plans({ plans: [] }), []);
});

test('the billing kind shown and the headline price of a card', () => {
  const p = (...periods) => ({ prices: periods.map((period) => ({ period, billing: billing_of_period(period) })) });
  assert.equal(settled_bill([p('onetime_price')], 'period'), 'metered');
  assert.equal(settled_bill([p('onetime_price'), p('month_price')], 'metered'), 'metered');
  assert.equal(settled_bill([p('reset_price')], 'metered'), 'period');
  assert.equal(card_price(p('quarter_price', 'year_price'), 'period').period, 'quarter_price');
  assert.equal(card_price(p('year_price', 'month_price'), 'period').period, 'month_price');
  assert.equal(card_price(p('month_price'), 'metered'), null);
});

test('orders are cleaned and filtered by state', () => {
  const orders = normalize_orders([
    { tradeNo: 'a', status: 0, planId: '3', period: 5 },
    { tradeNo: 'b', status: 4, planId: 7, period: 'month_price' },
    null,
  ]);
  assert.deepEqual(
    orders.map((o) => [o.tradeNo, o.planId, o.period]),
    [
      ['a', 0, ''],
      ['b', 7, 'month_price'],
    ],
  );
  const statuses = [0, 1, 2, 3, 4];
  const kept = (filter) => statuses.filter((status) => order_matches_filter({ status }, filter));
  assert.deepEqual(kept('all'), statuses);
  assert.deepEqual(kept('paid'), [3, 4]);
  assert.deepEqual(kept('cancelled'), [2]);
});

test('the amount due: the trade\'s own amount, else the list price less the coupon', () => {
  assert.equal(due_cents(1500, 1200, 0, false), 1200, 'a resumed trade keeps its amount');
  assert.equal(due_cents(1500, null, 300, true), 1200);
  assert.equal(due_cents(1500, null, 9000, true), 0, 'a coupon above the price');
  assert.equal(due_cents(1500, null, 300, false), 1500, 'a discount without its coupon');
  assert.equal(due_cents(null, null, 300, true), null);
});

test('pay_hint_text marks an unlisted client and says what may be done next once', () => {
  assert.equal(pay_hint_text('订单状态未知。'), '订单状态未知。 可以再次去支付，或取消订单。');
  assert.equal(pay_hint_text('Not in WhiteList'), 'Not in WhiteList（加密未加白） 可以再次去支付，或取消订单。');
  assert.equal(pay_hint_text('数据无法还原'), '数据无法还原（加密未加白） 可以再次去支付，或取消订单。');
  assert.equal(pay_hint_text('待支付。可以再次去支付'), '待支付。可以再次去支付');
});

test('the account\'s plan, expiry and traffic texts', () => {
  assert.equal(plan_text(''), '未知');
  assert.equal(plan_text('Unknown'), '未知');
  assert.equal(plan_text('标准套餐'), '标准套餐');
  assert.equal(expires_text('2030-01-01 00:00 UTC'), '2030-01-01');
  assert.equal(expires_text('未设置'), '未设置');
  assert.equal(expires_text(''), '未知');
  const t = parse_traffic_text('上行 1.00 MiB · 下行 2.00 MiB · 已用 25.00 GiB / 总量 100.00 GiB');
  assert.deepEqual(t, { used: '25.00 GB', total: '100.00 GB', ratio: 0.25 });
  assert.equal(parse_traffic_text('上行 1 · 下行 2 · 已用 3 GB / 总量 100 GB').ratio, 0, 'GB is no size unit');
  assert.equal(parse_traffic_text('已用 3 / 总量 4'), null);
  assert.match(usage_bar(0.25), /aria-valuenow="25"><i style="width:25.00%">/);
  assert.match(usage_bar(7), /aria-valuenow="100"/);
});
