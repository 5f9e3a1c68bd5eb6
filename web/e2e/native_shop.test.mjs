// Buying a plan on the real native side and the real fake panel: the page host carries every
// call to the dispatcher, which talks to the fake panel program; the test sets order states
// through the panel's standard input. Skipped without PAGE_HOST and FAKE_PANEL.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  NATIVE_SKIP as skip,
  keep_screenshot,
  on_screen,
  open_host_app,
  sign_in_natively,
  use_browser,
  use_native_peers,
  with_host_config,
} from './harness.mjs';

const TRANSPORT_PASSWORD = '5be0917a';
const PASSWORD = 'shop-pw';
// One account per test, so the orders of one never show in another.
const ACCOUNTS = ['dee@example.test', 'eli@example.test', 'fay@example.test'];

const env = use_browser();
const peers = use_native_peers({
  password: TRANSPORT_PASSWORD,
  accounts: ACCOUNTS.map((e) => `${e}:${PASSWORD}`),
});

// The orders of an account as the panel holds them.
async function panel_orders(email) {
  return JSON.parse(await peers.panel.command(`orders ${email}`));
}

// Runs body({host, page, context}) on a signed-in page of its own configuration, on the
// subscription tab with the plans shown; the page must end without a script error.
function on_shop(email, body) {
  return with_host_config(peers.settings, async (start) => {
    const host = await start();
    await sign_in_natively(host, email, PASSWORD);
    const app = await open_host_app(env, host, { hash: 'sub' });
    await on_screen(app.page, 'sub');
    await app.page.waitForSelector('.shop-plan');
    await body({ host, ...app });
    assert.deepEqual(app.errors, []);
    await app.context.close();
  });
}

// The links handed to the system's opener.
const opened = (host) => host.lines.filter((l) => l.startsWith('page-host: open '));

// From the shop to the checkout of a plan, once its first order is placed.
async function buy(page, plan_id) {
  await page.click(`[data-act="buy"][data-plan="${plan_id}"]`);
  await on_screen(page, 'checkout');
  await page.waitForSelector('[data-act="checkout-cancel"]');
  await page.waitForSelector('.pay-line.on');
}

async function apply_coupon(page, code, off) {
  await page.fill('input[name="couponDraft"]', code);
  await page.click('[data-act="coupon-apply"]');
  await page.waitForSelector(`.coupon-note.ok >> text=已抵扣 ${off}`);
}

// The screenshot of a long checkout, scrolled to its foot where the payment's state shows.
async function keep_checkout(page, name) {
  await page.$eval('.stage', (s) => {
    s.scrollTop = s.scrollHeight;
  });
  await keep_screenshot(page, name);
}

const hint = (page, text) => page.waitForSelector(`[data-pay-hint] >> text=${text}`);

describe('buying on the real native side', { skip }, () => {
  test('a coupon and a cashier link: one unpaid order, the link opened outside, pending then paid', async () => {
    const email = ACCOUNTS[0];
    await on_shop(email, async ({ host, page, context }) => {
      assert.deepEqual(
        await page.$$eval('.shop-plan h3', (h) => h.map((e) => e.textContent)),
        ['基础套餐', '高级套餐', '年付特惠'],
      );
      await keep_screenshot(page, 'native-shop');
      await buy(page, 1);
      assert.equal(await page.textContent('.pay-due strong'), '¥15.00');
      await page.click('[data-act="checkout-method"][data-id="1"]');
      await apply_coupon(page, 'SAVE20', '¥3.00');
      await page.waitForSelector('.pay-due strong >> text=¥12.00');
      await keep_checkout(page, 'native-checkout-coupon');
      // The first order was cancelled when the coupon came; the one with the coupon is open.
      const placed = await panel_orders(email);
      assert.deepEqual(
        placed.map((o) => [o.status, o.total_amount]).sort(),
        [
          [0, 1200],
          [2, 1500],
        ],
      );
      const trade = placed.find((o) => o.status === 0).trade_no;

      const url = page.url();
      await page.click('[data-act="checkout-pay"]');
      await hint(page, '待支付。可以再次去支付，或取消订单。');
      assert.deepEqual(opened(host), [`page-host: open https://${peers.panel.host}/cashier/${trade}`]);
      assert.equal(page.url(), url, 'nothing is navigated in the window');
      assert.equal(context.pages().length, 1);
      await keep_checkout(page, 'native-payment-waiting');

      assert.equal(await peers.panel.command(`order-status ${trade} 3`), 'ok');
      await page.waitForSelector('.pay-ok', { timeout: 10_000 });
      await on_screen(page, 'sub');
      assert.match(await page.textContent('.pay-ok'), /^支付成功已开通 .+流量与套餐已刷新$/);
      await keep_screenshot(page, 'native-paid');
      const checks = await peers.panel.requests('/user/order/check');
      assert.ok(checks.every((r) => r.query === `trade_no=${trade}`));
    });
  });

  test('a payload as text; 停止等待; resume from the orders; cancel; the filters', async () => {
    const email = ACCOUNTS[1];
    await on_shop(email, async ({ host, page }) => {
      await buy(page, 2);
      await page.click('[data-act="checkout-method"][data-id="2"]');
      await page.click('[data-act="checkout-pay"]');
      await hint(page, '待支付。可以再次去支付，或取消订单。');
      const [placed] = await panel_orders(email);
      assert.equal(
        await page.textContent('.pay-qr .pay-payload'),
        `weixin://wxpay/bizpayurl?pr=${placed.trade_no}`,
      );
      assert.equal(await page.$$eval('.pay-qr img, .pay-qr canvas', (e) => e.length), 0);

      // The payment is still followed on the orders screen, until 停止等待.
      await page.click('[data-act="back"][data-to="sub"]');
      await page.click('[data-act="go"][data-to="orders"]');
      await page.waitForSelector('.orders [data-pay-hint]');
      await page.waitForSelector('.orders .pay-payload');
      await page.click('[data-act="pay-stop"]');
      assert.equal(await page.isVisible('[data-pay-hint]'), false);
      await page.waitForSelector(`.order-open[data-trade="${placed.trade_no}"] >> text=待支付`);

      await page.click(`[data-act="order-pay"][data-trade="${placed.trade_no}"]`);
      await on_screen(page, 'checkout');
      await page.waitForSelector('.pay-line.on');
      assert.equal(await page.textContent('.pay-due strong'), '¥30.00');
      await page.click('[data-act="checkout-cancel"]');
      await on_screen(page, 'orders');
      await page.waitForSelector('#notice.ok >> text=订单已取消。');
      await page.waitForSelector('.order-status >> text=已取消');
      assert.deepEqual(
        (await panel_orders(email)).map((o) => o.status),
        [2],
        'resuming placed no order of its own',
      );
      await page.click('[data-act="order-filter"][data-filter="paid"]');
      await page.waitForSelector('.orders .hint >> text=暂无已支付订单');
      await page.click('[data-act="order-filter"][data-filter="cancelled"]');
      await page.waitForSelector(`.order-open[data-trade="${placed.trade_no}"]`);
      await page.click('[data-act="order-filter"][data-filter="all"]');
      await page.waitForSelector(`.order-open[data-trade="${placed.trade_no}"]`);
      await keep_screenshot(page, 'native-orders');
      await page.click(`[data-act="order-open"][data-trade="${placed.trade_no}"]`);
      await page.waitForSelector('.order-detail');
      assert.equal(
        await page.textContent('.order-detail .order-line'),
        `${placed.trade_no} · 月付 · ¥30.00`,
      );
      await keep_screenshot(page, 'native-order-detail');
      assert.deepEqual(opened(host), []);
    });
  });

  test('a zero order is confirmed by the poll alone', async () => {
    const email = ACCOUNTS[2];
    await on_shop(email, async ({ host, page }) => {
      await buy(page, 1);
      await apply_coupon(page, 'FREE', '¥15.00');
      await page.waitForSelector('.pay-due strong >> text=¥0.00');
      await page.click('[data-act="checkout-pay"]');
      await page.waitForSelector('.pay-ok', { timeout: 10_000 });
      await on_screen(page, 'sub');
      const orders = await panel_orders(email);
      assert.deepEqual(
        orders.map((o) => [o.status, o.total_amount]).sort(),
        [
          [2, 1500],
          [3, 0],
        ],
      );
      assert.deepEqual(opened(host), []);
    });
  });
});
