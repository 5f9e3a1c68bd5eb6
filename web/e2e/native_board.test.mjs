// Notices, the activity screen, support tickets and the invitation on the real native side and
// the real fake panel program, whose sample board serves a pop-up notice with HTML, entities, a
// script, an image and a link, two tickets (one open, one closed), a traffic log of the last days
// and an invitation code with two commission records. Skipped without PAGE_HOST and FAKE_PANEL.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import {
  NATIVE_SKIP as skip,
  keep_screenshot,
  on_screen,
  open_host_app,
  sign_in_natively,
  use_browser,
  use_native_peers,
  visit_tickets,
  with_host_config,
} from './harness.mjs';

const TRANSPORT_PASSWORD = '7c31d0e2';
const PASSWORD = 'board-pw';
// One account per test, so what one test changes at the panel never shows in another.
const ACCOUNTS = ['gus@example.test', 'hal@example.test', 'ida@example.test', 'jon@example.test'];

const env = use_browser();
const peers = use_native_peers({
  password: TRANSPORT_PASSWORD,
  accounts: ACCOUNTS.map((e) => `${e}:${PASSWORD}`),
});

// The folder of the configuration in which the program keeps its files (the one with session.json).
function data_dir(config) {
  const found = readdirSync(config, { recursive: true }).find((f) => f.endsWith('session.json'));
  if (!found) throw new Error(`no session.json under ${config}`);
  return join(config, found, '..');
}

// Runs body({host, page, context, outside}) on a page of its own configuration, signed in as
// `email`; `outside` collects every request of the page to a host other than the page host.
// The page must end without a script error.
function signed_in(email, body, { hash = '', prepare } = {}) {
  return with_host_config(peers.settings, async (start) => {
    const host = await start();
    await sign_in_natively(host, email, PASSWORD);
    if (prepare) prepare(data_dir(host.config));
    const outside = [];
    const app = await open_host_app(env, host, {
      hash,
      before: (page) => {
        page.on('request', (r) => {
          if (!r.url().startsWith(host.base)) outside.push(r.url());
        });
      },
    });
    await body({ host, outside, ...app });
    assert.deepEqual(app.errors, []);
    await app.context.close();
  }, { pop_up: true });
}

const notice_fetches = async () => (await peers.panel.requests('/user/notice/fetch')).length;
const dialog = '.board-modal .board-dialog';

describe('notices on the real native side', { skip }, () => {
  test('the pop-up: backdrop does nothing, snooze, back once after a reload, then not again today', async () => {
    await signed_in(ACCOUNTS[0], async ({ page, outside }) => {
      await page.waitForSelector(dialog);
      assert.equal(await page.textContent(`${dialog} .modal-title`), '系统维护通知');
      const body = await page.textContent(`${dialog} .board-body`);
      assert.equal(body, '本周六 02:00 至 04:00 维护，期间可能断线。\n\nA&B <p> 不是标签 中');
      assert.equal(await page.$eval(`${dialog} .board-body`, (e) => getComputedStyle(e).whiteSpace), 'pre-line');
      assert.equal(await page.$$eval('.app script, .app img.board-body, .board-body *', (e) => e.length), 0);
      await keep_screenshot(page, 'native-notice-popup');

      // A click on the backdrop, outside the dialog box, leaves it open.
      await page.mouse.click(12, 840);
      await page.mouse.click(400, 20);
      assert.equal(await page.isVisible(dialog), true);

      await page.click(`${dialog} [data-act="board-later"]`);
      await page.waitForSelector(dialog, { state: 'detached' });
      await page.waitForSelector('.board-banner .board-title >> text=系统维护通知');
      await keep_screenshot(page, 'native-notice-banner');
      // The refresh loads the board again; the snoozed pop-up stays away while the page lives.
      const before = await notice_fetches();
      await page.click('[data-act="refresh"]');
      await page.waitForFunction(() => !document.querySelector('.icon-btn.is-busy'));
      await waitFor(async () => (await notice_fetches()) > before);
      await page.waitForSelector('.board-banner');
      assert.equal(await page.isVisible(dialog), false);

      // Loaded again the same day: it comes back once, and a load of the board meanwhile (the
      // dialog covers the refresh button, so its click is dispatched to it) keeps it open.
      await page.reload();
      await page.waitForSelector(dialog);
      const again = await notice_fetches();
      await page.$eval('[data-act="refresh"]', (b) => b.click());
      await waitFor(async () => (await notice_fetches()) > again);
      await page.waitForFunction(() => !document.querySelector('.icon-btn.is-busy'));
      assert.equal(await page.isVisible(dialog), true);

      // A third load that day: no pop-up, the banner still offers the notice.
      await page.reload();
      await page.waitForSelector('.board-banner .board-title >> text=系统维护通知');
      assert.equal(await page.isVisible(dialog), false);
      assert.deepEqual(outside, [], 'no image, link or other host was fetched');
    });
  });

  test('the banner, the bell, the list with its dots and 知道了 from the detail', async () => {
    await signed_in(ACCOUNTS[1], async ({ page, outside }) => {
      await page.waitForSelector(dialog);
      await page.click(`${dialog} [data-act="board-ack"]`);
      await page.waitForSelector(dialog, { state: 'detached' });
      // Dismissed, the next notice takes the banner.
      await page.waitForSelector('.board-banner .board-title >> text=新节点上线');
      await page.click('.board-banner [data-act="board-dismiss"]');
      await page.waitForSelector('.board-banner', { state: 'detached' });

      // The bell opens the newest notice; its back button leads to the list.
      await page.click('[data-act="bell"]');
      await on_screen(page, 'notices');
      await page.waitForSelector('.board-article h1 >> text=系统维护通知');
      await keep_screenshot(page, 'native-notice-detail');
      await page.click('[data-act="back"][data-to="notices"]');
      await page.waitForSelector('.board-list');
      assert.deepEqual(
        await page.$$eval('.board-list .row', (rows) =>
          rows.map((r) => [r.textContent, r.querySelector('.dot') !== null]),
        ),
        [
          ['系统维护通知', false],
          ['新节点上线', false],
        ],
      );
      await keep_screenshot(page, 'native-notice-list');
      // The panel serves neither the hidden notice nor the repeated id.
      const text = await page.textContent('.board-list');
      assert.ok(!text.includes('隐藏的公告') && !text.includes('重复的公告'));
      assert.deepEqual(outside, []);
    });
  });

  test('a notice opened from the banner returns home; from the list, to the list; unread dots', async () => {
    await signed_in(ACCOUNTS[2], async ({ page }) => {
      await page.waitForSelector(dialog);
      await page.click(`${dialog} [data-act="board-later"]`);
      await page.click('.board-banner [data-act="board-open"]');
      await on_screen(page, 'notices');
      await page.click('.board-article [data-act="board-ack"]');
      await on_screen(page, 'home');
      await page.waitForSelector('.board-banner .board-title >> text=新节点上线');

      await page.click('[data-act="tab"][data-tab="me"]');
      await page.click('[data-act="back"][data-to="me"]');
      await on_screen(page, 'me');
      await page.waitForSelector('[data-to="notices"] .dot');
      await page.click('[data-act="go"][data-to="notices"]');
      await page.waitForSelector('.board-list');
      assert.deepEqual(
        await page.$$eval('.board-list .row', (rows) => rows.map((r) => r.querySelector('.dot') !== null)),
        [false, true],
      );
      await keep_screenshot(page, 'native-notice-list-unread');
      await page.click('.board-list [data-act="board-open"][data-id="2"]');
      await page.click('.board-article [data-act="board-ack"]');
      await page.waitForSelector('.board-list');
      await page.waitForFunction(() => document.querySelectorAll('.board-list .dot').length === 0);
      await page.click('[data-act="back"][data-to="me"]');
      await on_screen(page, 'me');
      assert.equal(await page.$$eval('[data-to="notices"] .dot', (d) => d.length), 0);
    });
  });
});

// Polls an asynchronous check.
async function waitFor(check, ms = 10_000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('condition not met');
    await new Promise((r) => setTimeout(r, 20));
  }
}

const local_day = (unix) => {
  const d = new Date(unix * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
};

describe('the activity screen on the real native side', { skip }, () => {
  test('the log and its clearing through the dialog; the traffic rows and the dump line', async () => {
    const now = Date.now();
    let log_file;
    const prepare = (dir) => {
      log_file = join(dir, 'connection-log.json');
      writeFileSync(
        log_file,
        JSON.stringify([
          { atMs: now - 60_000, level: 'ok', message: '已连接。规则模式' },
          { atMs: now - 30_000, level: 'error', message: '<b>端口被占用</b>' },
          { atMs: now, level: 'info', message: '已断开。' },
        ]),
      );
    };
    await signed_in(
      ACCOUNTS[3],
      async ({ page }) => {
        await page.waitForSelector(dialog);
        await page.click(`${dialog} [data-act="board-later"]`);
        await page.waitForSelector('.log-card');
        assert.deepEqual(
          await page.$$eval('.log-line', (lines) =>
            lines.map((l) => [l.querySelector('.badge').textContent, l.querySelector('.log-msg').textContent]),
          ),
          [
            ['INFO', '已断开。'],
            ['ERR', '<b>端口被占用</b>'],
            ['OK', '已连接。规则模式'],
          ],
        );
        assert.match(await page.textContent('.log-time'), /^\d\d:\d\d:\d\d$/);
        await keep_screenshot(page, 'native-activity-logs');

        // Cancelled through the backdrop, nothing goes; confirmed, the file is emptied.
        await page.click('[data-act="conn-clear-ask"]');
        await page.waitForSelector('.modal >> text=清空本机连接日志？');
        await keep_screenshot(page, 'native-activity-clear-dialog');
        await page.mouse.click(12, 840);
        await page.waitForSelector('.modal', { state: 'detached' });
        assert.equal(await page.$$eval('.log-line', (l) => l.length), 3);
        await page.click('[data-act="conn-clear-ask"]');
        await page.click('[data-act="conn-clear"]');
        await page.waitForSelector('.dyn-empty >> text=暂无连接日志');
        await page.waitForSelector('#notice.ok >> text=连接日志已清空。');
        assert.equal(readFileSync(log_file, 'utf8'), '[]');

        await page.click('[data-act="dyn"][data-seg="traffic"]');
        await page.waitForSelector('.traffic-card');
        const days = await page.$$eval('.traffic-day', (d) => d.map((e) => e.textContent));
        assert.ok(days.length >= 1 && days.length <= 7, `${days}`);
        assert.ok(days.includes(local_day(Math.floor(now / 1000))), `today among ${days}`);
        const bytes = await page.$$eval('.traffic-bytes', (b) => b.map((e) => e.textContent));
        for (const b of bytes) assert.match(b, /^↑ [\d.]+ [KMGT]?B↓ [\d.]+ [KMGT]?B$/);
        assert.match(
          await page.textContent('.traffic-dump'),
          new RegExp(`^接口 5 条（\\d{4}-\\d\\d-\\d\\d–\\d{4}-\\d\\d-\\d\\d，无分页），界面 ${days.length} 行$`),
        );
        await keep_screenshot(page, 'native-activity-traffic');
      },
      { hash: 'dyn', prepare },
    );
  });
});

describe('tickets on the real native side', { skip }, () => {
  test('the list; a new ticket; refusals without a request; a reply; closing; the closed state', async () => {
    await signed_in(ACCOUNTS[0], async ({ page }) => {
      await page.waitForSelector(dialog);
      await page.click(`${dialog} [data-act="board-later"]`);
      await visit_tickets(page);
      await page.waitForSelector('.ticket-card');
      assert.deepEqual(
        await page.$$eval('.ticket-card', (c) =>
          c.map((e) => [e.querySelector('b').textContent, e.querySelector('.pill').className, e.querySelector('.pill').textContent]),
        ),
        [
          ['无法连接节点', 'pill open', '处理中'],
          ['发票问题', 'pill closed', '已解决'],
        ],
      );
      await keep_screenshot(page, 'native-tickets');

      await page.click('[data-act="ticket-new"]');
      await page.fill('input[name="ticketSubject"]', '   ');
      await page.click('[data-act="ticket-save"]');
      await page.waitForSelector('#notice.error >> text=请填写主题。');
      await page.fill('input[name="ticketSubject"]', '  换线路后仍断线 ');
      await page.click('[data-act="ticket-save"]');
      await page.waitForSelector('#notice.error >> text=请填写内容。');
      assert.equal((await peers.panel.requests('/user/ticket/save')).length, 0);
      await page.fill('textarea[name="ticketBody"]', '日本节点\n每小时断一次');
      await page.click('[data-act="ticket-level"][data-level="2"]');
      assert.equal(await page.inputValue('input[name="ticketSubject"]'), '  换线路后仍断线 ');
      await keep_screenshot(page, 'native-ticket-new');
      await page.click('[data-act="ticket-save"]');
      await page.waitForSelector('#notice.ok');
      await page.waitForSelector('.ticket-card >> text=换线路后仍断线');
      const [saved] = await peers.panel.requests('/user/ticket/save');
      assert.deepEqual(JSON.parse(saved.body), { level: 2, message: '日本节点\n每小时断一次', subject: '换线路后仍断线' });

      await page.click('.ticket-card >> text=换线路后仍断线');
      await page.waitForSelector('textarea[name="ticketReply"]');
      assert.equal(await page.textContent('.ticket-msg p'), '日本节点\n每小时断一次');
      await page.fill('textarea[name="ticketReply"]', '   ');
      await page.click('[data-act="ticket-reply"]');
      await page.waitForSelector('#notice.error >> text=请填写回复。');
      assert.equal((await peers.panel.requests('/user/ticket/reply')).length, 0);
      await page.fill('textarea[name="ticketReply"]', '补充：换了香港也一样');
      await page.click('[data-act="ticket-reply"]');
      await page.waitForSelector('.ticket-msg >> text=补充：换了香港也一样');
      assert.equal(await page.inputValue('textarea[name="ticketReply"]'), '');
      await keep_screenshot(page, 'native-ticket-detail');

      await page.click('[data-act="ticket-close"]');
      await page.waitForSelector('#notice.ok');
      await page.waitForSelector('.ticket-card:has-text("换线路后仍断线") .pill.closed');
      await page.click('.ticket-card >> text=换线路后仍断线');
      await page.waitForSelector('.tickets .hint >> text=工单已关闭，不能再回复。');
      assert.equal(await page.$$eval('textarea[name="ticketReply"], [data-act="ticket-close"]', (e) => e.length), 0);
      await keep_screenshot(page, 'native-ticket-closed');
      await page.click('[data-act="ticket-back"]');
      await page.waitForSelector('[data-act="ticket-new"]');
    });
  });
});

describe('the invite screen on the real native side', { skip }, () => {
  test('the code and the records; the link is copied but never shown', async () => {
    await signed_in(ACCOUNTS[1], async ({ page, context, host }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.base });
      await page.waitForSelector(dialog);
      await page.click(`${dialog} [data-act="board-later"]`);
      await page.click('[data-act="tab"][data-tab="me"]');
      await page.click('[data-act="back"][data-to="me"]');
      await page.click('[data-act="go"][data-to="invite"]');
      await on_screen(page, 'invite');
      await page.waitForSelector('.invite-code >> text=LARK8X2Q');
      assert.equal(await page.isEnabled('[data-act="copy-invite"]'), true);
      assert.deepEqual(
        await page.$$eval('.invite-records .invite-row', (rows) =>
          rows.map((r) => [r.querySelector('.invite-trade').textContent, r.querySelector('.invite-amount').textContent]),
        ),
        [
          ['2024050112345678', '+¥12.50'],
          ['2024050298765432', '+¥8.00'],
        ],
      );
      assert.equal(await page.textContent('.invite .hint >> nth=0'), '今日无返佣');
      await page.click('[data-act="copy-invite"]');
      await page.waitForSelector('#notice.ok >> text=邀请链接已复制。');
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(copied, /^https:\/\/.+\/#\/register\?code=LARK8X2Q$/);
      const html = await page.content();
      assert.ok(!html.includes(copied) && !html.includes('register?code'), 'the link is not on the page');
      await keep_screenshot(page, 'native-invite');
    });
  });
});
