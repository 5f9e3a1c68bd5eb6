// Connecting on the real native side: the page host carries the page's calls to the dispatcher,
// which signs in at the fake panel program, starts the carried stand-in kernel and drives it.
// The subscription's nodes are two local SOCKS5/HTTP proxies (stand-in kernels in direct mode)
// in front of a small local site that is the delay-test target, the exit lookup and a download.
//
// The kernel listens on the fixed ports 7899 and 9090, so the file runs itself again inside a
// network namespace of its own; the desktop's proxy settings go to a keyfile in the host's
// configuration folder. Skipped without PAGE_HOST and FAKE_PANEL.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  NATIVE_SKIP,
  keep_screenshot,
  on_screen,
  open_host_app,
  settle,
  until,
  use_browser,
  use_native_peers,
  with_host_config,
} from './harness.mjs';

const OWN_NETWORK = process.env.LARKSPAN_OWN_NETWORK === '1';
const here = fileURLToPath(import.meta.url);

const TRANSPORT_PASSWORD = '4e9a01c7';
const EMAIL = 'kai@example.test';
const PASSWORD = 'node-pw';
// Inside the namespace every port is the test's own.
const NODE_PORTS = [17101, 17102];
const SITE_PORT = 17200;
const SITE = `127.0.0.1:${SITE_PORT}`;

const NODE_NAMES = ['香港 01', '日本 02', '新加坡 03', '美国 04', '台湾 05', '韩国 06', '德国 07', '英国 08', '法国 09', '加拿大 10'];
// Node i runs over proxy i % 2, SOCKS5 for i / 2 even, HTTP otherwise; every connection goes
// through the group, so it leaves through the chosen node.
const SUBSCRIPTION =
  'proxies:\n' +
  NODE_NAMES.map((name, i) => {
    const type = Math.floor(i / 2) % 2 === 0 ? 'socks5' : 'http';
    return `  - {name: "${name}", type: ${type}, server: 127.0.0.1, port: ${NODE_PORTS[i % 2]}}\n`;
  }).join('') +
  'proxy-groups:\n' +
  `  - {name: 节点选择, type: select, proxies: [${NODE_NAMES.map((n) => `"${n}"`).join(', ')}]}\n` +
  'rules:\n  - MATCH,节点选择\n';

describe('the home screen on the real native side', { skip: NATIVE_SKIP }, () => {
  if (!OWN_NETWORK) {
    test('runs in a network namespace of its own', async () => {
      const unshare = process.getuid() === 0 ? ['-n'] : ['-rn'];
      // The inner run reports in text for this test's message, not to the outer runner.
      const inner = { ...process.env, LARKSPAN_OWN_NETWORK: '1' };
      delete inner.NODE_TEST_CONTEXT;
      const child = spawn(
        'unshare',
        [...unshare, 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', process.execPath, here],
        { env: inner, stdio: ['ignore', 'pipe', 'pipe'] },
      );
      let output = '';
      child.stdout.on('data', (d) => (output += d));
      child.stderr.on('data', (d) => (output += d));
      const code = await new Promise((ok) => child.on('exit', ok));
      assert.equal(code, 0, output);
    });
    return;
  }
  connecting_tests();
});

// ---- the peers behind the nodes ----

function stand_in_path() {
  return process.env.STAND_IN || join(dirname(process.env.PAGE_HOST), '..', 'stand-in-kernel', 'bin', 'mihomo');
}

/// The two node proxies; gives {logs: [text of each log], stop()}.
async function start_node_proxies() {
  const dir = mkdtempSync(join(tmpdir(), 'page-nodes-'));
  const children = NODE_PORTS.map((port) => {
    const config = join(dir, `${port}.yaml`);
    writeFileSync(config, `mixed-port: ${port}\nmode: direct\nlog-level: info\n`);
    const child = spawn(stand_in_path(), ['-d', dir, '-f', config], { stdio: ['ignore', 'pipe', 'inherit'] });
    child.log = '';
    child.stdout.on('data', (d) => (child.log += d));
    return child;
  });
  await until(() => children.every((c) => c.log.includes('proxy listening at')), 10_000);
  return {
    logs: () => children.map((c) => c.log),
    stop: async () => {
      for (const c of children) {
        const ended = new Promise((ok) => c.on('exit', ok));
        c.kill('SIGTERM');
        await ended;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/// The local site: the delay-test target (counting the tests in flight), the exit lookup and a
/// slow download.
async function start_site() {
  const site = { inFlight: 0, maxInFlight: 0, delayHits: 0 };
  const server = createServer((req, res) => {
    const path = new URL(req.url, `http://${SITE}`).pathname;
    if (path === '/generate_204') {
      site.delayHits += 1;
      site.inFlight += 1;
      site.maxInFlight = Math.max(site.maxInFlight, site.inFlight);
      // A reply within a millisecond counts as a failed test.
      setTimeout(() => {
        site.inFlight -= 1;
        res.writeHead(204).end();
      }, 60);
    } else if (path === '/geoip') {
      // The kernel forwards with "Connection: close": that is the proxied probe.
      const proxied = String(req.headers.connection).toLowerCase() === 'close';
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ ip: proxied ? '198.18.0.1' : '127.0.0.1', country_code: proxied ? 'HK' : 'CN' }));
    } else if (path === '/download') {
      // 64 KiB every 40 ms until the client goes.
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      const chunk = Buffer.alloc(65536);
      const timer = setInterval(() => res.write(chunk), 40);
      res.on('close', () => clearInterval(timer));
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(SITE_PORT, '127.0.0.1', ok));
  site.close = () => {
    server.closeAllConnections();
    return new Promise((ok) => server.close(ok));
  };
  return site;
}

/// A download from the site through the kernel's mixed port; gives stop().
function download_through_kernel() {
  const req = request({ host: '127.0.0.1', port: 7899, path: `http://${SITE}/download`, headers: { host: SITE } });
  req.on('response', (res) => res.resume());
  req.on('error', () => {});
  req.end();
  return () => req.destroy();
}

// Counts the page's notice loads through the host, asked and answered.
function watch_notice_loads(page, board) {
  const is_load = (r) => r.url().endsWith('/invoke') && (r.postData() ?? '').includes('"load_notices"');
  page.on('request', (r) => {
    if (is_load(r)) board.asked += 1;
  });
  for (const end of ['requestfinished', 'requestfailed']) {
    page.on(end, (r) => {
      if (is_load(r)) board.done += 1;
    });
  }
}

function connecting_tests() {
  const env = use_browser();
  const peers = use_native_peers({
    password: TRANSPORT_PASSWORD,
    accounts: [`${EMAIL}:${PASSWORD}`],
    subscription: SUBSCRIPTION,
  });
  const local = {};
  before(async () => {
    local.nodes = await start_node_proxies();
    local.site = await start_site();
  });
  after(async () => {
    await local.nodes?.stop();
    await local.site?.close();
  });

  const settings = () => ({
    ...peers.settings,
    delay_test_url: `http://${SITE}/generate_204`,
    exit_probe_urls: [`http://${SITE}/geoip`],
  });
  const text = async (page, selector) => (await page.textContent(selector)).trim();
  // Waits until the connection log holds an entry whose message passes `check`.
  const until_logged = async (host, check) => {
    for (let i = 0; i < 200; i += 1) {
      const entries = (await host.invoke('load_connection_log')).body.value ?? [];
      if (entries.some((e) => check(e.message))) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`not in the connection log: ${check}`);
  };
  const site_lines = (log) => log.split('\n').filter((l) => l.includes(SITE)).length;

  test('sign in, connect through the chosen node, watch the rates, test delays, disconnect, fail', async () => {
    // The desktop's proxy settings of the host go to a keyfile in its configuration folder.
    process.env.GSETTINGS_BACKEND = 'keyfile';
    await with_host_config(settings(), async (start) => {
      const host = await start();
      const board = { asked: 0, done: 0 };
      const { page, errors, context } = await open_host_app(env, host, {
        before: (p) => watch_notice_loads(p, board),
      });
      // The notices load on their own and draw the page anew when they answer; a render between
      // the press and the release of a button loses its click, so a click waits for them.
      const click = async (selector) => {
        await until(() => board.done === board.asked, 10_000);
        await settle(page);
        await page.click(selector);
      };
      await page.waitForSelector('#login-form');
      await page.waitForFunction(() => document.querySelector('input[name="email"]'));
      await page.fill('input[name="email"]', EMAIL);
      await page.fill('input[name="password"]', PASSWORD);
      await page.click('#login-form button[type="submit"]');
      await on_screen(page, 'home');

      // Pick the second node (on the second proxy), then connect in rule mode.
      await click('.node-card');
      await on_screen(page, 'nodes');
      await page.waitForSelector('.node-row');
      assert.equal((await page.$$('.node-row')).length, NODE_NAMES.length + 1);
      await click(`[data-act="node"][data-id="${NODE_NAMES[1]}"]`);
      await on_screen(page, 'home');
      assert.equal(await page.getAttribute('[data-mode="rule"]', 'aria-pressed'), 'true');
      await click('[data-act="power"]');
      await page.waitForSelector('[data-kernel-title] >> text=已连接', { timeout: 30_000 });
      assert.equal(await text(page, '.node-card strong'), NODE_NAMES[1]);
      assert.match(await text(page, '.conn-hint'), /^已连接/);

      // Traffic through the kernel leaves through the chosen node, and the rates move.
      const stop_download = download_through_kernel();
      await page.waitForFunction(
        () => !/^0 (B|KB)\/s$/.test(document.querySelector('[data-download]').textContent),
        null,
        { timeout: 15_000 },
      );
      assert.notEqual(await text(page, '[data-download-total]'), '会话 0 B');
      await click('[data-act="advanced"]');
      await page.waitForSelector('[data-adv="abroad"] >> text=HK 198.18.0.1');
      assert.equal(await text(page, '[data-adv="cn"]'), 'CN 127.0.0.1');
      await keep_screenshot(page, 'native-home-on');
      stop_download();
      const [first, second] = local.nodes.logs().map(site_lines);
      assert.equal(first, 0, 'nothing went through the other proxy');
      assert.ok(second > 0, 'the download went through the chosen node');

      // Global mode: the kernel switches, the connection log says so, and traffic still leaves
      // through the chosen node.
      await click('[data-act="mode"][data-mode="global"]');
      await page.waitForSelector('[data-mode="global"][aria-pressed="true"]');
      assert.equal(await page.isVisible('#notice.error'), false);
      await until_logged(host, (m) => m.startsWith('已切换代理模式') && m.includes('全局'));
      const before_global = local.nodes.logs().map(site_lines);
      const stop_again = download_through_kernel();
      await until(() => site_lines(local.nodes.logs()[1]) > before_global[1], 10_000);
      stop_again();
      assert.equal(site_lines(local.nodes.logs()[0]), before_global[0], 'global mode kept off the other proxy');

      // Ten delay tests, at most four in flight.
      await click('.node-card');
      await on_screen(page, 'nodes');
      await click('[data-act="ping"]');
      await page.waitForFunction(
        () => [...document.querySelectorAll('.node-row [data-delay-for]')].every((e) => / ms$/.test(e.textContent)),
        null,
        { timeout: 30_000 },
      );
      assert.ok(local.site.delayHits >= NODE_NAMES.length, `delay requests: ${local.site.delayHits}`);
      assert.ok(local.site.maxInFlight <= 4, `in flight at once: ${local.site.maxInFlight}`);
      assert.ok(local.nodes.logs().every((log) => site_lines(log) > 0), 'the tests went through both proxies');
      await keep_screenshot(page, 'native-nodes');

      // Another node: noted in the connection log, used from the next connect on.
      await click(`[data-act="node"][data-id="${NODE_NAMES[2]}"]`);
      await on_screen(page, 'home');
      assert.equal(await text(page, '.node-card strong'), NODE_NAMES[2]);
      await until_logged(host, (m) => m === `已选择节点 ${NODE_NAMES[2]}。重新连接后生效。`);

      await click('[data-act="power"]');
      await page.waitForSelector('[data-kernel-title] >> text=未连接', { timeout: 30_000 });
      assert.equal(await text(page, '[data-download]'), '0 KB/s');
      assert.match(await text(page, '#notice.ok'), /^已断开/);

      // A connect refused by the native side: its own text, the failed phase.
      const squatter = createTcpServer(() => {});
      await new Promise((ok) => squatter.listen(7899, '127.0.0.1', ok));
      try {
        await click('[data-act="power"]');
        await page.waitForSelector('[data-kernel-title] >> text=连接失败', { timeout: 30_000 });
        const reason = await text(page, '#notice.error');
        assert.equal(await text(page, '[data-kernel-detail]'), reason);
        assert.ok(reason.endsWith('网络未改动。'), reason);
        await keep_screenshot(page, 'native-home-failed');
      } finally {
        await new Promise((ok) => squatter.close(ok));
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
