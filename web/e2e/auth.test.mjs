// Start-up, sign-in, registration, reset, e-mail codes, logout and relogin, against a scripted
// bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  RACED_BASE,
  RACE_OK,
  gate,
  home_reply,
  keep_screenshot,
  login_failed,
  on_screen,
  open_app,
  script_error,
  signed_in_replies,
  signed_out_replies,
  stop_clock,
  until,
  use_browser,
} from './harness.mjs';

const env = use_browser();

const EMAIL = 'alice@example.test';

async function fill_login(page, email, password) {
  await page.fill('input[name="email"]', email);
  await page.fill('input[name="password"]', password);
  await page.click('#login-form button[type="submit"]');
}

describe('signed out', () => {
  test('the start picks the API line and shows the login form', async () => {
    const held = gate();
    const { page, calls } = await open_app(
      env,
      signed_out_replies({ select_api_base: () => held.promise.then(() => RACE_OK) }),
    );
    await on_screen(page, 'auth');
    await page.waitForSelector('#login-form');
    // The form is there while the race still runs.
    assert.deepEqual(calls.map((c) => c.cmd), ['load_prefs', 'select_api_base']);
    held.open();
    assert.equal(await page.textContent('.auth h1'), '登录');
    await keep_screenshot(page, 'login');
    await page.context().close();
  });

  test('a wrong password shows the panel message, a right one signs in', async () => {
    const { page, sent } = await open_app(
      env,
      signed_out_replies({
        login: (args) =>
          args.password === 'right'
            ? home_reply(args.email)
            : login_failed('登录失败。原文：HTTP 400：邮箱或密码错误'),
      }),
    );
    await page.waitForSelector('#login-form');
    await page.waitForFunction(() => window.__larkspanBridge !== undefined);
    await fill_login(page, ` ${EMAIL} `, 'wrong');
    await page.waitForSelector('#notice.error');
    assert.equal(await page.textContent('#notice'), '登录失败。原文：HTTP 400：邮箱或密码错误');
    assert.equal(await page.inputValue('input[name="password"]'), 'wrong', 'nothing is cleared');
    await keep_screenshot(page, 'login-error');

    await page.fill('input[name="password"]', 'right');
    await page.click('#login-form button[type="submit"]');
    await on_screen(page, 'home');
    const logins = sent('login');
    assert.equal(logins.length, 2);
    assert.deepEqual(logins[1].args, { email: EMAIL, password: 'right', apiBase: RACED_BASE });
    assert.equal(await page.getAttribute('.tab.on', 'data-tab'), 'home');
    await page.context().close();
  });

  test('empty fields are refused before anything is sent', async () => {
    const { page, sent } = await open_app(env, signed_out_replies());
    await page.waitForSelector('#login-form');
    const cases = [
      ['', 'x', '请填写邮箱。'],
      [EMAIL, '', '请填写密码。'],
    ];
    for (const [email, password, text] of cases) {
      await fill_login(page, email, password);
      await page.waitForSelector(`#notice.error >> text=${text}`);
    }
    await page.click('[data-act="to-register"]');
    await page.fill('input[name="registerEmail"]', EMAIL);
    await page.fill('input[name="registerPassword"]', 'secret1');
    await page.fill('input[name="registerConfirm"]', 'secret2');
    await page.fill('input[name="registerCode"]', '123456');
    await page.click('#register-form button[type="submit"]');
    await page.waitForSelector('#notice.error >> text=两次输入的密码不一致。');
    assert.equal(sent('login').length + sent('register').length, 0);
    await page.context().close();
  });

  test('the hashes open the register and reset views', async () => {
    const views = [
      ['register', '注册', 'register-form'],
      ['forget', '忘记密码', 'forget-form'],
      ['other', '登录', 'login-form'],
    ];
    for (const [hash, heading, form] of views) {
      const { page } = await open_app(env, signed_out_replies(), { hash });
      await page.waitForSelector(`#${form}`);
      assert.equal(await page.textContent('.auth h1'), heading);
      if (hash !== 'other') await keep_screenshot(page, hash);
      await page.context().close();
    }
  });

  test('a registration signs in at once', async () => {
    const { page, sent } = await open_app(
      env,
      signed_out_replies({ register: (a) => home_reply(a.email, { message: '注册成功。' }) }),
      { hash: 'register' },
    );
    await page.waitForSelector('#register-form');
    await page.fill('input[name="registerEmail"]', EMAIL);
    await page.fill('input[name="registerCode"]', ' 123456 ');
    await page.fill('input[name="registerPassword"]', 'pw');
    await page.fill('input[name="registerConfirm"]', 'pw');
    await page.click('#register-form button[type="submit"]');
    await on_screen(page, 'home');
    assert.deepEqual(sent('register')[0].args, {
      email: EMAIL,
      password: 'pw',
      confirmPassword: 'pw',
      emailCode: '123456',
      inviteCode: '',
      apiBase: RACED_BASE,
    });
    await page.context().close();
  });

  test('a reset lands on the login form with the e-mail and without the secrets', async () => {
    const { page } = await open_app(
      env,
      signed_out_replies({ forget: { ok: true, message: '密码已重置。请用新密码登录。' } }),
      { hash: 'forget' },
    );
    await page.waitForSelector('#forget-form');
    await page.fill('input[name="forgetEmail"]', EMAIL);
    await page.fill('input[name="forgetCode"]', '9999');
    await page.fill('input[name="forgetPassword"]', 'new');
    await page.fill('input[name="forgetConfirm"]', 'new');
    await page.click('#forget-form button[type="submit"]');
    await page.waitForSelector('#login-form');
    assert.equal(await page.inputValue('input[name="email"]'), EMAIL);
    assert.equal(await page.textContent('#notice.ok'), '密码已重置。请用新密码登录。');
    await page.click('[data-act="to-forget"]');
    assert.equal(await page.inputValue('input[name="forgetPassword"]'), '');
    assert.equal(await page.inputValue('input[name="forgetCode"]'), '');
    await page.context().close();
  });

  test('the e-mail code button counts down 60 s, shared by both forms', async () => {
    const { page, sent } = await open_app(
      env,
      signed_out_replies({ send_email_verify: { ok: true, message: '验证码已发送，请查收邮箱。' } }),
      { hash: 'register', before: stop_clock },
    );
    await page.waitForSelector('#register-form');
    const button = '[data-act="send-code"]';
    await page.click(button);
    await page.waitForSelector('#notice.error >> text=请填写邮箱。');
    await page.fill('input[name="registerEmail"]', EMAIL);
    await page.click(button);
    await page.waitForSelector(`${button} >> text=60s`);
    assert.deepEqual(sent('send_email_verify')[0].args, { email: EMAIL, apiBase: RACED_BASE });
    assert.equal(await page.textContent('#notice.ok'), '验证码已发送，请查收邮箱。');
    await page.clock.runFor(1000);
    assert.equal(await page.textContent(button), '59s');
    await keep_screenshot(page, 'register-countdown');

    await page.click('[data-act="to-login"]');
    await page.click('[data-act="to-forget"]');
    assert.equal(await page.inputValue('input[name="forgetEmail"]'), EMAIL);
    assert.equal(await page.textContent(button), '59s');
    assert.equal(await page.isDisabled(button), true);
    await page.clock.runFor(58_000);
    assert.equal(await page.textContent(button), '1s');
    await page.clock.runFor(1000);
    assert.equal(await page.textContent(button), '获取验证码');
    assert.equal(await page.isDisabled(button), false);
    assert.equal(sent('send_email_verify').length, 1);
    await page.context().close();
  });

  test('a failed code request shows its message and starts no countdown', async () => {
    const { page } = await open_app(
      env,
      signed_out_replies({ send_email_verify: { ok: false, message: '验证码发送失败。原文：太频繁' } }),
      { hash: 'forget' },
    );
    await page.waitForSelector('#forget-form');
    await page.fill('input[name="forgetEmail"]', EMAIL);
    await page.click('[data-act="send-code"]');
    await page.waitForSelector('#notice.error >> text=验证码发送失败。原文：太频繁');
    assert.equal(await page.textContent('[data-act="send-code"]'), '获取验证码');
    await page.context().close();
  });
});

describe('network errors at sign-in', () => {
  const NET = '登录失败。网络错误。原文：connection refused';
  const NEW_BASE = 'https://line3.example.test/api/v1';
  const cases = [
    { name: 'the retry on the new line succeeds', second: 'ok', screen: 'home' },
    { name: 'a second network error is shown without a third try', second: 'net', screen: 'auth' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page, calls, sent } = await open_app(
        env,
        signed_out_replies({
          select_api_base: (_a, n) => (n === 1 ? RACE_OK : { ...RACE_OK, apiBase: NEW_BASE }),
          login: (a, n) =>
            n === 2 && c.second === 'ok' ? home_reply(a.email, { apiBase: NEW_BASE }) : login_failed(NET),
        }),
      );
      await page.waitForSelector('#login-form');
      await page.waitForFunction(() => document.querySelector('#notice') !== null);
      await fill_login(page, EMAIL, 'pw');
      await on_screen(page, c.screen);
      if (c.screen === 'auth') await page.waitForSelector(`#notice.error >> text=${NET}`);
      const order = calls.map((x) => x.cmd).filter((x) => x === 'login' || x === 'select_api_base');
      assert.deepEqual(order, ['select_api_base', 'login', 'select_api_base', 'login']);
      assert.equal(sent('login')[0].args.apiBase, RACED_BASE);
      assert.equal(sent('login')[1].args.apiBase, NEW_BASE);
      await page.context().close();
    });
  }
});

describe('signed in', () => {
  test('a restart starts on the home frame with the account from refresh_home', async () => {
    const { page, calls } = await open_app(env, signed_in_replies(EMAIL));
    await on_screen(page, 'home');
    const order = calls.map((c) => c.cmd);
    assert.deepEqual(order.slice(0, 3), ['load_prefs', 'select_api_base', 'refresh_home']);
    await page.click('[data-act="tab"][data-tab="me"]');
    await on_screen(page, 'settings');
    await page.click('[data-act="back"]');
    await on_screen(page, 'me');
    assert.equal(await page.textContent('.me-name'), 'alice');
    assert.equal(await page.textContent('.plan-chip'), '月付 Pro');
    await page.context().close();
  });

  test('a failed refresh keeps the session with the failure in red', async () => {
    const failed = { ...home_reply(EMAIL), ok: false, message: '刷新失败。网络错误。', plan: '' };
    const { page } = await open_app(env, signed_in_replies(EMAIL, { refresh_home: failed }), {
      hash: 'me',
    });
    await on_screen(page, 'me');
    assert.equal(await page.textContent('#notice.error'), '刷新失败。网络错误。');
    assert.equal(await page.textContent('.plan-chip'), 'Unknown');
    await page.context().close();
  });

  test('the hashes choose the first screen', async () => {
    const cases = [
      ['register', 'home'],
      ['about', 'about'],
      ['dyn-traffic', 'dyn'],
    ];
    for (const [hash, screen] of cases) {
      const { page } = await open_app(env, signed_in_replies(EMAIL), { hash });
      await on_screen(page, screen);
      await page.context().close();
    }
  });

  test('a hash that does not decode counts as none', async () => {
    for (const hash of ['%', '%E0%A4%A']) {
      const signed_in = await open_app(env, signed_in_replies(EMAIL), { hash });
      await on_screen(signed_in.page, 'home');
      assert.equal(await signed_in.page.evaluate(() => location.hash), `#${hash}`);
      assert.equal(await signed_in.page.isVisible('#notice'), false, 'no error is shown');
      assert.deepEqual(signed_in.sent('pageerror'), []);
      await signed_in.context.close();

      const signed_out = await open_app(env, signed_out_replies(), { hash });
      await signed_out.page.waitForSelector('#login-form');
      // The start goes on to pick the API line.
      await until(() => signed_out.sent('select_api_base').length === 1);
      assert.equal(await signed_out.page.isVisible('#notice'), false, 'no error is shown');
      assert.deepEqual(signed_out.sent('pageerror'), []);
      await signed_out.context.close();
    }
  });

  test('#logout opens the dialog; cancel, backdrop and confirm', async () => {
    const { page, sent } = await open_app(
      env,
      signed_in_replies(EMAIL, {
        logout: { apiBase: 'https://after.example.test/api/v1', loggedIn: false, email: '' },
        login: (a) => home_reply(a.email),
      }),
      { hash: 'logout' },
    );
    await on_screen(page, 'me');
    await page.waitForSelector('.modal >> text=确定退出当前账号？');
    await keep_screenshot(page, 'logout-dialog');
    await page.click('.modal-text');
    assert.equal(await page.isVisible('.modal'), true, 'a click inside the box keeps it');
    await page.mouse.click(20, 20);
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.click('[data-act="logout-ask"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.click('[data-act="logout-ask"]');
    await page.click('[data-act="logout-confirm"]');
    await page.waitForSelector('#login-form');
    assert.equal(sent('logout').length, 1);
    assert.equal(await page.getAttribute('.tab.on', 'data-tab'), 'home');
    await fill_login(page, EMAIL, 'pw');
    await on_screen(page, 'home');
    assert.equal(sent('login')[0].args.apiBase, 'https://after.example.test/api/v1');
    await page.context().close();
  });

  test('a rejected logout keeps the session and the dialog', async () => {
    const { page } = await open_app(
      env,
      signed_in_replies(EMAIL, { logout: { __reject: '无法删除会话文件。' } }),
      { hash: 'logout' },
    );
    await page.waitForSelector('.modal');
    await page.click('[data-act="logout-confirm"]');
    await page.waitForSelector('#notice.error >> text=无法删除会话文件。');
    assert.equal(await page.isVisible('.modal'), true);
    await page.context().close();
  });
});

describe('relogin', () => {
  // Signs in through the form, so the typed e-mail is what must stay.
  const cases = [
    ['refresh_home', async (page) => page.click('[data-act="refresh"]')],
    [
      'load_tickets',
      async (page) => {
        await page.click('[data-act="tab"][data-tab="me"]');
        await page.click('[data-act="back"]');
        await page.click('[data-act="go"][data-to="tickets"]');
      },
    ],
  ];
  for (const [cmd, trigger] of cases) {
    test(`relogin from ${cmd} returns to the login form with the e-mail kept`, async () => {
      const gone = { ok: false, relogin: true, message: '' };
      const { page } = await open_app(
        env,
        signed_out_replies({
          login: (a) => home_reply(a.email),
          refresh_home: gone,
          load_tickets: gone,
        }),
      );
      await page.waitForSelector('#login-form');
      await fill_login(page, EMAIL, 'pw');
      await on_screen(page, 'home');
      await trigger(page);
      await page.waitForSelector('#login-form');
      assert.equal(await page.textContent('#notice.error'), '请重新登录。');
      assert.equal(await page.inputValue('input[name="email"]'), EMAIL);
      assert.equal(await page.inputValue('input[name="password"]'), '');
      await page.context().close();
    });
  }
});

describe('script errors', () => {
  const BROKEN = 'Unexpected token < in JSON at position 0';
  const cases = [
    {
      name: 'at the start',
      replies: signed_out_replies({ load_prefs: script_error(BROKEN) }),
      act: async () => {},
    },
    {
      name: 'at a sign-in',
      replies: signed_out_replies({ login: script_error(BROKEN) }),
      act: (page) => fill_login(page, EMAIL, 'pw'),
    },
    {
      name: 'in an about row',
      replies: signed_in_replies(EMAIL, { open_https: script_error(BROKEN) }),
      hash: 'about',
      act: (page) => page.click('[data-act="open-terms"]'),
    },
    {
      // Its refusals are shown as they come, but not a script error.
      name: 'at the removal of the TUN service',
      replies: signed_in_replies(EMAIL, { uninstall_tun_helper: script_error(BROKEN) }),
      hash: 'settings',
      mac: true,
      act: (page) => page.click('[data-key="tun-helper"]'),
    },
  ];
  for (const c of cases) {
    test(`${c.name} they show our own text and keep the detail in the console`, async () => {
      const context = c.mac
        ? await env.browser.newContext({
            viewport: { width: 414, height: 860 },
            userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15',
          })
        : undefined;
      const { page, logged } = await open_app(env, c.replies, { hash: c.hash, context });
      await page.waitForSelector('.app');
      await c.act(page);
      await page.waitForSelector('#notice.error');
      assert.equal(await page.textContent('#notice'), '页面出错，请重试。');
      assert.ok(logged.some((text) => text.includes(BROKEN)), `logged: ${logged}`);
      await page.context().close();
    });
  }
});

describe('outside the client', () => {
  test('without the bridge the login form shows and refresh says so', async () => {
    const page = await env.browser.newPage({ viewport: { width: 414, height: 860 } });
    await page.goto(env.server.url);
    await page.waitForSelector('#login-form');
    await page.click('[data-act="refresh"]');
    await page.waitForSelector('#notice:not(.error):not(.ok) >> text=请在 LarkspanNet 客户端中操作。');
    await page.close();
  });
});
