// Interleaved replies: the busy guard drops a second action, and a late list reply never
// overwrites a newer one.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  gate,
  home_reply,
  on_screen,
  open_app,
  signed_in_replies,
  signed_out_replies,
  until,
  use_browser,
} from './harness.mjs';

const env = use_browser();
const EMAIL = 'alice@example.test';

describe('busy guard', () => {
  test('pressing refresh twice while the first runs sends refresh_home once', async () => {
    const held = gate();
    const { page, sent } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        refresh_home: (_a, n) => (n === 1 ? home_reply(EMAIL) : held.promise.then(() => home_reply(EMAIL))),
      }),
    );
    await on_screen(page, 'home');
    await page.click('[data-act="refresh"]');
    await page.waitForSelector('[data-act="refresh"].is-busy');
    await page.click('[data-act="refresh"]');
    await page.click('[data-act="tab"][data-tab="me"]');
    assert.equal(await page.getAttribute('.app', 'data-screen'), 'home', 'clicks wait for the end');
    held.open();
    await page.waitForSelector('[data-act="refresh"]:not(.is-busy)');
    assert.equal(sent('refresh_home').length, 2);
    await page.context().close();
  });

  test('a tab click while signed out only moves the highlight', async () => {
    const { page } = await open_app(env, signed_out_replies());
    await page.waitForSelector('#login-form');
    await page.click('[data-act="tab"][data-tab="dyn"]');
    assert.equal(await page.getAttribute('.tab.on', 'data-tab'), 'dyn');
    assert.equal(await page.isVisible('#login-form'), true);
    await page.context().close();
  });
});

describe('generation counters', () => {
  test('a late reply of an older list request is dropped', async () => {
    const held = gate();
    let older_answered = false;
    const older = { ok: true, relogin: false, message: '', tickets: [{ id: 'older' }] };
    const newer = { ok: true, relogin: false, message: '', tickets: [{ id: 'newer' }] };
    const { page, sent } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        load_tickets: (_a, n) =>
          n === 1
            ? held.promise.then(() => {
                older_answered = true;
                return older;
              })
            : newer,
      }),
      { hash: 'tickets' },
    );
    await on_screen(page, 'tickets');
    await until(() => sent('load_tickets').length === 1);
    await page.click('[data-act="refresh"]');
    await until(() => sent('load_tickets').length === 2);
    const stored = () =>
      page.evaluate(() => JSON.parse(localStorage.getItem('lark.screen.tickets.v1'))?.data);
    await page.waitForFunction(() => localStorage.getItem('lark.screen.tickets.v1') !== null);
    held.open();
    await until(() => older_answered);
    // The older answer reaches the page before this later round trip does.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(await stored(), [{ id: 'newer' }]);
    await page.context().close();
  });
});
