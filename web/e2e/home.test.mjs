// The home screen and the node list against a scripted bridge: connecting and disconnecting,
// the figures of the status poll, the modes, the delay tests and the pull gesture, with
// replies held back and let go out of order, and the page's clock stopped where time matters.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  gate,
  held,
  home_reply,
  keep_screenshot,
  on_screen,
  open_app,
  reject,
  settle,
  signed_in_replies,
  stop_clock,
  until,
  use_browser,
} from './harness.mjs';

const env = use_browser();
const EMAIL = 'alice@example.test';

// Ten nodes; the last has the name of the first and so an id of its own.
const NODE_ROWS = [
  ['香港 01', 'hk'],
  ['日本 02', 'jp'],
  ['新加坡 03', 'sg'],
  ['美国 04', 'us'],
  ['台湾 05', 'tw'],
  ['韩国 06', 'kr'],
  ['德国 07', 'de'],
  ['英国 08', 'gb'],
  ['<b>火星</b> & "09"', 'xx'],
  ['香港 01', 'other'],
];
const NODES = NODE_ROWS.map(([name, region], i) => ({
  id: i === 9 ? `${name}#9` : name,
  name,
  tag: '节点选择',
  region,
}));
const NODES_REPLY = { ok: true, relogin: false, message: '', nodes: NODES };

function kernel_status(phase, extra = {}) {
  const on = phase === 'on';
  return {
    ok: phase !== 'failed',
    relogin: false,
    phase,
    message: '',
    uploadBps: 0,
    downloadBps: 0,
    uploadTotal: 0,
    downloadTotal: 0,
    connectedAtMs: on ? Date.now() - 5000 : 0,
    proxyConnections: on ? 0 : null,
    directConnections: on ? 0 : null,
    memoryBytes: on ? 0 : null,
    dnsMode: on ? 'Fake-IP' : '',
    ...extra,
  };
}

const CONNECTED = kernel_status('on', { message: '已连接。规则模式 · 香港 01' });
const OFF = kernel_status('off', { message: '已断开。系统代理已还原。' });
const EXITS = { direct: 'CN 203.0.113.7', proxy: 'HK 198.51.100.20' };

/// The replies of a signed-in start with the node list and a kernel that connects at once.
function kernel_replies(extra = {}) {
  return signed_in_replies(EMAIL, {
    load_nodes: NODES_REPLY,
    load_connection_log: [],
    note_connection: null,
    connect_kernel: CONNECTED,
    disconnect_kernel: OFF,
    kernel_status: kernel_status('on'),
    probe_exits: EXITS,
    set_kernel_mode: null,
    test_proxy_delay: { ok: true, delayMs: 88, message: '88 ms' },
    ...extra,
  });
}

// Replies that each wait for a gate of their own, let go one by one by the test; `answered`
// counts those handed to the page.
function queue(value_of) {
  const q = {
    waiting: [],
    answered: 0,
    reply: (args) => {
      const g = gate();
      q.waiting.push({ args, open: () => g.open() });
      return g.promise.then(() => {
        q.answered += 1;
        return value_of(args);
      });
    },
  };
  return q;
}

const text = async (page, selector) => (await page.textContent(selector)).trim();
// The notices of the home screen load on their own and draw the page anew when they answer: a
// render between the press and the release of a button loses its click, so a press waits
// until every notice load has been answered.
const quiet_of = new WeakMap();

async function open_home(replies, options) {
  const board = { asked: 0, answered: 0 };
  const notices = replies.load_notices ?? reject('没有公告。');
  const app = await open_app(
    env,
    {
      ...replies,
      load_notices: async (args, n) => {
        board.asked += 1;
        try {
          return typeof notices === 'function' ? await notices(args, n) : notices;
        } finally {
          board.answered += 1;
        }
      },
    },
    options,
  );
  quiet_of.set(app.page, async () => {
    await until(() => board.answered === board.asked);
    await settle(app.page);
    await settle(app.page);
  });
  await on_screen(app.page, 'home');
  return app;
}

async function press_power(page) {
  await quiet_of.get(page)();
  await page.click('[data-act="power"]');
}

async function connect(page) {
  await press_power(page);
  await page.waitForSelector('[data-kernel-title] >> text=已连接');
}

const chips = (page) =>
  page.$$eval('.node-row [data-delay-for]', (els) => els.map((e) => e.textContent.trim()));

describe('the home screen', () => {
  test('off, connecting, on with moving figures and the advanced panel, then off again', async () => {
    const connect_gate = held(CONNECTED);
    let polls = 0;
    const { page, sent, context } = await open_home(
      kernel_replies({
        connect_kernel: connect_gate.reply,
        kernel_status: () => {
          polls += 1;
          return kernel_status('on', {
            uploadBps: 1536 * polls,
            downloadBps: 1_048_577,
            uploadTotal: 1536,
            downloadTotal: 1_073_741_824,
            proxyConnections: 3,
            directConnections: 0,
            memoryBytes: 10_485_760,
          });
        },
      }),
    );
    assert.equal(await text(page, '[data-kernel-title]'), '未连接');
    assert.equal(await text(page, '[data-kernel-detail]'), '未运行');
    assert.equal(await text(page, '.node-card strong'), '自动选择');
    assert.equal(await text(page, '.home-plan .plan-name'), 'LarkspanNet · 月付 Pro');
    assert.equal(await text(page, '.home-plan .usage'), '3.0 GB / 100 GB');
    assert.equal(await text(page, '[data-upload]'), '0 KB/s');
    await keep_screenshot(page, 'home-off');

    await page.click('[data-act="mode"][data-mode="global"]');
    assert.equal(await page.getAttribute('[data-mode="global"]', 'aria-pressed'), 'true');
    await press_power(page);
    await page.waitForSelector('.power.connecting');
    assert.equal(await text(page, '[data-kernel-title]'), '连接中');
    assert.equal(await text(page, '[data-kernel-detail]'), '启动中');
    assert.deepEqual(sent('connect_kernel').map((c) => c.args), [{ mode: 'global', nodeName: '' }]);
    await keep_screenshot(page, 'home-connecting');

    connect_gate.open();
    await page.waitForSelector('.power.on[aria-label="断开"]');
    assert.equal(await text(page, '.conn-hint'), '已连接。规则模式 · 香港 01');
    assert.equal(await page.isVisible('#notice'), false, 'the hint says it; the notice does not');
    await until(() => sent('probe_exits').length === 1);
    assert.deepEqual(sent('probe_exits')[0].args, { mode: 'global' });

    // The status poll patches the figures in place: the rate moves from poll to poll.
    await page.waitForSelector('[data-upload] >> text=1.5 KB/s');
    await page.waitForSelector('[data-upload] >> text=3.0 KB/s');
    assert.equal(await page.getAttribute('[data-download]', 'class'), 'speed-n hot');
    assert.equal(await text(page, '[data-download]'), '1.0 MB/s');
    assert.equal(await text(page, '[data-upload-total]'), '会话 1.5 KB');
    assert.equal(await text(page, '[data-download-total]'), '会话 1.00 GB');
    assert.match(await text(page, '[data-kernel-detail]'), /^已运行 00:00:\d\d$/);

    await page.click('[data-act="advanced"]');
    await page.waitForSelector('[data-adv="proxy"] >> text=3');
    assert.equal(await text(page, '[data-adv="direct"]'), '0');
    assert.equal(await text(page, '[data-adv="memory"]'), '10 MB');
    assert.equal(await text(page, '[data-adv="dns"]'), 'Fake-IP');
    assert.equal(await text(page, '[data-adv="cn"]'), 'CN 203.0.113.7');
    assert.equal(await page.getAttribute('.adv-cell.exit:has([data-adv="abroad"])', 'title'), 'HK 198.51.100.20');
    await keep_screenshot(page, 'home-on');
    await page.$eval('.stage', (s) => {
      s.scrollTop = s.scrollHeight;
    });
    await keep_screenshot(page, 'home-on-advanced');

    await press_power(page);
    await page.waitForSelector('[data-kernel-title] >> text=未连接');
    assert.equal(await text(page, '[data-upload]'), '0 KB/s');
    assert.equal(await text(page, '[data-adv="cn"]'), '未知');
    assert.equal(await text(page, '#notice.ok'), '已断开。系统代理已还原。');
    await context.close();
  });

  test('a failed connect shows its reason as title, detail and notice; the next press connects again', async () => {
    const reason = '已拒绝连接。端口 7899 已被其它程序占用。网络未改动。';
    const { page, sent, context } = await open_home(
      kernel_replies({
        connect_kernel: (_a, n) => (n === 1 ? kernel_status('failed', { message: reason }) : CONNECTED),
      }),
    );
    await press_power(page);
    await page.waitForSelector('[data-kernel-title] >> text=连接失败');
    assert.equal(await text(page, '[data-kernel-detail]'), reason);
    assert.equal(await text(page, '#notice.error'), reason);
    assert.equal(await page.getAttribute('.power', 'aria-label'), '连接');
    await keep_screenshot(page, 'home-failed');
    await connect(page);
    assert.equal(sent('connect_kernel').length, 2);
    assert.equal(sent('disconnect_kernel').length, 0);
    await context.close();
  });

  test('the selected node is sent by name; a node gone from the list is sent as automatic', async () => {
    const { page, sent, context } = await open_home(
      kernel_replies({
        load_nodes: (_a, n) => (n === 1 ? NODES_REPLY : { ...NODES_REPLY, nodes: NODES.slice(0, 3) }),
        refresh_home: home_reply(EMAIL, { message: '' }),
      }),
    );
    await page.click('.node-card');
    await on_screen(page, 'nodes');
    await page.click(`[data-act="node"][data-id="${NODES[9].id}"]`);
    await on_screen(page, 'home');
    assert.equal(await text(page, '.node-card strong'), '香港 01');
    assert.equal(await text(page, '.node-card small'), '节点选择 > 香港 01');
    assert.equal(await page.getAttribute('.node-card img', 'src'), '/flags/other.svg');
    await connect(page);
    assert.deepEqual(sent('connect_kernel')[0].args, { mode: 'rule', nodeName: '香港 01' });
    assert.deepEqual(sent('note_connection'), [], 'a pick while not connected notes nothing');

    // The refresh brings a list without that node: the choice falls back to automatic.
    await press_power(page);
    await page.waitForSelector('[data-kernel-title] >> text=未连接');
    await page.click('[data-act="refresh"]');
    await page.waitForSelector('[data-act="refresh"]:not(.is-busy)');
    assert.equal(await text(page, '.node-card strong'), '自动选择');
    await press_power(page);
    await until(() => sent('connect_kernel').length === 2);
    assert.deepEqual(sent('connect_kernel')[1].args, { mode: 'rule', nodeName: '' });
    await context.close();
  });

  test('a mode switch while connected goes to the kernel; a refusal keeps the mode', async () => {
    const refusal = 'TUN 需要重新连接后才会改系统路由。请先断开，再选择 TUN 连接。网络未改动。';
    const { page, sent, context } = await open_home(
      kernel_replies({
        set_kernel_mode: (args) => (args.mode === 'tun' ? reject(refusal) : null),
      }),
    );
    await connect(page);
    await until(() => sent('probe_exits').length === 1);
    await page.click('[data-act="mode"][data-mode="global"]');
    await page.waitForSelector('[data-mode="global"].on');
    await until(() => sent('probe_exits').length === 2);
    assert.deepEqual(sent('probe_exits')[1].args, { mode: 'global' });
    await page.click('[data-act="mode"][data-mode="tun"]');
    await page.waitForSelector(`#notice.error >> text=${refusal}`);
    assert.equal(await page.getAttribute('[data-mode="global"]', 'aria-pressed'), 'true');
    // The mode already chosen is sent again all the same.
    await page.click('[data-act="mode"][data-mode="global"]');
    await until(() => sent('set_kernel_mode').length === 3);
    assert.deepEqual(
      sent('set_kernel_mode').map((c) => c.args.mode),
      ['global', 'tun', 'global'],
    );
    await context.close();
  });

  test('a kernel that died shows its message, and the chips and exits are emptied', async () => {
    const died = '内核已退出。 level=fatal msg="boom"';
    let dead = false;
    const { page, sent, context } = await open_home(
      kernel_replies({
        kernel_status: () => (dead ? kernel_status('failed', { message: died }) : kernel_status('on')),
      }),
    );
    await connect(page);
    await page.click('.node-card');
    await page.click('[data-act="ping"]');
    await page.waitForSelector('.node-row .delay >> text=88 ms');
    await page.click('[data-act="back"]');
    await page.click('[data-act="advanced"]');
    await page.waitForSelector('[data-adv="cn"] >> text=CN 203.0.113.7');
    dead = true;
    await page.waitForSelector('[data-kernel-title] >> text=连接失败');
    assert.equal(await text(page, '#notice.error'), died);
    assert.equal(await text(page, '[data-adv="cn"]'), '未知');
    const polls = sent('kernel_status').length;
    await page.waitForTimeout(1500);
    assert.equal(sent('kernel_status').length, polls, 'no poll outside "on"');
    await page.click('.node-card');
    assert.deepEqual([...new Set(await chips(page))], ['未测']);
    await context.close();
  });
});

describe('late replies', () => {
  test('a connect reply that comes after the disconnect was asked for is dropped', async () => {
    const connect_gate = held(CONNECTED);
    const disconnect_gate = held(OFF);
    const { page, sent, context } = await open_home(
      kernel_replies({ connect_kernel: connect_gate.reply, disconnect_kernel: disconnect_gate.reply }),
    );
    await press_power(page);
    await page.waitForSelector('.power.connecting');
    await press_power(page);
    await until(() => sent('disconnect_kernel').length === 1);
    // The phase stays until the disconnect answers; the connect's late "on" changes nothing.
    connect_gate.open();
    await until(() => connect_gate.answered);
    await settle(page);
    assert.equal(await text(page, '[data-kernel-title]'), '连接中');
    disconnect_gate.open();
    await page.waitForSelector('[data-kernel-title] >> text=未连接');
    await settle(page);
    assert.equal(await text(page, '[data-kernel-title]'), '未连接');
    assert.equal(sent('probe_exits').length, 0);
    await context.close();
  });

  test('the other order: the disconnect answers first, the connect reply later', async () => {
    const connect_gate = held(CONNECTED);
    const { page, sent, context } = await open_home(kernel_replies({ connect_kernel: connect_gate.reply }));
    await press_power(page);
    await page.waitForSelector('.power.connecting');
    await press_power(page);
    await page.waitForSelector('[data-kernel-title] >> text=未连接');
    connect_gate.open();
    await until(() => connect_gate.answered);
    await settle(page);
    await page.waitForTimeout(1200);
    assert.equal(await text(page, '[data-kernel-title]'), '未连接');
    assert.equal(sent('kernel_status').length, 0, 'nothing polls a kernel the user stopped');
    await context.close();
  });

  test('a status reply or rejection sent before a power press changes nothing', async () => {
    for (const late of [kernel_status('on', { uploadBps: 5000 }), reject('状态读取失败。')]) {
      const status = queue(() => late);
      const { page, sent, context } = await open_home(kernel_replies({ kernel_status: status.reply }), {
        before: stop_clock,
      });
      await connect(page);
      await page.clock.runFor(1000);
      await until(() => status.waiting.length === 1);
      await press_power(page);
      await page.waitForSelector('[data-kernel-title] >> text=未连接');
      status.waiting[0].open();
      await until(() => status.answered === 1);
      await settle(page);
      assert.equal(await text(page, '[data-kernel-title]'), '未连接');
      assert.equal(await text(page, '[data-upload]'), '0 KB/s');
      assert.equal(sent('kernel_status').length, 1);
      await context.close();
    }
  });

  test('the poll skips its tick while a status call is outstanding', async () => {
    const status = queue(() => kernel_status('on', { uploadBps: 2048 }));
    const { page, sent, context } = await open_home(kernel_replies({ kernel_status: status.reply }), {
      before: stop_clock,
    });
    await connect(page);
    assert.equal(sent('kernel_status').length, 0);
    await page.clock.runFor(1000);
    await until(() => sent('kernel_status').length === 1);
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(sent('kernel_status').length, 1, 'three ticks found the call outstanding');
    status.waiting[0].open();
    await page.waitForSelector('[data-upload] >> text=2.0 KB/s');
    await page.clock.runFor(1000);
    await until(() => sent('kernel_status').length === 2);
    await context.close();
  });

  test('a rejected status call turns the phase to failed and stops the poll', async () => {
    const { page, sent, context } = await open_home(
      kernel_replies({ kernel_status: reject('控制器没有回答。') }),
      { before: stop_clock },
    );
    await connect(page);
    await page.clock.runFor(1000);
    await page.waitForSelector('[data-kernel-title] >> text=连接失败');
    assert.equal(await text(page, '[data-kernel-detail]'), '控制器没有回答。');
    assert.equal(await text(page, '#notice.error'), '控制器没有回答。');
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(sent('kernel_status').length, 1);
    await context.close();
  });

  test('a late exit probe of an earlier connection is dropped', async () => {
    const first = held({ direct: 'CN 192.0.2.1', proxy: 'US 192.0.2.2' });
    const { page, context } = await open_home(
      kernel_replies({ probe_exits: (_a, n) => (n === 1 ? first.reply() : EXITS) }),
    );
    await connect(page);
    await press_power(page);
    await page.waitForSelector('[data-kernel-title] >> text=未连接');
    await connect(page);
    await page.click('[data-act="advanced"]');
    await page.waitForSelector('[data-adv="cn"] >> text=CN 203.0.113.7');
    first.open();
    await until(() => first.answered);
    await settle(page);
    assert.equal(await text(page, '[data-adv="cn"]'), 'CN 203.0.113.7');
    await context.close();
  });
});

describe('the busy guard and the power button', () => {
  test('while busy only the power button of a connect in flight goes through', async () => {
    const connect_gate = held(CONNECTED);
    const refresh_gate = held(home_reply(EMAIL, { message: '' }));
    const { page, sent, context } = await open_home(
      kernel_replies({
        connect_kernel: connect_gate.reply,
        refresh_home: (_a, n) => (n === 1 ? home_reply(EMAIL, { message: '' }) : refresh_gate.reply()),
      }),
    );
    // Busy, not connecting: the power button and the modes are ignored.
    await page.click('[data-act="refresh"]');
    await page.waitForSelector('[data-act="refresh"].is-busy');
    await press_power(page);
    await page.click('[data-act="mode"][data-mode="tun"]');
    await settle(page);
    assert.equal(sent('connect_kernel').length, 0);
    assert.equal(await page.getAttribute('[data-mode="rule"]', 'aria-pressed'), 'true');
    refresh_gate.open();
    await page.waitForSelector('[data-act="refresh"]:not(.is-busy)');

    // Connecting, then busy: the press still cancels the connect.
    const again = held(home_reply(EMAIL, { message: '' }));
    refresh_gate.reply = again.reply;
    await press_power(page);
    await page.waitForSelector('.power.connecting');
    await page.click('[data-act="refresh"]');
    await page.waitForSelector('[data-act="refresh"].is-busy');
    await press_power(page);
    await until(() => sent('disconnect_kernel').length === 1);
    await page.waitForSelector('[data-kernel-title] >> text=未连接');
    connect_gate.open();
    again.open();
    await page.waitForSelector('[data-act="refresh"]:not(.is-busy)');
    assert.equal(await text(page, '[data-kernel-title]'), '未连接');
    await context.close();
  });

  test('a connect call that is rejected keeps "connecting"; the next press disconnects', async () => {
    const { page, sent, context } = await open_home(
      kernel_replies({ connect_kernel: reject('命令没有在时限内回答。') }),
    );
    await press_power(page);
    await page.waitForSelector('#notice.error >> text=命令没有在时限内回答。');
    assert.equal(await text(page, '[data-kernel-title]'), '连接中');
    await press_power(page);
    await page.waitForSelector('[data-kernel-title] >> text=未连接');
    assert.equal(sent('disconnect_kernel').length, 1);
    assert.equal(sent('connect_kernel').length, 1);
    await context.close();
  });

  test('a relogin reply of the kernel returns to the login form with everything off', async () => {
    const { page, context } = await open_home(
      kernel_replies({
        kernel_status: { ...kernel_status('off'), ok: false, relogin: true, message: '' },
      }),
    );
    await connect(page);
    await page.waitForSelector('#login-form');
    assert.equal(await text(page, '#notice.error'), '请重新登录。');
    await context.close();
  });
});

describe('delay tests', () => {
  async function on_nodes_connected(replies) {
    const app = await open_home(kernel_replies(replies));
    await connect(app.page);
    await app.page.click('.node-card');
    await on_screen(app.page, 'nodes');
    return app;
  }

  test('ten nodes: four in flight, each answer starts the next in list order', async () => {
    const tests = queue(() => ({ ok: true, delayMs: 120, message: '120 ms' }));
    const { page, sent, context } = await on_nodes_connected({ test_proxy_delay: tests.reply });
    await page.click('[data-act="ping"]');
    await until(() => tests.waiting.length === 4);
    assert.deepEqual(await chips(page), Array(10).fill('测试中'));
    await settle(page);
    assert.equal(sent('test_proxy_delay').length, 4);
    for (let done = 0; done < 10; done += 1) {
      tests.waiting[done].open();
      await until(() => tests.waiting.length === Math.min(10, done + 5));
      await settle(page);
      assert.ok(sent('test_proxy_delay').length - (done + 1) <= 4, 'at most four in flight');
    }
    await page.waitForFunction(() =>
      [...document.querySelectorAll('.node-row [data-delay-for]')].every((e) => e.textContent === '120 ms'),
    );
    assert.deepEqual(
      sent('test_proxy_delay').map((c) => c.args.name),
      NODES.map((n) => n.name),
      'the two nodes named alike both send that name',
    );
    await context.close();
  });

  test('disconnecting during a run: no further test is sent, late results are dropped', async () => {
    const tests = queue(() => ({ ok: true, delayMs: 90, message: '90 ms' }));
    const { page, sent, context } = await on_nodes_connected({ test_proxy_delay: tests.reply });
    await page.click('[data-act="ping"]');
    await until(() => tests.waiting.length === 4);
    tests.waiting[0].open();
    await until(() => tests.waiting.length === 5);
    await page.waitForSelector(`[data-delay-for="${NODES[0].id}"] >> text=90 ms`);
    await page.click('[data-act="back"]');
    await press_power(page);
    await page.waitForSelector('[data-kernel-title] >> text=未连接');
    for (const w of tests.waiting) w.open();
    await until(() => tests.answered === 5);
    await settle(page);
    await page.click('.node-card');
    await on_screen(page, 'nodes');
    assert.deepEqual([...new Set(await chips(page))], ['未测']);
    assert.equal(sent('test_proxy_delay').length, 5);
    await context.close();
  });

  test('the chip texts of answers, failures and rejections', async () => {
    const answers = {
      [NODES[0].name]: { ok: true, delayMs: 45, message: '45 ms' },
      [NODES[1].name]: { ok: false, delayMs: null, message: '超时。' },
      [NODES[2].name]: { ok: true, delayMs: 0, message: '测试失败。' },
      [NODES[3].name]: { ok: false, delayMs: null, message: '' },
      [NODES[4].name]: reject('控制器没有回答。'),
    };
    const { page, context } = await on_nodes_connected({
      test_proxy_delay: (args) => answers[args.name] ?? { ok: true, delayMs: 230, message: '230 ms' },
    });
    await page.click('[data-act="ping"]');
    await page.waitForFunction(() =>
      [...document.querySelectorAll('.node-row [data-delay-for]')].every((e) => e.textContent !== '测试中'),
    );
    const got = await chips(page);
    assert.deepEqual(got.slice(0, 6), ['45 ms', '超时', '失败', '失败', '失败', '230 ms']);
    const titles = await page.$$eval('.node-row .delay', (els) => els.slice(0, 5).map((e) => e.title));
    assert.deepEqual(titles, ['45 ms', '超时。', '测试失败。', '测试失败。', '控制器没有回答。']);
    const failing = await page.$$eval('.node-row .delay', (els) => els.map((e) => e.classList.contains('fail')));
    assert.deepEqual(failing.slice(0, 6), [false, true, true, true, true, false]);
    await keep_screenshot(page, 'nodes-delays');
    await context.close();
  });

  test('not connected: the buttons only say so; one node tests alone', async () => {
    const { page, sent, context } = await open_home(kernel_replies());
    await page.click('.node-card');
    await on_screen(page, 'nodes');
    assert.equal(await page.getAttribute('[data-act="ping"]', 'aria-disabled'), 'true');
    // The lightning button stays clickable while it says it is off.
    await page.click('[data-act="ping"]', { force: true });
    await page.waitForSelector('#notice.error >> text=请先连接后再测延迟。');
    assert.equal(await page.isDisabled(`[data-act="ping-node"][data-id="${NODES[1].id}"]`), true);
    assert.equal(sent('test_proxy_delay').length, 0);

    await page.click('[data-act="back"]');
    await connect(page);
    await page.click('.node-card');
    await page.click(`[data-act="ping-node"][data-id="${NODES[1].id}"]`);
    await page.waitForSelector(`[data-delay-for="${NODES[1].id}"] >> text=88 ms`);
    assert.deepEqual(sent('test_proxy_delay').map((c) => c.args.name), [NODES[1].name]);
    await context.close();
  });

  test('a pick while connected notes it in the log; automatic writes "auto"', async () => {
    const { page, sent, context } = await on_nodes_connected({});
    await page.click(`[data-act="node"][data-id="${NODES[2].id}"]`);
    await on_screen(page, 'home');
    assert.equal(await text(page, '.node-card strong'), NODES[2].name);
    await page.click('.node-card');
    await page.click('[data-act="node"][data-id="auto"]');
    await on_screen(page, 'home');
    await until(() => sent('note_connection').length === 2);
    assert.deepEqual(
      sent('note_connection').map((c) => c.args.message),
      [`已选择节点 ${NODES[2].name}。重新连接后生效。`, '已选择节点 auto。重新连接后生效。'],
    );
    assert.equal(sent('connect_kernel').length, 1, 'the running kernel is not switched');
    await context.close();
  });
});

describe('pull to refresh', () => {
  // A drag with the mouse from the middle of the stage, `dy` pixels down, in small steps.
  async function pull(page, dy) {
    const box = await page.locator('.stage').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + 120;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y + dy, { steps: 8 });
    return async () => page.mouse.up();
  }

  // Counts the clicks that reach the document's ordinary listeners.
  const count_clicks = (page) =>
    page.evaluate(() => {
      window.__clicks = 0;
      document.addEventListener('click', () => (window.__clicks += 1));
    });
  const clicks = (page) => page.evaluate(() => window.__clicks);

  test('63 px does nothing but swallows the click; 64 px refreshes and re-tests every node', async () => {
    const tests = queue(() => ({ ok: true, delayMs: 60, message: '60 ms' }));
    const { page, sent, context } = await open_home(kernel_replies({ test_proxy_delay: tests.reply }));
    await connect(page);
    await page.click('.node-card');
    await on_screen(page, 'nodes');
    const refreshes = sent('refresh_home').length;

    // The press lands on a node's pick button: the click that ends a pull of more than 8 px
    // reaches no listener of the page, and a short pull refreshes nothing.
    await count_clicks(page);
    let release = await pull(page, 63);
    assert.equal(await page.getAttribute('.pull-ind', 'aria-hidden'), 'true');
    await release();
    await settle(page);
    assert.equal(await clicks(page), 0, 'the click was swallowed');
    assert.equal(await page.getAttribute('.app', 'data-screen'), 'nodes');
    assert.equal(sent('refresh_home').length, refreshes);

    release = await pull(page, 64);
    await page.waitForSelector('.pull-ind.on[aria-hidden="false"]');
    await release();
    await until(() => sent('refresh_home').length === refreshes + 1);
    await until(() => tests.waiting.length === 4);
    assert.equal(await page.getAttribute('.app', 'data-screen'), 'nodes');
    for (let i = 0; i < 9; i += 1) {
      tests.waiting[i].open();
      await until(() => tests.waiting.length === Math.min(10, i + 5));
    }
    await settle(page);
    assert.equal(await page.isVisible('.pull-ind.on'), true, 'the indicator stays till the last test');
    tests.waiting[9].open();
    await page.waitForSelector('.pull-ind:not(.on)');
    assert.equal(await page.getAttribute('.pull-ind', 'aria-hidden'), 'true');
    await context.close();
  });

  test('a drag of a few pixels is no pull, and a pull on another screen does nothing', async () => {
    const { page, sent, context } = await open_home(kernel_replies());
    const refreshes = sent('refresh_home').length;
    await count_clicks(page);
    let release = await pull(page, 5);
    await release();
    await settle(page);
    assert.equal(await clicks(page), 1, 'the click of a short drag goes through');
    assert.equal(sent('refresh_home').length, refreshes);
    await page.click('.node-card');
    await on_screen(page, 'nodes');
    await page.click('[data-act="tab"][data-tab="me"]');
    await on_screen(page, 'settings');
    release = await pull(page, 100);
    await release();
    await settle(page);
    assert.equal(sent('refresh_home').length, refreshes);
    await context.close();
  });
});
