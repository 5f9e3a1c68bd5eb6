// The page's one state object and the few module values beside it.
import { DEFAULT_API_BASE } from './util.js';

/// The texts of the auth forms, bound to their inputs by name. They survive sign-out and
/// relogin; only the secrets are ever emptied.
export function create_form_fields() {
  return {
    email: '',
    password: '',
    registerEmail: '',
    registerPassword: '',
    registerConfirm: '',
    registerCode: '',
    forgetEmail: '',
    forgetPassword: '',
    forgetConfirm: '',
    forgetCode: '',
    apiBase: DEFAULT_API_BASE,
  };
}

/// The whole view, as every screen reads it. Fields of screens still to come are here already
/// so that their owners only fill them.
export function create_view_state(now = Date.now()) {
  return {
    loggedIn: false,
    auth: 'login',
    tab: 'home',
    screen: 'auth',
    notice: '',
    noticeKind: 'idle',
    busy: false,
    fields: create_form_fields(),
    email: '',
    plan: '',
    traffic: '',
    expires: '',
    refreshedAt: null,
    now,
    cooldown: 0,
    logoutOpen: false,
    localNick: '',
    localAvatar: '',
    profileEmail: '',
    nickOpen: false,
    nickDraft: '',
    updateOpen: false,
    updateLatest: '',
    updateDownloadUrl: '',
    mode: 'rule',
    appliedMode: null,
    advancedOpen: false,
    kernelPhase: 'off',
    kernelMessage: '',
    connectedAt: null,
    uploadRate: '0 KB/s',
    downloadRate: '0 KB/s',
    uploadBps: 0,
    downloadBps: 0,
    uploadTotal: '—',
    downloadTotal: '—',
    proxyConnections: null,
    directConnections: null,
    memoryBytes: null,
    dnsMode: '',
    directExit: '',
    proxyExit: '',
    selectedNodeId: 'auto',
    nodes: [],
    nodesReady: false,
    nodesError: '',
    // Node id -> delay state; a Map, since node names come from the subscription.
    delays: new Map(),
    dynSegment: 'logs',
    connEvents: [],
    connReady: false,
    connError: '',
    connClearOpen: false,
    trafficRows: [],
    trafficReady: false,
    trafficError: '',
    trafficRawCount: null,
    trafficEarliest: null,
    trafficLatest: null,
    trafficTotal: null,
    trafficPaged: false,
    plans: [],
    plansReady: false,
    plansError: '',
    shopBill: 'period',
    payTrade: '',
    payMethods: [],
    payHint: '',
    payQr: '',
    paySubmitting: false,
    checkoutPlanId: null,
    checkoutResume: false,
    checkoutTitle: '',
    checkoutPeriod: '',
    checkoutPeriodLabel: '',
    checkoutListAmount: '',
    couponDraft: '',
    couponCode: '',
    couponError: '',
    couponOffCents: 0,
    payMethodId: null,
    paidBanner: '',
    paidRefreshOk: false,
    orderFilter: 'all',
    orders: [],
    ordersReady: false,
    ordersError: '',
    orderDetail: null,
    boardItems: [],
    boardDismissed: [],
    boardModalId: null,
    boardDetailId: null,
    boardFrom: 'list',
    tickets: [],
    ticketsReady: false,
    ticketsError: '',
    ticketDetail: null,
    ticketMessages: [],
    ticketCompose: false,
    ticketSubject: '',
    ticketBody: '',
    ticketReply: '',
    ticketLevel: 0,
    inviteLink: '',
    inviteCode: '',
    inviteTotal: '',
    inviteGap: '',
    inviteRecordsGap: '',
    inviteReady: false,
    inviteError: '',
    inviteRecords: [],
    inviteRecordsTotal: null,
  };
}

export const view = create_view_state();

/// The view fields of each cached list screen: its data, its load state and what is opened
/// from it. A session's end empties them all, also those of screens not shown yet.
export const SCREEN_LIST_FIELDS = {
  traffic: [
    'trafficRows',
    'trafficReady',
    'trafficError',
    'trafficRawCount',
    'trafficEarliest',
    'trafficLatest',
    'trafficTotal',
    'trafficPaged',
  ],
  orders: ['orders', 'ordersReady', 'ordersError', 'orderDetail'],
  tickets: ['tickets', 'ticketsReady', 'ticketsError', 'ticketDetail', 'ticketMessages'],
  invite: [
    'inviteLink',
    'inviteCode',
    'inviteTotal',
    'inviteGap',
    'inviteRecordsGap',
    'inviteReady',
    'inviteError',
    'inviteRecords',
    'inviteRecordsTotal',
  ],
};

/// Puts the named fields of the view back to their values at load.
export function reset_view_fields(names) {
  const fresh = create_view_state();
  for (const name of names) view[name] = fresh[name];
}

/// Values of the page that are not part of the view.
export const page = {
  /// The signed-in account as the last session reply gave it: {email, plan, traffic,
  /// expires, apiBase}, or null while signed out.
  sessionSnapshot: null,
  /// The API base the page last adopted; cached records of another base are ignored.
  committedApiBase: DEFAULT_API_BASE,
  /// Raised each time a session begins or ends on the page, so that an answer to a call made
  /// for one account can tell that the account is gone.
  sessionGen: 0,
  prevTab: null,
  fadeTab: null,
  /// Set by the start sequence when it draws the page for the first time; nothing is drawn
  /// before, so the window shows only its background until the start knows what to show.
  booted: false,
  /// What the page has heard from the bridge so far: "waiting" until the first start-up call
  /// has answered, then "ok" or "error"; "none" outside the client. Shown as data-bridge.
  bridge: 'waiting',
  /// Generation of the delay tests: raised whenever the connection leaves "on" or the view is
  /// reset, which stops running tests and drops their late results.
  delayGen: 0,
};
