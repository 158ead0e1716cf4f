// The rows of the open conversation: which messages are drawn (a window counted in drawn units,
// so a long run of bot lines costs one unit and the conversation before it stays in view), day
// breaks, continuation rows, the picture beside each row, and runs of automated lines folded
// into one summary row. Also where the window goes when the user leaves and comes back.
VelkinCoreParts.push(() => {
  const CONT_MS = 300000;
  const RUN_MIN = 4;
  const CHIPS = 12;
  const SHRINK_MS = 20000;
  const when = (m) => Date.parse(m && m.ts) || 0;
  const dayAt = (t) => {
    const d = new Date(t);
    return d.getFullYear() * 400 + d.getMonth() * 32 + d.getDate();
  };
  const bare = (jid) => String(jid || "").split("/")[0].toLowerCase();
  // the feed answer per message object: a conversation asks for it many times per draw
  const feedMemo = new WeakMap();
  // The feeds that can take lines of the conversation at `jid`, each with what it asks of a
  // line worked out once, per conversation for the last feed list asked about.
  let feedPlans = { feeds: null, byJid: new Map() };
  const planFor = (feeds, jid) => {
    if (feedPlans.feeds !== feeds) feedPlans = { feeds, byJid: new Map() };
    const known = feedPlans.byJid.get(jid);
    if (known) return known;
    const M = window.VelkinMemo;
    const at = jid.toLowerCase();
    const entries = [];
    for (const f of feeds) {
      if (!f || !f.enabled || (!f.room && !f.sender && !f.pattern)) continue;
      if (f.room && !at.includes(String(f.room).toLowerCase())) continue;
      entries.push({
        f,
        sender: f.sender ? String(f.sender).toLowerCase() : "",
        re: f.pattern ? M.feedRegex(f.pattern, f.regex ? "regex" : "text") : null,
      });
    }
    const plan = { entries };
    feedPlans.byJid.set(jid, plan);
    return plan;
  };
  // whether a message the feed `f` takes is folded away
  const foldedBy = (f, m) => !!f && !!f.hide && (!!f.hideAll || !m.surface);
  // whether a line is automated, given the feed that takes it (if any)
  const autoLine = (feed, m) => !!feed || !!m.device || (!!m.color && !m.out);
  let shrinkTimer = null;
  // the rows of the last draw by key (plain objects, outside the framework's watch)
  let lastRows = new Map();

  return {
    // ---- automated lines ----
    autoFeed(m, c) {
      return this.feedIn(m, (this.settings && this.settings.feeds) || [], (c && c.jid) || "");
    },
    // autoFeed with the feeds and the conversation's address given: a caller that asks about
    // every message of a conversation reads them once instead of once per message (each read
    // goes through the framework's watch). Uses no `this`, so it can be called unbound.
    // Own lines, engine notices and assistant cards belong to no feed.
    feedIn(m, feeds, jid) {
      if (!m) return null;
      const plan = planFor(feeds, jid);
      if (!plan.entries.length) return null;
      // A line is read only as far as the feeds need (the framework watches every field read,
      // and a conversation asks about each of its lines): when every feed names a sender,
      // most lines are settled by who sent them.
      const from = m.from;
      const memo = feedMemo.get(m);
      if (memo && memo.plan === plan && memo.from === from) {
        // no feed takes lines from this sender
        if (!memo.named) return null;
        if (!m.out && !m.system && !m.ai && memo.body === m.body) return memo.feed;
      }
      const sender = String(from || "").toLowerCase();
      const named = plan.entries.filter((e) => !e.sender || sender.includes(e.sender));
      let found = null;
      let body;
      if (named.length && !m.out && !m.system && !m.ai) {
        body = m.body;
        found = (named.find((e) => !e.re || e.re.test(body || "")) || { f: null }).f;
      }
      feedMemo.set(m, { plan, from, named: named.length > 0, body, feed: found });
      return found;
    },
    folded(m, c) {
      return foldedBy(this.autoFeed(m, c), m);
    },
    isAutoMsg(m, c) {
      return autoLine(this.autoFeed(m, c), m);
    },
    botAddress(addr) {
      const a = String(addr || "").toLowerCase();
      if (!a) return false;
      return this.isBot(a);
    },
    isBotMsg(m, c) {
      if (!m || m.out) return false;
      if (c && c.kind === "muc") {
        const o = ((c.occupants) || []).find((x) => x.nick === m.from);
        return this.botAddress(m.fromJid) || !!(o && o.jid && this.botAddress(o.jid));
      }
      return this.botAddress(bare(m.fromJid)) || (!!c && this.botAddress(c.jid));
    },
    // The style in force; the Settings window's draft while it is open, so a choice shows at once.
    chatStyleOf(c) {
      return this.styleFor(c && c.kind) || "classic";
    },
    foldingOn() {
      return !(this.settings && this.settings.collapseBursts === false);
    },

    // ---- the window ----
    // The messages a conversation draws from: AI cards always, the rest unless a feed folds
    // them away and the user has not asked to see automated lines in the chat.
    considered(c, key) {
      const msgs = (c && c.msgs) || [];
      if (this.showAuto[key]) return msgs;
      const feeds = (this.settings && this.settings.feeds) || [];
      const jid = (c && c.jid) || "";
      const feedIn = this.feedIn;
      // a line no feed folds is drawn without more of it read
      return msgs.filter((m) => !foldedBy(feedIn(m, feeds, jid), m) || m.ai);
    },
    runOpen(msgs, first, last) {
      for (let i = first; i <= last; i++) if (this.burstOpen[msgs[i].uid]) return true;
      return false;
    },
    // `auto`: isAutoMsg for this conversation, when the caller has it at hand
    windowStart(msgs, c, n, auto = (m) => this.isAutoMsg(m, c)) {
      const fold = this.foldingOn();
      let units = 0;
      let i = msgs.length - 1;
      let start = msgs.length;
      while (i >= 0 && units < n) {
        const m = msgs[i];
        if (!auto(m)) {
          units++;
          start = i;
          i--;
          continue;
        }
        let j = i;
        while (j > 0 && auto(msgs[j - 1]) && msgs[j - 1].from === m.from) j--;
        const len = i - j + 1;
        units += fold && len >= RUN_MIN && !this.runOpen(msgs, j, i) ? 1 : len;
        start = j;
        i = j - 1;
      }
      return Math.min(start, msgs.length);
    },
    rowAvatar(m, c) {
      if (m.out) return (this.active && this.rt[this.active.acct] && this.rt[this.active.acct].avatar) || this.ownAvatar();
      if (!c) return "";
      if (c.kind !== "muc") {
        const contact = this.curContact();
        return (contact && contact.avatar) || c.avatar || "";
      }
      const o = (c.occupants || []).find((x) => x.nick === m.from);
      if (!o) return "";
      if (o.jid) {
        const r = this.active && this.rt[this.active.acct];
        const contact = r && (r.contacts || []).find((x) => bare(x.jid) === bare(o.jid));
        if (contact && contact.avatar) return contact.avatar;
      }
      return o.avatar || "";
    },
    rows() {
      const c = this.cur();
      if (!c) return [];
      const key = this.akey();
      const msgs = this.considered(c, key);
      // What every row asks of the settings, the chat and its people is read once per draw
      // (each read goes through the framework's watch): the feeds, and the picture beside
      // each sender's rows.
      const feeds = (this.settings && this.settings.feeds) || [];
      const jid = c.jid || "";
      const feedIn = this.feedIn;
      const auto = (m) => autoLine(feedIn(m, feeds, jid), m);
      const avatars = new Map();
      const avatarOf = (m) => {
        const who = m.out ? "\u0000" : String(m.from || "");
        if (!avatars.has(who)) avatars.set(who, this.rowAvatar(m, c));
        return avatars.get(who);
      };
      const start = this.windowStart(msgs, c, this.winOf(key).n, auto);
      this.hiddenAbove[key] = start;
      const irc = this.chatStyleOf(c) === "irc";
      const out = [];
      const keys = new Set();
      const made = new Map();
      let prev = null;
      let prevAt = 0;
      let prevDay = 0;
      for (let i = start; i < msgs.length; i++) {
        const m = msgs[i];
        const at = when(m);
        const day = dayAt(at);
        const newDay = !prev || day !== prevDay;
        const cont = !!prev && !irc && !newDay && !m.system && !prev.system && !m.ai && !prev.ai &&
          m.from === prev.from && !!m.out === !!prev.out && at - prevAt < CONT_MS && at >= prevAt;
        // Keyed by id and time, not by place: rows taken in at the top (a wider window, earlier
        // history) then leave every drawn row as it is instead of drawing them all again.
        let rk = (m.uid || m.id || "#" + i) + "|" + m.ts;
        if (keys.has(rk)) rk += "|" + i;
        keys.add(rk);
        const isAuto = auto(m);
        const av = avatarOf(m);
        // the same row object again when nothing about it changed, so the framework leaves its
        // element alone instead of re-running every binding of every drawn row
        const old = lastRows.get(rk);
        const r = old && old.m === m && old.newDay === newDay && old.cont === cont && old.auto === isAuto && old.av === av
          ? old : { m, newDay, cont, auto: isAuto, av, key: rk };
        made.set(rk, r);
        out.push(r);
        prev = m;
        prevAt = at;
        prevDay = day;
      }
      lastRows = made;
      return this.collapseBursts(out, key);
    },
    collapseBursts(rows, key) {
      if (!this.foldingOn()) return rows;
      const out = [];
      let i = 0;
      while (i < rows.length) {
        const r = rows[i];
        if (!r.auto) {
          out.push(r);
          i++;
          continue;
        }
        let j = i + 1;
        while (j < rows.length && rows[j].auto && !rows[j].newDay && rows[j].m.from === r.m.from) j++;
        const run = rows.slice(i, j);
        i = j;
        if (run.length < RUN_MIN) {
          out.push(...run);
          continue;
        }
        const uids = run.map((x) => x.m.uid);
        const open = uids.some((u) => this.burstOpen[u]);
        const chips = [];
        const at = new Map();
        for (const x of run) {
          const k = x.m.device || String(x.m.body || "").slice(0, 24);
          const chip = { name: k, color: x.m.color || "gray", body: x.m.body || "" };
          if (at.has(k)) chips[at.get(k)] = chip;
          else {
            at.set(k, chips.length);
            chips.push(chip);
          }
        }
        const first = run[0].m;
        const last = run[run.length - 1].m;
        const id = key + "|" + first.uid;
        out.push({
          burst: true, id, key: "b|" + id, uids, open, count: run.length, chips, newDay: run[0].newDay, cont: false, auto: true, av: run[0].av,
          m: { ts: first.ts, last: last.ts, from: first.from, uid: "b" + id, body: last.body || "" },
        });
        if (open) for (const x of run) out.push({ ...x, newDay: false, cont: false });
      }
      return out;
    },
    toggleBurst(r) {
      const next = { ...this.burstOpen };
      for (const u of r.uids) {
        if (r.open) delete next[u];
        else next[u] = true;
      }
      this.burstOpen = next;
    },
    burstChips(r) {
      return r.chips.slice(0, CHIPS);
    },
    burstMore(r) {
      return Math.max(0, r.chips.length - CHIPS);
    },
    burstSpan(r) {
      return this.msgClock(r.m) + "–" + this.msgClock({ ts: r.m.last });
    },

    // ---- times and the header line ----
    time(ts) {
      const t = Date.parse(ts);
      return Number.isNaN(t) ? "" : this.msgClock({ ts });
    },
    day(ts) {
      const t = Date.parse(ts);
      return Number.isNaN(t) ? "" : this.dayLabel({ ts });
    },
    stamp(ts) {
      const t = Date.parse(ts);
      if (Number.isNaN(t)) return "";
      const d = new Date(t);
      const now = new Date();
      const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
      const clock = this.time(ts);
      if (sameDay(d, now)) return clock;
      const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
      if (sameDay(d, yesterday)) return "Yesterday " + clock;
      const opts = { weekday: "short", month: "short", day: "numeric" };
      if (d.getFullYear() !== now.getFullYear()) opts.year = "numeric";
      return d.toLocaleDateString(this.dateLocale || undefined, opts) + " " + clock;
    },
    // the conversation header's second line
    subtitle() {
      const c = this.cur();
      if (!c) return "";
      if (c.kind === "muc") {
        const n = (c.occupants || []).length;
        return c.subject || (n === 1 ? "1 person here" : n + " people here");
      }
      const contact = this.curContact();
      if (!contact) return this.active.jid;
      const label = this.showLabel(contact.show);
      return contact.status ? label + " — " + contact.status : label;
    },

    // ---- keeping the place ----
    trimWindow(key) {
      const w = this.win[key];
      if (w && w.n > this.WIN) w.n = this.WIN;
    },
    cancelShrink() {
      if (shrinkTimer) clearTimeout(shrinkTimer);
      shrinkTimer = null;
    },
    saveView() {
      const log = this.$refs && this.$refs.log;
      if (!log || !this.active) return;
      const key = this.akey();
      const w = this.winOf(key);
      w.top = log.scrollTop;
      w.pinned = log._pinned !== false;
      this.cancelShrink();
      if (w.pinned) this.trimWindow(key);
    },
    restoreView() {
      const key = this.akey();
      const w = this.win[key];
      this.$nextTick(() => {
        const log = this.$refs && this.$refs.log;
        if (!log) return;
        if (!w || w.pinned) {
          if (typeof log._toBottom === "function") log._toBottom();
          else log.scrollTop = log.scrollHeight;
          return;
        }
        setTimeout(() => {
          if (this.akey() !== key) return;
          if (typeof log._unpin === "function") log._unpin();
          log.scrollTop = w.top;
        }, 30);
      });
    },
    onLogScroll() {
      const log = this.$refs && this.$refs.log;
      if (!log) return;
      this.cancelShrink();
      const key = this.akey();
      if (log._pinned !== false) {
        shrinkTimer = setTimeout(() => {
          shrinkTimer = null;
          const now = this.$refs && this.$refs.log;
          if (now && now._pinned !== false && this.akey() === key) this.trimWindow(key);
        }, SHRINK_MS);
        return;
      }
      if (log.scrollTop < 300) this.growWindow();
    },
  };
});
