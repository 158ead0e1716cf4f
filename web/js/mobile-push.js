// Phone notifications by web push: the service worker's push subscription, turned on and off
// from the phone layout's Settings rows and sent to the engine, which pushes each alert to it.
// `VelkinPush.env` holds every browser call the module makes, replaceable as a whole.
(function () {
  "use strict";
  const M = window.VelkinMobile;

  const HINTS = {
    "needs-install": "On an iPhone, add Velkin to your Home Screen first (Share, then Add to Home Screen), then open it from there.",
    unsupported: "This browser can't receive notifications while closed. Velkin also needs to be served over HTTPS.",
    blocked: "Notifications are blocked for Velkin. Allow them in your phone's settings.",
  };
  const WORDS = { on: "On", off: "Off", unknown: "…" };

  const ua = () => navigator.userAgent || "";
  const isApple = () => /iPhone|iPad|iPod/.test(ua()) || (navigator.platform === "MacIntel" && navigator.maxTouchPoints > 1);
  const installed = () => {
    try {
      if (window.matchMedia && window.matchMedia("(display-mode: standalone)").matches) return true;
    } catch {
      // no media queries: the browser's own flag below
    }
    return navigator.standalone === true;
  };
  const label = () => (["iPhone", "iPad", "Android"].find((name) => ua().includes(name)) || "Phone") + " browser";

  // The server key from URL-safe base64 to bytes.
  function keyBytes(text) {
    let b64 = String(text || "").replace(/-/g, "+").replace(/_/g, "/");
    while (b64.length % 4) b64 += "=";
    const raw = atob(b64);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  const P = {
    env: {
      supported: () => "serviceWorker" in navigator && "PushManager" in window && "Notification" in window && window.isSecureContext === true,
      permission: () => Notification.permission,
      ask: () => Notification.requestPermission(),
      register: async () => {
        await navigator.serviceWorker.register("/sw.js", { scope: "/" });
        return navigator.serviceWorker.ready;
      },
      current: (registration) => registration.pushManager.getSubscription(),
      subscribe: (registration, key) => registration.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key }),
    },
    registration: null,
    resent: null,
    hint: (state) => HINTS[state] || "",
    label,

    state(app) {
      return app.pushState || "unknown";
    },
    set(app, state) {
      app.pushState = state;
    },
    async registered() {
      if (!P.registration) P.registration = await P.env.register();
      return P.registration;
    },
    // The subscription as the engine takes it: the browser's own form plus the label.
    body(subscription) {
      const json = typeof subscription.toJSON === "function" ? subscription.toJSON() : subscription;
      return { ...json, label: label() };
    },

    async refresh(app) {
      if (!P.env.supported()) {
        P.set(app, isApple() && !installed() ? "needs-install" : "unsupported");
        return;
      }
      let registration;
      try {
        registration = await P.registered();
      } catch (err) {
        console.error("phone notifications: the service worker did not register", err);
        P.set(app, "unsupported");
        return;
      }
      if (P.env.permission() === "denied") {
        P.set(app, "blocked");
        return;
      }
      let subscription = null;
      try {
        subscription = await P.env.current(registration);
      } catch {
        subscription = null;
      }
      P.set(app, subscription ? "on" : "off");
      // keeps the engine's copy fresh; a refusal changes nothing here
      if (subscription) P.resent = app.api("POST", "/api/push/subscribe", P.body(subscription)).catch(() => {});
    },

    async turnOn(app) {
      const answer = await P.env.ask();
      if (answer !== "granted") {
        await P.refresh(app);
        app.toast("Notifications were not allowed. You can change that in your phone's settings.", "error");
        return;
      }
      const { key } = await app.api("GET", "/api/push/key");
      const registration = await P.registered();
      const subscription = await P.env.subscribe(registration, keyBytes(key));
      await app.api("POST", "/api/push/subscribe", P.body(subscription));
      P.set(app, "on");
      app.toast("Phone notifications are on.", "ok");
    },

    async turnOff(app) {
      const registration = P.registration;
      let subscription = null;
      try {
        subscription = registration ? await P.env.current(registration) : null;
      } catch {
        subscription = null;
      }
      if (subscription) {
        // a refresh's copy still on its way would otherwise land after the
        // unsubscribe and leave the engine sending to this phone
        await P.resent;
        await app.api("POST", "/api/push/unsubscribe", { endpoint: subscription.endpoint }).catch(() => {});
        try {
          await subscription.unsubscribe();
        } catch {
          // the engine no longer sends to it either way
        }
      }
      P.set(app, "off");
      app.toast("Phone notifications are off.", "ok");
    },

    tap(app) {
      const state = P.state(app);
      if (state === "on") return P.turnOff(app);
      if (state === "off") return P.turnOn(app);
      app.toast(P.hint(state) || "Checking…", "info");
      return undefined;
    },

    // Messages of the service worker: a tapped notification opens its conversation here.
    listen() {
      if (!("serviceWorker" in navigator)) return;
      navigator.serviceWorker.addEventListener("message", (event) => {
        const data = event.data || {};
        if (data.type === "open" && typeof data.hash === "string" && data.hash) window.location.hash = data.hash;
      });
    },
  };
  P.keyBytes = keyBytes;
  window.VelkinPush = P;

  M.register("settingsRow", {
    id: "push", icon: "bell-ring", order: 5,
    label: (app) => "Phone notifications: " + (WORDS[P.state(app)] || "Unavailable"),
    run: (app) => P.tap(app),
  });
  M.register("settingsRow", {
    id: "push-test", icon: "send", order: 6, label: "Send a test notification",
    when: (app) => P.state(app) === "on",
    run: async (app) => {
      await app.api("POST", "/api/push/test");
      app.toast("Sent. It should arrive in a moment.", "ok");
    },
  });

  M.on("boot", (app) => {
    P.listen();
    P.refresh(app);
  });
  M.on("resume", (app) => {
    if (typeof app.reconnectIfStale === "function") app.reconnectIfStale();
    P.refresh(app);
  });
  M.on("online", (app) => {
    if (typeof app.reconnectIfStale === "function") app.reconnectIfStale();
  });
})();
