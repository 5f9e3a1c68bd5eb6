// Pure helpers of the page: text escaping, error texts, account names and the small rules that
// decide screens and tabs. Nothing here touches the document, so the tests can import it.

export const APP_VERSION = 'v0.2.1';
export const DEFAULT_API_BASE = 'https://api.larkspan.net/api/v1';
export const TERMS_URL = 'https://larkspan.net/terms';
export const PRIVACY_URL = 'https://larkspan.net/privacy';
export const DOWNLOAD_URL = 'https://download.larkspan.net/download/';

/// Every screen id the page knows, besides "auth".
export const SCREENS = [
  'home',
  'nodes',
  'sub',
  'checkout',
  'dyn',
  'me',
  'settings',
  'orders',
  'tickets',
  'invite',
  'notices',
  'about',
  'terms',
  'privacy',
];

export const TABS = ['home', 'sub', 'dyn', 'me'];

/// The text made safe for HTML text and for attribute values in double or single quotes.
export function escape_html(text) {
  return String(text ?? '')
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}

function is_filled(value) {
  return typeof value === 'string' && value.trim() !== '';
}

/// What the user sees of a fault in the page's own script; the detail goes to the console.
export const SCRIPT_ERROR_TEXT = '页面出错，请重试。';

/// The user text of a rejected call: the rejection's own text, else its message, else a
/// general text. A thrown script error (a TypeError, a SyntaxError of a broken reply ...)
/// carries an English message meant for developers: it is logged, and the user gets ours.
export function error_text(rejection) {
  if (rejection instanceof Error) {
    console.error(rejection);
    return SCRIPT_ERROR_TEXT;
  }
  if (is_filled(rejection)) return rejection;
  if (rejection !== null && typeof rejection === 'object' && is_filled(rejection.message)) {
    return rejection.message;
  }
  return '请求失败。';
}

/// The tab that is highlighted while a screen is shown.
export function tab_of_screen(screen) {
  if (screen === 'sub' || screen === 'checkout') return 'sub';
  if (screen === 'dyn') return 'dyn';
  if (screen === 'home' || screen === 'nodes' || screen === 'auth') return 'home';
  return 'me';
}

/// The location hash without its "#", decoded; a hash that does not decode counts as none.
export function hash_text(hash) {
  try {
    return decodeURIComponent(String(hash ?? '').replace(/^#/, ''));
  } catch {
    return '';
  }
}

/// What the location hash (without "#") chooses at start: the fields of the view to set.
export function screen_from_hash(hash, signed_in) {
  if (!signed_in) {
    const auth = hash === 'register' || hash === 'forget' ? hash : 'login';
    return { screen: 'auth', tab: 'home', auth };
  }
  if (hash === 'logout') return { screen: 'me', tab: 'me', logoutOpen: true };
  if (hash === 'dyn-traffic') return { screen: 'dyn', tab: 'dyn', dynSegment: 'traffic' };
  if (SCREENS.includes(hash)) return { screen: hash, tab: tab_of_screen(hash) };
  return { screen: 'home', tab: 'home' };
}

/// The class of the stage that holds the screen body.
export function stage_class(signed_in, screen) {
  if (!signed_in || screen === 'auth') return 'auth-stage';
  if (['about', 'me', 'notices', 'terms', 'privacy'].includes(screen)) return 'flush';
  return 'pad';
}

/// The API base a call names: the typed one, trimmed, or the default.
export function api_base_arg(fields) {
  const base = String(fields.apiBase ?? '').trim();
  return base === '' ? DEFAULT_API_BASE : base;
}

// Which e-mail fields an auth view takes its e-mail from when its own is empty, in order.
const EMAIL_SOURCES = {
  login: ['email', 'registerEmail', 'forgetEmail'],
  register: ['registerEmail', 'email', 'forgetEmail'],
  forget: ['forgetEmail', 'email', 'registerEmail'],
};

/// Fills the e-mail of the auth view being opened from the others when it is empty, so the
/// address typed once follows the user between the three forms.
export function carry_email(fields, view) {
  const [own, first, second] = EMAIL_SOURCES[view];
  if (fields[own] !== '') return;
  const a = fields[first].trim();
  fields[own] = a !== '' ? a : fields[second].trim();
}

/// The secrets of the auth forms, emptied once they have been used.
export const SECRET_FIELDS = [
  'password',
  'registerPassword',
  'registerConfirm',
  'registerCode',
  'forgetPassword',
  'forgetConfirm',
  'forgetCode',
];

export function clear_secret_fields(fields) {
  for (const key of SECRET_FIELDS) fields[key] = '';
}

/// The first refusal of a register or reset form, or '' when it may be sent.
export function check_code_form(email, password, confirm, code) {
  if (email === '') return '请填写邮箱。';
  if (password === '') return '请填写密码。';
  if (password !== confirm) return '两次输入的密码不一致。';
  if (code === '') return '请填写邮箱验证码。';
  return '';
}

/// The text of an e-mail code button.
export function code_button_text(cooldown) {
  return cooldown > 0 ? `${cooldown}s` : '获取验证码';
}

/// The part of an address before its first "@", trimmed; "Unknown" when that is empty.
export function email_local_part(email) {
  const text = String(email ?? '');
  const at = text.indexOf('@');
  const local = (at < 0 ? text : text.slice(0, at)).trim();
  return local === '' ? 'Unknown' : local;
}

/// The address with most of its local part hidden ("ab***@example.com").
export function mask_email(email) {
  const text = String(email ?? '');
  const at = text.indexOf('@');
  if (at <= 0) return text;
  const local = Array.from(text.slice(0, at));
  const keep = local.length <= 2 ? 1 : 2;
  return `${local.slice(0, keep).join('')}***@${text.slice(at + 1)}`;
}

function own_profile(view) {
  return view.profileEmail !== '' && view.profileEmail === view.email;
}

/// The name the me and settings screens show for the signed-in account.
export function display_name(view) {
  if (own_profile(view) && view.localNick.trim() !== '') return view.localNick.trim();
  if (view.email !== '') return email_local_part(view.email);
  return '未登录';
}

export const DEFAULT_AVATAR = '/avatar-default.png';

/// The picture of the account: the local one when it belongs to the signed-in e-mail.
export function avatar_src(view) {
  if (own_profile(view) && view.localAvatar.startsWith('data:image/')) return view.localAvatar;
  return DEFAULT_AVATAR;
}

/// The nickname and avatar of the local profile as far as they belong to the signed-in e-mail.
export function own_nick(view) {
  return own_profile(view) ? view.localNick : '';
}

export function own_avatar(view) {
  return own_profile(view) ? view.localAvatar : '';
}

export function plan_chip_text(plan) {
  const text = String(plan ?? '').trim();
  return text === '' ? 'Unknown' : text;
}

/// Where an image of width x height is drawn on a size x size square so that it covers the
/// square and the overflow is cut equally on both sides.
export function cover_rect(width, height, size) {
  const scale = Math.max(size / width, size / height);
  const w = width * scale;
  const h = height * scale;
  return { x: (size - w) / 2, y: (size - h) / 2, w, h };
}

/// True when a check of a newer release should open the update dialog.
export function update_found(reply) {
  return (
    reply !== null &&
    typeof reply === 'object' &&
    reply.ok === true &&
    reply.newer === true &&
    typeof reply.latest === 'string' &&
    reply.latest !== ''
  );
}

// ---- the account's plan, traffic and expiry as the home screen and the plan shop show them ----

/// The plan of the account: "未知" for none.
export function plan_text(plan) {
  const text = String(plan ?? '');
  return text === '' || text === 'Unknown' ? '未知' : text;
}

/// The expiry of the account: the date alone when the text begins with one.
export function expires_text(expires) {
  const text = String(expires ?? '');
  if (text === '' || text === 'Unknown') return '未知';
  const date = /^\d{4}-\d{2}-\d{2}/.exec(text);
  return date ? date[0] : text;
}

const SIZE_UNITS = { B: 1, KiB: 1024, MiB: 1024 ** 2, GiB: 1024 ** 3, TiB: 1024 ** 4 };

// Bytes of a size text ("3.0 GiB"), or null.
function size_bytes(text) {
  const m = /^([0-9.]+)\s*([A-Za-z]+)$/.exec(text.trim());
  if (!m || !Object.hasOwn(SIZE_UNITS, m[2])) return null;
  const n = Number(m[1]) * SIZE_UNITS[m[2]];
  return Number.isFinite(n) ? n : null;
}

const short_units = (text) => text.trim().replace(/([KMGT])iB/g, '$1B');

/// The used and total texts of the account's traffic text and the used share (0 to 1), or
/// null when the text is not "上行 … · 下行 … · 已用 … / 总量 …".
export function parse_traffic_text(traffic) {
  const m = /^上行 (.+?) · 下行 (.+?) · 已用 (.+?) \/ 总量 (.+)$/su.exec(String(traffic ?? ''));
  if (!m) return null;
  const used = size_bytes(m[3]);
  const total = size_bytes(m[4]);
  const ratio = used !== null && total !== null && total > 0 ? Math.min(1, used / total) : 0;
  return { used: short_units(m[3]), total: short_units(m[4]), ratio };
}

/// The meter of the used traffic.
export function usage_bar(ratio) {
  const r = Number(ratio);
  const p = Math.min(100, Math.max(0, Number.isFinite(r) ? r * 100 : 0));
  return (
    `<div class="bar" role="meter" aria-label="已用流量" aria-valuemin="0" aria-valuemax="100" ` +
    `aria-valuenow="${Math.round(p)}"><i style="width:${p.toFixed(2)}%"></i></div>`
  );
}

// ---- dates and times as the board, activity and invite screens show them ----

/// A number as two digits at least ("07").
export function pad2(n) {
  return String(n).padStart(2, '0');
}

/// The local date of a Date as "YYYY-MM-DD".
export function local_day_text(date) {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

/// The local offset from UTC in seconds at a Date, east positive.
export function offset_secs(date) {
  return -date.getTimezoneOffset() * 60;
}

/// The id a clicked element names in its data-id, as a number; null unless it is finite.
export function clicked_id(el) {
  const raw = el?.dataset?.id;
  const id = typeof raw !== 'string' || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(id) ? id : null;
}

/// A click action that runs `action(id, element)` only when the element names a finite id.
export function with_clicked_id(action) {
  return (el) => {
    const id = clicked_id(el);
    if (id !== null) action(id, el);
  };
}

// ---- nodes: their flags and delay chips, on the home screen and the node list ----

/// The regions that have a flag image; every other region shows flags/other.svg.
export const FLAG_CODES = (
  'ae ar at au bd bh bn br ca ch cl cn co cz de dk eg es fi fr gb gr hk hu id ie il in it jp ' +
  'kh kr kw kz la lk mm mn mo mx my ng nl no np nz om pa pe ph pk pl pt qa ro ru sa se sg th ' +
  'tr tw ua us vn za'
).split(' ');

/// The round flag of a region code.
export function flag_image(code) {
  const file = FLAG_CODES.includes(code) ? code : 'other';
  return (
    `<img class="flag-disc" src="/flags/${file}.svg" width="40" height="40" alt="" ` +
    `draggable="false" />`
  );
}

/// The chip text of a node's delay state (undefined while untested).
export function delay_label(state) {
  if (!state) return '未测';
  if (state.phase === 'testing') return '测试中';
  if (state.phase === 'ok' && Number.isFinite(state.ms) && state.ms > 0) return `${state.ms} ms`;
  if (state.message === '超时。') return '超时';
  return '失败';
}
