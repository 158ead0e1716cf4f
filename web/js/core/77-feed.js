// The Automated panel above a conversation's log: the lines of bot feeds, grouped by feed and
// collapsed by likeness with counts, with clearing, summarising and the order of entries. Which
// feed a line belongs to is decided by `autoFeed` (76-rows.js).
VelkinCoreParts.push(() => {
  const S = window.VelkinStore;
  const KINDS_SHOWN = 12;
  const NEAR_END_PX = 40;
  const FEED_MINUTES = 1440;
  // whether the reader has scrolled the panel away from its newest end; not watched
  let feedAway = false;
  // The panel's list as its one watcher (`keepFeedList`, on the panel) last worked it out, and
  // for which conversation: the panel's dozen bindings read this copy instead of each passing
  // over every message of the conversation again. Not watched itself: `feedRev` is.
  let feedCopy = { key: null, list: [], rev: 0 };

  return {
    feedList() {
      const c = this.cur();
      if (!c) return [];
      const feeds = (this.settings && this.settings.feeds) || [];
      const jid = c.jid || "";
      const feedIn = this.feedIn;
      return (c.msgs || []).filter((m) => !!feedIn(m, feeds, jid) && !m.cleared);
    },
    keepFeedList() {
      feedCopy = { key: this.akey(), list: this.feedList(), rev: feedCopy.rev + 1 };
      // written, not read: the watcher doesn't watch its own counter
      this.feedRev = feedCopy.rev;
    },
    // the panel's copy of feedList while it is the open conversation's, else worked out
    shownFeedList() {
      void this.feedRev;
      return feedCopy.key === this.akey() ? feedCopy.list : this.feedList();
    },
    feedFolded() {
      const c = this.cur();
      return this.shownFeedList().filter((m) => this.folded(m, c)).length;
    },
    feedSurfaced() {
      const c = this.cur();
      return this.shownFeedList().filter((m) => !this.folded(m, c) && m.surface).length;
    },
    feedLatest() {
      return this.shownFeedList().at(-1) || null;
    },
    // Two lines are one kind when they differ only in numbers, hexadecimal values, identifiers
    // and spacing.
    normKey(t) {
      return String(t || "")
        .toLowerCase()
        .replace(/0x[0-9a-f]+/g, "#")
        .replace(/[0-9a-f]{8}-[0-9a-f-]{27,}/g, "#")
        .replace(/\d+/g, "#")
        .split(/\s+/)
        .filter(Boolean)
        .join(" ");
    },
    feedGroups() {
      const c = this.cur();
      const groups = new Map();
      this.shownFeedList().forEach((m, at) => {
        const name = this.autoFeed(m, c).name || "";
        let g = groups.get(name);
        if (!g) groups.set(name, (g = { name, count: 0, kinds: new Map() }));
        g.count++;
        const key = this.normKey(m.body);
        let k = g.kinds.get(key);
        if (!k) g.kinds.set(key, (k = { key, count: 0, latest: m, at, surfaced: false }));
        k.count++;
        k.latest = m;
        k.at = at;
        if (m.surface) k.surfaced = true;
      });
      return [...groups.values()].map((g) => {
        const all = [...g.kinds.values()].sort((a, b) => b.at - a.at);
        const kinds = all.slice(0, KINDS_SHOWN);
        if (this.feedBottom) kinds.reverse();
        return { name: g.name, count: g.count, total: all.length, more: all.length - kinds.length, kinds };
      });
    },
    feedIsOpen() {
      return !!this.feedOpen[this.akey()];
    },
    toggleFeed() {
      const key = this.akey();
      if (!key) return;
      const open = !this.feedOpen[key];
      this.feedOpen = { ...this.feedOpen, [key]: open };
      if (open) {
        this.feedSeen = { ...this.feedSeen, [key]: this.feedList().length };
        feedAway = false;
      }
    },
    feedNew() {
      return Math.max(0, this.shownFeedList().length - (this.feedSeen[this.akey()] || 0));
    },
    feedNewLabel() {
      const n = this.feedNew();
      return n > 99 ? "99+" : String(n);
    },
    toggleFeedOrder(el) {
      this.feedBottom = !this.feedBottom;
      S.set("feedBottom", this.feedBottom ? "1" : "0");
      this.feedFollow(el, true);
    },
    // after drawing, keep the newest end in view unless the reader scrolled away from it
    feedFollow(el, force) {
      this.$nextTick(() => {
        if (!el || (!force && feedAway)) return;
        if (force) feedAway = false;
        el.scrollTop = this.feedBottom ? el.scrollHeight : 0;
      });
    },
    feedScrolled(el) {
      if (!el) return;
      const fromEnd = this.feedBottom ? el.scrollHeight - el.scrollTop - el.clientHeight : el.scrollTop;
      feedAway = fromEnd > NEAR_END_PX;
    },
    feedTitle() {
      return this.feedFolded() + " repeats folded away · " + this.feedSurfaced() + " new kind(s) shown in the chat";
    },
    toggleShowAuto() {
      const key = this.akey();
      if (key) this.showAuto = { ...this.showAuto, [key]: !this.showAuto[key] };
    },
    summarizeFeed() {
      return this.askAI({ minutes: FEED_MINUTES, feedOnly: true, question: "", ask: false });
    },
    clearFeedNow() {
      if (!this.active) return;
      const { acct, jid } = this.active;
      return this.act(async () => {
        const res = await this.api("POST", "/api/feed/clear", { account: acct, jid });
        const n = Number(res && res.cleared) || 0;
        this.toast(n ? "Cleared " + n + " automated message" + (n === 1 ? "" : "s") : "Nothing to clear", "ok");
      });
    },
  };
});
