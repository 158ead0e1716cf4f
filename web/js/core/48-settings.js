// The Settings window: its grouped pages, the draft it edits, the live preview of unsaved
// choices, Save, and the operations of the general pages (alerts list, block list, test alert).
VelkinCoreParts.push(() => {
  const NAV = [
    { group: "General", items: [
      { id: "accounts", label: "Accounts", icon: "at-sign" },
      { id: "look", label: "Appearance", icon: "palette" },
      { id: "away", label: "Away & status", icon: "moon" },
    ] },
    { group: "Messaging", items: [
      { id: "alerts", label: "Alerts", icon: "bell" },
      { id: "typing", label: "Typing & spelling", icon: "keyboard" },
      { id: "language", label: "Language & text", icon: "languages" },
      { id: "vips", label: "Favorites", icon: "star" },
      { id: "rules", label: "Watch rules", icon: "eye" },
      { id: "feeds", label: "Automated", icon: "bot" },
      { id: "triggers", label: "Quick builders", icon: "sparkles" },
      { id: "media", label: "Media", icon: "image" },
      { id: "ai", label: "AI assistant", icon: "sparkles" },
    ] },
    { group: "Privacy & data", items: [
      { id: "privacy", label: "Privacy", icon: "shield-ban" },
      { id: "history", label: "History", icon: "lock-keyhole" },
      { id: "data", label: "Data & backup", icon: "hard-drive" },
    ] },
    { group: "Velkin", items: [
      { id: "updates", label: "Updates", icon: "download" },
    ] },
  ];
  // Pages that act at once have no Save.
  const NO_SAVE = ["accounts", "history", "data"];
  // Pages whose content this version draws; the others show the frame's placeholder.
  const BUILT = ["accounts", "look", "away", "alerts", "typing", "vips", "rules", "feeds", "triggers", "language", "media", "ai", "privacy", "history", "data", "updates"];
  // Records the pages bind into; a saved settings object may leave any of them out.
  const RECORDS = ["away", "digest", "notify", "nagging", "privacy", "update", "links", "media", "llm", "retention"];

  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  const DATE_LOCALES = [
    ["en-US", "United States"], ["en-GB", "United Kingdom"], ["en-CA", "Canada (English)"], ["en-AU", "Australia"],
    ["fr-FR", "France"], ["fr-CA", "Canada (français)"], ["de-DE", "Germany"], ["es-ES", "Spain"], ["es-MX", "Mexico"],
    ["it-IT", "Italy"], ["pt-BR", "Brazil"], ["nl-NL", "Netherlands"], ["sv-SE", "Sweden"], ["ja-JP", "Japan"],
    ["ko-KR", "South Korea"], ["zh-CN", "China"], ["en-ZA", "South Africa"],
  ];

  // The settings as the window opened them: what the user changed since is what differs from it.
  let draftBase = null;

  return {
    settingsBusy: false,
    blockForm: { account: "", jid: "" },
    settingsNav: NAV,
    settingsTabList: NAV.flatMap((g) => g.items),

    tabHasSave(id) {
      return !NO_SAVE.includes(id === undefined ? this.settingsTab : id);
    },
    settingsPageBuilt(id) {
      return BUILT.includes(id);
    },
    settingsTabLabel(id) {
      const item = this.settingsTabList.find((t) => t.id === id);
      return item ? item.label : "";
    },

    openSettings(section) {
      this.loadLinkSources();
      const first = this.accounts[0];
      this.blockForm = { account: first ? first.id : "", jid: "" };
      const draft = copy(this.settings) || {};
      if (!draft.contactSort) draft.contactSort = "first-last";
      this.fillText(draft);
      if (!draft.spell || typeof draft.spell !== "object") draft.spell = {};
      if (!Array.isArray(draft.spell.words)) draft.spell.words = [];
      for (const k of RECORDS) if (!draft[k] || typeof draft[k] !== "object") draft[k] = {};
      if (!Array.isArray(draft.presets)) draft.presets = [];
      draftBase = copy(draft);
      this.draft = draft;
      if (typeof section === "string" && section) this.settingsTab = section;
      this.modal = "settings";
      this.$nextTick(() => {
        const el = document.querySelector('[data-dialog="settings"] [data-settings-tab="' + this.settingsTab + '"]');
        if (el && el.scrollIntoView) el.scrollIntoView({ block: "nearest" });
      });
    },

    // What Save sends: per top-level key, the draft's value where the user changed it since
    // the window opened, else the latest saved value (which follows "settings" events), so a
    // star, pin or group order made elsewhere while the window is open is not undone. The
    // window layout is always the saved one: it applies the moment it is switched.
    settingsToSave() {
      const saved = this.settings || {};
      const draft = this.draft || {};
      const out = copy(saved) || {};
      for (const k of Object.keys(draft)) {
        if (k === "dockContacts" || k === "verticalChats") continue;
        if (!draftBase || !same(draft[k], draftBase[k])) out[k] = copy(draft[k]);
      }
      return out;
    },

    async saveSettings() {
      if (!this.draft || this.settingsBusy) return false;
      this.settingsBusy = true;
      try {
        const answer = await this.api("PUT", "/api/settings", this.settingsToSave());
        this.settings = this.fillSettings(answer);
        // the window stays open over a fresh draft of what was saved
        const draft = copy(this.settings);
        for (const k of RECORDS) if (!draft[k] || typeof draft[k] !== "object") draft[k] = {};
        draftBase = copy(draft);
        this.draft = draft;
        this.toast("Settings saved", "ok");
        return true;
      } catch (err) {
        // the window and the draft stay, so the user can correct and save again
        this.toast(err && err.message ? err.message : String(err), "error");
        return false;
      } finally {
        this.settingsBusy = false;
      }
    },

    async saveAndTestAlert() {
      if (!(await this.saveSettings())) return;
      await this.testAlert();
    },
    async testAlert() {
      try {
        await this.api("POST", "/api/test-alert");
      } catch (err) {
        this.toast(err && err.message ? err.message : String(err), "error");
      }
    },

    // ---- chat style and its preview ----
    styleFor(kind) {
      const s = this.appearanceSettings() || {};
      return (kind === "muc" ? s.roomChatStyle : s.chatStyle) || "";
    },
    bubblesFor(kind) {
      return this.styleFor(kind) === "bubbles";
    },
    ircFor(kind) {
      return this.styleFor(kind) === "irc";
    },
    // Others' messages without a colour of their own, in bubbles, with the kind's colour switch on.
    bubbleTint(m, kind) {
      const s = this.appearanceSettings() || {};
      if (!m || m.out || m.color || !this.bubblesFor(kind)) return null;
      if (!(kind === "muc" ? s.roomChatColors : s.chatColors)) return null;
      const hue = this.hue(m.from || "");
      return this.dark ? { backgroundColor: `hsl(${hue}, 35%, 24%)` } : { backgroundColor: `hsl(${hue}, 70%, 90%)` };
    },
    setChatStyle(kind, style) {
      if (!this.draft) return;
      if (kind === "muc") this.draft.roomChatStyle = style;
      else this.draft.chatStyle = style;
    },

    // ---- dates ----
    dateLocales() {
      const lang = (navigator.language || "").trim();
      return [["", "Automatic (" + (lang || "system") + ")"], ...DATE_LOCALES];
    },
    dateSample() {
      const d = new Date(2026, 10, 28, 15, 7);
      const loc = this.dateLocale || undefined;
      const day = d.toLocaleDateString(loc, { weekday: "short", month: "short", day: "numeric", year: "numeric" });
      const opts = { hour: "numeric", minute: "2-digit" };
      if (this.hour12 === "12") opts.hour12 = true;
      else if (this.hour12 === "24") opts.hour12 = false;
      return day + " " + d.toLocaleTimeString(loc, opts);
    },

    // ---- media and link previews ----
    linesOf(text) {
      return String(text || "").split("\n").map((l) => l.trim()).filter(Boolean);
    },
    // A whole number from a field: 0 when empty or not a number.
    wholeNumber(text) {
      const n = parseInt(String(text || "").trim(), 10);
      return Number.isFinite(n) ? n : 0;
    },
    loadLinkSources() {
      if (this.linkSources.length || this._linkSourcesLoading) return;
      this._linkSourcesLoading = true;
      this.api("GET", "/api/link/providers")
        .then((a) => { this.linkSources = Array.isArray(a) ? a : []; })
        .catch(() => { this.linkSources = []; })
        .finally(() => { this._linkSourcesLoading = false; });
    },
    toggleLinkSource(id, on) {
      if (!this.draft) return;
      const off = (this.draft.links.off || []).filter((x) => x !== id);
      this.draft.links.off = on ? off : [...off, id];
    },
    // The distinct image hosts of the link sources that are on; none while previews are off.
    sourceHostsOf(links) {
      if (!links || !links.enabled) return [];
      const off = links.off || [];
      const hosts = [];
      for (const src of this.linkSources || []) {
        if (off.includes(src.id)) continue;
        for (const h of src.imageHosts || []) if (!hosts.includes(h)) hosts.push(h);
      }
      return hosts;
    },
    sourceHosts() {
      return this.sourceHostsOf(this.settings && this.settings.links);
    },

    // ---- away ----
    addPreset() {
      if (this.draft) this.draft.presets = [...(this.draft.presets || []), ""];
    },
    removePreset(i) {
      if (this.draft) this.draft.presets = (this.draft.presets || []).filter((_, j) => j !== i);
    },

    // the alerts list: 77-saved.js

    // ---- the block list ----
    blockAccount() {
      const id = this.blockForm && this.blockForm.account;
      return this.accounts.some((a) => a.id === id) ? id : (this.accounts[0] || {}).id || "";
    },
    async blockAddress() {
      const jid = String((this.blockForm && this.blockForm.jid) || "").trim();
      const account = this.blockAccount();
      if (!jid || !account) return;
      try {
        const answer = await this.api("POST", "/api/user/block", { account, jid });
        this.blockForm.jid = "";
        // without blocking on the server the engine says it blocks on this device only
        if (answer && answer.note) this.toast(answer.note, "info");
      } catch (err) {
        this.toast(err.message, "error");
      }
    },
    async unblockAddress(account, jid) {
      try {
        await this.api("POST", "/api/user/unblock", { account, jid });
      } catch (err) {
        this.toast(err.message, "error");
      }
    },
    blockedOf(id) {
      return ((this.rt[id] || {}).blocked) || [];
    },
    anyBlocked() {
      return this.accounts.some((a) => this.blockedOf(a.id).length);
    },
    carbonsLine() {
      const on = this.accounts.filter((a) => (this.rt[a.id] || {}).carbons).map((a) => this.acctLabel(a.id));
      return "Active now on: " + (on.length ? on.join(", ") : "no connected account (server may not support it)");
    },
    // Whether one of the configured accounts is online, for the line on its message copies.
    anyAccountOnline() {
      return this.accounts.some((a) => (this.rt[a.id] || {}).state === "online");
    },
  };
});
