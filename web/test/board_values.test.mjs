// The pure rules of the notice, activity and invite screens: byte and money texts, the dates of
// the traffic days, the newest notice and the banner's notice, today's commission records.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { byte_text, day_text, dump_line, log_level, normalize_traffic } from '../src/activity.js';
import { commission_text, split_records_by_day, today_sum_text } from '../src/invite.js';
import { banner_notice, board_title, newest_notice, normalize_board_items } from '../src/notices.js';
import { clicked_id, local_day_text } from '../src/util.js';

test('byte_text counts in 1024s up to TB, with one decimal below 10', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10_240, '10 KB'],
    [1_048_576, '1.0 MB'],
    [1024 ** 5, '1024 TB'],
    [null, 'Unknown'],
    [-1, 'Unknown'],
    [Infinity, 'Unknown'],
    ['12', 'Unknown'],
  ];
  for (const [bytes, text] of cases) assert.equal(byte_text(bytes), text, String(bytes));
});

test('day_text names the day a local midnight of the same offset starts, whatever the host zone', () => {
  const east8 = 8 * 3600;
  const cases = [
    // Midnight of 2024-05-01 in UTC+8 is 2024-04-30 16:00 UTC.
    [Date.UTC(2024, 3, 30, 16) / 1000, east8, '2024-05-01'],
    // One second before it is still the day before.
    [Date.UTC(2024, 3, 30, 16) / 1000 - 1, east8, '2024-04-30'],
    [Date.UTC(2024, 3, 30, 16) / 1000, 0, '2024-04-30'],
    // West of UTC across a year's end.
    [Date.UTC(2025, 0, 1, 3) / 1000, -5 * 3600, '2024-12-31'],
    [0, east8, 'Unknown'],
    [undefined, east8, 'Unknown'],
  ];
  for (const [unix, offset, text] of cases) assert.equal(day_text(unix, offset), text, `${unix} ${offset}`);
});

test('the dump line: range, paging and the counts', () => {
  const base = { trafficRawCount: 7, trafficRows: [{}, {}], trafficPaged: false, trafficTotal: null };
  const day = Date.UTC(2024, 4, 1) / 1000;
  const cases = [
    [{ trafficEarliest: day, trafficLatest: day + 86400 }, '接口 7 条（2024-05-01–2024-05-02，无分页），界面 2 行'],
    [{ trafficEarliest: null, trafficLatest: null, trafficPaged: true }, '接口 7 条（无日期，分页 total Unknown），界面 2 行'],
    [{ trafficEarliest: day, trafficLatest: null, trafficPaged: true, trafficTotal: 40 }, '接口 7 条（无日期，分页 total 40），界面 2 行'],
  ];
  for (const [extra, text] of cases) assert.equal(dump_line({ ...base, ...extra }, 0), text);
});

test('a traffic reply is kept with its missing parts as none', () => {
  assert.deepEqual(normalize_traffic({ rows: [{ recordAt: 1 }, 3], rawCount: 2, earliest: 0, latest: 5, total: -1 }), {
    rows: [{ recordAt: 1 }],
    rawCount: 2,
    earliest: null,
    latest: 5,
    paged: false,
    total: null,
  });
  assert.deepEqual(normalize_traffic({}).rows, []);
  assert.equal(log_level('warn'), 'info');
  assert.equal(log_level('error'), 'error');
});

test('commission_text groups the yuan and keeps the sign', () => {
  const cases = [
    [123_456_789, '¥1,234,567.89'],
    [-5, '-¥0.05'],
    [0, '¥0.00'],
    [100_000, '¥1,000.00'],
    [99, '¥0.99'],
  ];
  for (const [cents, text] of cases) assert.equal(commission_text(cents), text);
});

test("today's records and their sum", () => {
  const now = new Date(2026, 4, 2, 12, 0);
  const at = (d, h) => new Date(2026, 4, d, h).getTime() / 1000;
  const records = [
    { id: 1, createdAt: at(2, 0), cents: 100 },
    { id: 2, createdAt: at(1, 23), cents: 50 },
    { id: 3, createdAt: 0, cents: 10 },
    { id: 4, createdAt: at(2, 23), cents: 250 },
  ];
  const { today, past } = split_records_by_day(records, now);
  assert.deepEqual(today.map((r) => r.id), [1, 4]);
  assert.deepEqual(past.map((r) => r.id), [2, 3]);
  const v = { inviteError: '', inviteRecordsGap: '', inviteReady: true };
  assert.equal(today_sum_text(v, today), '¥3.50');
  assert.equal(today_sum_text(v, []), '¥0.00');
  assert.equal(today_sum_text(v, [...today, { cents: null }]), 'Unknown');
  assert.equal(today_sum_text({ ...v, inviteReady: false }, today), '—');
  assert.equal(today_sum_text({ ...v, inviteRecordsGap: '读不到' }, today), 'Unknown');
});

test('the newest notice, the banner notice and the shown title', () => {
  const items = normalize_board_items([
    { id: 4, title: ' A ', createdAt: 10 },
    { id: 9, title: '', createdAt: 20 },
    { id: 7, title: 'C', createdAt: 20 },
    { id: 'x', title: 'no id' },
    null,
  ]);
  assert.deepEqual(items.map((n) => n.id), [4, 9, 7]);
  assert.equal(newest_notice(items).id, 9);
  assert.equal(newest_notice([]), null);
  assert.equal(banner_notice(items, [4]).id, 9);
  assert.equal(banner_notice(items, [4, 9, 7]), null);
  assert.equal(board_title(items[0]), 'A');
  assert.equal(board_title(items[1]), '公告');
  assert.equal(board_title({ title: ' \u3000 ' }), '公告');
});

test('clicked ids are finite numbers only', () => {
  const el = (id) => ({ dataset: id === undefined ? {} : { id } });
  const cases = [['3', 3], ['-9001', -9001], ['', null], [' ', null], ['abc', null], ['Infinity', null], [undefined, null]];
  for (const [raw, id] of cases) assert.equal(clicked_id(el(raw)), id, String(raw));
  assert.equal(local_day_text(new Date(2026, 0, 5)), '2026-01-05');
});
