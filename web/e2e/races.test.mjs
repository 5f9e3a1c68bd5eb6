// Replies held back and let go out of order: what the user typed survives, and an answer that
// belongs to a session that is gone, or to a start that is over, changes nothing.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  RACED_BASE,
  EMPTY_PROFILE,
  RACE_OK,
  held,
  home_reply,
  on_screen,
  open_app,
  reject,
  signed_in_replies,
  signed_out_replies,
  until,
  use_browser,
  visit_tickets,
} from './harness.mjs';

const env = use_browser();
const EMAIL = 'alice@example.test';

// One round trip through the page's event loop after a reply has left the test.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

async function sign_in(page) {
  await page.fill('input[name="email"]', EMAIL);
  await page.fill('input[name="password"]', 'pw');
  await page.click('#login-form button[type="submit"]');
}

const TICKETS_KEY = 'lark.screen.tickets.v1';
const stored_tickets = (page) =>
  page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), TICKETS_KEY);

// The settings screen with the nickname dialog open and `typed` in it.
async function type_nickname(replies, typed) {
  const app = await open_app(env, signed_in_replies(EMAIL, replies), { hash: 'settings' });
  await on_screen(app.page, 'settings');
  await app.page.click('[data-key="nick"]');
  await app.page.waitForSelector('#nick-form');
  await app.page.fill('input[name="nick"]', typed);
  return app;
}

describe('the nickname', () => {
  test('a render by a late reply keeps what was typed in the dialog', async () => {
    const profile = held({ email: EMAIL, nickname: '老王', avatarDataUrl: '' });
    const { page, context } = await type_nickname({ load_local_profile: profile.reply }, '新名字');
    profile.open();
    await page.waitForSelector('[data-key="nick"] .row-value >> text=老王');
    assert.equal(await page.inputValue('input[name="nick"]'), '新名字');
    await context.close();
  });

  test('a second press while the save is in flight sends nothing more', async () => {
    const save = held(null);
    const { page, sent, context } = await type_nickname({ save_local_profile: save.reply }, '小明');
    await page.click('#nick-form button[type="submit"]');
    await until(() => sent('save_local_profile').length === 1);
    await page.click('#nick-form button[type="submit"]');
    await settle(page);
    save.open();
    await page.waitForSelector('#notice.ok >> text=昵称已保存在本机。');
    assert.equal(sent('save_local_profile').length, 1);
    await context.close();
  });

  test('a save that answers after logout shows nothing and keeps nothing', async () => {
    const save = held(null);
    const later_profile = held({ email: EMAIL, nickname: '小明', avatarDataUrl: '' });
    const { page, sent, context } = await type_nickname(
      {
        save_local_profile: save.reply,
        load_local_profile: (_a, n) => (n === 1 ? EMPTY_PROFILE : later_profile.reply()),
        logout: { apiBase: 'https://after.example.test/api/v1', loggedIn: false, email: '' },
        login: (a) => home_reply(a.email),
      },
      '小明',
    );
    await page.click('#nick-form button[type="submit"]');
    await until(() => sent('save_local_profile').length === 1);
    // Out of the dialog (its backdrop), to the me screen and signed out while the save runs.
    await page.mouse.click(10, 400);
    await page.waitForSelector('#nick-form', { state: 'detached' });
    await page.click('[data-act="back"]');
    await on_screen(page, 'me');
    await page.click('[data-act="logout-ask"]');
    await page.click('[data-act="logout-confirm"]');
    await page.waitForSelector('#login-form');
    save.open();
    await until(() => save.answered);
    await settle(page);
    assert.equal(await page.isVisible('#notice'), false, 'no notice for the account that is gone');

    // Signed in again, the name is the e-mail's until the profile itself says otherwise.
    await page.fill('input[name="email"]', EMAIL);
    await page.fill('input[name="password"]', 'pw');
    await page.click('#login-form button[type="submit"]');
    await on_screen(page, 'home');
    await page.click('[data-act="tab"][data-tab="me"]');
    await on_screen(page, 'settings');
    assert.equal((await page.textContent('[data-key="nick"] .row-value')).trim(), 'alice');
    later_profile.open();
    await page.waitForSelector('[data-key="nick"] .row-value >> text=小明');
    await context.close();
  });
});

describe('the API line race of the start', () => {
  const failures = [
    ['fails', { ok: false, message: '', apiBase: '' }],
    ['is rejected', reject('超时')],
  ];
  for (const [name, answer] of failures) {
    test(`when it ${name} after the sign-in, the sign-in's notice stays`, async () => {
      const race = held(answer);
      const { page, context } = await open_app(
        env,
        signed_out_replies({ select_api_base: race.reply, login: (a) => home_reply(a.email) }),
      );
      await page.waitForSelector('#login-form');
      await sign_in(page);
      await on_screen(page, 'home');
      await page.waitForSelector('#notice.ok >> text=登录成功。');
      race.open();
      await until(() => race.answered);
      await settle(page);
      assert.equal(await page.textContent('#notice'), '登录成功。');
      assert.equal(await page.getAttribute('#notice', 'class'), 'notice ok');
      await context.close();
    });
  }

  test('when it wins a line after the sign-in, the session keeps its own', async () => {
    const race = held({ ...RACE_OK, apiBase: 'https://late.example.test/api/v1' });
    const tickets = { ok: true, relogin: false, message: '', tickets: [{ id: 1 }] };
    const { page, context } = await open_app(
      env,
      signed_out_replies({
        select_api_base: race.reply,
        login: (a) => home_reply(a.email),
        load_tickets: tickets,
      }),
    );
    await page.waitForSelector('#login-form');
    await sign_in(page);
    await on_screen(page, 'home');
    race.open();
    await until(() => race.answered);
    await settle(page);
    await visit_tickets(page);
    await page.waitForFunction((k) => localStorage.getItem(k) !== null, TICKETS_KEY);
    assert.equal((await stored_tickets(page)).apiBase, RACED_BASE);
    await context.close();
  });
});

describe('the start', () => {
  test('draws nothing until it knows the account, whatever answers meanwhile', async () => {
    const race = held(RACE_OK);
    const refresh = held(home_reply(EMAIL, { message: '' }));
    const { page, sent, context } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        select_api_base: race.reply,
        refresh_home: refresh.reply,
        load_local_profile: { email: EMAIL, nickname: '老王', avatarDataUrl: '' },
      }),
      { hash: 'me' },
    );
    const drawn = () => page.evaluate(() => document.getElementById('app').innerHTML !== '');
    await until(() => sent('select_api_base').length === 1);
    await settle(page);
    assert.equal(await drawn(), false);
    race.open();
    await until(() => sent('refresh_home').length === 1);
    await settle(page);
    assert.equal(await drawn(), false);
    refresh.open();
    await on_screen(page, 'me');
    await page.waitForSelector('.me-name >> text=老王');
    await context.close();
  });
});

describe('the end of a session', () => {
  test("a list reply of the previous account never fills the next one's", async () => {
    const BOB = 'bob@example.test';
    const tickets = (id) => ({ ok: true, relogin: false, message: '', tickets: [{ id }] });
    const alice_tickets = held(tickets('alice'));
    const { page, sent, context } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        load_tickets: (_a, n) => (n === 1 ? alice_tickets.reply() : tickets('bob')),
        logout: { apiBase: RACED_BASE, loggedIn: false, email: '' },
        login: (a) => home_reply(a.email),
      }),
      { hash: 'tickets' },
    );
    await on_screen(page, 'tickets');
    await until(() => sent('load_tickets').length === 1);
    await page.click('[data-act="back"][data-to="me"]');
    await page.click('[data-act="logout-ask"]');
    await page.click('[data-act="logout-confirm"]');
    await page.waitForSelector('#login-form');
    await page.fill('input[name="email"]', BOB);
    await page.fill('input[name="password"]', 'pw');
    await page.click('#login-form button[type="submit"]');
    await on_screen(page, 'home');
    alice_tickets.open();
    await until(() => alice_tickets.answered);
    await settle(page);
    await visit_tickets(page);
    await until(() => sent('load_tickets').length === 2);
    await page.waitForFunction((k) => localStorage.getItem(k)?.includes('bob@'), TICKETS_KEY);
    const stored = await stored_tickets(page);
    assert.equal(stored.email, BOB);
    assert.deepEqual(stored.data, [{ id: 'bob' }]);
    await context.close();
  });
});
