// Saved messages, reminders and the alerts list: the Saved view, the Reminders dialog, the
// alarm-clock shake and the alerts that watch rules collected. The engine keeps all three
// lists; every action here is a call, and the lists redraw from the settings and inbox events
// that follow.
VelkinCoreParts.push(() => {
  const RING_MS = 3200;
  let ringTimer = null;
  const low = (s) => String(s || "").toLowerCase();
  const words = (q) => low(q).split(/\s+/).filter(Boolean);
  const due = (r) => Date.parse(r && r.due) || 0;

  return {
    starQ: "",
    ringing: false,

    // ---- stars ----
    stars() {
      const all = ((this.settings && this.settings.stars) || []).filter(Boolean);
      return all.slice().sort((a, b) => (Date.parse(b.saved) || 0) - (Date.parse(a.saved) || 0));
    },
    starsFiltered() {
      const want = words(this.starQ);
      if (!want.length) return this.stars();
      return this.stars().filter((s) => {
        const text = low([s.convName, s.from, s.body].join(" "));
        return want.every((w) => text.includes(w));
      });
    },
    // the star's remove button: failures are not worth a toast
    unstar(s) {
      if (!s || !s.id) return;
      return this.api("POST", "/api/star/delete", { id: s.id }).catch(() => {});
    },

    // ---- reminders ----
    reminders() {
      const all = ((this.settings && this.settings.reminders) || []).filter(Boolean);
      return all.slice().sort((a, b) => due(a) - due(b));
    },
    dueReminders() {
      return this.reminders().filter((r) => r.fired);
    },
    upcomingReminders() {
      return this.reminders().filter((r) => !r.fired);
    },
    reminderDue(r, withDay) {
      const t = due(r);
      if (!t) return "";
      const opts = { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" };
      if (withDay) opts.weekday = "short";
      return new Date(t).toLocaleString(this.dateLocale || undefined, opts);
    },
    ackReminder(id) {
      return this.act(() => this.api("POST", "/api/reminder/delete", { id }));
    },
    snoozeReminder(id, minutes) {
      const span = minutes >= 60 ? minutes / 60 + (minutes > 60 ? " hours" : " hour") : minutes + " minutes";
      return this.act(() => this.api("POST", "/api/reminder/snooze", { id, minutes }), "Snoozed for " + span);
    },
    // one after the other, so the engine sees each as its own change; a failure skips that one
    async ackAllReminders() {
      for (const r of this.dueReminders()) {
        await this.api("POST", "/api/reminder/delete", { id: r.id }).catch(() => {});
      }
    },
    // The alarm clock shakes for 3200 ms; a new ring starts the shake over (off, then on at the
    // next drawing, so the animation restarts).
    ring() {
      this.ringing = false;
      clearTimeout(ringTimer);
      this.$nextTick(() => {
        this.ringing = true;
        ringTimer = setTimeout(() => { this.ringing = false; }, RING_MS);
      });
    },
    openReminders() {
      this.toolsMenu = false;
      this.modal = "reminders";
    },

    // ---- the Saved view ----
    openSavedPage() {
      this.toolsMenu = false;
      if (this.touch) {
        this.side = "saved";
        return;
      }
      if (this.mainView === "chat" && this.active && this.cur()) this.saveView();
      this.mainView = "saved";
      this.side = "contacts";
      this.pushFocus();
    },
    returnToChat() {
      const a = this.active;
      if (a && this.conv(a.acct, a.jid)) return this.select(a.acct, a.jid);
      this.mainView = "chat";
    },
    // a star's or a reminder's message, inside its conversation
    openSaved(it) {
      if (this.modal) this.closeModal();
      return this.gotoMessage({ account: it.account, jid: it.jid, uid: it.uid || "", ts: it.ts || "", body: it.body || "" });
    },

    // ---- the alerts list ----
    inboxOpen() {
      return (this.inbox || []).filter((x) => !x.done).length;
    },
    toggleInbox(it) {
      return this.act(() => this.api("POST", "/api/inbox/" + encodeURIComponent(it.id) + "/done", { done: !it.done }));
    },
    clearInbox() {
      return this.act(() => this.api("POST", "/api/inbox/clear", {}));
    },
    clearDoneInbox() {
      return this.act(() => this.api("POST", "/api/inbox/clear-done", {}));
    },
    // The item's conversation, with the contact list back beside it on the desktop: selected
    // when it is open, else a chat opened or a room joined again.
    openInbox(it) {
      if (!this.touch) this.side = "contacts";
      if (this.conv(it.account, it.jid)) return this.select(it.account, it.jid);
      if (it.kind === "muc") return this.joinListedRoom(it.account, it.jid);
      return this.openChat(it.account, it.jid);
    },
    // The desktop's alerts panel in place of the contact list, and back.
    toggleAlerts() {
      this.side = this.side === "alerts" ? "contacts" : "alerts";
    },
  };
});
