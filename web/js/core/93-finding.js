// Finding things and getting text out: the quick switcher (jump to an open chat, a contact or a
// room by typing), the message search over this session and the saved history, going to a
// found message, the activity log, the transcript export links, the settings import, and
// copying a stretch of chat as dated lines.
VelkinCoreParts.push(() => {
  const low = (s) => String(s || "").toLowerCase();
  const messageOf = (err) => (err && err.message ? err.message : String(err));
  const words = (q) => low(q).split(/\s+/).filter(Boolean);
  const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const SWITCHER_MAX = 12;
  const NLOG_SHOWN = 300;
  const SEARCH_DELAY = 300;
  const FLASH_TIME = 2500;
  const two = (n) => String(n).padStart(2, "0");
  // Kept outside the component, so the framework does not watch it.
  let searchTimer = null;
  let searchRun = 0;
  // The switcher's candidates for the dialog now open (see switcherCandidates).
  let switcherCache = null;

  // The text of a copy tidied: no non-breaking spaces, no trailing blanks, at most one empty
  // line in a row, trimmed.
  const tidy = (text) => String(text || "").replace(/\u00a0/g, " ").replace(/[ \t]+$/gm, "").replace(/\n{3,}/g, "\n\n").trim();

  return {
    // ---- the quick switcher ----
    openSwitcher() {
      this.switcher = { q: "", idx: 0 };
      this.modal = "switcher";
      this.$nextTick(() => this.focusField("[data-switcher-q]"));
    },
    // The candidates in order, each key once, with the text a query is matched against; made
    // again only when the numbers of tabs, contacts or rooms change (a keystroke filters them).
    switcherCandidates() {
      let count = this.order.length;
      for (const a of this.accounts) count += ((this.rt[a.id] || {}).contacts || []).length + (a.rooms || []).length;
      if (switcherCache && switcherCache.count === count && switcherCache.made === this.switcher) return switcherCache.list;
      const seen = new Set();
      const list = [];
      const add = (it) => {
        const key = it.acct + "|" + it.jid;
        if (seen.has(key)) return;
        seen.add(key);
        it.hay = low(it.name) + " " + low(it.jid);
        list.push(it);
      };
      for (const t of this.tabs()) {
        const muc = t.c.kind === "muc";
        const ct = muc ? null : this.contactOf(t.acct, t.jid);
        add({ kind: "tab", acct: t.acct, jid: t.jid, name: this.chatName(t), muc, unread: Number(t.c.unread) || 0,
          av: ct ? ct.avatar : "", show: ct ? ct.show : "" });
      }
      for (const a of this.accounts) {
        const r = this.rt[a.id] || {};
        for (const ct of r.contacts || []) {
          add({ kind: "contact", acct: a.id, jid: ct.jid, name: ct.name || this.localPart(ct.jid), av: ct.avatar, show: ct.show });
        }
        for (const room of a.rooms || []) {
          add({ kind: "room", acct: a.id, jid: room.jid, name: this.localPart(room.jid), muc: true, nick: room.nick || "" });
        }
      }
      switcherCache = { count, made: this.switcher, list };
      return list;
    },
    switcherItems() {
      const want = words((this.switcher || {}).q);
      const out = [];
      for (const it of this.switcherCandidates()) {
        if (want.every((w) => it.hay.includes(w))) out.push(it);
        if (out.length === SWITCHER_MAX) break;
      }
      return out;
    },
    switcherKind(it) {
      return { tab: "open", contact: "contact", room: "room" }[it.kind] || "";
    },
    switcherTyped() {
      this.switcher.idx = 0;
    },
    swKey(e) {
      const n = Math.max(1, this.switcherItems().length);
      if (e.key === "ArrowDown") {
        e.preventDefault();
        this.switcher.idx = (this.switcher.idx + 1) % n;
      } else if (e.key === "ArrowUp") {
        e.preventDefault();
        this.switcher.idx = (this.switcher.idx - 1 + n) % n;
      } else if (e.key === "Enter") {
        e.preventDefault();
        const it = this.switcherItems()[this.switcher.idx];
        if (it) this.pickSwitcher(it);
      }
    },
    pickSwitcher(it) {
      this.closeModal();
      if (it.kind === "tab") return this.select(it.acct, it.jid);
      if (it.kind === "contact") return this.openChat(it.acct, it.jid);
      return this.joinRoom({ acct: it.acct, jid: it.jid, nick: it.nick || "", save: true });
    },

    // ---- message search ----
    openSearch(scope) {
      const given = scope === "all" || scope === "chat" ? scope : "";
      this.search = { q: "", scope: given || (this.cur() ? "chat" : "all"), results: [], loading: false, ran: "" };
      if (this.search.scope === "chat" && !this.cur()) this.search.scope = "all";
      this.modal = "search";
      this.$nextTick(() => this.focusField("[data-search-q]"));
    },
    searchTyped() {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => this.runSearch(), SEARCH_DELAY);
    },
    setSearchScope(scope) {
      this.search.scope = scope;
      this.runSearch();
    },
    searchNote() {
      const h = this.hist || {};
      return h.enabled && h.unlocked
        ? "Searching saved history and this session"
        : "Searching this session only. Turn on saved history to search everything you keep.";
    },
    async runSearch() {
      clearTimeout(searchTimer);
      const s = this.search;
      const q = String(s.q || "").trim();
      const run = ++searchRun;
      if (q.length < 2) {
        s.results = [];
        s.ran = "";
        s.loading = false;
        return;
      }
      s.loading = true;
      const body = { q };
      if (s.scope === "chat" && this.active) {
        body.account = this.active.acct;
        body.jid = this.active.jid;
      }
      try {
        const hits = await this.api("POST", "/api/search", body);
        if (run !== searchRun) return;  // a newer search has started meanwhile
        s.results = Array.isArray(hits) ? hits : [];
        s.ran = q;
      } catch (err) {
        if (run === searchRun) this.toast(messageOf(err), "error");
      } finally {
        if (run === searchRun) s.loading = false;
      }
    },
    hitWhen(ts) {
      const t = Date.parse(ts);
      if (Number.isNaN(t)) return "";
      return new Date(t).toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
    },
    snip(text, q) {
      const t = String(text || "").replace(/\s+/g, " ");
      const first = words(q)[0] || "";
      const at = first ? low(t).indexOf(first) : -1;
      const start = Math.max(0, (at < 0 ? 0 : at) - 60);
      const cut = t.slice(start, start + 200);
      return (start > 0 ? "…" : "") + cut + (start + 200 < t.length ? "…" : "");
    },
    // Matches are found in the raw text and each piece escaped on its own, so a word such as
    // "amp" or "lt" never lands inside an entity.
    hl(text, q) {
      const raw = String(text ?? "");
      const found = words(q);
      if (!found.length) return this.esc(raw);
      const any = new RegExp(found.map(escapeRegExp).sort((a, b) => b.length - a.length).join("|"), "gi");
      let html = "";
      let last = 0;
      for (const m of raw.matchAll(any)) {
        if (!m[0]) continue;
        html += this.esc(raw.slice(last, m.index)) + '<mark class="hl-mark">' + this.esc(m[0]) + "</mark>";
        last = m.index + m[0].length;
      }
      return html + this.esc(raw.slice(last));
    },
    openHit(h) {
      this.closeModal();
      const m = h.msg || {};
      return this.gotoMessage({ account: h.account, jid: h.jid, uid: m.uid || "", ts: m.ts || "", body: m.body || "" });
    },

    // ---- going to a message ----
    findMsg(c, ref) {
      if (!c || !Array.isArray(c.msgs)) return null;
      if (ref.uid) {
        const same = c.msgs.find((m) => m.uid === ref.uid);
        if (same) return same;
      }
      const when = Date.parse(ref.ts);
      if (Number.isNaN(when)) return null;
      return c.msgs.find((m) => Date.parse(m.ts) === when &&
        (m.body === ref.body || String(m.body || "").slice(0, 2000) === ref.body)) || null;
    },
    async gotoMessage(ref) {
      const jid = low(ref.jid);
      const drawn = () => new Promise((resolve) => this.$nextTick(resolve));
      if (!this.conv(ref.account, jid)) {
        const opened = await this.api("POST", "/api/chat/open", { account: ref.account, jid }).then(() => true, () => false);
        if (opened) await this.convArrived(ref.account, jid);
        await drawn();
      }
      const c = this.conv(ref.account, jid);
      if (!c) {
        this.toast("That conversation is no longer available", "error");
        return;
      }
      this.select(ref.account, jid);
      let m = this.findMsg(c, ref);
      if (!m) {
        try {
          await this.api("POST", "/api/context", { account: ref.account, jid, uid: ref.uid || "", ts: ref.ts || "", body: ref.body || "" });
          await drawn();
        } catch (err) {
          this.toast(messageOf(err), "error");
        }
        m = this.findMsg(this.conv(ref.account, jid), ref);
      }
      if (!m) {
        this.toast("That part of the conversation isn't available here any more. Turn on saved history to keep older messages.");
        return;
      }
      this.flash(m.uid);
    },
    flash(uid) {
      this.flashUid = uid;
      const c = this.cur();
      const key = this.akey();
      if (c && key) {
        // above the shown window: widen it to reach the message, and 20 more
        const msgs = this.considered(c, key);
        const at = msgs.findIndex((m) => m.uid === uid);
        const w = this.winOf(key);
        if (at >= 0 && this.windowStart(msgs, c, w.n) > at) {
          let n = w.n;
          while (this.windowStart(msgs, c, n) > at) n++;
          w.n = n + 20;
        }
      }
      this.$nextTick(() => setTimeout(() => {
        const log = this.$refs && this.$refs.log;
        const row = log && log.querySelector(`[data-uid="${CSS.escape(uid)}"]`);
        if (row) row.scrollIntoView({ block: "center" });
      }, 60));
      setTimeout(() => { if (this.flashUid === uid) this.flashUid = ""; }, FLASH_TIME);
    },

    // ---- the activity log ----
    openNlogModal(tab) {
      this.nlogTab = tab === "contacts" ? "contacts" : "system";
      this.nlogQ = "";
      this.modal = "nlog";
      this.loadEventLog();
    },
    async loadEventLog() {
      try {
        const list = await this.api("GET", "/api/eventlog?limit=2000");
        this.eventLog = Array.isArray(list) ? list : [];
      } catch {
        this.eventLog = [];
      }
      this.eventLogLoaded = true;
    },
    setNlogTab(tab) {
      this.nlogTab = tab;
      this.$nextTick(() => this.focusField("[data-nlog-q]"));
    },
    nlogKey(e) {
      if (e.key !== "Escape") return;
      if (this.nlogQ) {
        e.preventDefault();
        e.stopPropagation();
        this.nlogQ = "";
      }
    },
    nlogAll(tab) {
      if (tab === "contacts") return this.eventLog.filter((e) => e.kind === "contact");
      const engine = this.eventLog.filter((e) => e.kind === "system");
      const notes = this.nlog.map((n) => ({ ...n, note: true }));
      return engine.concat(notes).sort((a, b) => (Date.parse(b.ts) || 0) - (Date.parse(a.ts) || 0));
    },
    nlogFiltered() {
      const q = low(this.nlogQ.trim());
      const all = this.nlogAll(this.nlogTab);
      if (!q) return all;
      return all.filter((e) => [e.name, e.title, e.jid, e.text, e.status].some((f) => low(f).includes(q)));
    },
    nlogRows() {
      return this.nlogFiltered().slice(0, NLOG_SHOWN);
    },
    nlogMore() {
      const n = this.nlogFiltered().length;
      return n > NLOG_SHOWN ? "Showing the newest 300 of " + n + ". Use the filter to narrow it down." : "";
    },
    nlogCount(tab) {
      const n = this.nlogAll(tab).length;
      return n ? String(n) : "";
    },
    nlogEmpty() {
      if (this.nlogQ.trim()) return "Nothing matches that filter.";
      return this.nlogTab === "contacts"
        ? "No contact activity yet. People coming online, going away or changing their status message are recorded here."
        : "Nothing yet. Alerts, connection changes and app messages are recorded here.";
    },
    nlogDot(e) {
      if (e.kind === "contact") return this.dot(e.show);
      return { error: "bg-rose-500", alert: "bg-amber-500", ok: "bg-emerald-500" }[e.kind] || "bg-zinc-400";
    },
    nlogClickable(e) {
      return !!(e.hash || e.jid);
    },
    async clearNlog() {
      const kind = this.nlogTab === "contacts" ? "contact" : "system";
      if (kind === "system") {
        this.nlog = [];
        try { localStorage.removeItem("nlog"); } catch { /* no storage here */ }
      }
      try {
        await this.api("POST", "/api/eventlog/clear", { kind });
      } catch (err) {
        this.toast(messageOf(err), "error");
      }
      await this.loadEventLog();
    },
    openNlog(e) {
      if (e.hash) {
        this.closeModal();
        location.hash = e.hash;
        return;
      }
      if (!e.jid || !this.acct(e.acct)) return;
      this.closeModal();
      const jid = low(e.jid);
      if (this.conv(e.acct, jid)) this.select(e.acct, jid);
      else this.openChat(e.acct, jid);
    },

    // ---- exports and the settings import ----
    exportUrl(fmt) {
      if (!this.active) return "";
      return "/api/export/chat?account=" + encodeURIComponent(this.active.acct) + "&jid=" + encodeURIComponent(this.active.jid) + "&format=" + fmt;
    },
    async importSettingsFile(ev) {
      const input = ev && ev.target;
      const file = input && input.files && input.files[0];
      if (input) input.value = "";
      if (!file) return;
      let parsed;
      try {
        parsed = JSON.parse(await file.text());
      } catch {
        this.toast("That file is not valid JSON", "error");
        return;
      }
      let res;
      try {
        res = await this.api("POST", "/api/import/settings", parsed);
      } catch (err) {
        this.toast(messageOf(err), "error");
        return;
      }
      const n = (k) => Number(res && res[k]) || 0;
      this.toast(`Imported: ${n("rules")} rules, ${n("feeds")} feeds, ${n("vips")} favorites, ${n("aliases")} aliases, ${n("pins")} pins`, "ok");
      // rules that run a program or call out come in switched off, for the user to look at
      if (n("rulesOff") > 0) this.toast(n("rulesOff") + " imported rule(s) run a program or call a webhook and were switched off: review them in Settings → Watch rules", "info");
      if (n("accountsAdded") > 0) {
        this.toast(n("accountsAdded") + " account(s) added: edit them to enter their passwords", "info");
        setTimeout(() => location.reload(), 1500);
      } else if (this.modal === "settings") {
        // the engine has told the page the new settings by now: the editor starts from them
        this.$nextTick(() => this.openSettings(this.settingsTab));
      }
    },

    // ---- copying chat text ----
    copySelection(e) {
      const sel = window.getSelection && window.getSelection();
      if (!sel || sel.isCollapsed || !String(sel).trim()) return;
      const from = sel.anchorNode && (sel.anchorNode.nodeType === 1 ? sel.anchorNode : sel.anchorNode.parentElement);
      if (from && from.closest("input, textarea, [contenteditable=''], [contenteditable='true']")) return;
      const c = this.cur();
      const log = this.$refs && this.$refs.log;
      if (!c || !log) return;
      const range = sel.getRangeAt(0);
      const rows = Array.from(log.querySelectorAll("[data-uid]")).filter((row) => range.intersectsNode(row));
      if (!rows.length) return;
      const text = (row) => row.querySelector(".msg-html") || row;
      // wholly inside one message's text: that text, tidied
      const first = text(rows[0]);
      if (rows.length === 1 && first.contains(range.startContainer) && first.contains(range.endContainer)) {
        e.preventDefault();
        e.clipboardData.setData("text/plain", tidy(String(sel)));
        return;
      }
      const byUid = new Map(c.msgs.map((m) => [m.uid, m]));
      const lines = [];
      rows.forEach((row, i) => {
        const m = byUid.get(row.getAttribute("data-uid"));
        if (!m || m.deleted) return;
        let body = String(m.body || "");
        if (i === 0 || i === rows.length - 1) {
          const part = document.createRange();
          const el = text(row);
          part.selectNodeContents(el);
          if (i === 0 && el.contains(range.startContainer)) part.setStart(range.startContainer, range.startOffset);
          if (i === rows.length - 1 && el.contains(range.endContainer)) part.setEnd(range.endContainer, range.endOffset);
          body = part.toString();
        }
        body = tidy(body);
        if (!body) return;
        const d = new Date(Date.parse(m.ts));
        const when = `[${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}]`;
        const who = m.out && c.kind !== "muc" ? "Me" : (m.real || this.senderName(m));
        const [head, ...rest] = body.split("\n");
        lines.push(`${when} <${who}> ${head}` + rest.map((l) => "\n    " + l).join(""));
      });
      if (!lines.length) return;
      e.preventDefault();
      e.clipboardData.setData("text/plain", lines.join("\n"));
    },
  };
});
