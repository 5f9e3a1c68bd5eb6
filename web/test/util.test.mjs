// The page's pure helpers: escaping, error texts, names, screens from the hash, forms.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { create_view_state } from '../src/state.js';
import {
  DEFAULT_API_BASE,
  api_base_arg,
  avatar_src,
  carry_email,
  check_code_form,
  clear_secret_fields,
  code_button_text,
  cover_rect,
  display_name,
  email_local_part,
  error_text,
  escape_html,
  hash_text,
  mask_email,
  plan_chip_text,
  screen_from_hash,
  stage_class,
  tab_of_screen,
  update_found,
} from '../src/util.js';

test('escape_html makes every special character literal', () => {
  assert.equal(
    escape_html(`<img src=x onerror="a('&')">`),
    '&lt;img src=x onerror=&quot;a(&#39;&amp;&#39;)&quot;&gt;',
  );
  assert.equal(escape_html(null), '');
  assert.equal(escape_html(42), '42');
});

test('error_text takes the text, then the message, else a general text', () => {
  const cases = [
    ['网络断了', '网络断了'],
    [{ message: '坏了' }, '坏了'],
    [null, '请求失败。'],
    ['', '请求失败。'],
    ['   ', '请求失败。'],
    [{ message: ' ' }, '请求失败。'],
    [{ message: 3 }, '请求失败。'],
    [undefined, '请求失败。'],
  ];
  for (const [rejection, want] of cases) assert.equal(error_text(rejection), want);
});

test('error_text shows a script error as our own text and logs the error itself', (t) => {
  const logged = t.mock.method(console, 'error', () => {});
  const errors = [
    new TypeError("Cannot read properties of undefined (reading 'email')"),
    new SyntaxError('Unexpected token < in JSON at position 0'),
    new Error('坏了'),
  ];
  for (const e of errors) assert.equal(error_text(e), '页面出错，请重试。');
  assert.deepEqual(logged.mock.calls.map((c) => c.arguments[0]), errors);
});

test('tab_of_screen groups the screens under their tabs', () => {
  const cases = { sub: 'sub', checkout: 'sub', dyn: 'dyn', home: 'home', nodes: 'home',
    auth: 'home', settings: 'me', me: 'me', orders: 'me', notices: 'me', privacy: 'me' };
  for (const [screen, tab] of Object.entries(cases)) assert.equal(tab_of_screen(screen), tab);
});

test('screen_from_hash chooses the first view', () => {
  const cases = [
    ['register', false, { screen: 'auth', tab: 'home', auth: 'register' }],
    ['forget', false, { screen: 'auth', tab: 'home', auth: 'forget' }],
    ['orders', false, { screen: 'auth', tab: 'home', auth: 'login' }],
    ['register', true, { screen: 'home', tab: 'home' }],
    ['logout', true, { screen: 'me', tab: 'me', logoutOpen: true }],
    ['dyn-traffic', true, { screen: 'dyn', tab: 'dyn', dynSegment: 'traffic' }],
    ['terms', true, { screen: 'terms', tab: 'me' }],
    ['checkout', true, { screen: 'checkout', tab: 'sub' }],
    ['', true, { screen: 'home', tab: 'home' }],
  ];
  for (const [hash, signed, want] of cases) assert.deepEqual(screen_from_hash(hash, signed), want);
});

test('hash_text decodes the hash; one that does not decode counts as none', () => {
  const cases = [
    ['#about', 'about'],
    ['about', 'about'],
    ['#%E7%99%BB', '登'],
    ['', ''],
    ['#', ''],
    ['#%', ''],
    ['#%E0%A4%A', ''],
    ['#%zz', ''],
    ['#%C0%80', ''],
  ];
  for (const [hash, want] of cases) assert.equal(hash_text(hash), want, hash);
});

test('stage_class pads all but the flush screens', () => {
  assert.equal(stage_class(false, 'me'), 'auth-stage');
  assert.equal(stage_class(true, 'auth'), 'auth-stage');
  assert.equal(stage_class(true, 'about'), 'flush');
  assert.equal(stage_class(true, 'settings'), 'pad');
});

test('api_base_arg trims the typed base and falls back to the default', () => {
  assert.equal(api_base_arg({ apiBase: ' https://a.test/api/v1 ' }), 'https://a.test/api/v1');
  assert.equal(api_base_arg({ apiBase: '  ' }), DEFAULT_API_BASE);
});

test('carry_email fills an empty form e-mail from the others', () => {
  const fields = { email: ' a@x.test ', registerEmail: '', forgetEmail: 'f@x.test' };
  carry_email(fields, 'register');
  assert.equal(fields.registerEmail, 'a@x.test');
  fields.email = '';
  carry_email(fields, 'login');
  assert.equal(fields.email, 'a@x.test');
  const kept = { email: '', registerEmail: 'r@x.test', forgetEmail: 'own@x.test' };
  carry_email(kept, 'forget');
  assert.equal(kept.forgetEmail, 'own@x.test');
  const fallback = { email: '', registerEmail: '', forgetEmail: 'f@x.test' };
  carry_email(fallback, 'register');
  assert.equal(fallback.registerEmail, 'f@x.test');
});

test('clear_secret_fields keeps the e-mails and the API base', () => {
  const fields = create_view_state().fields;
  for (const key of Object.keys(fields)) fields[key] = `v-${key}`;
  clear_secret_fields(fields);
  const kept = Object.entries(fields).filter(([, v]) => v !== '').map(([k]) => k);
  assert.deepEqual(kept.sort(), ['apiBase', 'email', 'forgetEmail', 'registerEmail']);
});

test('check_code_form refuses in a fixed order', () => {
  const cases = [
    [['', '', '', ''], '请填写邮箱。'],
    [['a@x', '', 'p', ''], '请填写密码。'],
    [['a@x', 'secret1', 'secret2', ''], '两次输入的密码不一致。'],
    [['a@x', 'p', 'p', ''], '请填写邮箱验证码。'],
    [['a@x', 'p', 'p', '1234'], ''],
  ];
  for (const [args, want] of cases) assert.equal(check_code_form(...args), want);
});

test('code_button_text counts down in seconds', () => {
  assert.equal(code_button_text(59), '59s');
  assert.equal(code_button_text(0), '获取验证码');
});

test('email_local_part and mask_email', () => {
  assert.equal(email_local_part(' ab @x.test'), 'ab');
  assert.equal(email_local_part('nobody'), 'nobody');
  assert.equal(email_local_part('@x.test'), 'Unknown');
  const masks = [
    ['ab@x.test', 'a***@x.test'],
    ['a@x.test', 'a***@x.test'],
    ['alice@x.test', 'al***@x.test'],
    ['用户名@x.test', '用户***@x.test'],
    ['@x.test', '@x.test'],
    ['plain', 'plain'],
  ];
  for (const [email, want] of masks) assert.equal(mask_email(email), want);
});

test('display_name and avatar_src use the profile only for its own e-mail', () => {
  const v = create_view_state();
  assert.equal(display_name(v), '未登录');
  v.email = 'ab@x.test';
  assert.equal(display_name(v), 'ab');
  v.localNick = ' 小明 ';
  v.localAvatar = 'data:image/jpeg;base64,AA';
  v.profileEmail = 'other@x.test';
  assert.equal(display_name(v), 'ab');
  assert.equal(avatar_src(v), '/avatar-default.png');
  v.profileEmail = 'ab@x.test';
  assert.equal(display_name(v), '小明');
  assert.equal(avatar_src(v), 'data:image/jpeg;base64,AA');
  v.localAvatar = 'javascript:alert(1)';
  assert.equal(avatar_src(v), '/avatar-default.png');
  v.localNick = '  ';
  assert.equal(display_name(v), 'ab');
});

test('plan_chip_text', () => {
  assert.equal(plan_chip_text(' Pro '), 'Pro');
  assert.equal(plan_chip_text(''), 'Unknown');
});

test('cover_rect covers the square and cuts equally', () => {
  assert.deepEqual(cover_rect(4000, 1000, 256), { x: -384, y: 0, w: 1024, h: 256 });
  assert.deepEqual(cover_rect(100, 200, 256), { x: 0, y: -128, w: 256, h: 512 });
  assert.deepEqual(cover_rect(256, 256, 256), { x: 0, y: 0, w: 256, h: 256 });
});

test('update_found needs ok, newer and a version', () => {
  assert.equal(update_found({ ok: true, newer: true, latest: 'v0.3.0' }), true);
  assert.equal(update_found({ ok: true, newer: true, latest: '' }), false);
  assert.equal(update_found({ ok: true, newer: false, latest: 'v0.3.0' }), false);
  assert.equal(update_found({ ok: false, newer: true, latest: 'v0.3.0' }), false);
  assert.equal(update_found(null), false);
});
