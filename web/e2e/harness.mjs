// What the page tests share: a small static server for the built page, Debian's chromium
// driven by playwright-core, and a scripted bridge in place of the program's one.
//
// Environment: PAGE_DIR (the built page; default web/dist), ARTIFACT_DIR (where screenshots
// go; default build/artifacts/page), CHROMIUM (the browser; default the chromium on PATH).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { after, before } from 'node:test';

import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
export const PAGE_DIR = resolve(process.env.PAGE_DIR || join(repo, 'web', 'dist'));
export const ARTIFACT_DIR = resolve(process.env.ARTIFACT_DIR || join(repo, 'build', 'artifacts', 'page'));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

/// Serves the built page on 127.0.0.1 at a free port; gives {url, close}.
export async function start_server(dir = PAGE_DIR) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(dir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dir)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

function chromium_path() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    return '/usr/bin/chromium';
  }
}

export function launch() {
  return chromium.launch({
    executablePath: chromium_path(),
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

/// A reply table entry that rejects the call with this text.
export function reject(text) {
  return { __reject: text };
}

/// A reply table entry that makes the bridge throw a script error with this message, as the
/// program's bridge does when it cannot read an answer.
export function script_error(message) {
  return { __script_error: message };
}

/// A promise with its resolve at hand, to hold a reply back until the test lets it go.
export function gate() {
  let open;
  const promise = new Promise((ok) => (open = ok));
  return { promise, open };
}

/// A reply that waits for its gate: `reply` for the reply table, `open()` to let it go;
/// `answered` turns true once the page has been handed it.
export function held(value) {
  const g = gate();
  const h = { ...g, answered: false };
  h.reply = () =>
    g.promise.then(() => {
      h.answered = true;
      return value;
    });
  return h;
}

/// One task of the page's event loop, also while its clock is stopped (timers are then still).
export function settle(page) {
  return page.evaluate(
    () =>
      new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => r();
        c.port2.postMessage(0);
      }),
  );
}

// Runs in the page before its script: the bridge hands every call to the test.
const BRIDGE_SCRIPT = `
  Object.defineProperty(window, 'HostBridge', {
    value: Object.freeze({
      invoke(command, args = {}) {
        return window.__larkspanBridge(command, args).then((answer) => {
          if (answer.ok) return answer.value;
          if (answer.scriptError) throw new SyntaxError(answer.scriptError);
          throw answer.error;
        });
      },
    }),
  });
`;

/// The server and the browser of one test file, started before its tests and stopped after:
/// {server, browser}.
export function use_browser() {
  const env = {};
  before(async () => {
    env.server = await start_server();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

/// A new page in its own context (or the given one) at 414 x 860 whose bridge answers from
/// `replies`: per command a value, a function (args, n-th call) giving a value or a promise of
/// one, reject(text) or script_error(message). Every call is recorded in `calls` as {cmd,
/// args}, and so are the page's uncaught errors ({cmd: 'pageerror'}); `logged` collects the
/// texts the page logs as errors on the console.
export async function open_app(env, replies, { hash = '', context, before: prepare } = {}) {
  const ctx =
    context ??
    (await env.browser.newContext({ viewport: { width: 414, height: 860 }, deviceScaleFactor: 2 }));
  const page = await ctx.newPage();
  const calls = [];
  const counts = {};
  page.on('pageerror', (e) => calls.push({ cmd: 'pageerror', args: String(e) }));
  const logged = [];
  page.on('console', (m) => {
    if (m.type() === 'error') logged.push(m.text());
  });
  await page.exposeFunction('__larkspanBridge', async (cmd, args) => {
    calls.push({ cmd, args });
    counts[cmd] = (counts[cmd] ?? 0) + 1;
    if (!(cmd in replies)) return { ok: false, error: `no reply for ${cmd}` };
    let value = replies[cmd];
    if (typeof value === 'function') value = await value(args, counts[cmd]);
    if (value && typeof value === 'object' && '__reject' in value) {
      return { ok: false, error: value.__reject };
    }
    if (value && typeof value === 'object' && '__script_error' in value) {
      return { ok: false, scriptError: value.__script_error };
    }
    return { ok: true, value: value ?? null };
  });
  await page.addInitScript(BRIDGE_SCRIPT);
  if (prepare) await prepare(page);
  await page.goto(env.server.url + (hash ? `#${hash}` : ''));
  const sent = (cmd) => calls.filter((c) => c.cmd === cmd);
  return { page, calls, sent, logged, context: ctx };
}

/// Puts the page's clock under the test's control, stopped: time moves only by runFor.
export async function stop_clock(page) {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
}

/// Keeps a screenshot of the page as ARTIFACT_DIR/<name>.png.
export async function keep_screenshot(page, name) {
  mkdirSync(ARTIFACT_DIR, { recursive: true });
  await page.screenshot({ path: join(ARTIFACT_DIR, `${name}.png`) });
}

// ---- canned replies ----

export const DEFAULT_BASE = 'https://api.larkspan.net/api/v1';
export const RACED_BASE = 'https://line2.example.test/api/v1';

export const PREFS_OUT = { apiBase: DEFAULT_BASE, loggedIn: false, email: '' };
export const prefs_in = (email) => ({ apiBase: RACED_BASE, loggedIn: true, email });

export const RACE_OK = {
  ok: true,
  message: '',
  apiBase: RACED_BASE,
  winnerId: 'line2',
  origin: 'https://line2.example.test',
};

export function home_reply(email, extra = {}) {
  return {
    ok: true,
    relogin: false,
    message: '登录成功。',
    email,
    plan: '月付 Pro',
    traffic: '上行 1.0 GB · 下行 2.0 GB · 已用 3.0 GB / 总量 100 GB',
    expires: '2027-01-01 00:00 UTC',
    resetDay: '1',
    apiBase: RACED_BASE,
    kernel: '未连接。mihomo 尚未启动。',
    ...extra,
  };
}

export function login_failed(message) {
  return {
    ok: false,
    relogin: false,
    message,
    email: '',
    plan: '',
    traffic: '',
    expires: '',
    resetDay: '',
    apiBase: RACED_BASE,
    kernel: '未连接。mihomo 尚未启动。',
  };
}

export const EMPTY_PROFILE = { email: '', nickname: '', avatarDataUrl: '' };

/// The replies of a start while signed in as `email`.
export function signed_in_replies(email, extra = {}) {
  return {
    load_prefs: prefs_in(email),
    select_api_base: RACE_OK,
    refresh_home: home_reply(email, { message: '' }),
    load_local_profile: EMPTY_PROFILE,
    save_local_profile: null,
    ...extra,
  };
}

/// The replies of a start while signed out.
export function signed_out_replies(extra = {}) {
  return {
    load_prefs: PREFS_OUT,
    select_api_base: RACE_OK,
    load_local_profile: EMPTY_PROFILE,
    ...extra,
  };
}

/// Waits until the page shows the given screen ("auth", "home", "me", ...).
export function on_screen(page, screen) {
  return page.waitForSelector(`.app[data-screen="${screen}"]`);
}

/// From a signed-in screen to the me screen, then to the tickets screen through its row.
export async function visit_tickets(page) {
  await page.click('[data-act="tab"][data-tab="me"]');
  await page.click('[data-act="back"][data-to="me"]');
  await on_screen(page, 'me');
  await page.click('[data-act="go"][data-to="tickets"]');
  await on_screen(page, 'tickets');
}

/// Polls until `check()` is true (or fails after `ms`).
export async function until(check, ms = 5000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`condition not met within ${ms} ms: ${check}`);
    await new Promise((r) => setImmediate(r));
  }
}

// ---- the page test host (the real native side) ----

/// Starts tools/page-host (path in PAGE_HOST) with a configuration folder of its own, or with
/// `config` (the caller's: it outlives the host, so a second host can start on it), and with
/// `settings` (an object written to a settings override file) when given; gives {url, base,
/// token, config, lines, invoke(cmd, args), kill(signal), stop()}, or null when PAGE_HOST is not set. `lines`
/// collects what the host prints ("page-host: open URL", ...).
export async function start_page_host(extra_args = [], { config, settings } = {}) {
  const host = process.env.PAGE_HOST;
  if (!host) return null;
  const own = !config;
  config ??= mkdtempSync(join(tmpdir(), 'page-host-'));
  const args = [...extra_args];
  if (settings) {
    const file = join(config, 'settings-override.json');
    writeFileSync(file, JSON.stringify(settings));
    args.push('--settings', file);
  }
  // Only the settings decide the transport and the peers, never the developer's environment.
  const child_env = { ...process.env, XDG_CONFIG_HOME: config };
  for (const name of ['LARKSPAN_SEC_PASSWORD', 'LARKSPAN_ENCRYPT_RESPONSE']) delete child_env[name];
  const child = spawn(host, args, { env: child_env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  const url = await new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      const m = /^page-host: (http:\/\/127\.0\.0\.1:\d+\/\?token=\w+)$/.exec(line);
      if (m) ok(m[1]);
    });
    child.on('exit', (code) => fail(new Error(`page host ended with ${code}`)));
  });
  const parsed = new URL(url);
  const token = parsed.searchParams.get('token');
  const base = `${parsed.origin}/`;
  return {
    url,
    base,
    token,
    config,
    lines,
    invoke: async (cmd, args = {}, auth = `Bearer ${token}`) => {
      const res = await fetch(`${base}invoke`, {
        method: 'POST',
        headers: { Authorization: auth, 'content-type': 'application/json' },
        body: JSON.stringify({ cmd, args }),
      });
      return { status: res.status, body: await res.json() };
    },
    // Kills the host with `signal` and waits until it has ended; gives the signal it ended by.
    kill: async (signal) => {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((ok) => child.on('exit', ok));
        child.kill(signal);
        await ended;
      }
      return child.signalCode;
    },
    // Stopping twice is harmless.
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((ok) => child.on('exit', ok));
        child.kill('SIGTERM');
        await ended;
      }
      if (own) rmSync(config, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its script: the bridge carries every call to the page host.
const HOST_BRIDGE_SCRIPT = `
  (() => {
    const token = new URLSearchParams(location.search).get('token');
    Object.defineProperty(window, 'HostBridge', {
      value: Object.freeze({
        async invoke(cmd, args = {}) {
          const res = await fetch('/invoke', {
            method: 'POST',
            headers: { Authorization: 'Bearer ' + token, 'content-type': 'application/json' },
            body: JSON.stringify({ cmd, args }),
          });
          const answer = await res.json();
          if (answer.ok) return answer.value;
          throw answer.error;
        },
      }),
    });
  })();
`;

/// A page at 414 x 860 served by the page host, its bridge carried to the real dispatcher.
/// `before(page)` runs before the page is opened (to wait for a request, say).
export async function open_host_app(env, host, { hash = '', before: prepare } = {}) {
  const ctx = await env.browser.newContext({ viewport: { width: 414, height: 860 }, deviceScaleFactor: 2 });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(HOST_BRIDGE_SCRIPT);
  if (prepare) await prepare(page);
  await page.goto(host.url + (hash ? `#${hash}` : ''));
  return { page, errors, context: ctx };
}

// ---- the real fake panel and the service's website on loopback ----

const TLS_DIR = join(repo, 'tests', 'fixtures', 'tls');
/// The certificate authority of the test certificate (valid for 127.0.0.1 and localhost).
export const TEST_CA_FILE = join(TLS_DIR, 'ca.pem');

/// Starts the fake panel program (path in FAKE_PANEL) over HTTPS with the test certificate,
/// the transport password and the accounts ("email:password"), serving `subscription` (YAML)
/// when given; gives {api_base, host, command(line) → its answer line, requests(endpoint) →
/// what arrived there, stop()}, or null when FAKE_PANEL is not set.
export async function start_fake_panel({ password, accounts = [], subscription }) {
  const program = process.env.FAKE_PANEL;
  if (!program) return null;
  const args = ['--tls', join(TLS_DIR, 'server.pem'), join(TLS_DIR, 'server.key'), '--password', password];
  for (const a of accounts) args.push('--account', a);
  const sub_dir = subscription === undefined ? null : mkdtempSync(join(tmpdir(), 'panel-sub-'));
  if (sub_dir) {
    writeFileSync(join(sub_dir, 'subscription.yaml'), subscription);
    args.push('--subscription', join(sub_dir, 'subscription.yaml'));
  }
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  // Its first line is the API base, then one answer line per command, in order.
  const waiting = [];
  const exited = new Promise((_ok, fail) => {
    child.on('exit', (code) => fail(new Error(`fake panel ended with ${code}`)));
  });
  exited.catch(() => {});
  createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.(line));
  const next_line = () => Promise.race([new Promise((ok) => waiting.push(ok)), exited]);
  const api_base = await next_line();
  const command = (line) => {
    const answer = next_line();
    child.stdin.write(`${line}\n`);
    return answer;
  };
  return {
    api_base,
    host: new URL(api_base).host,
    command,
    requests: async (endpoint) => JSON.parse(await command(`requests ${endpoint}`)),
    stop: async () => {
      const ended = new Promise((ok) => child.on('exit', ok));
      child.stdin.end();
      await ended;
      if (sub_dir) rmSync(sub_dir, { recursive: true, force: true });
    },
  };
}

/// Serves fixed files over HTTPS on 127.0.0.1 with the test certificate: `files` maps a path
/// to its body (JSON). Gives {host, origin, hits (the paths asked for), close()}.
export async function start_tls_site(files) {
  const hits = [];
  const server = createTlsServer(
    { cert: readFileSync(join(TLS_DIR, 'server.pem')), key: readFileSync(join(TLS_DIR, 'server.key')) },
    (req, res) => {
      const path = new URL(req.url, 'https://x').pathname;
      hits.push(path);
      if (!(path in files)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' }).end(files[path]);
    },
  );
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const host = `127.0.0.1:${server.address().port}`;
  return { host, origin: `https://${host}`, hits, close: () => new Promise((ok) => server.close(ok)) };
}

/// The peers of the page tests on the real native side: the fake panel program (HTTPS, the
/// transport password, the accounts) and a small HTTPS site that serves the API line
/// catalogue pointing at it, plus `files` of its own; gives {panel, site, settings (the page
/// host's settings override for them), stop()}, or null when FAKE_PANEL is not set.
export async function start_native_peers({ password, accounts, files = {}, subscription }) {
  const panel = await start_fake_panel({ password, accounts, subscription });
  if (!panel) return null;
  const site = await start_tls_site({
    '/apis.json': JSON.stringify({ apis: [{ id: 'fake', origin: `https://${panel.host}` }] }),
    ...files,
  });
  const settings = {
    panel_host: panel.host,
    alternate_panel_host: panel.host,
    BUILTIN_TRANSPORT_PASSWORD: password,
    catalog_urls: [`${site.origin}/apis.json`],
    website_host: site.host,
    ca_file: TEST_CA_FILE,
  };
  return {
    panel,
    site,
    settings,
    stop: async () => {
      await panel.stop();
      await site.close();
    },
  };
}

/// Why the tests on the real native side are skipped (false when they run).
export const NATIVE_SKIP =
  !(process.env.PAGE_HOST && process.env.FAKE_PANEL) && 'PAGE_HOST or FAKE_PANEL is not set';

/// The native peers of one test file (start_native_peers with these options), started before
/// its tests unless they are skipped and stopped after: the object then holds {panel, site,
/// settings}.
export function use_native_peers(options) {
  const peers = {};
  before(async () => {
    if (!NATIVE_SKIP) Object.assign(peers, await start_native_peers(options));
  });
  after(async () => {
    await peers.stop?.();
  });
  return peers;
}

/// The notice of the fake panel's sample board that pops up over every screen.
export const SAMPLE_POP_UP_ID = 3;

/// Runs `body(start)` with a configuration folder of its own, kept across restarts of the host:
/// each `start()` starts a page host on it with `settings`; all are stopped afterwards. Unless
/// `pop_up` is set, the sample pop-up is dismissed at once, so it does not cover the screens
/// of tests that are not about notices.
export async function with_host_config(settings, body, { pop_up = false } = {}) {
  const config = mkdtempSync(join(tmpdir(), 'page-native-'));
  const hosts = [];
  const start = async () => {
    const host = await start_page_host([], { config, settings });
    hosts.push(host);
    if (!pop_up) await host.invoke('dismiss_notice', { id: SAMPLE_POP_UP_ID });
    return host;
  };
  try {
    await body(start);
  } finally {
    for (const host of hosts) await host.stop();
    rmSync(config, { recursive: true, force: true });
  }
}

/// Signs in through the native side alone: the race adopts the line, then login.
export async function sign_in_natively(host, email, password) {
  const race = await host.invoke('select_api_base');
  if (race.body.value?.ok !== true) throw new Error(`race: ${JSON.stringify(race.body)}`);
  const login = await host.invoke('login', { email, password, apiBase: race.body.value.apiBase });
  if (login.body.value?.ok !== true) throw new Error(`login: ${JSON.stringify(login.body)}`);
}
