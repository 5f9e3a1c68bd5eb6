// Short-lived copies of slow screen data in local storage: a screen shows its last good data at
// once, also after a restart, and asks the panel again only when that data has grown old.
// Records belong to one account and one API base; any other record is ignored, never removed.
// Every storage access is wrapped: a storage that is off, full or holds bad JSON counts as no
// record and never reaches the user.

/// Lifetimes of the stored data, in milliseconds.
export const SCREEN_TTL = { traffic: 300_000, orders: 120_000, tickets: 120_000, invite: 300_000 };
export const PLAN_CACHE_TTL = 180_000;
export const PLAN_CACHE_KEY = 'lark.planCatalog.v2';

export function screen_cache_key(screen) {
  return `lark.screen.${screen}.v1`;
}

/// The stored text of a screen record, members in their fixed order.
export function screen_record_text(email, api_base, fetched_at, data) {
  return JSON.stringify({ v: 1, email, apiBase: api_base, fetchedAt: fetched_at, data });
}

/// The usable part of a stored screen record ({fetchedAt, data}), or null.
export function parse_screen_record(text, email, api_base) {
  if (typeof text !== 'string') return null;
  try {
    const r = JSON.parse(text);
    if (r === null || typeof r !== 'object') return null;
    if (r.v !== 1 || r.email !== email || r.apiBase !== api_base) return null;
    if (typeof r.fetchedAt !== 'number' || !Number.isFinite(r.fetchedAt)) return null;
    return { fetchedAt: r.fetchedAt, data: r.data };
  } catch {
    return null;
  }
}

export function plan_record_text(api_base, fetched_at, plans) {
  return JSON.stringify({ apiBase: api_base, fetchedAt: fetched_at, plans });
}

/// The usable part of the stored plan catalogue ({fetchedAt, plans}), or null.
export function parse_plan_record(text, api_base) {
  if (typeof text !== 'string') return null;
  try {
    const r = JSON.parse(text);
    if (r === null || typeof r !== 'object' || r.apiBase !== api_base) return null;
    if (typeof r.fetchedAt !== 'number' || !Number.isFinite(r.fetchedAt)) return null;
    if (!Array.isArray(r.plans)) return null;
    return { fetchedAt: r.fetchedAt, plans: r.plans };
  } catch {
    return null;
  }
}

/// True when data fetched at `fetched_at` (0 = none) is younger than `ttl` at `now`.
export function is_fresh(fetched_at, ttl, now) {
  return fetched_at > 0 && now - fetched_at < ttl;
}

/// The caches of one page. `env` gives what they need of it:
///   storage()          the local storage, or null (may throw)
///   api_base()         the API base the page last adopted
///   now()              Unix milliseconds
///   view               the page's state object
///   email()            the signed-in e-mail of the snapshot, '' without one
///   signed_in(), in_client()
///   invoke(cmd, args)  the bridge call
///   render(), force_relogin(message), error_text(rejection)
///   normalize_plans(plans)   the shop's cleaning of stored plans
///   reset_list(key)    empties the view fields of a list screen, loader or not
/// `instances` maps a screen key to the description of its list loader:
///   screen             screen id that shows it ("dyn" for traffic)
///   command, args()    what is sent
///   ready, error       names of its view fields
///   shown(view)        whether a render would show it
///   valid(data)        whether stored data has the right shape
///   put(view, data)    puts data into the view (null: the empty state)
///   from_reply(reply)  the data of a successful reply
///   outside_text       the error shown outside the client
///   fail_text          the error of a failed reply without message
export function create_screen_caches(env, instances) {
  const gen = {};
  const fetched = {};
  for (const key of Object.keys(SCREEN_TTL)) {
    gen[key] = 0;
    fetched[key] = 0;
  }

  function get_item(key) {
    try {
      return env.storage()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }
  function set_item(key, text) {
    try {
      env.storage()?.setItem(key, text);
    } catch {
      // A full or switched-off storage: the screen keeps working from memory.
    }
  }
  function remove_item(key) {
    try {
      env.storage()?.removeItem(key);
    } catch {
      // Nothing stored is as good as removed.
    }
  }

  const caches = {
    gen,
    fetched,

    read_screen_cache(screen, email) {
      return parse_screen_record(get_item(screen_cache_key(screen)), email, env.api_base());
    },

    write_screen_cache(screen, email, data) {
      set_item(screen_cache_key(screen), screen_record_text(email, env.api_base(), env.now(), data));
    },

    drop_screen_cache(screen) {
      fetched[screen] = 0;
      remove_item(screen_cache_key(screen));
    },

    screen_is_fresh(screen) {
      return is_fresh(fetched[screen], SCREEN_TTL[screen], env.now());
    },

    /// Fills a list screen that has no data yet from its stored record; does not render.
    hydrate_screen(screen_id) {
      const email = env.email();
      if (!env.signed_in() || email === '') return;
      for (const [key, inst] of Object.entries(instances)) {
        if (inst.screen !== screen_id || env.view[inst.ready]) continue;
        const record = caches.read_screen_cache(key, email);
        if (record === null || !inst.valid(record.data)) continue;
        inst.put(env.view, record.data);
        env.view[inst.ready] = true;
        env.view[inst.error] = '';
        fetched[key] = record.fetchedAt;
      }
    },

    /// Empties the lists in memory at the end of a session; the stored records stay, and
    /// replies to requests made before are dropped.
    reset_screen_lists() {
      for (const key of Object.keys(SCREEN_TTL)) {
        fetched[key] = 0;
        gen[key] += 1;
        env.reset_list(key);
      }
    },

    /// The loading pattern of the list screens. mode: "open" (entering the screen: fresh data is
    /// kept without a request), "force" (refresh: always a request, loading text shown) or
    /// "fresh" (after the user's own change: a request, the old list kept meanwhile).
    async load_cached_screen(screen, mode) {
      const inst = instances[screen];
      if (!inst) return;
      const view = env.view;
      const render_if_shown = () => {
        if (inst.shown(view)) env.render();
      };
      if (!env.in_client() || !env.signed_in()) {
        inst.put(view, null);
        view[inst.ready] = true;
        view[inst.error] = env.in_client() ? '' : inst.outside_text;
        render_if_shown();
        return;
      }
      caches.hydrate_screen(inst.screen);
      const good = view[inst.ready] && view[inst.error] === '';
      if (mode === 'open' && good && caches.screen_is_fresh(screen)) {
        render_if_shown();
        return;
      }
      const replace = mode === 'force' || !good;
      if (replace) {
        view[inst.ready] = false;
        view[inst.error] = '';
        render_if_shown();
      }
      const mine = ++gen[screen];
      const email = env.email();
      const fail = (text) => {
        if (!replace) return;
        inst.put(view, null);
        view[inst.ready] = true;
        view[inst.error] = text;
      };
      try {
        const reply = await env.invoke(inst.command, inst.args ? inst.args() : {});
        if (gen[screen] !== mine) return;
        if (reply?.relogin === true) {
          env.force_relogin(reply.message ?? '');
          return;
        }
        if (reply?.ok === true) {
          const data = inst.from_reply(reply);
          inst.put(view, data);
          view[inst.ready] = true;
          view[inst.error] = '';
          fetched[screen] = env.now();
          caches.write_screen_cache(screen, email, data);
        } else {
          fail(reply?.message || inst.fail_text);
        }
      } catch (e) {
        if (gen[screen] !== mine) return;
        fail(env.error_text(e));
      }
      render_if_shown();
    },

    read_plan_cache() {
      const record = parse_plan_record(get_item(PLAN_CACHE_KEY), env.api_base());
      if (record === null) return null;
      try {
        return { fetchedAt: record.fetchedAt, plans: env.normalize_plans(record.plans) };
      } catch {
        return null;
      }
    },

    write_plan_cache(plans) {
      set_item(PLAN_CACHE_KEY, plan_record_text(env.api_base(), env.now(), plans));
    },

    drop_plan_cache() {
      remove_item(PLAN_CACHE_KEY);
    },
  };
  return caches;
}
