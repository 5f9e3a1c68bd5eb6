// Me, settings and about: the local profile (nickname, avatar), the masked e-mail, the update
// dialog and the placeholder pages, against a scripted bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { encode_png } from '../src/images.mjs';
import {
  keep_screenshot,
  on_screen,
  open_app,
  reject,
  signed_in_replies,
  use_browser,
  until,
} from './harness.mjs';

const env = use_browser();

const EMAIL = 'alice@example.test';

// A 4000 x 1000 picture: green at both ends, and in the centre square red left of the middle
// and blue right of it, so the crop can be checked.
function wide_png() {
  const w = 4000;
  const h = 1000;
  const px = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const o = (y * w + x) * 4;
      const colour = x < 1500 || x >= 2500 ? [0, 200, 0] : x < 2000 ? [220, 0, 0] : [0, 0, 220];
      px.set([...colour, 255], o);
    }
  }
  return encode_png(w, h, px);
}

// Width, height and the colours at a quarter and three quarters across the middle line.
function probe_image(page, url) {
  return page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const at = (x) => Array.from(ctx.getImageData(x, c.height / 2, 1, 1).data.slice(0, 3));
    return { w: c.width, h: c.height, left: at(4), quarter: at(64), three: at(192), right: at(251) };
  }, url);
}

const near = (rgb, want) => rgb.every((v, i) => Math.abs(v - want[i]) < 40);

async function open_settings(replies, hash = 'settings') {
  const app = await open_app(env, signed_in_replies(EMAIL, replies), { hash });
  await on_screen(app.page, hash);
  return app;
}

describe('me screen', () => {
  test('shows the account, its plan and the menu; rows lead to their screens', async () => {
    const { page } = await open_settings({}, 'me');
    assert.equal(await page.textContent('.me-name'), 'alice');
    assert.equal(await page.textContent('.plan-chip'), '月付 Pro');
    await keep_screenshot(page, 'me');
    const rows = await page.$$eval('.menu .row', (els) => els.map((e) => e.textContent));
    assert.deepEqual(rows, ['公告', '账号设置', '订单', '工单', '邀请返佣', '关于', '退出登录']);
    await page.click('[data-act="go"][data-to="about"]');
    await on_screen(page, 'about');
    assert.equal(await page.getAttribute('.tab.on', 'data-tab'), 'me');
    await page.click('[data-act="tab"][data-tab="me"]');
    await on_screen(page, 'settings');
    await page.click('[data-act="back"]');
    await on_screen(page, 'me');
    await page.click('.plan-chip');
    await on_screen(page, 'sub');
    await page.context().close();
  });
});

describe('settings', () => {
  test('the account row shows the masked e-mail and the full one on click', async () => {
    const { page } = await open_settings({});
    const value = await page.textContent('[data-key="account"] .row-value');
    assert.equal(value.trim(), 'al***@example.test');
    assert.equal(await page.$('[data-key="tun-helper"]'), null, 'no TUN section off a Mac');
    await keep_screenshot(page, 'settings');
    await page.click('[data-key="account"]');
    await page.waitForSelector(`#notice >> text=账号 ${EMAIL}`);
    await page.click('[data-key="password"]');
    await page.waitForSelector('#notice >> text=请退出后，在登录页使用忘记密码。');
    await page.context().close();
  });

  test('the nickname is saved through the local profile', async () => {
    const cases = [
      { typed: ' 小明 ', reply: null, notice: '#notice.ok >> text=昵称已保存在本机。', name: '小明' },
      { typed: '', reply: null, notice: '#notice.ok >> text=已恢复为邮箱前缀。', name: 'alice' },
      { typed: 'x', reply: reject('昵称最多 32 个字。'), notice: '#notice.error >> text=昵称最多 32 个字。', name: 'alice' },
    ];
    for (const c of cases) {
      const { page, sent } = await open_settings({ save_local_profile: c.reply });
      await page.click('[data-key="nick"]');
      await page.waitForSelector('#nick-form');
      assert.equal(await page.inputValue('input[name="nick"]'), 'alice', 'the draft is the e-mail name');
      if (c.typed === ' 小明 ') await keep_screenshot(page, 'nickname-dialog');
      await page.fill('input[name="nick"]', c.typed);
      await page.click('#nick-form button[type="submit"]');
      await page.waitForSelector(c.notice);
      assert.equal(await page.isVisible('#nick-form'), false);
      assert.deepEqual(sent('save_local_profile')[0].args, {
        email: EMAIL,
        nickname: c.typed.trim(),
        avatarDataUrl: '',
      });
      const shown = await page.textContent('[data-key="nick"] .row-value');
      assert.equal(shown.trim(), c.name);
      await page.context().close();
    }
  });

  test('the nickname dialog closes on its backdrop and on cancel', async () => {
    const { page, sent } = await open_settings({});
    for (const close of [() => page.mouse.click(10, 400), () => page.click('[data-act="nick-cancel"].btn')]) {
      await page.click('[data-key="nick"]');
      await page.click('.modal-title');
      assert.equal(await page.isVisible('#nick-form'), true);
      await close();
      await page.waitForSelector('#nick-form', { state: 'detached' });
    }
    assert.equal(sent('save_local_profile').length, 0);
    await page.context().close();
  });

  test('a profile of the signed-in e-mail shows; one of another e-mail does not', async () => {
    const profiles = [
      [{ email: EMAIL, nickname: '老王', avatarDataUrl: '' }, '老王'],
      [{ email: 'bob@example.test', nickname: '鲍勃', avatarDataUrl: '' }, 'alice'],
    ];
    for (const [profile, name] of profiles) {
      const { page } = await open_settings({ load_local_profile: profile }, 'me');
      await page.waitForSelector(`.me-name >> text=${name}`);
      await page.context().close();
    }
  });

  test('the avatar is cropped to 256 x 256 from the centre and saved', async () => {
    const { page, sent } = await open_settings({
      load_local_profile: { email: EMAIL, nickname: '小明', avatarDataUrl: '' },
    });
    await page.waitForSelector('[data-key="nick"] .row-value >> text=小明');
    await page.setInputFiles('input[name="avatarFile"]', {
      name: 'wide.png',
      mimeType: 'image/png',
      buffer: wide_png(),
    });
    await page.waitForSelector('#notice.ok >> text=头像已保存在本机。');
    const saved = sent('save_local_profile')[0].args;
    assert.equal(saved.email, EMAIL);
    assert.equal(saved.nickname, '小明', 'the nickname is kept');
    assert.match(saved.avatarDataUrl, /^data:image\/jpeg;base64,/);
    const img = await probe_image(page, saved.avatarDataUrl);
    assert.equal(img.w, 256);
    assert.equal(img.h, 256);
    assert.ok(near(img.quarter, [220, 0, 0]) && near(img.three, [0, 0, 220]), JSON.stringify(img));
    assert.ok(near(img.left, [220, 0, 0]) && near(img.right, [0, 0, 220]), 'no green edge is left');
    assert.equal(await page.getAttribute('[data-key="avatar"] img', 'src'), saved.avatarDataUrl);
    assert.equal((await page.textContent('[data-key="avatar"] .row-value')).trim(), '本地图片');
    await keep_screenshot(page, 'settings-avatar');
    // A second picture right after the first shows at once.
    const tall = encode_png(10, 20, Buffer.alloc(10 * 20 * 4, 255));
    await page.setInputFiles('input[name="avatarFile"]', { name: 't.png', mimeType: 'image/png', buffer: tall });
    await until(() => sent('save_local_profile').length === 2);
    const second = sent('save_local_profile')[1].args.avatarDataUrl;
    assert.notEqual(second, saved.avatarDataUrl);
    await page.waitForSelector(`[data-key="avatar"] img[src="${second}"]`);
    await page.setInputFiles('input[name="avatarFile"]', {
      name: 'wide.png',
      mimeType: 'image/png',
      buffer: wide_png(),
    });
    await until(() => sent('save_local_profile').length === 3);
    await page.waitForSelector(`[data-key="avatar"] img[src="${saved.avatarDataUrl}"]`);
    await page.click('[data-act="back"]');
    await on_screen(page, 'me');
    assert.equal(await page.getAttribute('.avatar-lg', 'src'), saved.avatarDataUrl);
    await page.context().close();
  });

  test('a file that is no picture, or one the program refuses, shows in red', async () => {
    const { page } = await open_settings({ save_local_profile: reject('头像文件太大。') });
    await page.setInputFiles('input[name="avatarFile"]', {
      name: 'notes.txt',
      mimeType: 'text/plain',
      buffer: Buffer.from('hello'),
    });
    await page.waitForSelector('#notice.error >> text=请选择图片。');
    await page.setInputFiles('input[name="avatarFile"]', {
      name: 'broken.png',
      mimeType: 'image/png',
      buffer: Buffer.from('not a png'),
    });
    await page.waitForSelector('#notice.error >> text=无法读取图片。');
    await page.setInputFiles('input[name="avatarFile"]', {
      name: 'ok.png',
      mimeType: 'image/png',
      buffer: wide_png(),
    });
    await page.waitForSelector('#notice.error >> text=头像文件太大。');
    assert.equal((await page.textContent('[data-key="avatar"] .row-value')).trim(), 'App logo');
    await page.context().close();
  });
});

describe('about', () => {
  const NEWER = {
    ok: true,
    message: '',
    current: 'v0.2.1',
    latest: 'v0.3.0',
    newer: true,
    downloadUrl: 'https://download.example.test/v0.3.0',
  };

  test('a newer release opens the update dialog; 去下载 opens its page', async () => {
    const { page, sent } = await open_settings(
      { check_app_update: NEWER, open_https: (_a, n) => (n === 1 ? reject('无法用系统浏览器打开。没有浏览器') : null) },
      'about',
    );
    assert.equal(await page.textContent('.version'), 'v0.2.1');
    await keep_screenshot(page, 'about');
    await page.click('[data-act="check-update"]');
    await page.waitForSelector('.modal >> text=发现新版本 v0.3.0');
    assert.deepEqual(sent('check_app_update')[0].args, { current: 'v0.2.1' });
    assert.equal(await page.textContent('.modal-hint'), '当前版本 v0.2.1');
    await keep_screenshot(page, 'update-dialog');
    await page.mouse.click(10, 400);
    assert.equal(await page.isVisible('.modal'), true, 'the backdrop does not close it');
    await page.click('[data-act="update-download"]');
    await page.waitForSelector('#notice.error >> text=无法用系统浏览器打开。没有浏览器');
    assert.equal(await page.isVisible('.modal'), true);
    await page.click('[data-act="update-download"]');
    await page.waitForSelector('#notice.ok >> text=已打开下载页');
    assert.equal(await page.isVisible('.modal'), false);
    assert.deepEqual(sent('open_https').map((c) => c.args.url), [NEWER.downloadUrl, NEWER.downloadUrl]);
    await page.context().close();
  });

  test('nothing newer, no version or a failed check all say it is the latest', async () => {
    const replies = [
      { ...NEWER, newer: false },
      { ...NEWER, latest: '' },
      reject('超时'),
    ];
    for (const reply of replies) {
      const { page } = await open_settings({ check_app_update: reply }, 'about');
      await page.click('[data-act="check-update"]');
      await page.waitForSelector('#notice.ok >> text=已是最新版本');
      assert.equal(await page.isVisible('.modal'), false);
      await page.context().close();
    }
  });

  test('the terms and privacy rows open the web pages; the hashes show the placeholders', async () => {
    const { page, sent } = await open_settings({ open_https: null }, 'about');
    await page.click('[data-act="open-terms"]');
    await page.click('[data-act="open-privacy"]');
    await until(() => sent('open_https').length === 2);
    assert.deepEqual(
      sent('open_https').map((c) => new URL(c.args.url).pathname),
      ['/terms', '/privacy'],
    );
    await page.context().close();
    for (const [hash, title, text] of [
      ['terms', '用户协议', '用户协议尚未在此客户端发布。'],
      ['privacy', '隐私政策', '隐私政策尚未在此客户端发布。'],
    ]) {
      const app = await open_settings({}, hash);
      assert.equal(await app.page.textContent('.topbar h1'), title);
      assert.equal(await app.page.textContent('.text-page p:not(.notice)'), text);
      await keep_screenshot(app.page, hash);
      await app.page.context().close();
    }
  });
});
