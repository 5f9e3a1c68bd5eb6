// The protocol of the page test host (skipped without PAGE_HOST); the page itself on the real
// native side is in native.test.mjs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DEFAULT_BASE, start_page_host } from './harness.mjs';

let host = null;
before(async () => {
  host = await start_page_host();
});
after(async () => {
  await host?.stop();
});

describe('page host', { skip: !process.env.PAGE_HOST && 'PAGE_HOST is not set' }, () => {
  test('answers commands with the token only, in the envelope of the bridge', async () => {
    const cases = [
      ['load_prefs', {}, undefined, 200, { ok: true, value: { apiBase: DEFAULT_BASE, loggedIn: false, email: '' } }],
      ['load_prefs', {}, 'Bearer wrong', 403, { ok: false, error: '令牌不对。' }],
      ['no_such_command', {}, undefined, 200, { ok: false, error: '未知命令：no_such_command。' }],
      [
        'save_local_profile',
        { email: 'a@example.test', nickname: 'x'.repeat(33), avatarDataUrl: '' },
        undefined,
        200,
        { ok: false, error: '昵称最多 32 个字。' },
      ],
    ];
    for (const [cmd, args, auth, status, body] of cases) {
      const answer = await host.invoke(cmd, args, auth);
      assert.deepEqual(answer, { status, body }, cmd);
    }
  });

});
