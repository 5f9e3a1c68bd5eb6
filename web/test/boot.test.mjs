// The start sequence on the page's own modules, with a bridge and a document of the test's
// making: nothing is drawn before the start has finished, whatever answers meanwhile.
import assert from 'node:assert/strict';
import { test } from 'node:test';

const EMAIL = 'alice@example.test';
const BASE = 'https://line2.example.test/api/v1';

const replies = {
  load_prefs: { apiBase: BASE, loggedIn: true, email: EMAIL },
  select_api_base: { ok: true, message: '', apiBase: BASE },
  refresh_home: {
    ok: true,
    relogin: false,
    message: '',
    email: EMAIL,
    plan: '月付 Pro',
    traffic: '',
    expires: '',
    resetDay: '',
    apiBase: BASE,
    kernel: '',
  },
  load_local_profile: { email: EMAIL, nickname: '老王', avatarDataUrl: '' },
};
const sent = [];
const drawn = [];

globalThis.window = {
  HostBridge: {
    invoke: async (command) => {
      sent.push(command);
      return replies[command] ?? null;
    },
  },
  location: { hash: '#me' },
  localStorage: null,
};
globalThis.document = {
  getElementById: (id) =>
    id === 'app'
      ? {
          set innerHTML(html) {
            drawn.push(html);
          },
          querySelector: () => null,
        }
      : null,
  querySelector: () => null,
  querySelectorAll: () => [],
};

const { boot } = await import('../src/shell.js');
const { install_hooks } = await import('../src/hooks.js');

// Lets every reply that is due reach the page.
const settle = () => new Promise((r) => setTimeout(r, 0));

test('a profile answering while the node list loads is drawn when the start is done', async () => {
  let nodes_loaded;
  install_hooks({ load_node_list: () => new Promise((r) => (nodes_loaded = r)) });
  const booting = boot();
  while (!sent.includes('load_local_profile') || nodes_loaded === undefined) await settle();
  await settle();
  assert.deepEqual(drawn, [], 'nothing is drawn while the start runs');
  nodes_loaded();
  await booting;
  assert.equal(drawn.length, 1);
  assert.match(drawn[0], /data-screen="me"/);
  assert.match(drawn[0], /老王/, 'the profile that came meanwhile is in the first picture');
});
