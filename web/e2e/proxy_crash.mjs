// A connect killed at a random moment, again and again, on the real native side: the page host
// signs in at the fake panel program, connects in rule mode (the carried stand-in kernel, the
// desktop's proxy taken over) and is ended with SIGKILL somewhere within the connect. The next
// start on the same configuration folder must find the user's own proxy setting again, no
// kernel of that folder left running and the mixed port free.
//
// The kernel listens on the fixed ports 7899 and 9090, so the file runs itself again inside a
// network namespace of its own (root only). The desktop's settings live in a keyfile of each
// round's configuration folder. 5 rounds by default; LARKSPAN_PROXY_CRASH_ROUNDS=100 runs more
// by hand, LARKSPAN_PROXY_CRASH_SEED repeats a run. Skipped without PAGE_HOST and FAKE_PANEL.
//
// Run by hand, not by ctest yet: a kill between the kernel's launch and the writing of its pid
// file leaves a kernel that nothing records, which the next start does not end. Until the start
// finds such a kernel, the file fails now and then under load. From the build folder (the
// paths absolute):
//   PAGE_HOST=$PWD/tools/page-host/larkspan-page-host \
//     FAKE_PANEL=$PWD/tools/fake-panel/larkspan-fake-panel PAGE_DIR=$PWD/src/shell/page \
//     node ../web/e2e/proxy_crash.mjs
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { NATIVE_SKIP, sign_in_natively, start_native_peers, start_page_host } from './harness.mjs';

const OWN_NETWORK = process.env.LARKSPAN_OWN_NETWORK === '1';
const here = fileURLToPath(import.meta.url);

const TRANSPORT_PASSWORD = '5b20e7d4';
const EMAIL = 'mio@example.test';
const PASSWORD = 'crash-pw';
const NODE = '香港 01';
// Nothing listens behind the node: the connect does not need it.
const SUBSCRIPTION =
  'proxies:\n' +
  `  - {name: "${NODE}", type: socks5, server: 127.0.0.1, port: 17101}\n` +
  'proxy-groups:\n' +
  `  - {name: 节点选择, type: select, proxies: ["${NODE}"]}\n` +
  'rules:\n  - MATCH,节点选择\n';

// The users' own settings, one per round in turn: [schema suffix, key, value].
const USER_SETTINGS = [
  [
    ['', 'mode', "'manual'"],
    ['.http', 'host', "'10.0.0.2'"],
    ['.http', 'port', '8080'],
    ['.socks', 'host', "'fe80::1'"],
    ['.socks', 'port', '1080'],
    ['', 'ignore-hosts', "['*.corp', '10.0.0.0/8']"],
  ],
  [
    ['', 'mode', "'auto'"],
    ['', 'autoconfig-url', "'http://wpad/wpad.dat'"],
  ],
  [
    ['', 'mode', "'none'"],
    ['.https', 'host', "'proxy.lan'"],
    ['', 'ignore-hosts', '@as []'],
  ],
];

const why_skipped = () => {
  if (NATIVE_SKIP) return NATIVE_SKIP;
  if (!OWN_NETWORK && process.getuid() !== 0) return 'needs root for a network namespace of its own';
  return false;
};

describe('a connect killed at a random moment', { skip: why_skipped() }, () => {
  if (!OWN_NETWORK) {
    test('runs in a network namespace of its own', async () => {
      const inner = { ...process.env, LARKSPAN_OWN_NETWORK: '1' };
      delete inner.NODE_TEST_CONTEXT;
      const child = spawn(
        'unshare',
        ['-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', process.execPath, here],
        { env: inner, stdio: ['ignore', 'pipe', 'pipe'] },
      );
      let output = '';
      child.stdout.on('data', (d) => (output += d));
      child.stderr.on('data', (d) => (output += d));
      const code = await new Promise((ok) => child.on('exit', ok));
      // The figures of the inner run, for the log.
      for (const line of output.split('\n')) if (line.includes('proxy-crash:')) console.log(line.replace(/^# /, ''));
      assert.equal(code, 0, output);
    });
    return;
  }
  test('the next start restores the desktop proxy and leaves no kernel', { timeout: 3_600_000 }, crash_rounds);
});

// ---- the desktop's proxy setting in a configuration folder ----

function gsettings(config, args) {
  return execFileSync('gsettings', args, {
    env: { ...process.env, GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: config },
    encoding: 'utf8',
  });
}

const desktop_proxy = (config) => gsettings(config, ['list-recursively', 'org.gnome.system.proxy']);

function set_user_setting(config, keys) {
  for (const [schema, key, value] of keys) gsettings(config, ['set', `org.gnome.system.proxy${schema}`, key, value]);
}

// ---- what a kernel of the folder leaves ----

/// The processes (not zombies) whose command line names `dir`.
function processes_naming(dir) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      const cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ');
      if (cmdline.includes(dir)) found.push(`${name}: ${cmdline}`);
    } catch {
      // Ended while being looked at.
    }
  }
  return found;
}

/// The pid recorded in the folder's kernel pid file when that process still runs, else null.
function recorded_kernel_alive(data_dir) {
  const file = join(data_dir, 'kernel', 'mihomo.pid');
  if (!existsSync(file)) return null;
  const pid = Number(readFileSync(file, 'utf8').trim());
  if (!Number.isInteger(pid) || pid <= 0) return null;
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z') ? null : pid;
  } catch {
    return null;
  }
}

function port_free(port) {
  return new Promise((ok) => {
    const server = createServer();
    server.once('error', () => ok(false));
    server.listen(port, '127.0.0.1', () => server.close(() => ok(true)));
  });
}

// ---- the rounds ----

/// A small seeded generator (mulberry32), so a run can be repeated from its printed seed.
function random_from(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

async function crash_rounds() {
  const rounds = Number(process.env.LARKSPAN_PROXY_CRASH_ROUNDS || 5);
  const seed = Number(process.env.LARKSPAN_PROXY_CRASH_SEED || Math.floor(Math.random() * 2 ** 31));
  console.log(`proxy-crash: seed ${seed}`);
  const random = random_from(seed);
  // The hosts take the keyfile backend from here, their own configuration folder from the harness.
  process.env.GSETTINGS_BACKEND = 'keyfile';
  const peers = await start_native_peers({
    password: TRANSPORT_PASSWORD,
    accounts: [`${EMAIL}:${PASSWORD}`],
    subscription: SUBSCRIPTION,
  });
  const folders = [];
  const new_folder = () => {
    const config = mkdtempSync(join(tmpdir(), 'proxy-crash-'));
    folders.push(config);
    return config;
  };
  const hosts = [];
  const start = async (config) => {
    const host = await start_page_host([], { config, settings: peers.settings });
    hosts.push(host);
    return host;
  };
  const connect = (host) => host.invoke('connect_kernel', { mode: 'rule', nodeName: NODE });
  try {
    // How long a whole connect takes here (the quickest of three, as the first runs warm the
    // caches), so the kills spread over all of it.
    let connect_ms = Infinity;
    for (let i = 0; i < 3; i += 1) {
      const config = new_folder();
      const host = await start(config);
      await sign_in_natively(host, EMAIL, PASSWORD);
      const started = performance.now();
      const answer = await connect(host);
      connect_ms = Math.min(connect_ms, performance.now() - started);
      assert.equal(answer.body.ok, true, JSON.stringify(answer.body));
      // The takeover is seen where the rounds look for it.
      assert.match(desktop_proxy(config), /org\.gnome\.system\.proxy mode 'manual'/);
      assert.match(desktop_proxy(config), /org\.gnome\.system\.proxy\.http port 7899/);
      await host.invoke('disconnect_kernel');
      await host.stop();
    }
    console.log(`proxy-crash: a connect takes ${connect_ms.toFixed(0)} ms`);

    let losses = 0;
    let before_on = 0;
    let before_answer = 0;
    for (let round = 0; round < rounds; round += 1) {
      const config = new_folder();
      const data_dir = join(config, 'net.larkspan.client');
      set_user_setting(config, USER_SETTINGS[round % USER_SETTINGS.length]);
      const user = desktop_proxy(config);

      const host = await start(config);
      await sign_in_natively(host, EMAIL, PASSWORD);
      const delay = random() * connect_ms * 1.1;
      let answered = false;
      connect(host).then(
        () => (answered = true),
        () => {},
      );
      await sleep(delay);
      await host.kill('SIGKILL');
      if (!answered) before_answer += 1;
      if (desktop_proxy(config) === user) before_on += 1;

      // The set-up hook of the next start puts the proxy back and ends the kernel left behind.
      const next = await start(config);
      const problems = [];
      const after = desktop_proxy(config);
      if (after !== user) problems.push(`the setting was\n${user}and is\n${after}`);
      const alive = recorded_kernel_alive(data_dir);
      if (alive !== null) problems.push(`the recorded kernel ${alive} still runs`);
      const left = processes_naming(data_dir);
      if (left.length > 0) problems.push(`still running: ${left.join('; ')}`);
      if (!(await port_free(7899))) problems.push('port 7899 is taken');
      await next.stop();
      if (problems.length > 0) {
        losses += 1;
        console.log(`proxy-crash: round ${round} (kill after ${delay.toFixed(1)} ms): ${problems.join('; ')}`);
      }
    }
    console.log(
      `proxy-crash: runs ${rounds}, losses ${losses}, killed before the answer ${before_answer}, ` +
        `killed before the proxy was on ${before_on} (seed ${seed})`,
    );
    assert.equal(losses, 0, `seed ${seed}`);
  } finally {
    // After a failed round nothing of it may outlive the test: no host, no kernel.
    for (const host of hosts) await host.stop();
    for (const config of folders) {
      for (const line of processes_naming(config)) {
        try {
          process.kill(Number(line.split(':')[0]), 'SIGKILL');
        } catch {
          // Already ended.
        }
      }
    }
    await peers.stop();
    for (const config of folders) rmSync(config, { recursive: true, force: true });
  }
}
