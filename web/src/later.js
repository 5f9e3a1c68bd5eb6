// The hooks of the screens that are still to be built (home, nodes, activity, shop, checkout,
// orders, notices, tickets, invite). The frame, its tabs and its navigation call them already;
// until a screen exists its hooks do nothing and its body is empty.
import { caches } from './caches.js';

// Home screen and connection control.
export function reset_kernel_view() {}
export function tick() {}

// Node list and the pull gesture.
export async function load_node_list() {}
export function reset_node_list() {}
export function on_pull_down() {}
export function on_pull_move() {}
export function on_pull_end() {}
export function update_pull_indicator() {}

// Activity screen.
export async function reload_connection_log() {}
export async function load_traffic_records() {}

// Plan shop and checkout.
export async function load_plan_catalog() {}
export function stop_payment() {}

// Orders.
export async function load_orders_view() {}

// Notices.
export async function load_board() {}
export function reset_board() {}
export function open_bell() {}
/// True while a notice has not been dismissed (the me screen marks its row).
export function board_has_unread() {
  return false;
}

// Tickets: the list loader exists already, so the list is cached from the start.
export function load_ticket_list(mode = 'open') {
  return caches.load_cached_screen('tickets', mode);
}

// Invitation.
export async function load_invite_view() {}
export function reset_invite_view() {}

/// The actions of those screens: ignored until they exist.
export function on_later_action() {}

/// The body of a screen that is not built yet: only its notice line.
export function later_screen(notice_line) {
  return `<section class="screen-empty">${notice_line}</section>`;
}
