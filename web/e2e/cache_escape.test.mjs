// Screen caches in local storage, and texts from outside that must stay text.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  RACED_BASE,
  home_reply,
  keep_screenshot,
  login_failed,
  on_screen,
  open_app,
  signed_in_replies,
  signed_out_replies,
  stop_clock,
  until,
  use_browser,
  visit_tickets,
} from './harness.mjs';

const env = use_browser();

const EMAIL = 'alice@example.test';
const KEY = 'lark.screen.tickets.v1';
const TICKETS = { ok: true, relogin: false, message: '', tickets: [{ id: 1, subject: '连不上' }] };

function record(email, apiBase, fetchedAt, data) {
  return JSON.stringify({ v: 1, email, apiBase, fetchedAt, data });
}

describe('screen caches', () => {
  test('a second visit within the lifetime sends nothing; after it, a request', async () => {
    const { page, sent } = await open_app(env, signed_in_replies(EMAIL, { load_tickets: TICKETS }), {
      before: stop_clock,
    });
    await on_screen(page, 'home');
    await visit_tickets(page);
    await until(() => sent('load_tickets').length === 1);
    await page.waitForFunction((k) => localStorage.getItem(k) !== null, KEY);
    const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), KEY));
    assert.deepEqual(Object.keys(stored), ['v', 'email', 'apiBase', 'fetchedAt', 'data']);
    assert.equal(stored.email, EMAIL);
    assert.equal(stored.apiBase, RACED_BASE);
    assert.deepEqual(stored.data, TICKETS.tickets);

    await visit_tickets(page);
    await page.clock.runFor(119_000);
    await visit_tickets(page);
    assert.equal(sent('load_tickets').length, 1);
    await page.clock.runFor(2_000);
    await visit_tickets(page);
    await until(() => sent('load_tickets').length === 2);
    await page.context().close();
  });

  test('a record of this account shows after a restart; others are ignored', async () => {
    const cases = [
      { name: 'own', email: EMAIL, base: RACED_BASE, sends: 0 },
      { name: 'another e-mail', email: 'bob@example.test', base: RACED_BASE, sends: 1 },
      { name: 'another API base', email: EMAIL, base: 'https://old.example.test/api/v1', sends: 1 },
    ];
    for (const c of cases) {
      const { page, sent } = await open_app(
        env,
        signed_in_replies(EMAIL, { load_tickets: TICKETS }),
        {
          before: (p) =>
            p.addInitScript(
              ([k, v]) => localStorage.setItem(k, v),
              [KEY, record(c.email, c.base, Date.now(), [{ id: 9 }])],
            ),
        },
      );
      await on_screen(page, 'home');
      await visit_tickets(page);
      if (c.sends === 1) await until(() => sent('load_tickets').length === 1);
      // The visit is over once its render has happened; a request would have been sent first.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
      assert.equal(sent('load_tickets').length, c.sends, c.name);
      await page.context().close();
    }
  });
});

describe('escaping', () => {
  const EVIL = '<img src=x onerror="window.__pwned=1">';

  test('outside texts show literally and run nothing', async () => {
    const { page } = await open_app(
      env,
      signed_in_replies(`${EVIL}@example.test`, {
        refresh_home: home_reply(`${EVIL}@example.test`, { message: '', plan: EVIL }),
        load_local_profile: { email: `${EVIL}@example.test`, nickname: EVIL, avatarDataUrl: '' },
      }),
      { hash: 'me' },
    );
    await on_screen(page, 'me');
    await page.waitForSelector('.me-name >> text=window.__pwned');
    assert.equal(await page.textContent('.me-name'), EVIL);
    assert.equal(await page.textContent('.plan-chip'), EVIL);
    await keep_screenshot(page, 'me-escaped');
    await page.click('[data-act="tab"][data-tab="me"]');
    await page.click('[data-key="account"]');
    await page.waitForSelector('#notice >> text=window.__pwned');
    assert.equal(await page.textContent('#notice'), `账号 ${EVIL}@example.test`);
    assert.equal(await page.$('img[src="x"]'), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.context().close();
  });

  test('a failure message and typed fields with quotes stay text', async () => {
    const { page } = await open_app(
      env,
      signed_out_replies({ login: login_failed(`登录失败。${EVIL}`) }),
    );
    await page.waitForSelector('#login-form');
    const typed = `"><img src=x onerror="window.__pwned=2">@x.test`;
    await page.fill('input[name="email"]', typed);
    await page.fill('input[name="password"]', 'pw');
    await page.click('#login-form button[type="submit"]');
    await page.waitForSelector('#notice.error >> text=window.__pwned');
    assert.equal(await page.textContent('#notice'), `登录失败。${EVIL}`);
    assert.equal(await page.inputValue('input[name="email"]'), typed);
    assert.equal(await page.$('img[src="x"]'), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.context().close();
  });
});
