// The end of a session empties the page's four cached list screens, whether or not their
// loaders exist yet, so the next account never sees the lists of the previous one.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { caches } from '../src/caches.js';
import { SCREEN_LIST_FIELDS, create_view_state, view } from '../src/state.js';

// A value unlike every initial one, of the field's own kind.
function filled(initial) {
  if (Array.isArray(initial)) return [{ id: 'previous account' }];
  if (typeof initial === 'boolean') return !initial;
  if (typeof initial === 'string') return 'previous account';
  return 7;
}

test('every list field is a field of the view', () => {
  const fresh = create_view_state();
  for (const [key, names] of Object.entries(SCREEN_LIST_FIELDS)) {
    for (const name of names) assert.ok(Object.hasOwn(fresh, name), `${key}: ${name}`);
  }
  assert.deepEqual(Object.keys(SCREEN_LIST_FIELDS), ['traffic', 'orders', 'tickets', 'invite']);
});

test('reset_screen_lists empties all four lists and drops their late replies', () => {
  const fresh = create_view_state();
  const names = Object.values(SCREEN_LIST_FIELDS).flat();
  for (const name of names) view[name] = filled(fresh[name]);
  view.plans = [{ id: 1 }];
  const gens = { ...caches.gen };

  caches.reset_screen_lists();

  for (const name of names) assert.deepEqual(view[name], fresh[name], name);
  assert.deepEqual(view.plans, [{ id: 1 }], 'other fields stay');
  for (const key of Object.keys(SCREEN_LIST_FIELDS)) {
    assert.equal(caches.gen[key], gens[key] + 1, `${key}: replies in flight are dropped`);
    assert.equal(caches.fetched[key], 0);
  }
  view.tickets.push({ id: 'new' });
  assert.deepEqual(create_view_state().tickets, [], 'the emptied lists are the view\'s own');
});
