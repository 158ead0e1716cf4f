// The conversation view: which messages are drawn (a window of the newest ones that grows as the
// user scrolls up and then asks the engine for earlier history), how rows group, their times,
// and what can be done to a message (reply, edit in place, react, delete).
VelkinCoreParts.push(() => {
  const dayKey = (ts) => {
    const d = new Date(ts);
    return d.getFullYear() + "-" + d.getMonth() + "-" + d.getDate();
  };
  const when = (m) => Date.parse(m && m.ts) || 0;

  return {
    winOf(key) {
      if (!this.win[key]) this.win[key] = { n: this.WIN, top: 0, pinned: true };
      return this.win[key];
    },

    dayLabel(m) {
      const t = when(m);
      if (!t) return "";
      return window.VelkinMemo.cached(window.VelkinMemo.timeLabels, "d" + dayKey(t) + "|" + this.dateLocale, () =>
        new Date(t).toLocaleDateString(this.dateLocale || undefined, { weekday: "long", month: "short", day: "numeric" }));
    },
    // every row's tooltip: formatting a date is slow, and a redraw asks for the same ones again
    fullStamp(m) {
      const t = when(m);
      if (!t) return "";
      const opts = { weekday: "short", month: "short", day: "numeric", year: "numeric", hour: "numeric", minute: "2-digit" };
      if (this.hour12 === "12") opts.hour12 = true;
      else if (this.hour12 === "24") opts.hour12 = false;
      return window.VelkinMemo.cached(window.VelkinMemo.dayLabels, "f" + t + "|" + this.dateLocale + "|" + this.hour12, () =>
        window.VelkinMemo.formatTime(t, this.dateLocale, opts));
    },
    senderName(m) {
      if (m.out) return this.cur() && this.cur().kind === "muc" ? (m.from || "Me") : "Me";
      return m.real || m.from || "";
    },
    senderAvatar(m) {
      if (m.out) return this.ownAvatar();
      const c = this.cur();
      if (!c) return "";
      if (c.kind !== "muc") {
        const contact = this.curContact();
        return (contact && contact.avatar) || c.avatar || "";
      }
      const o = (c.occupants || []).find((x) => x.nick === m.from);
      return (o && o.avatar) || "";
    },
    lockTitle(m) {
      if (m.encWarn) return "Encrypted: " + m.encWarn;
      const proto = m.encProto === "openpgp" ? "OpenPGP" : m.encProto === "omemo1" ? "OMEMO" : "OMEMO 2";
      return "End-to-end encrypted (" + proto + ")";
    },
    meId(c) {
      c = c || this.cur();
      if (!c) return "";
      if (c.kind === "muc") return c.nick || "";
      const a = this.acct(this.active && this.active.acct);
      return String((a && a.jid) || "").toLowerCase();
    },
    reactionList(m) {
      const me = this.meId();
      return Object.entries((m && m.reactions) || {}).filter(([, who]) => who && who.length).map(([emoji, who]) => ({
        emoji,
        count: who.length,
        mine: who.includes(me),
        who: who.map((w) => String(w).split("@")[0]).join(", "),
      }));
    },
    lastOutUid() {
      const c = this.cur();
      if (!c || c.kind === "muc") return "";
      const msgs = c.msgs || [];
      for (let i = msgs.length - 1; i >= 0; i--) {
        const m = msgs[i];
        if (m.out && !m.system && !m.ai && !m.deleted && m.uid) return m.uid;
      }
      return "";
    },
    // The open chat's newest incoming and own message, kept by one watcher beside the log's
    // rows (log-rows), so that each row's copy and receipt lines depend on these two values and
    // not on the whole message list: messages taken in above then re-run none of them. A value
    // set again unchanged wakes nobody.
    keepLastUids() {
      this.lastUids.in = this.lastIncomingUid();
      this.lastUids.out = this.lastOutUid();
    },
    lastIncomingUid() {
      const msgs = (this.cur() && this.cur().msgs) || [];
      for (let i = msgs.length - 1; i >= 0; i--) {
        const m = msgs[i];
        if (!m.out && !m.system && !m.ai && !m.deleted && m.body && m.uid) return m.uid;
      }
      return "";
    },
    // A message body's colours: a rule's text colour (which drops the bubble's tint), else in
    // bubbles with per-person colours the sender's own tint.
    bodyStyle(m, c) {
      if (m.color) return { color: m.color, fontWeight: m.bold ? "600" : "" };
      return this.bubbleTint(m, c && c.kind) || {};
    },
    rowClass(r) {
      const m = r.m;
      const c = this.cur() || {};
      const style = this.chatStyleOf(c);
      return {
        bub: style === "bubbles", irc: style === "irc", noav: !!this.hideAvatars,
        mout: !!m.out, min: !m.out, mcont: r.cont, mroom: c.kind === "muc",
        "py-0.5": r.cont, "mt-2 pt-1.5 pb-0.5": !r.cont,
        "bot-row": this.isBotMsg(m, c), "starred-row": !!this.starOf(m),
        flash: this.flashUid && this.flashUid === m.uid,
        "bg-amber-50 dark:bg-amber-950/30": !!m.highlight,
        "bg-indigo-50 dark:bg-indigo-950/30": !m.highlight && !!m.mention,
        "opacity-70": !!m.history,
      };
    },

    // ---- earlier history ----
    canLoadEarlier() {
      // An empty chat is offered it too: the archive may hold what this run has not seen.
      const c = this.cur();
      if (!c) return false;
      const r = this.rt[this.active.acct] || {};
      const h = this.hist || {};
      return !!r.mam || c.kind === "muc" || (!!h.enabled && !!h.unlocked);
    },
    async loadEarlier(quiet) {
      if (!this.active) return 0;
      const key = this.akey();
      if (this.loadingEarlier[key]) return 0;
      const log = this.$refs && this.$refs.log;
      const height = log ? log.scrollHeight : 0;
      const top = log ? log.scrollTop : 0;
      this.loadingEarlier = { ...this.loadingEarlier, [key]: true };
      try {
        const res = await this.api("POST", "/api/history/earlier", { account: this.active.acct, jid: this.active.jid });
        const added = (res && res.added) || 0;
        this.$nextTick(() => { if (log) log.scrollTop = top + (log.scrollHeight - height); });
        if (!added && !quiet) this.toast("No earlier messages found");
        // the engine says so when nothing older is left, even after a last batch
        if (!added || (res && res.more === false)) this.noEarlier[key] = true;
        return added;
      } catch (err) {
        if (!quiet) this.toast(err.message, "error");
        return 0;
      } finally {
        this.loadingEarlier = { ...this.loadingEarlier, [key]: false };
      }
    },
    growWindow() {
      const key = this.akey();
      const log = this.$refs && this.$refs.log;
      if (!key || !log || this.growing[key]) return;
      if (this.hiddenAbove[key] > 0) {
        this.growing[key] = true;
        const height = log.scrollHeight;
        const top = log.scrollTop;
        this.winOf(key).n += this.STEP;
        this.$nextTick(() => {
          log.scrollTop = top + (log.scrollHeight - height);
          setTimeout(() => { this.growing[key] = false; }, 150);
        });
      } else if (this.cur() && this.cur().moreMsgs) {
        // the engine holds more than the account view carried: those first, then the window grows
        this.growing[key] = true;
        this.syncConv(this.active.acct, this.active.jid).then(() => this.$nextTick(() => {
          this.growing[key] = false;
          if (!this.cur() || !this.cur().moreMsgs) this.growWindow();
        }));
      } else if (this.canLoadEarlier() && !this.noEarlier[key]) {
        this.growing[key] = true;
        this.loadEarlier(true).then((added) => {
          // nothing came: a wider window would only draw the same rows again
          if (added > 0) this.winOf(key).n += this.STEP;
          this.growing[key] = false;
        });
      }
    },

    // ---- message actions ----
    snippet(text, n = 90) {
      const t = String(text || "").replace(/\s+/g, " ").trim();
      return t.length > n ? t.slice(0, n) + "…" : t;
    },
    startReply(m) {
      this.inlineEdit = null;
      this.compose = { key: this.akey(), type: "reply", uid: m.uid, from: m.real || m.from || "", text: this.snippet(m.body) };
      this.focusComposer();
    },
    startEdit(m) {
      this.compose = null;
      this.inlineEdit = { key: this.akey(), uid: m.uid, text: m.body || "", orig: m.body || "" };
      this.$nextTick(() => {
        const box = document.querySelector("[data-inline-edit] textarea");
        if (!box) return;
        this.fitInline(box);
        box.focus();
        box.setSelectionRange(box.value.length, box.value.length);
        box.scrollIntoView({ block: "nearest" });
      });
    },
    fitInline(box) {
      box.style.height = "auto";
      box.style.height = Math.min(240, box.scrollHeight + 2) + "px";
    },
    cancelInlineEdit() {
      this.inlineEdit = null;
      this.focusComposer();
    },
    async saveInlineEdit() {
      const e = this.inlineEdit;
      if (!e) return;
      const text = String(e.text || "").trim();
      if (text === String(e.orig || "").trim()) {
        this.inlineEdit = null;
        return;
      }
      if (!text) {
        this.toast("An edited message can't be empty (use Delete to remove it)", "error");
        return;
      }
      this.inlineEdit = null;
      const { acct, jid } = this.splitKey(e.key);
      try {
        await this.api("POST", "/api/msg/action", { account: acct, jid, action: "edit", uid: e.uid, body: this.emo(text) });
      } catch (err) {
        this.inlineEdit = { ...e, text };
        this.toast(err.message, "error");
      }
    },
    inlineKey(ev) {
      if (ev.key === "Escape") {
        ev.preventDefault();
        this.cancelInlineEdit();
      } else if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing && !this.touch) {
        ev.preventDefault();
        this.saveInlineEdit();
      }
    },
    react(m, emoji) {
      this.reactPicker = null;
      this.act(() => this.api("POST", "/api/msg/action", { account: this.active.acct, jid: this.active.jid, action: "react", uid: m.uid, emoji }));
    },
    deleteMsg(m) {
      if (!window.confirm("Delete this message for everyone in the chat? (Clients that don't support deletion will still show it.)")) return;
      this.act(() => this.api("POST", "/api/msg/action", { account: this.active.acct, jid: this.active.jid, action: "retract", uid: m.uid }));
    },
    copyMsg(m) {
      return this.copyText(m.body || "", "Message");
    },
  };
});
