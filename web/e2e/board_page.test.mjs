// Notices, tickets, the invitation and the traffic log against a scripted bridge, where a reply
// must be held back or take a shape the fake panel does not serve.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  gate,
  keep_screenshot,
  on_screen,
  open_app,
  signed_in_replies,
  signed_out_replies,
  until,
  use_browser,
  visit_tickets,
} from './harness.mjs';

const env = use_browser();
const EMAIL = 'kim@example.test';
const EVIL = '<img src=x onerror="window.__pwned=1">';

const notice = (id, extra = {}) => ({
  id,
  title: `公告 ${id}`,
  summary: '',
  body: '',
  tags: [],
  createdAt: 1700000000 + id,
  ...extra,
});
const board = (items, extra = {}) => ({
  ok: true,
  items,
  dismissed: [],
  snoozes: [],
  bannerId: null,
  modalId: null,
  ...extra,
});

describe('notices', () => {
  test('every field stays text, line breaks are kept, a blank title reads 公告', async () => {
    const items = [
      notice(1, { title: '   ', summary: EVIL, body: `第一行\n${EVIL}\n<script>window.__pwned=2</script>` }),
    ];
    const { page } = await open_app(
      env,
      signed_in_replies(EMAIL, { load_notices: board(items, { modalId: 1 }) }),
    );
    await page.waitForSelector('.board-dialog');
    assert.equal(await page.textContent('.board-dialog .modal-title'), '公告');
    assert.equal(
      await page.textContent('.board-dialog .board-body'),
      `第一行\n${EVIL}\n<script>window.__pwned=2</script>`,
    );
    const height = await page.$eval('.board-dialog .board-body', (e) => e.offsetHeight);
    assert.ok(height > 40, `the body keeps its three lines (${height} px)`);
    assert.equal(await page.textContent('.board-banner .board-sum'), EVIL);
    assert.equal(await page.textContent('.board-banner .board-title'), '公告');
    assert.equal(await page.$('img[src="x"]'), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await keep_screenshot(page, 'notice-escaped');
    await page.context().close();
  });

  test('a load answer overtaken by a dismiss is dropped: the notice does not come back', async () => {
    const held = gate();
    const { page, sent } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        load_notices: (_args, n) => {
          if (n === 2) return held.promise.then(() => board([notice(1), notice(2)]));
          if (n >= 3) return board([notice(1), notice(2)], { dismissed: [1] });
          return board([notice(1), notice(2)]);
        },
        dismiss_notice: null,
      }),
    );
    await page.waitForSelector('.board-banner .board-title >> text=公告 1');
    // A second load (the home tab) is held; meanwhile the banner's × dismisses the notice.
    await page.click('[data-act="tab"][data-tab="home"]');
    await until(() => sent('load_notices').length === 2);
    await page.click('.board-banner [data-act="board-dismiss"]');
    await until(() => sent('load_notices').length === 3);
    await page.waitForSelector('.board-banner .board-title >> text=公告 2');
    held.open();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await page.textContent('.board-banner .board-title'), '公告 2');
    assert.deepEqual(sent('dismiss_notice').map((c) => c.args), [{ id: 1 }]);
    await page.context().close();
  });

  test('a refused snooze is shown, the pop-up stays hidden, and its id goes with every load', async () => {
    const { page, sent } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        // As the native side: an id the page hid this run is not offered.
        load_notices: (args) =>
          board([notice(5, { tags: ['弹窗'] })], { modalId: args.sessionHidden.includes(5) ? null : 5 }),
        snooze_notice: { __reject: '无法写入公告状态。' },
      }),
    );
    await page.waitForSelector('.board-dialog');
    await page.click('[data-act="board-later"]');
    await page.waitForSelector('#notice.error >> text=无法写入公告状态。');
    await until(() => sent('load_notices').length === 2);
    // The native side still offers it; the page keeps it hidden while it stays loaded.
    assert.deepEqual(sent('load_notices')[1].args.sessionHidden, [5]);
    assert.match(sent('snooze_notice')[0].args.day, /^\d{4}-\d\d-\d\d$/);
    assert.equal(await page.isVisible('.board-dialog'), false);
    await page.context().close();
  });

  test('the bell while signed out only says so', async () => {
    const { page, sent } = await open_app(env, signed_out_replies());
    await page.waitForSelector('#login-form');
    await page.click('[data-act="bell"]');
    await page.waitForSelector('#notice >> text=请先登录后再查看公告。');
    assert.equal(sent('load_notices').length, 0);
    await on_screen(page, 'auth');
    await page.context().close();
  });

  test('the bell while the board is empty opens the empty notices screen', async () => {
    const { page } = await open_app(env, signed_in_replies(EMAIL, { load_notices: board([]) }));
    await on_screen(page, 'home');
    await page.click('[data-act="bell"]');
    await on_screen(page, 'notices');
    await page.waitForSelector('.board-empty >> text=暂无公告');
    await page.context().close();
  });
});

describe('tickets', () => {
  test('an unknown status: a grey pill, and neither reply nor close is offered', async () => {
    const odd = {
      id: 7,
      subject: EVIL,
      status: 2,
      statusLabel: '未知状态 2',
      created: '2024-05-01 10:00',
      level: null,
      replyStatus: 3,
    };
    const { page, sent } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        load_tickets: { ok: true, relogin: false, message: '', tickets: [odd] },
        load_ticket: { ok: true, relogin: false, message: '', ticket: odd, messages: [] },
      }),
    );
    await on_screen(page, 'home');
    await visit_tickets(page);
    await page.waitForSelector('.ticket-card .pill.other >> text=未知状态 2');
    await page.click('[data-act="ticket-open"][data-id="7"]');
    await page.waitForSelector('.tickets .hint >> text=状态未知，未提供回复和关单。');
    assert.equal(await page.textContent('.ticket-main b'), EVIL);
    assert.deepEqual(
      await page.$$eval('.tickets .hint', (h) => h.map((e) => e.textContent)),
      ['reply_status=3。该字段含义未冻结。', '暂无回复', '状态未知，未提供回复和关单。'],
    );
    assert.equal(await page.$$eval('[data-act="ticket-reply"], [data-act="ticket-close"]', (e) => e.length), 0);
    assert.deepEqual(sent('load_ticket').map((c) => c.args), [{ id: 7 }]);
    assert.equal(await page.$('img[src="x"]'), null);
    await keep_screenshot(page, 'ticket-unknown');
    await page.context().close();
  });

  test('a failed submit keeps what was typed and shows the panel text', async () => {
    const { page } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        load_tickets: { ok: true, relogin: false, message: '', tickets: [] },
        save_ticket: { ok: false, message: '原文：工单数量超出限制' },
      }),
    );
    await on_screen(page, 'home');
    await visit_tickets(page);
    await page.waitForSelector('.tickets .hint >> text=暂无工单');
    await page.click('[data-act="ticket-new"]');
    await page.fill('input[name="ticketSubject"]', '主题');
    await page.fill('textarea[name="ticketBody"]', '内容');
    await page.click('[data-act="ticket-save"]');
    await page.waitForSelector('#notice.error >> text=原文：工单数量超出限制');
    assert.equal(await page.inputValue('input[name="ticketSubject"]'), '主题');
    assert.equal(await page.inputValue('textarea[name="ticketBody"]'), '内容');
    await page.context().close();
  });
});

const invite_reply = (extra = {}) => ({
  ok: true,
  relogin: false,
  message: '',
  link: 'https://larkspan.example/#/register?code=AB12',
  code: 'AB12',
  confirmedCommission: '¥1,234.50',
  gap: '',
  records: [],
  recordsGap: '',
  recordsTotal: null,
  ...extra,
});

describe('the invite screen', () => {
  test("today's records, a record without cents, a record without a time, more on the panel", async () => {
    const now = Math.floor(Date.now() / 1000);
    const records = [
      { id: 1, createdAt: now, tradeNo: 'T-TODAY-1', amount: '¥1.00', cents: 100 },
      { id: 2, createdAt: now, tradeNo: '', amount: 'Unknown', cents: null },
      { id: 3, createdAt: 0, tradeNo: 'T-OLD', amount: '¥2.00', cents: 200 },
    ];
    const { page } = await open_app(
      env,
      signed_in_replies(EMAIL, { load_invite: invite_reply({ records, recordsTotal: 120 }) }),
      { hash: 'invite' },
    );
    await page.waitForSelector('.invite-code >> text=AB12');
    assert.deepEqual(
      await page.$$eval('.invite-sums .invite-row', (r) => r.map((e) => e.textContent)),
      ['累计返佣¥1,234.50', '今日返佣Unknown'],
    );
    assert.deepEqual(
      await page.$$eval('.invite-records', (cards) =>
        cards.map((c) => [...c.querySelectorAll('.invite-trade')].map((t) => t.textContent)),
      ),
      [['T-TODAY-1', 'Unknown'], ['T-OLD']],
    );
    assert.equal(await page.textContent('.invite-records >> nth=1 >> .invite-when'), 'Unknown');
    await page.waitForSelector('.invite .hint >> text=还有 117 条未加载');
    assert.ok(!(await page.content()).includes('register?code'));
    await keep_screenshot(page, 'invite-records');
    await page.context().close();
  });

  test('no link: the reason under the code, the button disabled; a failed records read', async () => {
    const { page } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        load_invite: invite_reply({ link: '', gap: '面板没有给出站点地址。', recordsGap: '返佣明细读取失败。' }),
      }),
      { hash: 'invite' },
    );
    await page.waitForSelector('.invite-gap >> text=面板没有给出站点地址。');
    assert.equal(await page.isDisabled('[data-act="copy-invite"]'), true);
    assert.deepEqual(
      await page.$$eval('.invite .hint:not(.invite-gap)', (h) => h.map((e) => e.textContent)),
      ['返佣明细读取失败。', '返佣明细读取失败。'],
    );
    assert.equal(await page.textContent('.invite-sums .invite-row >> nth=1'), '今日返佣Unknown');
    await page.context().close();
  });
});

describe('the traffic segment', () => {
  test('a paged answer without a total or dates, and a day without downloads', async () => {
    const { page, sent } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        load_connection_log: [],
        load_traffic_log: {
          ok: true,
          relogin: false,
          message: '',
          rows: [{ recordAt: 1714492800, uploadBytes: 1536, downloadBytes: null }],
          rawCount: 4,
          earliest: 0,
          latest: 0,
          paged: true,
          total: -1,
        },
      }),
      { hash: 'dyn-traffic' },
    );
    await page.waitForSelector('.traffic-dump');
    assert.equal(await page.textContent('.traffic-dump'), '接口 4 条（无日期，分页 total Unknown），界面 1 行');
    assert.equal(await page.textContent('.traffic-bytes'), '↑ 1.5 KB↓ Unknown');
    const [{ args }] = sent('load_traffic_log');
    assert.equal(args.offsetSecs, -new Date().getTimezoneOffset() * 60);
    assert.ok(Math.abs(args.nowUnix - Date.now() / 1000) < 600 && Number.isInteger(args.nowUnix));
    // Back and forth between the segments within the lifetime: the kept list, no request.
    await page.click('[data-act="dyn"][data-seg="logs"]');
    await page.waitForSelector('.dyn-empty >> text=暂无连接日志');
    await page.click('[data-act="dyn"][data-seg="traffic"]');
    await page.waitForSelector('.traffic-dump');
    assert.equal(sent('load_traffic_log').length, 1);
    assert.equal(await page.getAttribute('[data-seg="traffic"]', 'aria-selected'), 'true');
    await page.context().close();
  });
});
