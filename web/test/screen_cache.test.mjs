// Stored screen records and the loading pattern of the list screens, against a fake page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  PLAN_CACHE_KEY,
  create_screen_caches,
  parse_plan_record,
  parse_screen_record,
  screen_cache_key,
  screen_record_text,
} from '../src/screen_cache.js';

const BASE = 'https://a.test/api/v1';

function memory_storage() {
  const map = new Map();
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
  };
}

// A page with one list screen ("orders") whose replies the test hands out one by one.
function fake_page({ storage = memory_storage() } = {}) {
  const view = { loggedIn: true, screen: 'orders', orders: [], ordersReady: false, ordersError: '' };
  const page = {
    view,
    storage,
    now: 1_000_000,
    base: BASE,
    email: 'a@x.test',
    client: true,
    calls: [],
    pending: [],
    renders: 0,
    relogins: [],
    reset: [],
  };
  page.caches = create_screen_caches(
    {
      storage: () => page.storage,
      api_base: () => page.base,
      now: () => page.now,
      view,
      email: () => page.email,
      signed_in: () => view.loggedIn,
      in_client: () => page.client,
      invoke: (cmd, args) => {
        page.calls.push(cmd);
        return new Promise((resolve, reject) => page.pending.push({ resolve, reject }));
      },
      render: () => page.renders++,
      force_relogin: (m) => page.relogins.push(m),
      error_text: (e) => String(e),
      normalize_plans: (plans) => plans.map((p) => ({ ...p, clean: true })),
      reset_list: (key) => {
        page.reset.push(key);
        if (key === 'orders') {
          Object.assign(view, { orders: [], ordersReady: false, ordersError: '' });
        }
      },
    },
    {
      orders: {
        screen: 'orders',
        command: 'load_orders',
        ready: 'ordersReady',
        error: 'ordersError',
        shown: (v) => v.screen === 'orders',
        valid: Array.isArray,
        put: (v, data) => (v.orders = data ?? []),
        from_reply: (r) => r.orders ?? [],
        outside_text: '外面',
        fail_text: '订单读取失败。',
      },
    },
  );
  // Starts a load and answers its request with `reply` (a function rejects instead).
  page.load = async (mode, reply) => {
    const done = page.caches.load_cached_screen('orders', mode);
    await Promise.resolve();
    if (page.pending.length > 0) {
      const p = page.pending.shift();
      if (typeof reply === 'function') p.reject(reply());
      else p.resolve(reply);
    }
    await done;
  };
  return page;
}

test('parse_screen_record keeps only records of this account, base and version', () => {
  const good = screen_record_text('a@x.test', BASE, 5, [1]);
  assert.deepEqual(parse_screen_record(good, 'a@x.test', BASE), { fetchedAt: 5, data: [1] });
  const bad = [
    screen_record_text('b@x.test', BASE, 5, [1]),
    screen_record_text('a@x.test', 'https://b.test/api/v1', 5, [1]),
    JSON.stringify({ v: 2, email: 'a@x.test', apiBase: BASE, fetchedAt: 5, data: [] }),
    JSON.stringify({ v: 1, email: 'a@x.test', apiBase: BASE, fetchedAt: '5', data: [] }),
    '{not json',
    'null',
    null,
  ];
  for (const text of bad) assert.equal(parse_screen_record(text, 'a@x.test', BASE), null);
  assert.equal(screen_cache_key('orders'), 'lark.screen.orders.v1');
  assert.deepEqual(Object.keys(JSON.parse(good)), ['v', 'email', 'apiBase', 'fetchedAt', 'data']);
});

test('parse_plan_record needs the base, a time and a list', () => {
  const ok = JSON.stringify({ apiBase: BASE, fetchedAt: 1, plans: [] });
  assert.deepEqual(parse_plan_record(ok, BASE), { fetchedAt: 1, plans: [] });
  assert.equal(parse_plan_record(ok, 'https://b.test/api/v1'), null);
  assert.equal(parse_plan_record(JSON.stringify({ apiBase: BASE, fetchedAt: 1, plans: {} }), BASE), null);
});

test('a second visit within the lifetime sends nothing; after it, a request', async () => {
  const p = fake_page();
  await p.load('open', { ok: true, orders: [{ id: 1 }] });
  assert.deepEqual(p.calls, ['load_orders']);
  assert.deepEqual(p.view.orders, [{ id: 1 }]);
  const stored = JSON.parse(p.storage.getItem('lark.screen.orders.v1'));
  assert.deepEqual(stored, { v: 1, email: 'a@x.test', apiBase: BASE, fetchedAt: 1_000_000, data: [{ id: 1 }] });

  p.now += 119_000;
  await p.load('open');
  assert.equal(p.calls.length, 1);

  p.now += 2_000;
  const late = p.caches.load_cached_screen('orders', 'open');
  await Promise.resolve();
  assert.equal(p.calls.length, 2);
  assert.equal(p.view.ordersReady, true, 'the old list stays visible while the request runs');
  p.pending.shift().resolve({ ok: true, orders: [{ id: 2 }] });
  await late;
  assert.deepEqual(p.view.orders, [{ id: 2 }]);
});

test('a stored record shows after a restart; one of another account or base is ignored', async () => {
  const storage = memory_storage();
  storage.setItem('lark.screen.orders.v1', screen_record_text('a@x.test', BASE, 990_000, [{ id: 7 }]));
  const p = fake_page({ storage });
  await p.load('open');
  assert.deepEqual(p.calls, []);
  assert.deepEqual(p.view.orders, [{ id: 7 }]);

  for (const [email, base] of [['b@x.test', BASE], ['a@x.test', 'https://b.test/api/v1']]) {
    const q = fake_page({ storage });
    q.email = email;
    q.base = base;
    await q.load('open', { ok: true, orders: [] });
    assert.deepEqual(q.calls, ['load_orders']);
  }
});

test('force always asks and shows the failure; open and fresh keep good data', async () => {
  const p = fake_page();
  await p.load('open', { ok: true, orders: [{ id: 1 }] });
  await p.load('fresh', { ok: false, message: '' });
  assert.deepEqual(p.view.orders, [{ id: 1 }]);
  assert.equal(p.view.ordersError, '');
  await p.load('force', () => '断了');
  assert.deepEqual(p.view.orders, []);
  assert.equal(p.view.ordersError, '断了');
  await p.load('force', { ok: false, message: '' });
  assert.equal(p.view.ordersError, '订单读取失败。');
  assert.equal(p.calls.length, 4);
});

test('a late reply never overwrites a newer one, nor the lists after a reset', async () => {
  const p = fake_page();
  const first = p.caches.load_cached_screen('orders', 'force');
  const second = p.caches.load_cached_screen('orders', 'force');
  await Promise.resolve();
  const [a, b] = p.pending;
  b.resolve({ ok: true, orders: [{ id: 'new' }] });
  await second;
  a.resolve({ ok: true, orders: [{ id: 'old' }] });
  await first;
  assert.deepEqual(p.view.orders, [{ id: 'new' }]);

  const third = p.caches.load_cached_screen('orders', 'force');
  await Promise.resolve();
  p.caches.reset_screen_lists();
  p.pending.at(-1).resolve({ ok: true, orders: [{ id: 'previous account' }] });
  await third;
  assert.deepEqual(p.view.orders, []);
  assert.equal(p.view.ordersReady, false);
  assert.deepEqual(p.reset, ['traffic', 'orders', 'tickets', 'invite'], 'every list is emptied');
});

test('relogin goes back to the login form; outside the client nothing is sent', async () => {
  const p = fake_page();
  await p.load('open', { ok: false, relogin: true, message: '请重新登录。' });
  assert.deepEqual(p.relogins, ['请重新登录。']);
  const q = fake_page();
  q.client = false;
  await q.load('open');
  assert.deepEqual(q.calls, []);
  assert.equal(q.view.ordersError, '外面');
  assert.equal(q.view.ordersReady, true);
});

test('a broken storage counts as no record', async () => {
  const broken = {
    getItem: () => { throw new Error('denied'); },
    setItem: () => { throw new Error('quota'); },
    removeItem: () => { throw new Error('denied'); },
  };
  const p = fake_page({ storage: broken });
  await p.load('open', { ok: true, orders: [{ id: 1 }] });
  assert.deepEqual(p.view.orders, [{ id: 1 }]);
  p.caches.drop_screen_cache('orders');
  assert.equal(p.caches.read_plan_cache(), null);
  p.caches.write_plan_cache([]);
});

test('the plan catalogue record is read cleaned, written and dropped', () => {
  const p = fake_page();
  p.caches.write_plan_cache([{ id: 1 }]);
  assert.deepEqual(JSON.parse(p.storage.getItem(PLAN_CACHE_KEY)), {
    apiBase: BASE, fetchedAt: 1_000_000, plans: [{ id: 1 }] });
  assert.deepEqual(p.caches.read_plan_cache(), { fetchedAt: 1_000_000, plans: [{ id: 1, clean: true }] });
  p.base = 'https://b.test/api/v1';
  assert.equal(p.caches.read_plan_cache(), null);
  p.caches.drop_plan_cache();
  assert.equal(p.storage.getItem(PLAN_CACHE_KEY), null);
});
