// The screens under the tab "我的": me, settings, about and the two placeholder pages, with the
// local profile (nickname and avatar kept on this machine only) and the update check.
import { in_client, invoke_command } from './bridge.js';
import { clear_notice, notice_line, render, show_notice, spawn } from './frame.js';
import { hooks } from './hooks.js';
import { icon_chevron_right } from './icons.js';
import { navigate } from './nav.js';
import { page, view } from './state.js';
import {
  APP_VERSION,
  DEFAULT_AVATAR,
  DOWNLOAD_URL,
  PRIVACY_URL,
  TERMS_URL,
  avatar_src,
  cover_rect,
  display_name,
  email_local_part,
  error_text,
  escape_html,
  mask_email,
  own_avatar,
  own_nick,
  plan_chip_text,
  update_found,
} from './util.js';

const AVATAR_SIZE = 256;
const AVATAR_QUALITY = 0.85;

function clear_profile_fields() {
  view.localNick = '';
  view.localAvatar = '';
  view.profileEmail = '';
  view.nickOpen = false;
  view.nickDraft = '';
}

/// Loads the local profile for the signed-in e-mail; a profile of another e-mail is not shown.
async function fetch_local_profile() {
  const email = page.sessionSnapshot?.email ?? '';
  if (!in_client() || email === '') return;
  try {
    const profile = await invoke_command('load_local_profile');
    // The session may have ended or changed while the file was read.
    if ((page.sessionSnapshot?.email ?? '') !== email) return;
    if (profile?.email === email) {
      view.localNick = profile.nickname ?? '';
      view.localAvatar = profile.avatarDataUrl ?? '';
    } else {
      view.localNick = '';
      view.localAvatar = '';
    }
    view.profileEmail = email;
  } catch (e) {
    view.notice = error_text(e);
    view.noticeKind = 'error';
  }
  if (view.screen === 'me' || view.screen === 'settings') render();
}

/// Saves the profile of the signed-in e-mail; a rejection passes on to the caller. False when
/// nothing could be saved here, and when the session ended before the answer came: the answer
/// then belongs to an account that is gone, and neither its profile nor its outcome is shown.
export async function store_local_profile(nickname, avatar) {
  const email = page.sessionSnapshot?.email ?? '';
  if (!in_client() || email === '') {
    show_notice('请在 LarkspanNet 客户端中保存。', 'idle');
    return false;
  }
  const session = page.sessionGen;
  try {
    await invoke_command('save_local_profile', { email, nickname, avatarDataUrl: avatar });
  } catch (e) {
    if (page.sessionGen !== session) return false;
    throw e;
  }
  if (page.sessionGen !== session) return false;
  view.localNick = nickname;
  view.localAvatar = avatar;
  view.profileEmail = email;
  return true;
}

function open_nickname() {
  if (!in_client()) {
    show_notice('请在 LarkspanNet 客户端中修改昵称。', 'idle');
    return;
  }
  const draft = own_nick(view);
  view.nickDraft = draft.trim() !== '' ? draft : view.email ? email_local_part(view.email) : '';
  view.nickOpen = true;
  render();
}

// The nickname save in flight (a token), or null. The dialog stays on screen until the save
// has answered, so a second press of "保存" meanwhile must not send the profile again.
let nickSaving = null;

async function save_nickname(form) {
  if (nickSaving !== null) return;
  const mine = (nickSaving = {});
  const nickname = String(form.elements.nick?.value ?? '').trim();
  const avatar = own_avatar(view);
  view.nickOpen = false;
  try {
    if (!(await store_local_profile(nickname, avatar))) return;
    render();
    show_notice(nickname !== '' ? '昵称已保存在本机。' : '已恢复为邮箱前缀。', 'ok');
  } catch (e) {
    render();
    show_notice(error_text(e), 'error');
  } finally {
    if (nickSaving === mine) nickSaving = null;
  }
}

/// A picture file as a 256 x 256 JPEG data URL of its centre.
export function avatar_data_url(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(url);
      const canvas = document.createElement('canvas');
      canvas.width = AVATAR_SIZE;
      canvas.height = AVATAR_SIZE;
      const ctx = canvas.getContext('2d');
      if (!ctx) {
        reject('无法处理图片。');
        return;
      }
      const r = cover_rect(img.naturalWidth, img.naturalHeight, AVATAR_SIZE);
      ctx.drawImage(img, r.x, r.y, r.w, r.h);
      resolve(canvas.toDataURL('image/jpeg', AVATAR_QUALITY));
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject('无法读取图片。');
    };
    img.src = url;
  });
}

/// The change of the hidden file input.
export async function on_avatar_file(input) {
  const file = input.files?.[0];
  input.value = '';
  if (!file) return;
  if (!String(file.type).startsWith('image/')) {
    show_notice('请选择图片。', 'error');
    return;
  }
  try {
    const data = await avatar_data_url(file);
    if (!(await store_local_profile(own_nick(view), data))) return;
    render();
    show_notice('头像已保存在本机。', 'ok');
  } catch (e) {
    show_notice(error_text(e), 'error');
  }
}

/// Asks the system browser to open a page; true when it was handed over.
export async function open_external(url) {
  if (!in_client()) {
    show_notice('请在 LarkspanNet 客户端中打开。', 'error');
    return false;
  }
  try {
    await invoke_command('open_https', { url });
    return true;
  } catch (e) {
    show_notice(error_text(e), 'error');
    return false;
  }
}

export async function check_update() {
  if (!in_client()) {
    show_notice('请在 LarkspanNet 客户端中检查更新。', 'error');
    return;
  }
  show_notice('正在检查更新…', 'idle');
  let reply = null;
  try {
    reply = await invoke_command('check_app_update', { current: APP_VERSION });
  } catch {
    // A failed check looks like one that found nothing newer.
  }
  if (update_found(reply)) {
    view.updateLatest = reply.latest;
    view.updateDownloadUrl = reply.downloadUrl || DOWNLOAD_URL;
    view.updateOpen = true;
    clear_notice();
    render();
  } else {
    show_notice('已是最新版本', 'ok');
  }
}

export async function open_download_page() {
  if (await open_external(view.updateDownloadUrl || DOWNLOAD_URL)) {
    view.updateOpen = false;
    render();
    show_notice('已打开下载页', 'ok');
  }
}

async function remove_tun_helper() {
  if (!in_client()) {
    show_notice('请在 LarkspanNet 客户端中移除 TUN 权限服务。', 'idle');
    return;
  }
  try {
    const text = await invoke_command('uninstall_tun_helper');
    show_notice(String(text ?? ''), 'ok');
  } catch (e) {
    // The program's refusal is shown as it is; a script error still gets our own text.
    show_notice(e instanceof Error ? error_text(e) : String(e), 'error');
  }
}

function on_setting_row(key) {
  switch (key) {
    case 'avatar':
      if (!in_client()) {
        show_notice('请在 LarkspanNet 客户端中修改头像。', 'idle');
      } else {
        document.querySelector('input[name="avatarFile"]')?.click();
      }
      return;
    case 'nick':
      open_nickname();
      return;
    case 'account':
      show_notice(view.email ? `账号 ${view.email}` : '暂无账号。', 'idle');
      return;
    case 'password':
      show_notice('请退出后，在登录页使用忘记密码。', 'idle');
      return;
    case 'about':
      navigate('about');
      return;
    case 'tun-helper':
      spawn(remove_tun_helper);
      return;
  }
}

function close_dialog(flag) {
  view[flag] = false;
  render();
}

/// The click actions of this group, by `data-act`.
export const actions = {
  set: (el) => on_setting_row(el.dataset.key),
  'nick-cancel': () => close_dialog('nickOpen'),
  'open-terms': () => spawn(() => open_external(TERMS_URL)),
  'open-privacy': () => spawn(() => open_external(PRIVACY_URL)),
  'check-update': () => spawn(check_update),
  'update-close': () => close_dialog('updateOpen'),
  'update-download': () => spawn(open_download_page),
};

/// The forms of this group, by id.
export const forms = { 'nick-form': (form) => spawn(() => save_nickname(form)) };

/// Typed text of this group kept in the view, so a render by any reply keeps it: input name
/// -> view field.
export const inputs = { nick: 'nickDraft' };

/// Changes of inputs of this group, by input name.
export const changes = { avatarFile: (input) => spawn(() => on_avatar_file(input)) };

/// The hooks this group provides.
export const provides = { fetch_local_profile };

/// This group's part of ending a session: the local profile of the account is forgotten.
export function reset() {
  clear_profile_fields();
  nickSaving = null;
}

// ---- rendering ----

function is_mac() {
  const nav = typeof navigator === 'undefined' ? {} : navigator;
  return /mac/i.test(String(nav.platform ?? '')) || /mac/i.test(String(nav.userAgent ?? ''));
}

function menu_row(label, attrs, { dot = false, value = '' } = {}) {
  return (
    `<button type="button" class="row" ${attrs}>` +
    `<span class="row-label">${dot ? '<i class="dot" aria-hidden="true"></i>' : ''}` +
    `${escape_html(label)}</span><span class="row-value">${value}${icon_chevron_right()}</span>` +
    `</button>`
  );
}

const go = (to) => `data-act="go" data-to="${escape_html(to)}"`;

function me_screen() {
  const src = avatar_src(view);
  return (
    `<section class="me">${notice_line()}<div class="me-head">` +
    `<img class="avatar-lg${src === DEFAULT_AVATAR ? '' : ' custom'}" src="${escape_html(src)}" ` +
    `alt="" width="96" height="96" />` +
    `<h1 class="me-name">${escape_html(display_name(view))}</h1>` +
    `<button type="button" class="plan-chip" data-act="tab" data-tab="sub">` +
    `${escape_html(plan_chip_text(view.plan))}</button></div>` +
    `<div class="card menu">` +
    menu_row('公告', go('notices'), { dot: hooks.board_has_unread() }) +
    menu_row('账号设置', go('settings')) +
    menu_row('订单', go('orders')) +
    menu_row('工单', go('tickets')) +
    menu_row('邀请返佣', go('invite')) +
    menu_row('关于', go('about')) +
    `<button type="button" class="row danger-row" data-act="logout-ask">` +
    `<span class="row-label">退出登录</span></button>` +
    `</div></section>`
  );
}

function setting_row(key, label, value = '') {
  return menu_row(label, `data-act="set" data-key="${escape_html(key)}"`, { value });
}

function settings_screen() {
  const src = avatar_src(view);
  const avatar_label = src === DEFAULT_AVATAR ? 'App logo' : '本地图片';
  const avatar_value =
    `<img class="avatar-sm" src="${escape_html(src)}" alt="" width="28" height="28" />` +
    `<span>${escape_html(avatar_label)}</span>`;
  const value = (text) => `<span>${escape_html(text)}</span>`;
  const mac = is_mac()
    ? `<h3 class="section-title">TUN</h3><div class="card">` +
      setting_row('tun-helper', '移除 TUN 权限服务') +
      `</div><p class="hint">把应用拖进废纸篓不会移除这项服务。</p>`
    : '';
  return (
    `<section class="settings">${view.notice !== '' ? notice_line() : ''}` +
    `<h3 class="section-title">基本信息</h3><div class="card">` +
    setting_row('avatar', '修改头像', avatar_value) +
    setting_row('nick', '修改昵称', value(display_name(view))) +
    setting_row('account', '账号', value(view.email ? mask_email(view.email) : '—')) +
    `</div><input class="file-input" type="file" name="avatarFile" accept="image/*" hidden />` +
    `<h3 class="section-title">安全</h3><div class="card">` +
    setting_row('password', '登录密码') +
    setting_row('about', '关于我们') +
    `</div>${mac}</section>`
  );
}

function about_screen() {
  const row = (act, label, value = '') =>
    menu_row(label, `data-act="${escape_html(act)}"`, { value: value ? `<span>${escape_html(value)}</span>` : '' });
  return (
    `<section class="about">${view.notice !== '' ? `<div class="pad-notice">${notice_line()}</div>` : ''}` +
    `<div class="about-head"><div class="logo-tile"><img src="/brand.png" alt="" width="64" ` +
    `height="64" /></div><h1>LarkspanNet</h1><p class="version">${escape_html(APP_VERSION)}</p></div>` +
    `<div class="card menu">` +
    row('open-terms', '用户协议') +
    row('open-privacy', '隐私政策') +
    row('check-update', '检查更新', APP_VERSION) +
    `</div></section>`
  );
}

function placeholder_screen(text) {
  return `<section class="text-page">${notice_line()}<p>${escape_html(text)}</p></section>`;
}

function nickname_dialog() {
  return (
    `<div class="modal-back" data-act="nick-cancel">` +
    `<form id="nick-form" class="modal" data-act="stop" role="dialog" aria-modal="true" novalidate>` +
    `<h2 class="modal-title">修改昵称</h2>` +
    `<label class="field"><input name="nick" type="text" maxlength="32" autocomplete="off" ` +
    `value="${escape_html(view.nickDraft)}" /></label><div class="modal-actions">` +
    `<button type="button" class="btn plain" data-act="nick-cancel">取消</button>` +
    `<button type="submit" class="btn primary small">保存</button></div></form></div>`
  );
}

function update_dialog() {
  return (
    `<div class="modal-back">` +
    `<div class="modal" data-act="stop" role="dialog" aria-modal="true">` +
    `<h2 class="modal-title">${escape_html(`发现新版本 ${view.updateLatest}`)}</h2>` +
    `<p class="modal-hint">${escape_html(`当前版本 ${APP_VERSION}`)}</p><div class="modal-actions">` +
    `<button type="button" class="btn plain" data-act="update-close">关闭</button>` +
    `<button type="button" class="btn primary small" data-act="update-download">去下载</button>` +
    `</div></div></div>`
  );
}

/// The screens of this group: the body of each, by screen id.
export const screens = {
  me: me_screen,
  settings: settings_screen,
  about: about_screen,
  terms: () => placeholder_screen('用户协议尚未在此客户端发布。'),
  privacy: () => placeholder_screen('隐私政策尚未在此客户端发布。'),
};

/// The dialog slots of this group.
export const dialogs = {
  nickname: () => (view.nickOpen ? nickname_dialog() : ''),
  update: () => (view.updateOpen ? update_dialog() : ''),
};
