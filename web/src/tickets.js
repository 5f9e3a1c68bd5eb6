// Support tickets. So far only the list loader exists, so that the list is cached from the
// start; the screen, its forms and its actions join this group.
import { caches } from './caches.js';

/// The list loaders of this group's cached screens, by screen key.
export const cached = {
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

function load_ticket_list(mode = 'open') {
  return caches.load_cached_screen('tickets', mode);
}

/// The hooks this group provides.
export const provides = { load_ticket_list };
