// The screen caches of this page, bound to its state, its bridge and its storage. The list
// loaders are described by the screen groups (their `cached` export) and registered by
// shell.js before the page starts.
import { in_client, invoke_command } from './bridge.js';
import { render } from './frame.js';
import { hooks } from './hooks.js';
import { SCREEN_TTL, create_screen_caches } from './screen_cache.js';
import { force_relogin } from './session.js';
import { SCREEN_LIST_FIELDS, page, reset_view_fields, view } from './state.js';
import { error_text } from './util.js';

const instances = {};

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
    normalize_plans: (plans) => hooks.normalize_plans(plans),
    reset_list: (key) => reset_view_fields(SCREEN_LIST_FIELDS[key]),
  },
  instances,
);

/// Registers the list loader of a cached screen ("traffic", "orders", "tickets", "invite").
export function register_cached_screen(key, instance) {
  if (!Object.hasOwn(SCREEN_TTL, key)) throw new Error(`no cached screen named ${key}`);
  if (Object.hasOwn(instances, key)) throw new Error(`screen cache ${key} registered twice`);
  instances[key] = instance;
}

/// The caches' part of ending a session: the plan catalogue record goes, the lists in memory
/// are emptied (the stored screen records stay).
export function reset_caches() {
  caches.drop_plan_cache();
  caches.reset_screen_lists();
}
