// The one JSON call every part of the page uses, the report channel (toasts and the notes log),
// lookups over the engine's data, and the window title.
VelkinCoreParts.push(() => {
  const S = window.VelkinStore;
  let toastSeq = 0;
  const isMac = /mac|iphone|ipad/i.test(navigator.userAgentData?.platform || navigator.platform || "");

  // What the page asked for, in words, when this engine has no such route: the user is told
  // what isn't there, never the path it lives at.
  const NOT_YET = " in this version of Velkin yet";
  const FEATURES = [
    ["/api/uploads", "Uploading pictures isn't available"],
    ["/api/files", "Sending files isn't available"],
    ["/api/link/", "Link previews aren't available"],
    ["/api/llm/", "The AI assistant isn't available"],
    ["/api/ai/", "The AI assistant isn't available"],
    ["/api/push", "Browser alerts aren't available"],
    ["/api/reminder", "Reminders aren't available"],
    ["/api/star", "Saved messages aren't available"],
    ["/api/saved", "Saved messages aren't available"],
    ["/api/alerts", "Alerts aren't available"],
    ["/api/inbox", "The alerts list isn't available"],
    ["/api/tabs/order", "Arranging tabs isn't available"],
    ["/api/logout", "Signing out isn't available"],
    ["/api/update", "Updates aren't available"],
    ["/api/omemo", "Encryption isn't available"],
    ["/api/pgp", "Encryption isn't available"],
    ["/api/encryption", "Encryption isn't available"],
  ];
  function missingFeature(path) {
    const bare = String(path).split("?")[0];
    const hit = FEATURES.find(([prefix]) => bare === prefix || bare.startsWith(prefix.endsWith("/") ? prefix : prefix + "/"));
    return (hit ? hit[1] : "That isn't available") + NOT_YET;
  }

  function loadNotes() {
    try {
      const list = JSON.parse(S.get("nlog", "[]"));
      return Array.isArray(list) ? list.slice(0, 100) : [];
    } catch {
      return [];
    }
  }

  return {
    nlog: loadNotes(),

    async api(method, path, body) {
      const headers = { "Content-Type": "application/json" };
      if (this.session && this.session.csrfToken) headers["X-CSRF-Token"] = this.session.csrfToken;
      const init = { method, headers };
      if (body !== undefined) init.body = JSON.stringify(body);
      return this.request(path, init);
    },

    // One request to the engine and its JSON answer; a failure becomes an Error carrying the
    // engine's own sentence.
    async request(path, init) {
      let res;
      try {
        res = await fetch(path, init);
      } catch {
        throw new Error("the Velkin engine cannot be reached");
      }
      let data = {};
      let isJson = true;
      try {
        data = await res.json();
      } catch {
        data = {};
        isJson = false;
      }
      if (res.status < 200 || res.status > 299) {
        let message = data && typeof data.error === "string" && data.error ? data.error : res.statusText;
        // an engine without this route answers from its page server, without a JSON error
        if (!isJson && (res.status === 404 || res.status === 405)) message = missingFeature(path);
        throw new Error(message || `HTTP ${res.status}`);
      }
      return data;
    },

    async act(fn, okMsg) {
      this.busy = true;
      try {
        const result = await (typeof fn === "function" ? fn() : fn);
        if (okMsg) this.toast(okMsg, "ok");
        return result;
      } catch (err) {
        this.toast(err && err.message ? err.message : String(err), "error");
        return undefined;
      } finally {
        this.busy = false;
      }
    },

    toast(text, kind = "info") {
      text = String(text);
      this.logNote(text, kind);
      if (this.toasts.some((t) => t.text === text)) return;
      const id = ++toastSeq;
      this.toasts.push({ id, text, kind });
      while (this.toasts.length > 4) this.toasts.shift();
      setTimeout(() => {
        this.toasts = this.toasts.filter((t) => t.id !== id);
      }, kind === "error" ? 7000 : 3500);
    },

    logNote(text, kind = "info", hash = "", title = "") {
      this.nlog.unshift({ ts: new Date().toISOString(), text: String(text), kind, hash, title });
      if (this.nlog.length > 300) this.nlog.length = 300;
      S.set("nlog", JSON.stringify(this.nlog.slice(0, 100)));
    },

    // Keyboard hints follow the browser's own platform: the Command and Option keys on a Mac,
    // Ctrl and Alt elsewhere (either modifier works everywhere).
    modKey() {
      return isMac ? "⌘" : "Ctrl+";
    },
    altKey() {
      return isMac ? "⌥" : "Alt+";
    },
    shiftKey() {
      return isMac ? "⇧" : "Shift+";
    },
    // The hints are written in Mac notation; a Mac keeps them as written ("⇧⌘F").
    keyHint(text) {
      if (isMac) return String(text);
      return String(text).replace(/⇧⌘/g, this.modKey() + this.shiftKey()).replace(/⌘/g, this.modKey()).replace(/⌥/g, this.altKey());
    },

    // ---- lookups ----
    splitKey(key) {
      const i = String(key).indexOf("|");
      return i < 0 ? null : { acct: key.slice(0, i), jid: key.slice(i + 1) };
    },
    tkey(t) {
      return t.acct + "|" + t.jid;
    },
    acct(id) {
      return this.accounts.find((a) => a.id === id) || null;
    },
    // An account as the user knows it: its label, else its address (the one it signed in
    // with, once the page has it). Never the internal id; "" when the page knows neither.
    acctLabel(id) {
      const a = this.acct(id);
      if (a && (a.label || a.jid)) return a.label || a.jid;
      const full = String((this.rt[id] && this.rt[id].fullJid) || "");
      return full.split("/")[0];
    },
    multi() {
      return this.accounts.length > 1;
    },
    isActive(acct, jid) {
      return this.mainView === "chat" && !!this.active && this.active.acct === acct && this.active.jid === jid;
    },
    conv(acct, jid) {
      const r = this.rt[acct];
      return (r && r.convs && r.convs[jid]) || null;
    },
    cur() {
      return this.active ? this.conv(this.active.acct, this.active.jid) : null;
    },
    curContact() {
      if (!this.active) return null;
      const r = this.rt[this.active.acct];
      return (r && (r.contacts || []).find((c) => c.jid === this.active.jid)) || null;
    },
    contactOf(acct, jid) {
      const r = this.rt[acct];
      return (r && (r.contacts || []).find((c) => c.jid === jid)) || null;
    },
    akey() {
      return this.active ? this.active.acct + "|" + this.active.jid : "";
    },
    tabs() {
      const rooms = [];
      const chats = [];
      for (const key of this.order) {
        const k = this.splitKey(key);
        if (!k) continue;
        const c = this.conv(k.acct, k.jid);
        if (!c) continue;
        (c.kind === "muc" ? rooms : chats).push({ acct: k.acct, jid: k.jid, c });
      }
      return rooms.concat(chats);
    },
    restoreOrder() {
      const saved = (this.settings && this.settings.tabs) || [];
      const pos = new Map();
      saved.forEach((t, i) => {
        if (t && t.account !== undefined) pos.set(t.account + "|" + t.jid, i);
      });
      const here = this.order.map((k, i) => [k, i]);
      here.sort((a, b) => {
        const pa = pos.has(a[0]) ? pos.get(a[0]) : Infinity;
        const pb = pos.has(b[0]) ? pos.get(b[0]) : Infinity;
        return pa === pb ? a[1] - b[1] : pa - pb;
      });
      this.order = here.map((x) => x[0]);
    },
    revealActiveTab() {
      const key = this.akey();
      if (!key) return;
      for (const el of document.querySelectorAll("[data-tabkey]")) {
        if (el.getAttribute("data-tabkey") === key) el.scrollIntoView({ block: "nearest", inline: "nearest", behavior: "smooth" });
      }
    },
    isLastRoom(t) {
      const all = this.tabs();
      const i = all.findIndex((x) => x.acct === t.acct && x.jid === t.jid);
      return i >= 0 && all[i].c.kind === "muc" && i + 1 < all.length && all[i + 1].c.kind !== "muc";
    },
    allUnread() {
      let n = 0;
      for (const id in this.rt) n += this.acctUnread(id);
      return n;
    },
    acctUnread(id) {
      const r = this.rt[id];
      if (!r || !r.convs) return 0;
      let n = 0;
      for (const jid in r.convs) n += Number(r.convs[jid].unread) || 0;
      return n;
    },
    setBadge(n) {
      const name = this.dockMode ? "Contacts" : "Velkin";
      document.title = n > 0 ? `(${n > 99 ? "99+" : n}) ${name}` : name;
      if (this.dockMode) return;
      try {
        if (n > 0 && navigator.setAppBadge) navigator.setAppBadge(n).catch(() => {});
        else if (n <= 0 && navigator.clearAppBadge) navigator.clearAppBadge().catch(() => {});
      } catch {
        // no app badge here
      }
    },

    // ---- small display helpers shared by both layouts ----
    // Letters (or digits) only: "P(rojects)" gives "PR", never "P("; "?" when there are none.
    initials(name) {
      const words = String(name || "").replace(/[@#].*$/, "").split(/[\s._-]+/)
        .map((w) => Array.from(w.replace(/[^\p{L}\p{N}]/gu, "")))
        .filter((w) => w.length);
      if (!words.length) return "?";
      const letters = words.length > 1 ? words[0][0] + words[words.length - 1][0] : words[0].slice(0, 2).join("");
      return letters.toUpperCase();
    },
    localPart(jid) {
      const s = String(jid || "");
      const at = s.indexOf("@");
      return at > 0 ? s.slice(0, at) : s;
    },
    showLabel(show) {
      return { available: "Available", chat: "Available", away: "Away", xa: "Not available", dnd: "Do not disturb" }[show] || "Offline";
    },
    dot(show) {
      return { available: "bg-emerald-500", chat: "bg-emerald-500", away: "bg-amber-500", xa: "bg-amber-600", dnd: "bg-red-500" }[show] || "bg-zinc-400";
    },
    online(show) {
      return ["available", "chat", "away", "xa", "dnd"].includes(show);
    },
    avatarUrl(hash) {
      return /^[0-9a-f]{40}$/.test(hash || "") ? "/avatars/" + hash : "";
    },
    chatName(t) {
      const c = t.c || this.conv(t.acct, t.jid);
      const contact = this.contactOf(t.acct, t.jid);
      return (contact && contact.name) || (c && c.name) || this.localPart(t.jid);
    },
  };
});
