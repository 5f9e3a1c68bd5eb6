// The plan shop, the checkout and the orders screen against the scripted bridge: what is sent
// and shown, replies held back and let go out of order, and the payment poll on the page's
// clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  gate,
  keep_screenshot,
  on_screen,
  open_app,
  reject,
  settle,
  signed_in_replies,
  stop_clock,
  until,
  use_browser,
} from './harness.mjs';

const env = use_browser();
const EMAIL = 'alice@example.test';

const price = (period, label, amount, billing) => ({ period, label, amount, billing });
const BASIC = {
  id: 1,
  name: '基础套餐',
  traffic: '100 GB',
  features: [
    { text: '每月 100 GB 流量', supported: true },
    { text: 'BT 下载', supported: false },
    { text: '   ', supported: true },
  ],
  prices: [
    price('month_price', '月付', '¥15.00', 'period'),
    price('quarter_price', '季付', '¥42.00', 'period'),
    price('year_price', '年付', '¥150.00', 'period'),
  ],
};
const PACK = {
  id: 3,
  name: '不限时流量包',
  traffic: '50 GB',
  features: [],
  prices: [price('onetime_price', '一次性', '¥9.90', 'metered')],
};
const RESET_ONLY = {
  id: 7,
  name: '只能重置',
  traffic: '1 GB',
  features: [],
  prices: [price('reset_price', '重置流量', '¥5.00', 'unknown')],
};
const plans_reply = (plans) => ({ ok: true, relogin: false, message: '', plans });

const METHODS = [
  { id: 1, name: '支付宝', recommend: false, detail: '手续费 2.5%' },
  { id: 2, name: '微信支付', recommend: true, detail: '手续费 0.6% + ¥0.50' },
];
const methods_reply = { ok: true, relogin: false, message: '', tradeNo: '', methods: METHODS };
const OK = { ok: true, message: '订单已取消。' };

const order = (tradeNo, status, extra = {}) => ({
  tradeNo,
  status,
  statusLabel: ['待支付', '开通中', '已取消', '已完成', '已折抵'][status],
  planName: '基础套餐',
  planId: 1,
  period: 'month_price',
  periodLabel: '月付',
  amount: '¥15.00',
  created: '2023-11-14 22:14 UTC',
  ...extra,
});
const orders_reply = (orders) => ({ ok: true, relogin: false, message: '', orders });

// A panel in the bridge: trades placed and cancelled, so a test can count the unpaid ones.
function scripted_shop({ plans = [BASIC, PACK] } = {}) {
  const unpaid = new Set();
  let next = 100;
  const replies = signed_in_replies(EMAIL, {
    load_plans: plans_reply(plans),
    load_payment_methods: methods_reply,
    place_order: () => {
      const tradeNo = `T${next++}`;
      unpaid.add(tradeNo);
      return { ok: true, relogin: false, message: '', tradeNo, methods: METHODS };
    },
    cancel_order: ({ tradeNo }) => {
      unpaid.delete(tradeNo);
      return OK;
    },
    check_coupon: ({ listCents }) => ({
      ok: true,
      relogin: false,
      message: '',
      offCents: Math.trunc(listCents / 5),
      payableCents: listCents - Math.trunc(listCents / 5),
    }),
    checkout_order: { ok: true, relogin: false, message: '', kind: 'browser', data: 'https://pay.example.test/c/1' },
    check_order: { ok: true, relogin: false, message: '', status: 0, action: 'pending' },
    load_orders: orders_reply([]),
  });
  return { replies, unpaid };
}

const text = (page, sel) => page.textContent(sel);

async function open_shop(replies, options = {}) {
  const app = await open_app(env, replies, { hash: 'sub', ...options });
  await on_screen(app.page, 'sub');
  await app.page.waitForSelector('.shop-plan');
  return app;
}

async function open_checkout(replies, options) {
  const app = await open_shop(replies, options);
  await app.page.click('[data-act="buy"][data-plan="1"]');
  await on_screen(app.page, 'checkout');
  await until(() => app.sent('place_order').length === 1);
  await app.page.waitForSelector('.pay-line.on');
  return app;
}

describe('plan shop', () => {
  test('cards by billing kind, headline prices, features, the unpriced note', async () => {
    const { replies } = scripted_shop({ plans: [BASIC, PACK, RESET_ONLY] });
    const { page, context } = await open_shop(replies);
    assert.deepEqual(await page.$$eval('.shop-plan h3', (h) => h.map((e) => e.textContent)), ['基础套餐']);
    assert.equal(await text(page, '.shop-plan .price'), '¥15/月');
    assert.deepEqual(
      await page.$$eval('.shop-plan .features li', (l) => l.map((e) => [e.textContent, e.className])),
      [
        ['每月 100 GB 流量', ''],
        ['BT 下载', 'off'],
      ],
    );
    assert.equal(
      await text(page, '.shop .hint'),
      'Unknown：只能重置。plan/fetch 没有周期价格，也没有 onetime_price。',
    );
    // The account's own plan and usage from the session.
    assert.equal(await text(page, '.plan-now h3'), '月付 Pro');
    assert.equal(await text(page, '.plan-now .muted'), '到期 2027-01-01');
    await keep_screenshot(page, 'shop');
    await page.click('[data-act="shop-bill"][data-bill="metered"]');
    assert.deepEqual(await page.$$eval('.shop-plan h3', (h) => h.map((e) => e.textContent)), ['不限时流量包']);
    assert.equal(await text(page, '.shop-plan .price'), '¥9.90/一次性');
    await context.close();
  });

  test('a catalogue with only metered prices opens on 按量计费; a second visit sends nothing', async () => {
    const { replies } = scripted_shop({ plans: [PACK] });
    const { page, sent, context } = await open_shop(replies, { before: stop_clock });
    assert.equal(await text(page, '.seg .on'), '按量计费');
    await page.click('[data-act="tab"][data-tab="home"]');
    await page.clock.runFor(179_000);
    await page.click('[data-act="tab"][data-tab="sub"]');
    await page.waitForSelector('.shop-plan');
    await settle(page);
    assert.equal(sent('load_plans').length, 1);
    await page.click('[data-act="tab"][data-tab="home"]');
    await page.clock.runFor(2_000);
    await page.click('[data-act="tab"][data-tab="sub"]');
    await until(() => sent('load_plans').length === 2);
    await context.close();
  });
});

describe('checkout', () => {
  test('opening places the first period; a coupon cancels it and places one with the coupon', async () => {
    const { replies, unpaid } = scripted_shop();
    const { page, sent, context } = await open_checkout(replies);
    assert.deepEqual(sent('place_order')[0].args, { planId: 1, period: 'month_price', couponCode: '' });
    assert.equal(await text(page, '.pay-line.on b'), '微信支付', 'the recommended method is chosen');
    assert.equal(await text(page, '.pay-due strong'), '¥15.00');

    await page.fill('input[name="couponDraft"]', ' SAVE20 ');
    await page.click('[data-act="coupon-apply"]');
    await page.waitForSelector('.coupon-note.ok');
    await until(() => sent('place_order').length === 2);
    assert.deepEqual(sent('check_coupon')[0].args, {
      code: 'SAVE20',
      planId: 1,
      period: 'month_price',
      listCents: 1500,
    });
    assert.deepEqual(sent('cancel_order').map((c) => c.args.tradeNo), ['T100']);
    assert.deepEqual(sent('place_order')[1].args, { planId: 1, period: 'month_price', couponCode: 'SAVE20' });
    assert.equal(await text(page, '.coupon-note.ok'), '已抵扣 ¥3.00');
    await page.waitForSelector('.pay-due strong >> text=¥12.00');
    assert.deepEqual([...unpaid], ['T101']);
    await keep_screenshot(page, 'checkout-coupon');

    // Another period prices the coupon again against that period's list price.
    await page.click('[data-act="checkout-period"][data-period="year_price"]');
    await until(() => sent('place_order').length === 3);
    await page.waitForSelector('.pay-due strong >> text=¥120.00');
    assert.equal(sent('check_coupon')[1].args.listCents, 15000);
    assert.deepEqual([...unpaid], ['T102']);
    await context.close();
  });

  test('period and coupon changes in flight leave exactly one unpaid order', async () => {
    const { replies, unpaid } = scripted_shop();
    const place = replies.place_order;
    const held = [];
    let running = 0;
    let most = 0;
    const track = (fn) => async (args, n) => {
      running += 1;
      most = Math.max(most, running);
      try {
        if (n > 1) {
          const g = gate();
          held.push(g);
          await g.promise;
        }
        return fn(args, n);
      } finally {
        running -= 1;
      }
    };
    replies.place_order = track(place);
    replies.cancel_order = track(replies.cancel_order);
    const { page, sent, context } = await open_checkout(replies);
    await page.click('[data-act="checkout-period"][data-period="quarter_price"]');
    await until(() => held.length === 1);
    await page.click('[data-act="checkout-period"][data-period="year_price"]');
    await page.fill('input[name="couponDraft"]', 'SAVE20');
    await page.click('[data-act="coupon-apply"]');
    await settle(page);
    // Everything waits behind the quarter's order: nothing else has been sent.
    assert.equal(sent('cancel_order').length, 1);
    assert.equal(sent('place_order').length, 2);
    // Let the held answers go one by one until the page sends nothing more.
    for (let quiet = 0; quiet < 3; ) {
      const g = held.find((h) => !h.done);
      if (g) {
        g.done = true;
        g.open();
        quiet = 0;
      } else if (running === 0) {
        quiet += 1;
      }
      await settle(page);
    }
    await until(() => running === 0);
    await settle(page);
    await page.waitForSelector('.pay-due strong >> text=¥120.00');
    assert.equal(most, 1, 'one order step at a time');
    assert.equal(unpaid.size, 1, `unpaid: ${[...unpaid]}`);
    assert.deepEqual(sent('place_order').at(-1).args, { planId: 1, period: 'year_price', couponCode: 'SAVE20' });
    // The year's step ran after the coupon was in place: the quarter's order was the only
    // one in between, and it is cancelled.
    assert.deepEqual(sent('cancel_order').map((c) => c.args.tradeNo), ['T100', 'T101']);
    // The trade paid is the one left.
    await page.click('[data-act="checkout-pay"]');
    await until(() => sent('checkout_order').length === 1);
    assert.deepEqual(sent('checkout_order')[0].args, { tradeNo: [...unpaid][0], method: 2 });
    await context.close();
  });

  test('a coupon check still under way when the period changes is priced again for it', async () => {
    const { replies, unpaid } = scripted_shop();
    const priced = replies.check_coupon;
    const first = gate();
    replies.check_coupon = (args, n) => (n === 1 ? first.promise.then(() => priced(args)) : priced(args));
    const { page, sent, context } = await open_checkout(replies);
    await page.fill('input[name="couponDraft"]', 'SAVE20');
    await page.click('[data-act="coupon-apply"]');
    await until(() => sent('check_coupon').length === 1);
    await page.click('[data-act="checkout-period"][data-period="year_price"]');
    await until(() => sent('check_coupon').length === 2);
    await page.waitForSelector('.pay-due strong >> text=¥120.00');
    first.open();
    await settle(page);
    await until(() => sent('place_order').at(-1).args.couponCode === 'SAVE20');
    assert.deepEqual(
      sent('check_coupon').map((c) => [c.args.period, c.args.listCents]),
      [
        ['month_price', 1500],
        ['year_price', 15000],
      ],
    );
    assert.equal(await text(page, '.coupon-note.ok'), '已抵扣 ¥30.00');
    assert.equal(await text(page, '.pay-due strong'), '¥120.00');
    assert.equal(unpaid.size, 1);
    await context.close();
  });

  test('the poll: one check at once, then every 3 s, never two outstanding; paid ends on the shop', async () => {
    const { replies } = scripted_shop();
    const checks = [];
    replies.check_order = () => {
      const g = gate();
      checks.push(g);
      return g.promise;
    };
    const { page, sent, context } = await open_checkout(replies, { before: stop_clock });
    await page.click('[data-act="checkout-pay"]');
    await page.waitForSelector('[data-pay-hint] >> text=已在系统浏览器打开收银台。付完后回到这里即可。');
    assert.deepEqual(sent('checkout_order')[0].args, { tradeNo: 'T100', method: 2 });
    await until(() => sent('check_order').length === 1);
    // The first check is still out: the ticks skip.
    await page.clock.runFor(9_000);
    await settle(page);
    assert.equal(sent('check_order').length, 1);
    checks[0].open({ ok: true, relogin: false, message: '', status: 1, action: 'processing' });
    await page.waitForSelector('[data-pay-hint] >> text=开通中，请稍候。页面可以继续使用。');
    await keep_screenshot(page, 'payment-waiting');
    await page.clock.runFor(2_999);
    await settle(page);
    assert.equal(sent('check_order').length, 1);
    await page.clock.runFor(1);
    await until(() => sent('check_order').length === 2);
    checks[1].open({ ok: false, relogin: false, message: '网络错误。原文：timeout', status: -1, action: '' });
    await page.waitForSelector(
      '[data-pay-hint] >> text=网络错误。原文：timeout 可以再次去支付，或取消订单。',
    );
    await page.clock.runFor(3_000);
    await until(() => sent('check_order').length === 3);
    const refreshes = sent('refresh_home').length;
    checks[2].open({ ok: true, relogin: false, message: '', status: 3, action: 'refresh' });
    await on_screen(page, 'sub');
    await page.waitForSelector('.pay-ok');
    assert.equal(sent('refresh_home').length, refreshes + 1);
    assert.equal(await text(page, '.pay-ok'), '支付成功已开通 月付 Pro流量与套餐已刷新');
    await keep_screenshot(page, 'paid');
    await page.clock.runFor(30_000);
    await settle(page);
    assert.equal(sent('check_order').length, 3, 'the poll has ended');
    await context.close();
  });

  test('a payload is shown as text under 扫码支付; a zero order polls alone', async () => {
    const cases = [
      {
        kind: 'qr',
        data: '<img src=x onerror="window.__hit=1">weixin://wxpay/bizpayurl?pr=T100',
        hint: '请用支付应用扫描下面的内容。付完后可再次去支付，或取消订单。',
      },
      { kind: 'poll', data: '', hint: '零元订单无需打开浏览器，正在确认开通。' },
    ];
    for (const c of cases) {
      const { replies } = scripted_shop();
      replies.checkout_order = { ok: true, relogin: false, message: '', kind: c.kind, data: c.data };
      const check = gate();
      replies.check_order = () => check.promise;
      const { page, sent, context } = await open_checkout(replies);
      await page.click('[data-act="checkout-pay"]');
      await page.waitForSelector(`[data-pay-hint] >> text=${c.hint}`);
      await until(() => sent('check_order').length === 1);
      check.open({ ok: true, relogin: false, message: '', status: 0, action: 'pending' });
      await page.waitForSelector('[data-pay-hint] >> text=待支付。可以再次去支付，或取消订单。');
      if (c.kind === 'qr') {
        assert.equal(await text(page, '.pay-qr .pay-payload'), c.data);
        assert.equal(await page.$$eval('.pay-qr img, .pay-qr canvas, .pay-qr svg', (e) => e.length), 0);
        assert.equal(await page.evaluate(() => window.__hit), undefined);
      } else {
        assert.equal(await page.isVisible('.pay-qr'), false);
      }
      await context.close();
    }
  });

  test('a cancelled order stops the poll with a red notice; a failed checkout does not poll', async () => {
    const { replies } = scripted_shop();
    replies.check_order = { ok: true, relogin: false, message: '', status: 2, action: 'cancelled' };
    const app = await open_checkout(replies);
    await app.page.click('[data-act="checkout-pay"]');
    await app.page.waitForSelector('#notice.error >> text=订单已取消。');
    assert.equal(await app.page.isVisible('[data-act="checkout-cancel"]'), false);
    await app.context.close();

    const failed = scripted_shop();
    failed.replies.checkout_order = {
      ok: false,
      relogin: false,
      message: '支付链接不是 http(s)，未打开。',
      kind: 'browser',
      data: 'javascript:alert(1)',
    };
    const { page, sent, context } = await open_checkout(failed.replies);
    await page.click('[data-act="checkout-pay"]');
    await page.waitForSelector('[data-pay-hint] >> text=支付链接不是 http(s)，未打开。');
    await settle(page);
    assert.equal(sent('check_order').length, 0);
    assert.equal(await page.isEnabled('[data-act="checkout-pay"]'), true);
    await context.close();
  });

  test('a cancel that fails keeps the old trade; paying tries the cancel again first', async () => {
    const { replies, unpaid } = scripted_shop();
    replies.cancel_order = { ok: false, message: '原文：HTTP 400：只可以取消待支付订单' };
    const { page, sent, context } = await open_checkout(replies);
    await page.click('[data-act="checkout-period"][data-period="year_price"]');
    await page.waitForSelector('[data-pay-hint] >> text=原文：HTTP 400：只可以取消待支付订单');
    await page.click('[data-act="checkout-pay"]');
    await until(() => sent('cancel_order').length === 2);
    await page.waitForSelector('[data-act="checkout-pay"]:not([disabled])');
    assert.equal(await text(page, '[data-pay-hint]'), '原文：HTTP 400：只可以取消待支付订单');
    assert.equal(sent('place_order').length, 1);
    assert.equal(sent('checkout_order').length, 0);
    assert.deepEqual([...unpaid], ['T100']);
    await context.close();
  });

  test('a relogin reply during the poll stops it and shows the login form', async () => {
    const { replies } = scripted_shop();
    replies.check_order = { ok: false, relogin: true, message: '原文：HTTP 401：未登录。请重新登录。', status: -1, action: '' };
    const { page, sent, context } = await open_checkout(replies, { before: stop_clock });
    await page.click('[data-act="checkout-pay"]');
    await page.waitForSelector('#login-form');
    assert.equal(await text(page, '#notice'), '原文：HTTP 401：未登录。请重新登录。');
    await page.clock.runFor(10_000);
    await settle(page);
    assert.equal(sent('check_order').length, 1);
    await context.close();
  });
});

describe('orders screen', () => {
  const LIST = [
    order('T1', 0, { amount: '¥12.00' }),
    order('T2', 3),
    order('T3', 2),
    order('T4', 4, { planName: '高级套餐' }),
    order('T5', 1),
  ];

  async function open_orders(replies, options) {
    const app = await open_app(env, replies, { hash: 'orders', ...options });
    await on_screen(app.page, 'orders');
    await app.page.waitForSelector('.order-card');
    return app;
  }

  test('filters 全部 / 已支付 / 已取消, the detail, and its way back', async () => {
    const { replies } = scripted_shop();
    replies.load_orders = orders_reply(LIST);
    replies.load_order_detail = ({ tradeNo }) => ({
      ok: true,
      relogin: false,
      message: '',
      order: LIST.find((o) => o.tradeNo === tradeNo),
    });
    const { page, context } = await open_orders(replies);
    const trades = () => page.$$eval('.order-open', (b) => b.map((e) => e.dataset.trade));
    assert.deepEqual(await trades(), ['T1', 'T2', 'T3', 'T4', 'T5']);
    assert.equal(await page.$$eval('[data-act="order-pay"]', (b) => b.length), 1);
    await keep_screenshot(page, 'orders');
    await page.click('[data-act="order-filter"][data-filter="paid"]');
    assert.deepEqual(await trades(), ['T2', 'T4']);
    await page.click('[data-act="order-filter"][data-filter="cancelled"]');
    assert.deepEqual(await trades(), ['T3']);
    await page.click('[data-act="order-filter"][data-filter="all"]');
    await page.click('[data-act="order-open"][data-trade="T1"]');
    await page.waitForSelector('.order-detail');
    assert.equal(await text(page, '.order-detail .order-line'), 'T1 · 月付 · ¥12.00');
    assert.equal(await text(page, '.order-detail .order-status'), '待支付');
    await keep_screenshot(page, 'order-detail');
    await page.click('[data-act="order-back"]');
    await page.waitForSelector('.order-card');
    await context.close();
  });

  test('an empty filter says so; a failed load shows its message', async () => {
    const { replies } = scripted_shop();
    replies.load_orders = orders_reply([order('T2', 3)]);
    const { page, context } = await open_orders(replies);
    await page.click('[data-act="order-filter"][data-filter="cancelled"]');
    assert.equal(await text(page, '.orders .hint'), '暂无已取消订单');
    await context.close();

    const failing = scripted_shop();
    failing.replies.load_orders = { ok: false, relogin: false, message: '', orders: [] };
    const app = await open_app(env, failing.replies, { hash: 'orders' });
    await app.page.waitForSelector('.orders .hint >> text=订单读取失败。');
    await app.context.close();
  });

  test('继续支付 pays the trade as it stands, at its own amount', async () => {
    const { replies } = scripted_shop();
    replies.load_orders = orders_reply(LIST);
    const { page, sent, context } = await open_orders(replies);
    // The catalogue is loaded, so the checkout knows the plan and its current price ¥15.
    await page.click('[data-act="tab"][data-tab="sub"]');
    await page.waitForSelector('.shop-plan');
    await page.click('[data-act="tab"][data-tab="me"]');
    await page.click('[data-act="back"][data-to="me"]');
    await page.click('[data-act="go"][data-to="orders"]');
    await page.click('[data-act="order-pay"][data-trade="T1"]');
    await on_screen(page, 'checkout');
    await page.waitForSelector('.pay-line.on');
    assert.equal(await text(page, '.pay-due strong'), '¥12.00');
    assert.equal(await text(page, '.period-grid .on b'), '月付');
    // Pressing the period it already has changes nothing, not even the amount.
    await page.click('[data-act="checkout-period"][data-period="month_price"]');
    await settle(page);
    assert.equal(await text(page, '.pay-due strong'), '¥12.00');
    await page.click('[data-act="checkout-pay"]');
    await until(() => sent('checkout_order').length === 1);
    assert.deepEqual(sent('checkout_order')[0].args, { tradeNo: 'T1', method: 2 });
    assert.equal(sent('place_order').length + sent('cancel_order').length, 0);
    // While the poll runs, the orders screen shows it and 停止等待 ends it.
    await page.click('[data-act="back"][data-to="sub"]');
    await page.click('[data-act="go"][data-to="orders"]');
    await page.waitForSelector('.orders [data-pay-hint]');
    await page.click('[data-act="pay-stop"]');
    assert.equal(await page.isVisible('[data-pay-hint]'), false);
    await context.close();
  });

  test('取消订单 on a list card cancels it and loads the list again, the old one shown meanwhile', async () => {
    const { replies } = scripted_shop();
    const held = gate();
    replies.load_orders = (_a, n) =>
      n === 1 ? orders_reply(LIST) : held.promise.then(() => orders_reply([order('T1', 2)]));
    const { page, sent, context } = await open_orders(replies);
    await page.click('[data-act="order-cancel"][data-trade="T1"]');
    await page.waitForSelector('#notice.ok >> text=订单已取消。');
    assert.deepEqual(sent('cancel_order').map((c) => c.args), [{ tradeNo: 'T1' }]);
    await until(() => sent('load_orders').length === 2);
    assert.equal(await page.$$eval('.order-card', (c) => c.length), LIST.length);
    held.open();
    await page.waitForSelector('.order-status >> text=已取消');
    assert.equal(await page.$$eval('.order-card', (c) => c.length), 1);
    await context.close();
  });

  test('a rejected cancel is an error notice; the list stays', async () => {
    const { replies } = scripted_shop();
    replies.load_orders = orders_reply(LIST);
    replies.cancel_order = reject('命令没有在时限内回答。');
    const { page, context } = await open_orders(replies);
    await page.click('[data-act="order-cancel"][data-trade="T1"]');
    await page.waitForSelector('#notice.error >> text=命令没有在时限内回答。');
    assert.equal(await page.$$eval('.order-card', (c) => c.length), LIST.length);
    await context.close();
  });
});

describe('panel texts stay text', () => {
  test('plan names, features, trade numbers and messages are never markup', async () => {
    const evil = (tag) => `<img src=x onerror="window.__hit='${tag}'">${tag}`;
    const { replies } = scripted_shop({
      plans: [
        {
          ...BASIC,
          name: evil('name'),
          traffic: evil('traffic'),
          features: [{ text: evil('feature'), supported: true }],
          prices: [price('month_price', evil('label'), '¥15.00', 'period')],
        },
      ],
    });
    replies.load_payment_methods = {
      ...methods_reply,
      methods: [{ id: 9, name: evil('method'), recommend: true, detail: evil('detail') }],
    };
    replies.place_order = { ok: true, relogin: false, message: '', tradeNo: `T"'><b>1`, methods: [] };
    replies.check_coupon = { ok: false, relogin: false, message: evil('coupon'), offCents: 0, payableCents: 1500 };
    replies.checkout_order = { ok: false, relogin: false, message: evil('checkout'), kind: '', data: '' };
    replies.load_orders = orders_reply([
      order(`T"'><b>1`, 0, { planName: evil('order'), periodLabel: evil('period'), amount: evil('amount') }),
    ]);
    const { page, sent, context } = await open_shop(replies);
    assert.equal(await text(page, '.shop-plan h3'), evil('name'));
    assert.equal(await text(page, '.shop-plan .features li'), evil('feature'));
    await page.click('[data-act="buy"]');
    await until(() => sent('place_order').length === 1);
    await page.waitForSelector('.pay-line.on');
    assert.equal(await text(page, '.pay-line b'), evil('method'));
    await page.fill('input[name="couponDraft"]', 'X');
    await page.click('[data-act="coupon-apply"]');
    await page.waitForSelector('.coupon-note.error');
    assert.equal(await text(page, '.coupon-note.error'), evil('coupon'));
    await page.click('[data-act="checkout-pay"]');
    await page.waitForSelector(`[data-pay-hint] >> text=${evil('checkout')}`);
    await page.click('[data-act="back"][data-to="sub"]');
    await page.click('[data-act="go"][data-to="orders"]');
    await page.waitForSelector('.order-card');
    assert.equal(await page.getAttribute('.order-open', 'data-trade'), `T"'><b>1`);
    assert.equal(await text(page, '.order-main b'), evil('order'));
    assert.equal(await page.$$eval('.order-card b', (e) => e.length), 1);
    assert.equal(await page.$$eval('img[src="x"]', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    await context.close();
  });
});

describe('session end', () => {
  test('a reply of the old session to a placed order changes nothing after relogin', async () => {
    const { replies } = scripted_shop();
    const held = gate();
    replies.place_order = () => held.promise;
    replies.load_payment_methods = (_a, n) =>
      n === 1 ? methods_reply : { ...methods_reply, ok: false, relogin: true, message: '' };
    const { page, context } = await open_shop(replies);
    await page.click('[data-act="buy"][data-plan="1"]');
    await on_screen(page, 'checkout');
    // A second checkout asks for the methods again and learns that the login is gone.
    await page.click('[data-act="back"][data-to="sub"]');
    await page.click('[data-act="buy"][data-plan="1"]');
    await page.waitForSelector('#login-form');
    held.open({ ok: true, relogin: false, message: '', tradeNo: 'LATE', methods: METHODS });
    await settle(page);
    assert.equal(await page.evaluate(() => document.querySelector('.app').dataset.screen), 'auth');
    await context.close();
  });
});
