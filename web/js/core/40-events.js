// The live event stream: keeping it open, and what each event does to the page state.
VelkinCoreParts.push(() => {
  let source = null;
  let closedForGood = false;
  let linkSourcesLoaded = false;
  // typing signals sent, per conversation key; not watched
  const sent = {};
  const MAX_MSGS = 2000;
  // accounts that came to life after the snapshot, each fetched once through a new snapshot
  const fetchedAccounts = new Set();
  // This page's own name, carried by its event stream and its focus reports: the engine counts
  // the window focused only while the stream of the page that said so is open.
  const pageName = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
  const PAGE_COMMANDS = ["openReminders", "openSavedPage", "openSettings", "openHelp", "openAbout", "openNlogModal",
    "openAttachments", "openUploads", "openSearch", "openSwitcher", "openProfile", "openStatus"];

  function list(v) {
    return Array.isArray(v) ? v : [];
  }
  // The first message row at least partly in view in the log, with its place on the screen.
  function rowInView(log) {
    const top = log.getBoundingClientRect().top;
    for (const row of log.querySelectorAll(".mrow")) {
      const box = row.getBoundingClientRect();
      if (box.bottom > top) return { row, top: box.top };
    }
    return null;
  }

  // The fresh copies of a conversation's messages, with each one the page already holds kept as
  // the same object and brought up to date field by field: a row whose message did not change
  // keeps its drawn element instead of being drawn again.
  function sameValue(a, b) {
    if (a === b) return true;
    if (!a || !b || typeof a !== "object" || typeof b !== "object") return false;
    return JSON.stringify(a) === JSON.stringify(b);
  }
  function reuseMsgs(held, fresh) {
    const byUid = new Map();
    for (const m of held) if (m && m.uid) byUid.set(m.uid, m);
    return fresh.map((m) => {
      const old = m && m.uid ? byUid.get(m.uid) : null;
      if (!old) return m;
      byUid.delete(m.uid);
      for (const k of Object.keys(old)) if (!(k in m)) delete old[k];
      for (const [k, v] of Object.entries(m)) if (!sameValue(old[k], v)) old[k] = v;
      return old;
    });
  }

  function msgTime(m) {
    const t = Date.parse(m && m.ts);
    return Number.isNaN(t) ? 0 : t;
  }

  // The digest's entry for one conversation, when the event is about the digest on screen.
  function digestItem(digest, data) {
    if (!digest || (data.id && data.id !== digest.id)) return null;
    return list(digest.items).find((x) => x.account === data.account && x.jid === data.jid) || null;
  }

  // What each event does to the page state, by type, called on the page with the payload (an
  // empty object when it had none) and the payload as it came. The desktop shell's own events
  // (link-render, ui-focus, ui-ready) and unknown types have no entry and are skipped.
  const eventHandlers = {
    snapshot(data) {
      return this.loadSnapshot(data);
    },
    account(data) {
      const r = this.rt[data.id];
      if (!r) return;
      for (const k of ["state", "error", "avatar", "mam"]) if (data[k] !== undefined) r[k] = data[k];
      r.cert = data.cert || null;
      if (r.cert) {
        this.askCert(data.id, r.cert);
        return;
      }
      if (data.state === "error" && data.error) {
        const name = this.acctLabel(data.id);
        this.toast(name ? name + ": " + data.error : data.error, "error");
      }
    },
    "account-sync"(data) {
      // An account added while the page is open (through the API, or another window) has no
      // record here yet: its label, address and rooms come with a new snapshot.
      const unknown = this.ready && data && data.id && !this.acct(data.id) && !fetchedAccounts.has(data.id);
      this.setRuntime(data);
      if (unknown) {
        fetchedAccounts.add(data.id);
        this.connect();
      }
    },
    "account-server"(data) {
      const r = this.rt[data.id];
      if (!r) return;
      r.canManage = !!data.canManage;
      r.serverContacts = list(data.serverContacts);
    },
    "account-removed"(data) {
      delete this.rt[data.id];
      this.rt = { ...this.rt };
      this.accounts = this.accounts.filter((a) => a.id !== data.id);
    },
    contact(data) {
      const r = this.rt[data.account];
      if (!r || !data.contact) return;
      const contacts = list(r.contacts);
      const i = contacts.findIndex((c) => c.jid === data.contact.jid);
      if (i >= 0) contacts.splice(i, 1, data.contact);
      else contacts.push(data.contact);
      r.contacts = contacts;
    },
    conv(data) {
      return this.mergeConv(data.account, data.conv);
    },
    "conv-closed"(data) {
      const key = data.account + "|" + data.jid;
      // the tab that takes the closed one's place: the one after it, else the one before
      const tabs = this.tabs();
      const at = tabs.findIndex((t) => t.acct === data.account && t.jid === data.jid);
      const next = at < 0 ? null : tabs[at + 1] || tabs[at - 1] || null;
      const r = this.rt[data.account];
      if (r && r.convs) delete r.convs[data.jid];
      this.order = this.order.filter((k) => k !== key);
      if (!this.active || this.active.acct !== data.account || this.active.jid !== data.jid) return;
      this.active = null;
      // the phone goes back to its list, and the contacts window shows no chat
      if (next && this.mainView === "chat" && !this.touch && !this.dockMode) this.select(next.acct, next.jid);
    },
    message(data) {
      return this.onMessage(data);
    },
    room(data) {
      if (data.error) this.toast("Room " + data.jid + ": " + data.error, "error");
    },
    status(data) {
      this.status = data.status || this.status;
      this.chosen = data.chosen || this.chosen;
      this.autoAway = !!data.autoAway;
    },
    settings(data) {
      this.settings = this.fillSettings(data);
    },
    omemo(data) {
      this.omemoChanged(data.account, data.jid);
    },
    "inbox-add"(data) {
      this.inbox = [data, ...this.inbox];
      this.toast("⚑ " + data.rule + ": " + (data.from || data.convName), "info");
    },
    "inbox-done"(data) {
      const item = this.inbox.find((x) => x.id === data.id);
      if (item) item.done = !!data.done;
    },
    "inbox-set"(data, raw) {
      this.inbox = list(raw);
    },
    "inbox-clear"() {
      this.inbox = [];
    },
    history(data) {
      this.hist = data;
    },
    invite(data) {
      if (!this.invites.some((x) => x.account === data.account && x.room === data.room)) this.invites.push(data);
    },
    subscribe(data) {
      if (!this.subs.some((x) => x.account === data.account && x.jid === data.jid)) this.subs.push(data);
    },
    reminder(data) {
      this.ring();
      this.toast("⏰ " + data.from + ": " + String(data.body || "").slice(0, 80), "info");
    },
    "reminder-nag"() {
      this.ring();
    },
    "conv-msgs"(data) {
      const c = this.conv(data.account, data.jid);
      if (!c) return;
      c.msgs = reuseMsgs(list(c.msgs), list(data.msgs)).concat(list(c.msgs).filter((m) => m.ai));
      c.moreMsgs = false;
    },
    "msg-update"(data) {
      const c = this.conv(data.account, data.jid);
      const p = data.patch || {};
      const m = c && list(c.msgs).find((x) => x.uid === p.uid);
      if (!m) return;
      m.body = p.body;
      m.edited = p.edited;
      m.deleted = p.deleted;
      m.reactions = p.reactions || [];
      if (p.status !== undefined) m.status = p.status;
    },
    typing(data) {
      return this.onTyping(data);
    },
    "feed-cleared"(data) {
      const c = this.conv(data.account, data.jid);
      const uids = new Set(list(data.uids));
      if (c) for (const m of list(c.msgs)) if (uids.has(m.uid)) m.cleared = true;
    },
    "feed-pruned"(data) {
      const c = this.conv(data.account, data.jid);
      const uids = new Set(list(data.uids));
      if (c) c.msgs = list(c.msgs).filter((m) => !uids.has(m.uid));
    },
    dock(data) {
      this.settings.dockContacts = !!data.on;
    },
    vertical(data) {
      this.settings.verticalChats = !!data.on;
    },
    "ui-open"(data) {
      return this.onUiOpen(data);
    },
    update(data) {
      if (data.latest && data.latest !== (this.upd && this.upd.latest)) this.updDismissed = false;
      this.upd = data;
    },
    logevent(data) {
      if (this.eventLogLoaded || this.modal === "nlog") this.eventLog = [data, ...this.eventLog];
    },
    digest(data) {
      this.digest = data;
      if (!this.dockMode && !this.modal) this.modal = "digest";
    },
    "digest-note"(data) {
      if (this.digest && (!data.id || data.id === this.digest.id)) this.digest.note = data.note;
    },
    "digest-progress"(data) {
      const item = digestItem(this.digest, data);
      if (item) item.progress = data.progress;
    },
    "digest-summary"(data) {
      const item = digestItem(this.digest, data);
      if (!item) return;
      item.summary = data.summary;
      item.pending = false;
    },
    alert(data) {
      this.onAlert(data);
    },
    blocked(data) {
      const r = this.rt[data.account];
      if (r) r.blocked = list(data.blocked);
    },
  };

  return {
    streamPage() {
      return pageName;
    },

    connect() {
      if (source) source.close();
      closedForGood = false;
      const es = new EventSource(window.VelkinLaunch.url("/api/events?page=" + pageName));
      source = es;
      es.onopen = async () => {
        try {
          const res = await fetch("/api/session", { cache: "no-store" });
          const s = await res.json();
          if (s && s.build) {
            if (this.build && s.build !== this.build) {
              // the engine was restarted with newer files: old page code would not know new events
              window.location.reload();
              return;
            }
            this.build = s.build;
          }
        } catch {
          // read again on the next reconnect
        }
        this.callHook("connected");
      };
      es.onmessage = (ev) => {
        let frame;
        try {
          frame = JSON.parse(ev.data);
        } catch (err) {
          console.error("event stream: a frame that is not JSON:", err.message);
          return;
        }
        this.offline = false;
        this.handle(frame.type, frame.data);
      };
      es.onerror = async () => {
        if (source !== es) return;
        this.offline = true;
        this.callHook("disconnected");
        if (!this.session.serverMode) {
          // An engine started again knows none of the old tickets: the stream was refused for
          // good, so it is opened again with a new one.
          if (es.readyState === EventSource.CLOSED && window.VelkinLaunch.has()) {
            await window.VelkinLaunch.renew();
            setTimeout(() => { if (source === es) this.connect(); }, 1000);
          }
          return;
        }
        try {
          const res = await fetch("/api/session", { cache: "no-store" });
          const s = await res.json();
          if (s && !s.loggedIn) {
            es.close();
            closedForGood = true;
            this.session = s;
            this.loginOpen = true;
            this.ready = false;
            this.offline = false;
          }
        } catch {
          // the engine itself is down; the browser keeps trying
        }
      };
    },

    reconnectIfStale() {
      if (!source || closedForGood || source.readyState === EventSource.CLOSED ||
          (this.offline && source.readyState !== EventSource.CONNECTING)) this.connect();
    },

    callHook(name, ...args) {
      if (typeof this.hook === "function") {
        try {
          this.hook(name, ...args);
        } catch (err) {
          console.error("layout hook " + name + ":", err);
        }
      }
    },

    handle(type, d) {
      this.callHook("serverEvent", type, d);
      const run = Object.hasOwn(eventHandlers, type) ? eventHandlers[type] : null;
      if (run) return run.call(this, d || {}, d);
    },

    onUiOpen(d) {
      if (this.dockMode) return;
      try {
        window.focus();
      } catch {
        // a browser may refuse
      }
      if (d.cmd) {
        // only the page commands the engine allows; an event naming anything else is ignored
        if (PAGE_COMMANDS.includes(d.cmd) && typeof this[d.cmd] === "function") {
          if (d.arg) this[d.cmd](d.arg);
          else this[d.cmd]();
        }
        return;
      }
      if (d.account && d.jid) {
        if (this.conv(d.account, d.jid)) this.select(d.account, d.jid);
        else this.openChat(d.account, d.jid);
      }
    },

    fillSettings(s) {
      s = s && typeof s === "object" ? s : {};
      if (!s.contactSort) s.contactSort = "first-last";
      for (const k of ["rules", "detectors", "bots", "feeds", "vips", "presets", "pins", "tabs", "groupOrder"]) if (!Array.isArray(s[k])) s[k] = [];
      if (!s.spell || typeof s.spell !== "object") s.spell = {};
      if (!Array.isArray(s.spell.words)) s.spell.words = [];
      this.fillText(s);
      if (!s.historyKeep || typeof s.historyKeep !== "object") s.historyKeep = {};
      if (!s.links || typeof s.links !== "object") s.links = {};
      if (!Array.isArray(s.links.skip)) s.links.skip = [];
      for (const f of s.feeds) if (!Array.isArray(f.matches)) f.matches = [];
      if (!s.links.sizeV2) {
        s.links.size = "small";
        s.links.sizeV2 = true;
      }
      return s;
    },

    loadSnapshot(d) {
      this.accounts = list(d.accounts);
      this.settings = this.fillSettings(d.settings);
      this.status = d.status || this.status;
      this.chosen = (this.settings && this.settings.status) || this.chosen;
      this.autoAway = !!d.autoAway;
      this.inbox = list(d.inbox);
      this.sounds = list(d.sounds);
      this.nativeNotifier = !!d.native;
      if (d.history) this.hist = d.history;
      this.dirCount = d.directory || 0;
      this.dirPath = d.dirPath || "";
      this.dataDir = d.dataDir || "";
      this.digest = d.digest || null;
      if (this.digest && !this.modal && !this.dockMode) this.modal = "digest";
      this.rt = {};
      for (const v of list(d.state)) this.setRuntime(v);
      this.restoreOrder();
      if (this.ready) return;
      this.ready = true;
      for (const id in this.rt) if (this.rt[id].cert) this.askCert(id, this.rt[id].cert);
      this.api("GET", "/api/addons").then((a) => { this.addons = list(a); }).catch(() => {});
      if (!linkSourcesLoaded) {
        linkSourcesLoaded = true;
        this.api("GET", "/api/link/providers").then((a) => { this.linkSources = list(a); }).catch(() => { this.linkSources = []; });
      }
      this.openFromHash();
      // the contacts window shows no chat, so it restores none (selecting there would ask the
      // main window to open one); nor does the phone, whose home screen is the chat list: the
      // remembered chat stays remembered, and selecting it would mark it read and tell the engine
      // it is looked at, so a contact would get a "displayed" marker for a chat nobody saw
      if (!this.active && this.mainView === "chat" && !this.dockMode && !this.touch) {
        const last = this.splitKey(window.VelkinStore.get("lastActive", "") || "");
        if (last && this.conv(last.acct, last.jid)) this.select(last.acct, last.jid, { restore: true });
        else {
          const first = this.tabs()[0];
          if (first) this.select(first.acct, first.jid, { restore: true });
        }
      }
    },

    // An account view carries each chat's newest messages ("moreMsgs" when the engine holds
    // more): what the page already had before them stays until the chat is shown, which asks
    // for all of them (syncConv).
    setRuntime(v) {
      if (!v || !v.id) return;
      const before = this.rt[v.id];
      const convs = {};
      for (const c of list(v.convs)) {
        let msgs = list(c.msgs);
        const old = before && before.convs && before.convs[c.jid];
        if (c.moreMsgs && old && list(old.msgs).length) {
          const first = msgs.length ? msgTime(msgs[0]) : Infinity;
          const have = new Set(msgs.map((m) => m.uid));
          msgs = list(old.msgs).filter((m) => !m.ai && msgTime(m) < first && !have.has(m.uid)).concat(msgs);
        }
        convs[c.jid] = { ...c, msgs, occupants: list(c.occupants) };
        const key = v.id + "|" + c.jid;
        if (!this.order.includes(key)) this.order.push(key);
      }
      this.rt[v.id] = { ...v, contacts: list(v.contacts), blocked: list(v.blocked), convs };
      if (this.ready && v.cert) this.askCert(v.id, v.cert);
      const shown = this.active && this.active.acct === v.id && convs[this.active.jid];
      if (shown && shown.moreMsgs) this.syncConv(v.id, this.active.jid);
    },

    mergeConv(acct, c) {
      const r = this.rt[acct];
      if (!r || !c || !c.jid) return;
      const old = r.convs[c.jid];
      const next = { ...c };
      if (!Array.isArray(next.msgs) || !next.msgs.length) next.msgs = old ? old.msgs : [];
      if (!("moreMsgs" in c) && old) next.moreMsgs = old.moreMsgs;
      if (!Array.isArray(next.occupants)) next.occupants = [];
      if (old && old.last) next.last = old.last;
      r.convs[c.jid] = next;
      const key = acct + "|" + c.jid;
      if (!this.order.includes(key)) this.order.push(key);
      if (!old) this.syncConv(acct, c.jid);
    },

    async syncConv(acct, jid) {
      let answer;
      try {
        answer = await this.api("POST", "/api/conv/messages", { account: acct, jid });
      } catch {
        return;
      }
      const c = this.conv(acct, jid);
      const msgs = list(answer && answer.msgs);
      if (!c || !msgs.length) return;
      const have = new Set(msgs.map((m) => m.uid));
      const keep = list(c.msgs).filter((m) => m.ai || !m.uid || !have.has(m.uid));
      // rows taken in above the ones in view must not push them down: the first row in view
      // stays where it is
      const log = this.isActive(acct, jid) && this.$refs && this.$refs.log;
      const place = log && log._pinned === false ? rowInView(log) : null;
      c.msgs = reuseMsgs(list(c.msgs), msgs).concat(keep).sort((a, b) => msgTime(a) - msgTime(b));
      c.moreMsgs = false;
      if (place) {
        this.$nextTick(() => {
          if (place.row.isConnected) log.scrollTop += place.row.getBoundingClientRect().top - place.top;
        });
      }
      if (this.isActive(acct, jid)) this.scrollSoon(false);
    },

    onMessage(d) {
      const r = this.rt[d.account];
      if (!r || !d.jid) return;
      let c = r.convs[d.jid];
      const key = d.account + "|" + d.jid;
      if (!c) {
        c = { jid: d.jid, kind: d.kind || "chat", name: d.name || "", msgs: [], occupants: [], unread: 0, mentions: 0, joined: true };
        r.convs[d.jid] = c;
        if (!this.order.includes(key)) this.order.push(key);
        this.syncConv(d.account, d.jid);
        c = r.convs[d.jid];
      }
      const m = d.msg || {};
      if (!m.out) this.clearTyping(key);
      const msgs = c.msgs;
      const last = msgs[msgs.length - 1];
      if (last && !last.ai && msgTime(m) < msgTime(last)) {
        const at = msgs.findIndex((x) => msgTime(x) > msgTime(m));
        msgs.splice(at < 0 ? msgs.length : at, 0, m);
      } else {
        msgs.push(m);
      }
      if (msgs.length > MAX_MSGS) msgs.splice(0, msgs.length - MAX_MSGS);
      c.unread = d.unread || 0;
      c.mentions = d.mentions || 0;
      c.vipUnread = d.vipUnread || 0;
      c.vipColor = d.vipColor || "";
      c.last = Date.now();
      if (this.isActive(d.account, d.jid)) {
        if (this.focused) this.markRead();
        this.scrollSoon(false);
      }
      if (!m.out && !m.system && !m.history) this.suggestOnIncoming(d, c);
    },

    // ---- typing signals ----
    onTyping(d) {
      if (this.settings.privacy && this.settings.privacy.showTyping === false) return;
      if (this.settings.showTyping === false) return;
      const key = d.account + "|" + d.jid;
      const who = d.who || d.jid;
      const entry = { ...(this.typing[key] || {}) };
      if (d.state === "composing") {
        entry[who] = Date.now() + 8000;
        setTimeout(() => this.expireTyping(key), 8100);
      } else {
        delete entry[who];
      }
      this.typing = { ...this.typing, [key]: entry };
    },
    expireTyping(key) {
      const entry = this.typing[key];
      if (!entry) return;
      const now = Date.now();
      const next = {};
      for (const who in entry) if (entry[who] > now) next[who] = entry[who];
      this.typing = { ...this.typing, [key]: next };
    },
    clearTyping(key) {
      if (this.typing[key]) this.typing = { ...this.typing, [key]: {} };
    },
    typers(key) {
      const k = key || this.akey();
      const entry = this.typing[k] || {};
      const now = Math.min(Date.now(), this.presenceNow + 1e12);
      return Object.keys(entry).filter((who) => entry[who] > now);
    },
    typingText() {
      const t = this.typers();
      if (!t.length) return "";
      if (t.length === 1) return t[0] + " is typing";
      if (t.length === 2) return t[0] + " and " + t[1] + " are typing";
      return "Several people are typing";
    },
    sendTypingEnabled() {
      if (this.settings.privacy && this.settings.privacy.sendTyping === false) return false;
      return this.settings.sendTyping !== false;
    },
    onType() {
      if (!this.sendTypingEnabled() || !this.active) return;
      const key = this.akey();
      const c = this.cur();
      const s = sent[key] || (sent[key] = { at: 0, timer: null, composing: false });
      const post = (state) => this.api("POST", "/api/typing", { account: this.active.acct, jid: this.active.jid, kind: (c && c.kind) || "chat", state }).catch(() => {});
      if (s.timer) clearTimeout(s.timer);
      s.timer = null;
      const text = String(this.drafts[key] || "").trim();
      if (!text || text.startsWith("/")) {
        if (s.composing) {
          post("active");
          s.composing = false;
        }
        return;
      }
      if (Date.now() - s.at > 4000) {
        s.at = Date.now();
        s.composing = true;
        post("composing");
      }
      s.timer = setTimeout(() => {
        s.timer = null;
        if (s.composing) {
          s.composing = false;
          post("paused");
        }
      }, 5000);
    },
  };
});
