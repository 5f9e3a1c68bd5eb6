// The seams between the parts of the page. The frame and the screen groups never import each
// other upwards or sideways: where one part needs an operation of another, it calls it here.
// shell.js, the composition root, installs each group's implementations when the script loads;
// until a group exists its hooks keep the defaults below (loaders and resets do nothing,
// questions answer no, a screen without a group renders empty).
//
// A group that lands adds the hooks it provides (or needs of a group still to come) to this
// table with a default that does nothing, exports its implementations as `provides`, and is
// listed in shell.js. The first four are composed by shell.js from every group instead.

const idle = async () => {};
const nothing = () => {};

export const hooks = {
  // Composed by shell.js from every group.
  /// The HTML of the whole page for the current view.
  render_app: () => '',
  /// Runs after every render: parts that are patched in place catch up with the new HTML (the
  /// pull indicator of the node list, the press animation of the power button).
  after_render: nothing,
  /// Empties everything of the signed-in account that lives in memory; reason is "relogin" or
  /// "logout". Every group's reset runs; none of them renders.
  reset_account: nothing,
  /// True when a click on this action goes through while the page is busy (the power button
  /// while a connect is in flight).
  click_while_busy: (_act) => false,

  // Provided by one group each.
  /// The shop's cleaning of a plan list, used on stored catalogues as on fresh ones.
  normalize_plans: (plans) => plans,

  // Me and settings.
  fetch_local_profile: idle,
  // Home screen: the 1 s tick.
  tick: nothing,
  // Node list and its pull gesture.
  load_node_list: idle,
  on_pull_down: nothing,
  on_pull_move: nothing,
  on_pull_end: nothing,
  // Activity screen.
  reload_connection_log: idle,
  load_traffic_records: idle,
  // Plan shop (a force flag).
  load_plan_catalog: idle,
  // Checkout: opens the checkout of a plan (its id); the HTML of a payment being waited for
  // (its hint, the way to stop waiting, a payload to scan), shown by the orders screen.
  start_checkout: nothing,
  payment_waiting: () => '',
  // Orders, tickets and invitation: the list loaders (a mode: "open", "force" or "fresh").
  load_orders_view: idle,
  load_ticket_list: idle,
  load_invite_view: idle,
  // Notices.
  load_board: idle,
  /// True while a notice has not been dismissed (the me screen marks its row).
  board_has_unread: () => false,
};

/// Puts a group's implementations in place; a name that is not a hook is a programming error.
export function install_hooks(provided) {
  for (const [name, fn] of Object.entries(provided)) {
    if (!Object.hasOwn(hooks, name)) throw new Error(`no hook named ${name}`);
    if (typeof fn !== 'function') throw new Error(`hook ${name} is not a function`);
    hooks[name] = fn;
  }
}
