// What a row shows about a message beyond its text, and the actions behind those marks: saved
// (starred) messages and reminders, taking a message out of saved history, and sending a room
// member's lines to the Automated section. The engine keeps the lists; the page only asks and
// redraws from the settings it is sent.
VelkinCoreParts.push(() => {
  const SAVED_CHARS = 2000;
  // A saved record is the message it names by local id, or, for a record whose id is gone, by
  // time and the first 2000 characters of the body (all a record keeps).
  const sameMsg = (rec, m) =>
    !!rec && !!m && ((!!rec.uid && rec.uid === m.uid) || (!!rec.ts && Date.parse(rec.ts) === Date.parse(m.ts) && rec.body === String(m.body || "").slice(0, SAVED_CHARS)));
  // A saved list's records by chat, made once per list the engine sent: every drawn row asks
  // whether it is starred and has a reminder, and would otherwise look through the whole list
  // (the settings are replaced whole when they change, never edited in place).
  const byChat = new WeakMap();
  const recordsOf = (list, acct, jid) => {
    let chats = byChat.get(list);
    if (!chats) {
      chats = new Map();
      for (const r of list) {
        if (!r) continue;
        const k = r.account + "\u0000" + r.jid;
        if (!chats.has(k)) chats.set(k, []);
        chats.get(k).push(r);
      }
      byChat.set(list, chats);
    }
    return chats.get(acct + "\u0000" + jid) || [];
  };

  return {
    // the message whose reminder menu is open, and the time typed into it
    remindFor: null,
    remindCustom: "",

    savedHere(list, m) {
      if (!this.active || !m) return null;
      const { acct, jid } = this.active;
      const all = this.settings && this.settings[list];
      if (!Array.isArray(all) || !all.length) return null;
      return recordsOf(all, acct, jid).find((r) => sameMsg(r, m)) || null;
    },
    starOf(m) {
      return this.savedHere("stars", m);
    },
    isStarred(m) {
      return !!this.starOf(m);
    },
    reminderFor(m) {
      return this.savedHere("reminders", m);
    },
    toggleStar(m) {
      if (!this.active || !m || !m.uid) return;
      const { acct, jid } = this.active;
      return this.act(async () => {
        const res = await this.api("POST", "/api/star", { account: acct, jid, uid: m.uid });
        this.toast(res && res.starred ? "Starred. Find it in the Saved tab." : "Star removed", "ok");
      });
    },
    remindOptions() {
      const now = new Date();
      const at9 = (d) => {
        d.setHours(9, 0, 0, 0);
        return d;
      };
      const tomorrow = at9(new Date(now.getTime() + 86400000));
      const monday = new Date(now);
      monday.setDate(now.getDate() + (((8 - now.getDay()) % 7) || 7));
      return [
        { label: "In 10 minutes", due: new Date(now.getTime() + 10 * 60000) },
        { label: "In 1 hour", due: new Date(now.getTime() + 3600000) },
        { label: "In 3 hours", due: new Date(now.getTime() + 3 * 3600000) },
        { label: "Tomorrow 9:00", due: tomorrow },
        { label: "Next Monday 9:00", due: at9(monday) },
      ];
    },
    remind(m, due) {
      this.remindFor = null;
      if (!this.active || !m || !m.uid || !due) return;
      const when = due instanceof Date ? due : new Date(due);
      if (Number.isNaN(when.getTime())) return;
      const { acct, jid } = this.active;
      return this.act(async () => {
        await this.api("POST", "/api/reminder", { account: acct, jid, uid: m.uid, due: when.toISOString() });
        const label = when.toLocaleString(this.dateLocale || undefined, { weekday: "short", hour: "numeric", minute: "2-digit" });
        this.toast("Reminder set for " + label, "ok");
      });
    },

    // Forgetting takes a message out of the saved history (it may hold something that should not
    // be kept). Hidden, it also leaves the screen; otherwise it stays readable until a restart
    // and is marked as never saved again.
    async forgetMsg(m, hide) {
      if (!m || !m.uid || !this.active) return;
      const ask = hide
        ? "Remove this message from saved history and from the screen?"
        : "Remove this message from saved history? It stays readable here until you restart, and is never saved again.";
      if (!window.confirm(ask)) return;
      const { acct, jid } = this.active;
      const uid = m.uid;
      const done = await this.act(() => this.api("POST", "/api/msg/forget", { account: acct, jid, uid, hide: !!hide }), hide ? "Removed" : "Removed from history");
      if (done === undefined) return;
      const c = this.conv(acct, jid);
      if (!c) return;
      if (hide) c.msgs = (c.msgs || []).filter((x) => x.uid !== uid);
      else c.msgs = (c.msgs || []).map((x) => (x.uid === uid ? { ...x, noSave: true } : x));
    },
    // a message kept in saved history can be removed from it
    forgettable(m) {
      return !!m && !!m.uid && !m.noSave;
    },

    // A room member whose lines are automated: a feed for that sender in this room, saved with
    // the settings; the engine folds their lines from then on and the feed panel shows them.
    markAutomated(m) {
      if (!this.active || !m || !m.from) return;
      const feed = { id: "", name: m.from, enabled: true, room: this.active.jid, sender: m.from, pattern: "", regex: false, hide: true, hideAll: false, matches: [] };
      const next = { ...this.settings, feeds: [...((this.settings && this.settings.feeds) || []), feed] };
      return this.act(async () => {
        await this.api("PUT", "/api/settings", next);
        this.settings = next;
      }, m.from + " now goes to the Automated section");
    },
  };
});
