// The page on the real native side and the real fake panel: the page host carries every call
// to the dispatcher, which talks HTTPS (certificates verified against the test authority) and
// the encrypted transport to the fake panel program; the API line catalogue and the update
// manifest come from a small HTTPS site on loopback. Skipped without PAGE_HOST and FAKE_PANEL.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  NATIVE_SKIP as skip,
  keep_screenshot,
  on_screen,
  open_host_app,
  sign_in_natively as sign_in_with,
  until,
  use_native_peers,
  use_browser,
  with_host_config,
} from './harness.mjs';

const TRANSPORT_PASSWORD = '7c41d0e2';
const PASSWORD = 'right-pw';
// One account per test, so a revoked login in one cannot touch another.
const ACCOUNTS = ['ann@example.test', 'bo@example.test', 'cy@example.test'];
const DOWNLOAD = 'https://127.0.0.1:9/download/larkspan-setup.exe';

const env = use_browser();
const peers = use_native_peers({
  password: TRANSPORT_PASSWORD,
  accounts: ACCOUNTS.map((e) => `${e}:${PASSWORD}`),
  files: {
    '/client-update.json': JSON.stringify({ version: 'v9.9.9', downloads: { windows: DOWNLOAD } }),
  },
});

// Every test has a configuration folder of its own, kept across restarts of the host.
const with_config = (body) => with_host_config(peers.settings, body);

async function fill_login(page, email, password) {
  await page.fill('input[name="email"]', email);
  await page.fill('input[name="password"]', password);
  await page.click('#login-form button[type="submit"]');
}

const sign_in_natively = (host, email) => sign_in_with(host, email, PASSWORD);

// The me screen shows the account that the native side refreshed from the panel.
async function assert_account_on_me(page, local_part) {
  await page.click('[data-act="tab"][data-tab="me"]');
  await page.waitForSelector('.me-name, .app[data-screen="settings"]');
  if ((await page.getAttribute('.app', 'data-screen')) !== 'me') await page.click('[data-act="back"]');
  await on_screen(page, 'me');
  assert.equal(await page.textContent('.me-name'), local_part);
  assert.equal(await page.textContent('.plan-chip'), '标准套餐');
}

describe('the page on the real native side', { skip }, () => {
  test('signed out: the raced line, a wrong and a right password, then a revoked login', async () => {
    await with_config(async (start) => {
      const host = await start();
      let raced;
      const { page, errors } = await open_host_app(env, host, {
        before: (p) => {
          raced = p.waitForResponse((r) => r.request().postData()?.includes('"select_api_base"'));
        },
      });
      await on_screen(page, 'auth');
      await page.waitForSelector('#login-form');
      // The line of the catalogue won the race, quietly: no red line.
      const race = await (await raced).json();
      assert.equal(race.value.winnerId, 'fake', JSON.stringify(race));
      assert.ok(peers.site.hits.includes('/apis.json'));
      assert.equal(await page.isVisible('#notice.error'), false);
      await keep_screenshot(page, 'native-login');

      await fill_login(page, ACCOUNTS[0], 'wrong-pw');
      await page.waitForSelector('#notice.error');
      assert.match(await page.textContent('#notice'), /邮箱或密码错误/);

      await page.fill('input[name="password"]', PASSWORD);
      await page.click('#login-form button[type="submit"]');
      await on_screen(page, 'home');
      await keep_screenshot(page, 'native-home');
      const logins = await peers.panel.requests('/passport/auth/login');
      const mine = logins.filter((r) => JSON.parse(r.body).email === ACCOUNTS[0]);
      assert.deepEqual(
        mine.map((r) => [r.encrypted, JSON.parse(r.body).password]),
        [
          [true, 'wrong-pw'],
          [true, PASSWORD],
        ],
      );
      await assert_account_on_me(page, 'ann');
      await keep_screenshot(page, 'native-me');

      // The panel ends the login: the next refresh asks for a new one, the typed e-mail stays.
      assert.equal(await peers.panel.command(`revoke ${ACCOUNTS[0]}`), 'ok');
      await page.click('[data-act="refresh"]');
      await page.waitForSelector('#login-form');
      await page.waitForSelector('#notice.error');
      assert.equal(await page.inputValue('input[name="email"]'), ACCOUNTS[0]);
      assert.equal(await page.inputValue('input[name="password"]'), '');
      // The native side dropped the session too.
      assert.equal((await host.invoke('load_prefs')).body.value.loggedIn, false);
      assert.deepEqual(errors, []);
      await page.context().close();
    });
  });

  test('a restart starts signed in on the home frame with the account from refresh_home', async () => {
    await with_config(async (start) => {
      const first = await start();
      await sign_in_natively(first, ACCOUNTS[1]);
      await first.stop();
      const before_restart = (await peers.panel.requests('/user/getSubscribe')).length;

      const host = await start();
      const { page, errors } = await open_host_app(env, host);
      await on_screen(page, 'home');
      await assert_account_on_me(page, 'bo');
      // The account came from the panel at this start, not from a file of the last one.
      assert.ok((await peers.panel.requests('/user/getSubscribe')).length > before_restart);
      assert.deepEqual(errors, []);
      await page.context().close();
    });
  });

  test('the update dialog comes from the website manifest; 去下载 opens its link', async () => {
    await with_config(async (start) => {
      const host = await start();
      await sign_in_natively(host, ACCOUNTS[2]);
      const { page, errors } = await open_host_app(env, host, { hash: 'about' });
      await on_screen(page, 'about');
      await page.click('[data-act="check-update"]');
      await page.waitForSelector('.modal >> text=发现新版本 v9.9.9');
      assert.equal(await page.isVisible('.modal >> text=当前版本 v0.2.1'), true);
      await page.click('[data-act="update-download"]');
      await page.waitForSelector('#notice.ok >> text=已打开下载页');
      assert.equal(await page.isVisible('.modal'), false);
      await until(() => host.lines.includes(`page-host: open ${DOWNLOAD}`));
      assert.ok(peers.site.hits.includes('/client-update.json'));
      assert.deepEqual(errors, []);
      await page.context().close();
    });
  });

  test('the e-mail code request reaches the panel and starts the countdown', async () => {
    await with_config(async (start) => {
      const host = await start();
      const { page, errors } = await open_host_app(env, host, { hash: 'register' });
      await page.waitForSelector('#register-form');
      await page.fill('input[name="registerEmail"]', 'new@example.test');
      await page.click('[data-act="send-code"]');
      await page.waitForSelector('#notice.ok >> text=验证码已发送，请查收邮箱。');
      assert.match(await page.textContent('[data-act="send-code"]'), /^\d+s$/);
      const sent = await peers.panel.requests('/passport/comm/sendEmailVerify');
      assert.deepEqual(
        sent.map((r) => [r.encrypted, JSON.parse(r.body).email]),
        [[true, 'new@example.test']],
      );
      assert.deepEqual(errors, []);
      await page.context().close();
    });
  });
});
