// The page on the real native side, through the page test host (skipped without PAGE_HOST).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DEFAULT_BASE, keep_screenshot, on_screen, open_host_app, start_page_host, use_browser } from './harness.mjs';

const env = use_browser();
let host = null;
before(async () => {
  host = await start_page_host();
});
after(async () => {
  await host?.stop();
});

describe('page host', { skip: !process.env.PAGE_HOST && 'PAGE_HOST is not set' }, () => {
  test('answers commands with the token only, in the envelope of the bridge', async () => {
    const cases = [
      ['load_prefs', {}, undefined, 200, { ok: true, value: { apiBase: DEFAULT_BASE, loggedIn: false, email: '' } }],
      ['load_prefs', {}, 'Bearer wrong', 403, { ok: false, error: '令牌不对。' }],
      ['no_such_command', {}, undefined, 200, { ok: false, error: '未知命令：no_such_command。' }],
      [
        'save_local_profile',
        { email: 'a@example.test', nickname: 'x'.repeat(33), avatarDataUrl: '' },
        undefined,
        200,
        { ok: false, error: '昵称最多 32 个字。' },
      ],
    ];
    for (const [cmd, args, auth, status, body] of cases) {
      const answer = await host.invoke(cmd, args, auth);
      assert.deepEqual(answer, { status, body }, cmd);
    }
  });

  test('the page starts signed out on the login form', async () => {
    const { page, errors } = await open_host_app(env, host);
    await on_screen(page, 'auth');
    await page.waitForSelector('#login-form');
    assert.equal(await page.getAttribute('.app', 'data-bridge'), 'ok');
    // Until the API race exists on the native side its refusal shows in red.
    await page.waitForSelector('#notice.error');
    await keep_screenshot(page, 'host-login');
    assert.deepEqual(errors, []);
    await page.context().close();
  });
});
