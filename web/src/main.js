// The start of the page: the frame, and the preferences read through the bridge to show that
// the road from the page to the program and back is open.
import './style.css';

const view = {
  bridge: 'waiting', // "waiting", "ok" or "error"
  prefs: null,
  error: '',
};

export function escape_html(text) {
  return String(text)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}

function prefs_html() {
  if (view.bridge === 'waiting') return '<p class="muted">正在读取设置…</p>';
  if (view.bridge === 'error') return `<p class="error">${escape_html(view.error)}</p>`;
  const p = view.prefs;
  return (
    `<dl>` +
    `<dt>API 地址</dt><dd>${escape_html(p.apiBase)}</dd>` +
    `<dt>登录状态</dt><dd>${p.loggedIn ? `已登录 ${escape_html(p.email)}` : '未登录'}</dd>` +
    `</dl>`
  );
}

function render() {
  document.getElementById('app').innerHTML =
    `<header class="top"><img src="/brand.png" alt="" /><span>LarkspanNet</span></header>` +
    `<main class="stage"><section class="card" id="prefs" data-bridge="${view.bridge}">` +
    `<h2>设置</h2>${prefs_html()}</section></main>`;
}

async function start() {
  render();
  try {
    view.prefs = await window.HostBridge.invoke('load_prefs', {});
    view.bridge = 'ok';
  } catch (e) {
    view.bridge = 'error';
    view.error = typeof e === 'string' ? e : String(e?.message ?? e);
  }
  render();
}

start();
