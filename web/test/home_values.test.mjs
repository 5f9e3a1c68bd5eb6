// The home screen's and the node list's texts: rates, totals, memory, running and "ago" times,
// the phase lines, the plan line, the delay chips and the cleaning of node replies.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  ago_text,
  conn_hint_text,
  count_text,
  memory_text,
  phase_detail,
  plan_name_text,
  rate_text,
  running_text,
  speed_class,
  total_text,
} from '../src/home.js';
import { clean_nodes, delay_state } from '../src/nodes.js';
import { create_view_state } from '../src/state.js';
import { delay_label, flag_image } from '../src/util.js';

function table(fn, cases) {
  for (const [input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${input})`);
}

test('rate_text and speed_class', () => {
  table(rate_text, [
    [0, '0 B/s'],
    [1023.4, '1023 B/s'],
    [-5, '0 B/s'],
    [NaN, '0 B/s'],
    [1536, '1.5 KB/s'],
    [102_400, '100 KB/s'],
    [1_048_576, '1.0 MB/s'],
    [150 * 1_048_576, '150 MB/s'],
  ]);
  table(speed_class, [
    [1_048_576, 'speed-n'],
    [1_048_577, 'speed-n hot'],
    [Infinity, 'speed-n'],
  ]);
});

test('total_text, memory_text and count_text', () => {
  table(total_text, [
    [0, '0 B'],
    [-1, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1_048_576, '5.0 MB'],
    [1_073_741_824, '1.00 GB'],
    [undefined, '0 B'],
  ]);
  table(memory_text, [
    [null, '未知'],
    [NaN, '未知'],
    [0, '0 MB'],
    [1, '<0.1 MB'],
    [104_858, '0.1 MB'],
    [10_485_760, '10 MB'],
  ]);
  table(count_text, [
    [null, '未知'],
    [0, '0'],
    [12, '12'],
  ]);
});

test('running_text and ago_text', () => {
  const t0 = 1_700_000_000_000;
  assert.equal(running_text(t0, t0 + 100 * 3600 * 1000), '已运行 100:00:00');
  assert.equal(running_text(t0, t0 + 3_723_900), '已运行 01:02:03');
  assert.equal(running_text(t0, t0 - 5000), '已运行 00:00:00');
  const ago = (s) => ago_text(t0, t0 + s * 1000);
  table(ago, [
    [4, '刚刚更新'],
    [59, '59秒前更新'],
    [60, '1分钟前更新'],
    [3600, '1小时前更新'],
    [-30, '刚刚更新'],
  ]);
  assert.equal(ago_text(null, t0), '尚未更新');
});

test('phase_detail and conn_hint_text', () => {
  const v = (fields) => ({ ...create_view_state(0), ...fields });
  assert.equal(phase_detail(v({ kernelPhase: 'on', connectedAt: 0 }), 61_000), '已运行 00:01:01');
  assert.equal(phase_detail(v({ kernelPhase: 'on', connectedAt: null }), 0), '未运行');
  assert.equal(phase_detail(v({ kernelPhase: 'connecting' }), 0), '启动中');
  assert.equal(phase_detail(v({ kernelPhase: 'failed', kernelMessage: '  ' }), 0), '启动失败');
  assert.equal(phase_detail(v({ kernelPhase: 'failed', kernelMessage: ' 端口被占用。 ' }), 0), '端口被占用。');

  assert.equal(conn_hint_text(v({ kernelPhase: 'off', kernelMessage: '已连接。' })), '');
  assert.equal(conn_hint_text(v({ kernelPhase: 'on', kernelMessage: ' 已连接。全局 ' })), '已连接。全局');
  assert.equal(
    conn_hint_text(v({ kernelPhase: 'on', notice: '已连接。规则', noticeKind: 'ok' })),
    '已连接。规则',
  );
  assert.equal(conn_hint_text(v({ kernelPhase: 'on', notice: '已连接。规则', noticeKind: 'error' })), '已连接。');
});

test('plan_name_text', () => {
  table(plan_name_text, [
    ['无套餐', '无套餐'],
    ['', '未知'],
    ['Unknown', '未知'],
    ['月付 Pro', 'LarkspanNet · 月付 Pro'],
  ]);
});

test('delay_label and delay_state', () => {
  table(delay_label, [
    [undefined, '未测'],
    [{ phase: 'testing' }, '测试中'],
    [{ phase: 'ok', ms: 88, message: '88 ms' }, '88 ms'],
    [{ phase: 'ok', ms: 0, message: '' }, '失败'],
    [{ phase: 'fail', message: '超时。' }, '超时'],
    [{ phase: 'fail', message: '超时' }, '失败'],
  ]);
  assert.deepEqual(delay_state({ ok: true, delayMs: 42, message: '42 ms' }), {
    phase: 'ok',
    ms: 42,
    message: '42 ms',
  });
  assert.deepEqual(delay_state({ ok: true, delayMs: 0, message: '零' }), { phase: 'fail', message: '零' });
  assert.deepEqual(delay_state({ ok: false, delayMs: null, message: '' }), {
    phase: 'fail',
    message: '测试失败。',
  });
  assert.deepEqual(delay_state(null), { phase: 'fail', message: '测试失败。' });
  assert.deepEqual(delay_state({ ok: true, delayMs: '42', message: '' }).phase, 'fail');
});

test('flag_image knows the flagged regions only', () => {
  assert.match(flag_image('hk'), /src="\/flags\/hk\.svg"/);
  assert.match(flag_image('other'), /src="\/flags\/other\.svg"/);
  assert.match(flag_image('"><script>'), /src="\/flags\/other\.svg"/);
  assert.match(flag_image('hk'), /class="flag-disc" .*width="40" height="40" alt="" draggable="false"/);
});

test('clean_nodes keeps well-formed nodes in order and drops the rest', () => {
  const nodes = clean_nodes([
    { id: 'a', name: 'A', tag: 'g', region: 'hk' },
    { id: 'b', name: 'B' },
    { id: 3, name: 'C' },
    null,
    'node',
    { id: '__proto__', name: '__proto__', tag: 'g', region: 'jp' },
  ]);
  assert.deepEqual(nodes, [
    { id: 'a', name: 'A', tag: 'g', region: 'hk' },
    { id: 'b', name: 'B', tag: '', region: 'other' },
    { id: '__proto__', name: '__proto__', tag: 'g', region: 'jp' },
  ]);
  assert.deepEqual(clean_nodes(undefined), []);
});
