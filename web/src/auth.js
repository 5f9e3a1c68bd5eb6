// From a freshly loaded page to signed in and back: the start sequence, the sign-in,
// registration and reset forms with their e-mail codes, and signing out.
import { in_client, invoke_command } from './bridge.js';
import { caches } from './caches.js';
import {
  clear_notice,
  notice_line,
  render,
  require_client,
  run_busy,
  show_notice,
  spawn,
} from './frame.js';
import { hooks } from './hooks.js';
import { start_screen_loads } from './nav.js';
import { adopt_api_base, apply_session_reply, end_session, pick_api_base } from './session.js';
import { page, view } from './state.js';
import {
  api_base_arg,
  carry_email,
  check_code_form,
  clear_secret_fields,
  code_button_text,
  error_text,
  escape_html,
  hash_text,
  screen_from_hash,
} from './util.js';

export const CODE_COOLDOWN = 60;
let cooldownTimer = null;

function apply_hash(signed_in) {
  Object.assign(view, screen_from_hash(hash_text(window.location.hash), signed_in));
}

// The first picture of the page: from here on every change renders.
function first_render() {
  page.booted = true;
  render();
}

/// The start sequence, once the document has loaded. While signed in nothing is drawn before
/// the API line, the account and the node list are known, so the user never sees a half page;
/// replies that arrive meanwhile (the local profile, say) only change the view.
export async function boot() {
  if (!in_client()) {
    page.bridge = 'none';
    apply_hash(false);
    first_render();
    return;
  }
  try {
    const prefs = await invoke_command('load_prefs');
    page.bridge = 'ok';
    adopt_api_base(prefs?.apiBase);
    if (prefs?.loggedIn !== true) {
      apply_hash(false);
      first_render();
      await pick_api_base();
      return;
    }
    await pick_api_base();
    apply_session_reply(await invoke_command('refresh_home'), false);
    if (view.loggedIn) {
      apply_hash(true);
      await hooks.load_node_list();
      spawn(() => hooks.load_board());
      caches.hydrate_screen(view.screen);
    }
  } catch (e) {
    if (page.bridge === 'waiting') page.bridge = 'error';
    page.sessionSnapshot = null;
    view.loggedIn = false;
    view.screen = 'auth';
    view.notice = error_text(e);
    view.noticeKind = 'error';
  }
  first_render();
  if (view.loggedIn) start_screen_loads();
}

// What follows every reply that may have signed the user in.
async function after_sign_in(reply) {
  apply_session_reply(reply, true);
  if (view.loggedIn) {
    await hooks.load_node_list();
    spawn(() => hooks.load_board());
  }
  if (reply?.ok === true || (reply?.email ?? '') !== '') clear_secret_fields(view.fields);
}

function refuse(text) {
  show_notice(text, 'error');
}

export function submit_login() {
  const f = view.fields;
  const email = f.email.trim();
  const password = f.password;
  if (email === '') return refuse('请填写邮箱。');
  if (password === '') return refuse('请填写密码。');
  if (!require_client()) return;
  return run_busy(async () => {
    const send = () => invoke_command('login', { email, password, apiBase: api_base_arg(f) });
    let reply = await send();
    // A network error may mean the line went down: race the lines once more and retry once.
    if (reply?.ok !== true && String(reply?.message ?? '').includes('网络错误')) {
      if (await pick_api_base()) reply = await send();
    }
    await after_sign_in(reply);
  });
}

// The typed values of the register or reset form, or the refusal of the first one missing.
function code_form(prefix) {
  const f = view.fields;
  const args = {
    email: f[`${prefix}Email`].trim(),
    password: f[`${prefix}Password`],
    confirmPassword: f[`${prefix}Confirm`],
    emailCode: f[`${prefix}Code`].trim(),
  };
  const refusal = check_code_form(args.email, args.password, args.confirmPassword, args.emailCode);
  return { args, refusal };
}

export function submit_register() {
  const { args, refusal } = code_form('register');
  if (refusal !== '') return refuse(refusal);
  if (!require_client()) return;
  return run_busy(async () => {
    const apiBase = api_base_arg(view.fields);
    const reply = await invoke_command('register', { ...args, inviteCode: '', apiBase });
    await after_sign_in(reply);
  });
}

export function submit_forget() {
  const { args, refusal } = code_form('forget');
  if (refusal !== '') return refuse(refusal);
  if (!require_client()) return;
  return run_busy(async () => {
    const f = view.fields;
    const reply = await invoke_command('forget', { ...args, apiBase: api_base_arg(f) });
    if (reply?.ok === true) {
      f.email = args.email;
      clear_secret_fields(f);
      page.sessionSnapshot = null;
      view.loggedIn = false;
      view.auth = 'login';
      view.screen = 'auth';
      view.notice = reply.message || '密码已重置。请用新密码登录。';
      view.noticeKind = 'ok';
    } else {
      view.notice = reply?.message || '重置失败。';
      view.noticeKind = 'error';
    }
  });
}

export function send_email_code(which) {
  const f = view.fields;
  const email = (which === 'forget' ? f.forgetEmail : f.registerEmail).trim();
  if (email === '') return refuse('请填写邮箱。');
  if (view.cooldown > 0) return;
  if (!require_client()) return;
  return run_busy(async () => {
    const reply = await invoke_command('send_email_verify', { email, apiBase: api_base_arg(f) });
    view.notice = reply?.message ?? '';
    view.noticeKind = reply?.ok === true ? 'ok' : 'error';
    if (reply?.ok === true) start_code_cooldown();
  });
}

/// One countdown for both forms: a code asked on one form blocks the other for the minute.
export function start_code_cooldown() {
  if (cooldownTimer !== null) clearInterval(cooldownTimer);
  view.cooldown = CODE_COOLDOWN;
  update_code_buttons();
  cooldownTimer = setInterval(() => {
    view.cooldown -= 1;
    if (view.cooldown <= 0) {
      view.cooldown = 0;
      clearInterval(cooldownTimer);
      cooldownTimer = null;
    }
    update_code_buttons();
  }, 1000);
}

export function update_code_buttons() {
  for (const el of document.querySelectorAll('[data-act="send-code"]')) {
    el.textContent = code_button_text(view.cooldown);
    el.disabled = view.busy || view.cooldown > 0;
  }
}

export function switch_auth_view(which) {
  carry_email(view.fields, which);
  view.auth = which;
  view.screen = 'auth';
  clear_notice();
  render();
}

export function logout_now() {
  return run_busy(async () => {
    const reply = await invoke_command('logout');
    end_session('logout');
    adopt_api_base(reply?.apiBase);
    clear_secret_fields(view.fields);
    clear_notice();
  });
}

function set_logout_open(open) {
  view.logoutOpen = open;
  render();
}

/// The click actions of this group, by `data-act`.
export const actions = {
  'to-register': () => switch_auth_view('register'),
  'to-forget': () => switch_auth_view('forget'),
  'to-login': () => switch_auth_view('login'),
  'send-code': (el) =>
    spawn(() => send_email_code(el.dataset.for === 'forget' ? 'forget' : 'register')),
  'logout-ask': () => set_logout_open(true),
  'logout-cancel': () => set_logout_open(false),
  'logout-confirm': () => spawn(logout_now),
};

/// The forms of this group, by id.
export const forms = {
  'login-form': () => spawn(submit_login),
  'register-form': () => spawn(submit_register),
  'forget-form': () => spawn(submit_forget),
};

// ---- rendering ----

function field(name, type, placeholder, autocomplete) {
  return (
    `<label class="field"><input name="${escape_html(name)}" type="${escape_html(type)}" ` +
    `placeholder="${escape_html(placeholder)}" autocomplete="${escape_html(autocomplete)}" ` +
    `value="${escape_html(view.fields[name])}" /></label>`
  );
}

function code_field(name, which) {
  const disabled = view.busy || view.cooldown > 0;
  return (
    `<label class="field code-field"><input name="${escape_html(name)}" type="text" inputmode="numeric" ` +
    `placeholder="验证码" autocomplete="one-time-code" spellcheck="false" ` +
    `value="${escape_html(view.fields[name])}" />` +
    `<button type="button" class="code-btn" data-act="send-code" data-for="${escape_html(which)}"` +
    `${disabled ? ' disabled' : ''}>${escape_html(code_button_text(view.cooldown))}</button></label>`
  );
}

function submit_button(text) {
  return (
    `<button type="submit" class="btn primary"${view.busy ? ' disabled' : ''}>` +
    `${escape_html(text)}</button>`
  );
}

function link_button(act, text) {
  return `<button type="button" class="link" data-act="${escape_html(act)}">${escape_html(text)}</button>`;
}

const AUTH_VIEWS = {
  login: () => ({
    heading: '登录',
    fields:
      field('email', 'email', '邮箱', 'username') +
      field('password', 'password', '密码', 'current-password'),
    submit: '登录',
    links:
      link_button('to-register', '注册') +
      '<span class="sep" aria-hidden="true">|</span>' +
      link_button('to-forget', '忘记密码'),
  }),
  register: () => ({
    heading: '注册',
    fields:
      field('registerEmail', 'email', '邮箱', 'username') +
      code_field('registerCode', 'register') +
      field('registerPassword', 'password', '密码', 'new-password') +
      field('registerConfirm', 'password', '确认密码', 'new-password'),
    submit: '注册',
    links: `<span class="muted">已有账号？</span>${link_button('to-login', '去登录')}`,
  }),
  forget: () => ({
    heading: '忘记密码',
    fields:
      field('forgetEmail', 'email', '邮箱', 'username') +
      code_field('forgetCode', 'forget') +
      field('forgetPassword', 'password', '新密码', 'new-password') +
      field('forgetConfirm', 'password', '确认密码', 'new-password'),
    submit: '重置密码',
    links: link_button('to-login', '返回登录'),
  }),
};

export function auth_screen() {
  const which = AUTH_VIEWS[view.auth] ? view.auth : 'login';
  const v = AUTH_VIEWS[which]();
  return (
    `<section class="auth" data-auth="${escape_html(which)}">` +
    `<img class="auth-logo" src="/brand.png" alt="" width="88" height="88" />` +
    `<h1>${escape_html(v.heading)}</h1>` +
    `<form id="${escape_html(which)}-form" class="auth-form" novalidate>${v.fields}${submit_button(v.submit)}</form>` +
    `<div class="auth-links">${v.links}</div>` +
    notice_line() +
    `</section>`
  );
}

function logout_dialog() {
  return (
    `<div class="modal-back" data-act="logout-cancel">` +
    `<div class="modal" data-act="stop" role="dialog" aria-modal="true">` +
    `<p class="modal-text">确定退出当前账号？</p><div class="modal-actions">` +
    `<button type="button" class="btn plain" data-act="logout-cancel">取消</button>` +
    `<button type="button" class="btn danger" data-act="logout-confirm"` +
    `${view.busy ? ' disabled' : ''}>退出</button></div></div></div>`
  );
}

/// The dialog slots of this group.
export const dialogs = { logout: () => (view.logoutOpen ? logout_dialog() : '') };
