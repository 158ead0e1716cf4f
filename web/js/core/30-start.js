// The start of a page: session, sign-in, launch screen, the global watchers and keys.
VelkinCoreParts.push(() => {
  const S = window.VelkinStore;
  const OPENERS = ["openSettings", "openHelp", "openAbout", "openNlogModal", "openAttachments", "openUploads",
    "openSearch", "openSwitcher", "openProfile", "openReminders", "openSavedPage"];
  // States in which an account will not come online by waiting: the launch screen does not
  // hold for them.
  const SETTLED = ["online", "error", "needs_credentials"];

  function setCookie(name, value) {
    try {
      document.cookie = `${name}=${value}; max-age=31536000; path=/; SameSite=Lax`;
    } catch {
      // cookies refused: the choice lasts for this page
    }
  }

  return {
    async init() {
      setInterval(() => { this.presenceNow = Date.now(); }, 10000);
      this.setupGlobal();
      this.startHolidays(!window.matchMedia("(prefers-reduced-motion: reduce)").matches);
      if (this.dockMode) this.splash = false;
      this.syncSplashClass();
      try {
        const res = await fetch("/api/session", { cache: "no-store" });
        if (res.ok) {
          const s = await res.json();
          if (s && typeof s === "object") this.session = s;
        }
      } catch {
        // the engine is not answering: desktop defaults, and the event stream reports it offline
      }
      this.loadedVersion = this.session.version || "";
      if (this.session.serverMode && !this.session.loggedIn) {
        this.loginOpen = true;
        this.splash = false;
        this.syncSplashClass();
        return;
      }
      this.startSession();
      setTimeout(() => {
        if (!this.splash) return;
        this.endSplash(true);
        const waiting = this.splashPending();
        const names = waiting.map((a) => this.acctLabel(a.id)).filter(Boolean);
        if (names.length) this.toast("Still connecting to " + names.join(", ") + "…", "info");
        else if (waiting.length) this.toast("Still connecting…", "info");
      }, 5000);
      this.$watch(() => this.splashReady(), (ok) => { if (ok) this.endSplash(false); });
      if (this.splashReady()) this.endSplash(false);
    },

    startSession() {
      this.connect();
      this.startIdleReports();
      this.loadUploads(true);
      this.loadUpdate();
      this.reportNotify();
      this.setBadge(this.allUnread());
      this.$watch(() => this.allUnread(), (n) => this.setBadge(n));
      this.applySpell();
      this.$watch(() => JSON.stringify(this.settings.spell || {}), () => this.applySpell());
      this.applyLanguage();
      this.$watch(() => this.settings.language, () => this.applyLanguage());
      this.warmFormatter();
    },

    // The spell checker in force: "quorvel" (the page's own, also when unset), "browser" or
    // "off". The desktop shell's self test reads it.
    spellEngine() {
      const e = String(((this.settings && this.settings.spell) || {}).engine || "");
      return e === "" || e === "quorvel" ? "quorvel" : e;
    },

    // applyLanguage: 95-text-aids.js

    startIdleReports() {
      if (!this.session.serverMode || this._idleStarted) return;
      this._idleStarted = true;
      let last = Date.now();
      const mark = () => { last = Date.now(); };
      for (const ev of ["mousemove", "keydown", "mousedown", "touchstart", "scroll"]) window.addEventListener(ev, mark, { passive: true, capture: true });
      setInterval(() => {
        this.api("POST", "/api/idle", { seconds: (Date.now() - last) / 1000 }).catch(() => {});
      }, 20000);
    },

    // ---- launch screen ----
    splashAccounts() {
      return this.accounts.filter((a) => a.enabled);
    },
    splashPending() {
      return this.splashAccounts().filter((a) => {
        const r = this.rt[a.id];
        return !r || !SETTLED.includes(r.state);
      });
    },
    splashReady() {
      return this.ready && this.splashPending().length === 0;
    },
    splashLine() {
      if (this.splashDone) return "✓ Loaded";
      if (!this.ready) return "Starting…";
      const all = this.splashAccounts();
      if (!all.length) return "Ready";
      const pending = this.splashPending().length;
      if (!pending) return "Connected";
      if (all.length === 1) return "Connecting…";
      return `Connecting (${all.length - pending} of ${all.length})…`;
    },
    splashDot(a) {
      const s = (this.rt[a.id] || {}).state;
      if (s === "online") return "bg-emerald-500";
      if (s === "error" || s === "needs_credentials") return "bg-red-500";
      return "bg-amber-500 animate-pulse";
    },
    syncSplashClass() {
      document.body.classList.toggle("splashing", !!this.splash);
    },
    endSplash(force) {
      if (!this.splash || this.splashClosing) return;
      this.splashClosing = true;
      const wait = force ? 0 : Math.max(0, 700 - (Date.now() - this.splashAt));
      setTimeout(() => {
        const bar = document.querySelector("#boot .boot-bar");
        if (bar) {
          bar.style.width = getComputedStyle(bar).width;
          bar.classList.add("boot-full");
          void bar.offsetWidth;
          bar.style.width = "100%";
        }
        this.splashDone = true;
        setTimeout(() => {
          this.splash = false;
          this.syncSplashClass();
          if (!this.dockMode) this.api("POST", "/api/ui/ready").catch(() => {});
        }, 450);
      }, wait);
    },

    // ---- appearance ----
    appearanceSettings() {
      return this.modal === "settings" && this.draft ? this.draft : this.settings;
    },
    applyAppearance() {
      const s = this.appearanceSettings() || {};
      this.dark = window.applyVelkinDisplay(s.theme);
      if (window.applyPalette) window.applyPalette(s.palette || "", false);
    },

    setupGlobal() {
      // 1. appearance follows the settings, or the settings dialog's draft while it is open
      this.applyAppearance();
      this.$watch("settings", () => {
        setCookie("velkin-theme", window.velkinDisplayMode(this.settings.theme));
        if (window.applyPalette) window.applyPalette(this.settings.palette || "", true);
        this.applyAppearance();
      });
      this.$watch(() => this.settings.holidayLogosOff, (off) => setCookie("velkin-holidays", off ? "off" : "on"));
      this.$watch(() => this.draft && this.draft.theme, () => this.applyAppearance());
      this.$watch(() => this.draft && this.draft.palette, () => this.applyAppearance());
      this.$watch("modal", () => this.applyAppearance());
      try {
        window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => this.applyAppearance());
      } catch {
        // no media query events
      }
      // 2. the open tab stays in view
      this.$watch("active", () => this.$nextTick(() => requestAnimationFrame(() => this.revealActiveTab())));
      // 3. preferences kept in this browser
      const applyFont = () => document.documentElement.style.setProperty("--chat-fs", this.chatFont + "px");
      applyFont();
      this.$watch("chatFont", (v) => { applyFont(); S.set("chatFont", v); });
      this.$watch("hideAvatars", (v) => S.set("hideAvatars", v ? "1" : "0"));
      const dateChanged = () => {
        window.VelkinMemo.timeLabels.clear();
        window.VelkinMemo.dayLabels.clear();
        this.presenceNow = Date.now();
      };
      this.$watch("dateLocale", (v) => { S.set("dateLocale", v); dateChanged(); });
      this.$watch("hour12", (v) => { S.set("hour12", v); dateChanged(); });
      // 4. the layout's own watchers
      if (typeof this.shellInit === "function") this.shellInit();
      // 5. the contacts window asks the main window to open the big dialogs
      if (this.dockMode) {
        for (const name of OPENERS) {
          this[name] = (arg) => {
            this.api("POST", "/api/ui/open", { account: "", jid: "", cmd: name, arg: typeof arg === "string" ? arg : "" }).catch(() => {});
          };
        }
      }
      // 6. focus
      const onFocus = () => {
        this.focused = document.hasFocus() && document.visibilityState === "visible";
        this.pushFocus();
        if (this.focused && !this.dockMode) this.markRead();
      };
      window.addEventListener("focus", onFocus);
      window.addEventListener("blur", onFocus);
      document.addEventListener("visibilitychange", onFocus);
      // 7. the address fragment, and copying
      window.addEventListener("hashchange", () => this.openFromHash());
      document.addEventListener("copy", (e) => this.copySelection(e));
      // 8. keys
      window.addEventListener("keydown", (e) => this.globalKey(e));
    },

    globalKey(e) {
      const mod = e.metaKey || e.ctrlKey;
      if (e.key === "Escape") {
        // the first Escape closes what lies on top; with nothing on top it leaves the alerts
        if (!this.modal && !this.statusOpen && this.side === "alerts" && !this.touch) this.side = "contacts";
        if (this.modal && this.modal !== "cert") this.modal = null;
        this.statusOpen = false;
        return;
      }
      if (e.altKey && !mod && !e.shiftKey && (e.code === "Digit1" || e.code === "Digit2")) {
        if (this.session.shell && this.settings.dockContacts) {
          e.preventDefault();
          this.api("POST", "/api/ui/focus", { which: e.code === "Digit1" ? "chats" : "contacts" }).catch(() => {});
        }
        return;
      }
      if (!mod) return;
      const key = e.key.toLowerCase();
      if (key === "b" && !e.shiftKey && !e.altKey) {
        e.preventDefault();
        if (typeof this.toggleRail === "function") this.toggleRail();
      } else if (key === "k" && !e.shiftKey && !e.altKey) {
        e.preventDefault();
        this.openSwitcher();
      } else if (key === "f" && e.shiftKey) {
        e.preventDefault();
        this.openSearch();
      } else if (!e.shiftKey && !e.altKey && /^Digit[1-9]$/.test(e.code)) {
        const shown = typeof this.tabsShown === "function" ? this.tabsShown() : this.tabs();
        const t = shown[Number(e.code.slice(5)) - 1];
        if (t) {
          e.preventDefault();
          this.select(t.acct, t.jid);
        }
      } else if (e.altKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
        const all = this.tabs();
        if (!all.length) return;
        e.preventDefault();
        const i = all.findIndex((t) => this.isActive(t.acct, t.jid));
        const step = e.key === "ArrowRight" ? 1 : -1;
        const next = all[i < 0 ? 0 : (i + step + all.length) % all.length];
        this.select(next.acct, next.jid);
      } else if (e.key === "," && !e.altKey) {
        e.preventDefault();
        this.openSettings();
      }
    },

    // ---- the big dialogs: their contents come with their own parts of the page ----
    // openSearch, openSwitcher, openNlogModal: 93-finding.js
    // openSettings: the Settings window's part of the page (48-settings.js)
    // openHelp, openAbout: 96-help-about.js
    // openReminders, openSavedPage: 77-saved.js
    // openAttachments, openUploads: 56-media.js
    // openProfile: 46-accounts.js; openStatus: 47-status.js
    modalTitle() {
      return { settings: "Settings", help: "Help & FAQ", about: "About Velkin", nlog: "Activity log", attach: "Attachments",
        uploads: "Uploaded images", search: "Search messages", switcher: "Jump to a chat", profile: "Profile picture",
        reminders: "Reminders", digest: "While you were away" }[this.modal] || "";
    },
    closeModal() {
      if (this.modal === "cert") return;
      this.modal = null;
      this.draft = null;
    },

    // ---- server-mode sign-in ----
    async doLogin() {
      if (this.session.authMode === "tarnu") {
        window.location.href = this.session.loginUrl;
        return;
      }
      this.loginBusy = true;
      this.loginError = "";
      try {
        await this.api("POST", "/api/login", this.loginForm);
        const res = await fetch("/api/session", { cache: "no-store" });
        this.session = await res.json();
        this.loginForm.password = "";
        this.loginOpen = false;
        this.startSession();
      } catch (err) {
        this.loginError = err.message;
      } finally {
        this.loginBusy = false;
      }
    },
    async logout() {
      if (!window.confirm("Sign out? This disconnects you from Jabber on this server.")) return;
      await this.api("POST", "/api/logout", {}).catch(() => {});
      window.location.reload();
    },
  };
});
