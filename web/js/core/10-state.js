// The state fields that the screens bind, by group. Other parts of the page read and write
// them by these names.
VelkinCoreParts.push(() => {
  const S = window.VelkinStore;
  const params = new URLSearchParams(window.location.search);
  const chatFont = Number(S.get("chatFont", ""));
  return {
    // start and connection
    ready: false,
    splash: true,
    splashAt: Date.now(),
    splashClosing: false,
    splashDone: false,
    offline: false,
    session: { serverMode: false, loggedIn: true },
    build: "",
    loadedVersion: "",
    dockMode: params.has("dock"),
    loginOpen: false,
    loginForm: { jid: "", password: "" },
    loginError: "",
    loginBusy: false,

    // what the engine sends
    accounts: [],
    rt: {},
    settings: { theme: "system", presets: [], rules: [], notify: {}, away: {} },
    status: { show: "available", message: "" },
    chosen: { show: "available", message: "" },
    autoAway: false,
    inbox: [],
    sounds: [],
    nativeNotifier: false,
    subs: [],
    invites: [],
    hist: { configured: false, enabled: false, unlocked: false, remembered: false },
    digest: null,
    dirCount: 0,
    dirPath: "",
    dataDir: "",
    addons: [],
    linkSources: [],
    upd: { current: "", configured: false },
    eventLog: [],
    eventLogLoaded: false,
    typing: {},

    // selection and view
    active: null,
    mainView: "chat",
    order: [],
    drafts: {},
    side: "contacts",
    q: "",
    acctFilter: "",
    collapsed: { Offline: true },
    botsCollapsed: true,
    grpDrag: null,
    grpOver: null,
    grpEpoch: 0,
    ctx: null,
    presenceNow: Date.now(),
    showOcc: true,
    pinned: true,
    focused: document.hasFocus() && document.visibilityState === "visible",
    dark: false,
    touch: false,
    modal: null,
    settingsTab: "accounts",
    draft: null,
    statusOpen: false,
    statusDraft: "",
    form: {},
    acctForm: null,
    busy: false,
    toolsMenu: false,
    exportMenu: false,
    roomMenu: false,

    // per-conversation and per-message maps
    win: {}, noEarlier: {}, hiddenAbove: {}, growing: {}, loadingEarlier: {}, WIN: 60, STEP: 100,
    inlineEdit: null, compose: null, reactPicker: null, flashUid: "", hot: "",
    linkState: {}, linkHidden: {}, linkBusy: {}, linkSizes: {}, mdForce: {},
    attach: [], ownUploads: {}, mediaState: {},
    uploads: { list: [], total: 0, cap: 250e6, days: 60, share: false, loading: false },
    media: { items: [], total: 0, cap: 1, days: 30 },
    lightbox: null, shareTest: null,
    suggest: {}, suggestAutoOff: false, sumState: {}, sumHidden: {}, llmModels: [],
    feedOpen: {}, feedSeen: {}, feedRev: 0, lastUids: { in: "", out: "" }, burstOpen: {}, showAuto: {}, trigDismissed: {},

    // dialogs and menus owned by other parts of the page
    certAsk: null, nlogTab: "system", nlogQ: "", toasts: [],
    switcher: { q: "", idx: 0 }, search: { q: "", scope: "all", results: [], loading: false, ran: "" },
    notifyPerm: typeof Notification === "undefined" ? "denied" : Notification.permission,
    holiday: null, updDismissed: false, updBusy: false, updRestarting: false,

    // fixed lists
    quickEmoji: ["👍", "❤️", "😂", "🎉", "😮", "😢", "🙏", "✅", "👀", "🔥"],
    palette: ["green", "red", "amber", "sky", "violet", "pink", "gray"],

    // preferences kept in this browser
    composerMin: Math.max(24, Number(S.get("composerMin", "24")) || 24),
    chatFont: Number.isInteger(chatFont) && chatFont >= 12 && chatFont <= 24 ? chatFont : 15,
    hideAvatars: S.get("hideAvatars", "") === "1",
    dateLocale: S.get("dateLocale", ""),
    hour12: S.get("hour12", ""),
    feedBottom: S.get("feedBottom", "") === "1",
    mdMode: S.get("mdMode", "") === "1",
  };
});
