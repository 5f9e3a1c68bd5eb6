// The screen caches of this page, bound to its state, its bridge and its storage.
import { in_client, invoke_command } from './bridge.js';
import { create_screen_caches } from './screen_cache.js';
import { page, view } from './state.js';
import { force_relogin, render } from './shell.js';
import { error_text } from './util.js';

// The list loaders that exist so far; the other list screens register theirs when they are
// built.
const instances = {
  tickets: {
    screen: 'tickets',
    command: 'load_tickets',
    ready: 'ticketsReady',
    error: 'ticketsError',
    shown: (v) => v.loggedIn && v.screen === 'tickets',
    valid: (data) => Array.isArray(data),
    put: (v, data) => {
      v.tickets = data ?? [];
    },
    from_reply: (reply) => (Array.isArray(reply.tickets) ? reply.tickets : []),
    outside_text: '请在 LarkspanNet 客户端中查看工单。',
    fail_text: '工单读取失败。',
  },
};

export const caches = create_screen_caches(
  {
    storage: () => window.localStorage,
    api_base: () => page.committedApiBase,
    now: () => Date.now(),
    view,
    email: () => page.sessionSnapshot?.email ?? '',
    signed_in: () => view.loggedIn,
    in_client,
    invoke: invoke_command,
    render: () => render(),
    force_relogin: (message) => force_relogin(message),
    error_text,
    // The shop cleans stored plans the way it cleans fresh ones once it exists.
    normalize_plans: (plans) => plans,
  },
  instances,
);
