// Small view helpers both layouts share until the conversation view brings its own.
VelkinCoreParts.push(() => ({
  ownAccount() {
    return this.accounts.find((a) => a.enabled) || this.accounts[0] || null;
  },
  // Whether the user has an account: one the page was told of at start, or one that has come
  // to life since (added while the page was open).
  hasAccounts() {
    return this.accounts.length > 0 || Object.keys(this.rt).length > 0;
  },
  anyOnline() {
    return Object.values(this.rt).some((r) => r && r.state === "online");
  },
  // The own presence as it stands: the chosen one while an account is online; otherwise the
  // user is reachable nowhere, whatever was chosen.
  ownShow() {
    return this.anyOnline() ? this.status.show : "offline";
  },
  ownStatusText() {
    if (this.anyOnline()) return this.status.message || this.showLabel(this.status.show);
    if (Object.values(this.rt).some((r) => r && r.state === "connecting")) return "Connecting…";
    return "Offline";
  },
  ownName() {
    const a = this.ownAccount();
    if (!a) return "Velkin";
    return a.nick || this.localPart(a.jid) || a.label || "";
  },
  ownAvatar() {
    const a = this.ownAccount();
    return (a && this.rt[a.id] && this.rt[a.id].avatar) || "";
  },
  convSubtitle() {
    const c = this.cur();
    if (!c) return "";
    if (c.kind === "muc") {
      const n = (c.occupants || []).length;
      return [c.subject, n ? n + " here" : ""].filter(Boolean).join(" · ");
    }
    const contact = this.curContact();
    if (!contact) return this.active.jid;
    return contact.status ? this.showLabel(contact.show) + " · " + contact.status : this.showLabel(contact.show);
  },
  msgClock(m) {
    const t = Date.parse(m && m.ts);
    if (Number.isNaN(t)) return "";
    const opts = { hour: "numeric", minute: "2-digit" };
    if (this.hour12 === "12") opts.hour12 = true;
    else if (this.hour12 === "24") opts.hour12 = false;
    return window.VelkinMemo.cached(window.VelkinMemo.timeLabels, t + "|" + this.hour12, () => window.VelkinMemo.formatTime(t, this.dateLocale, opts));
  },
  // A dialog's own markup marks itself with data-dialog; the overlay shows a plain frame for
  // dialogs this version does not have yet.
  hasDialog(name) {
    return !!document.querySelector('[data-dialog="' + name + '"]');
  },
}));
