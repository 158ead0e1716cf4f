// People: the user info dialog (what is known about a contact or a room participant, and the
// per-person choices), the alias dialog, blocking, bot marks, favourite colours, per-person
// notifications, status-change lines and the presence-duration texts.
VelkinCoreParts.push(() => {
  const low = (s) => String(s || "").toLowerCase();
  const bare = (jid) => String(jid || "").split("/")[0];
  const messageOf = (err) => (err && err.message ? err.message : String(err));
  const personKey = (acct, jid) => acct + "|" + low(bare(jid));
  const NOTES = ["online", "offline", "away", "back"];
  let infoSeq = 0;

  // A start time the engine sent, or null: the zero time stands for "not known".
  function startOf(value) {
    if (!value) return null;
    const t = Date.parse(value);
    if (Number.isNaN(t) || new Date(t).getUTCFullYear() <= 1) return null;
    return t;
  }
  const about = (n, one, many) => (n === 1 ? "about " + one : "about " + n + " " + many);

  return {
    info: null,
    infoAlias: "",
    aliasForm: null,

    // ---- user info ----
    // Opens at once with a loading record; the answer replaces it. An address with a resource
    // (a conversation with a room participant) is asked as the room and the nickname.
    async openInfo(account, jid, nick) {
      let address = String(jid || "");
      let name = nick || "";
      if (!name && address.includes("/")) {
        name = address.slice(address.indexOf("/") + 1);
        address = bare(address);
      }
      const seq = ++infoSeq;
      this.presenceNow = Date.now();
      this.info = { account, jid: address, nick: name, name: name || address, loading: true, vcard: {}, resources: [] };
      this.infoAlias = "";
      this.modal = "info";
      try {
        const answer = await this.api("POST", "/api/user/info", { account, jid: address, nick: name });
        if (seq !== infoSeq) return;
        this.info = { vcard: {}, resources: [], ...(answer || {}), account, nick: name, loading: false };
        if (!this.info.jid) this.info.jid = address;
        this.infoAlias = this.info.alias || "";
      } catch (err) {
        if (seq !== infoSeq) return;
        this.info = { ...this.info, loading: false, error: messageOf(err) };
      }
    },
    infoHidden() {
      return !!(this.info && this.info.room && !this.info.room.jid);
    },
    // The address aliases, blocking and the chat use: a participant's real one when shown.
    infoAddress() {
      const i = this.info;
      if (!i) return "";
      if (i.room) return i.room.jid ? bare(i.room.jid) : "";
      return bare(i.jid);
    },
    infoContact() {
      const i = this.info;
      if (!i) return null;
      const jid = this.infoAddress();
      const r = this.rt[i.account];
      if (!jid || !r) return null;
      return (r.contacts || []).find((c) => low(c.jid) === low(jid)) || null;
    },
    infoIsContact() {
      return !this.info.room && !!this.infoContact();
    },
    infoRoomBadge() {
      const i = this.info;
      if (!i || !i.room) return "";
      return "In " + this.localPart(i.roomName || bare(i.jid)) + " · " + (i.room.role || "");
    },
    infoVcard() {
      const v = (this.info && this.info.vcard) || {};
      return Object.keys(v).map((k) => ({ label: k, value: String(v[k]) }));
    },
    infoFacts() {
      const i = this.info || {};
      const out = this.infoVcard();
      if (i.lastSeen) out.push({ label: "Last seen", value: String(i.lastSeen) });
      if (i.software) out.push({ label: "Using", value: String(i.software) });
      if (i.room && i.room.jid) out.push({ label: "Real address", value: String(i.room.jid) });
      return out;
    },
    infoSharedNothing() {
      const i = this.info || {};
      return !this.infoVcard().length && !i.lastSeen && !i.software && !(i.resources || []).length;
    },
    infoAliasPlaceholder() {
      const i = this.info || {};
      return i.dirName || i.rosterName || "e.g. Alice from Sales";
    },
    // The chat the footer's Message opens: the real address, else the private chat through the
    // room, else the address.
    infoMessage() {
      const i = this.info;
      if (!i) return;
      let jid = bare(i.jid);
      if (i.room) jid = i.room.jid ? bare(i.room.jid) : bare(i.jid) + "/" + i.nick;
      this.closeModal();
      return this.openChat(i.account, jid);
    },
    infoAddContact() {
      const i = this.info;
      if (!i) return;
      this.openAddContact(i.account, bare(i.jid), i.dirName || "");
    },
    async removeFromInfo() {
      const i = this.info;
      const jid = this.infoAddress();
      if (!i || !jid) return;
      if (!(await this.removeContact(i.account, jid))) return;
      // Closes once the contact has left the list; the roster's answer can come before or
      // after the route's. The watch ends with the dialog too, however it was closed ($watch
      // gives no way to end it, so this is an effect of its own).
      const open = () => this.info === i && this.modal === "info";
      if (!this.infoContact()) return this.closeModal();
      const watching = window.Alpine.effect(() => {
        if (open() && this.infoContact()) return;
        queueMicrotask(() => {
          window.Alpine.release(watching);
          if (open()) this.closeModal();
        });
      });
    },

    // ---- presence duration ----
    // The roster entry's presence; the server's last-logout time replaces its start when the
    // answer reports it for the same presence and the same observed start.
    infoPresence() {
      const i = this.info || {};
      const ct = this.infoContact();
      if (!ct) return i.show ? { show: i.show, since: i.stateSince, source: i.stateSource } : { show: "", since: "", source: "" };
      const p = { show: ct.show || "offline", since: ct.stateSince, source: ct.stateSource };
      if (i.stateSource === "server-offline" && i.show === p.show && i.observedStateSince === p.since) {
        p.since = i.stateSince;
        p.source = "server-offline";
      }
      return p;
    },
    presenceDuration(p, now = this.presenceNow) {
      if (!p || !p.show) return "";
      const label = this.showLabel(p.show);
      const start = startOf(p.since);
      if (start === null) return label + " — duration unknown";
      const s = Math.max(0, (now - start) / 1000);
      let text;
      if (s < 60) text = "less than a minute";
      else if (s < 3600) text = about(Math.max(1, Math.round(s / 60)), "a minute", "minutes");
      else if (s < 86400) text = about(Math.max(1, Math.round(s / 3600)), "an hour", "hours");
      else text = about(Math.max(1, Math.round(s / 86400)), "a day", "days");
      const sure = p.source === "server-offline" || p.source === "transition";
      return label + " for " + (sure ? "" : "at least ") + text;
    },
    presenceExact(p, now = this.presenceNow) {
      const start = p ? startOf(p.since) : null;
      if (start === null || new Date(start).getFullYear() < 2000) return "";
      let prefix = "Observed " + this.showLabel(p.show) + " since ";
      if (p.source === "server-offline") prefix = "Server-reported last logout: ";
      else if (p.source === "presence") prefix = "State present in a timestamped presence since ";
      const total = Math.max(0, Math.floor((now - start) / 1000));
      const h = Math.floor(total / 3600);
      const m = Math.floor((total % 3600) / 60);
      const sec = total % 60;
      const when = new Date(start).toLocaleString(undefined, { dateStyle: "full", timeStyle: "long" });
      let text = prefix + when + " (" + h + "h " + m + "m " + sec + "s).";
      if (p.source !== "server-offline" && p.source !== "transition") text += " The state may have started earlier; idle time is separate.";
      return text;
    },

    // ---- favourites ----
    // The contact's star colour, else the first enabled favourite rule matching the address.
    infoFavoriteColor() {
      const ct = this.infoContact();
      if (ct && ct.important) return ct.important;
      const jid = low(this.infoAddress());
      if (!jid) return "";
      const rule = (this.settings.vips || []).find((v) => v && v.enabled && low(String(v.match || "").trim()) === jid);
      return rule ? rule.color || "amber" : "";
    },
    starColor(color) {
      return { green: "#10b981", red: "#ef4444", amber: "#f59e0b", sky: "#0ea5e9", violet: "#8b5cf6", pink: "#ec4899", gray: "#71717a" }[color] || "#f59e0b";
    },
    toggleInfoStar() {
      const i = this.info;
      const jid = this.infoAddress();
      if (!i || !jid) return;
      return this.toggleContactStar({ acct: i.account, jid, important: this.infoFavoriteColor() });
    },
    async favoriteColor(color) {
      const jid = this.infoAddress();
      if (!jid) return;
      await this.act(() => this.api("POST", "/api/contact/color", { jid, color }));
    },

    // ---- status-change lines ----
    noteOf(acct, jid) {
      const n = ((this.settings.presenceNotes || {})[personKey(acct, jid)]) || {};
      return { online: !!n.online, offline: !!n.offline, away: !!n.away, back: !!n.back };
    },
    noteOn(acct, jid) {
      const n = this.noteOf(acct, jid);
      return NOTES.some((k) => n[k]);
    },
    // Every change sends the complete four-flag record; the main switch sets all four.
    async setNote(changes) {
      const i = this.info;
      const jid = this.infoAddress();
      if (!i || !jid) return;
      const note = { ...this.noteOf(i.account, jid), ...changes };
      const ok = await this.act(() => this.api("POST", "/api/contact/notes", { account: i.account, jid, note }));
      if (ok !== undefined) this.settings.presenceNotes = { ...(this.settings.presenceNotes || {}), [personKey(i.account, jid)]: note };
    },
    setAllNotes(on) {
      return this.setNote({ online: on, offline: on, away: on, back: on });
    },

    // ---- notifications for this person ----
    contactAlertChoice() {
      const i = this.info;
      if (!i) return "default";
      const a = (this.settings.contactAlerts || {})[personKey(i.account, this.infoAddress())];
      if (!a || !a.method) return "default";
      return a.method === "sound" ? "sound:" + (a.sound || "") : a.method;
    },
    async setContactAlert(choice) {
      const i = this.info;
      const jid = this.infoAddress();
      if (!i || !jid) return;
      const isSound = String(choice).startsWith("sound:");
      const method = isSound ? "sound" : choice;
      const sound = isSound ? String(choice).slice(6) : "";
      const ok = await this.act(() => this.api("POST", "/api/contact/alert", { account: i.account, jid, method, sound }));
      if (ok === undefined) return;
      const all = { ...(this.settings.contactAlerts || {}) };
      if (method === "default") delete all[personKey(i.account, jid)];
      else all[personKey(i.account, jid)] = { method, sound };
      this.settings.contactAlerts = all;
    },
    soundNames() {
      return (this.sounds || []).map((s) => (typeof s === "string" ? s : s && (s.name || s.id))).filter(Boolean);
    },

    // ---- alias ----
    // The name the dialog shows after an alias change: the alias, else the directory name,
    // else the roster name, else the name shown before.
    infoNameAfter(alias, info) {
      return alias || info.dirName || info.rosterName || info.name;
    },
    async saveAlias(jid, alias) {
      const text = String(alias || "").trim();
      try {
        const res = await this.api("POST", "/api/alias", { jid, alias: text });
        this.toast(text ? "Alias saved" : "Alias removed", "ok");
        if (this.info && this.modal === "info" && low(this.infoAddress()) === low(jid)) {
          this.info = { ...this.info, alias: text, name: this.infoNameAfter(text, this.info) };
          this.infoAlias = text;
        }
        return res || {};
      } catch (err) {
        this.toast(messageOf(err), "error");
        return null;
      }
    },
    // The row menu passes the account and the address; the header the open chat's.
    openAlias(acct, jid, alias) {
      const address = bare(jid);
      const ct = this.contactOf(acct, address);
      this.aliasForm = { jid: address, alias: alias !== undefined ? alias : (ct && ct.alias) || "", busy: false };
      this.modal = "alias";
    },
    async submitAlias() {
      const f = this.aliasForm;
      if (!f || f.busy) return;
      f.busy = true;
      const res = await this.saveAlias(f.jid, f.alias);
      f.busy = false;
      if (res && this.aliasForm === f && this.modal === "alias") this.closeModal();
    },

    // ---- blocking ----
    isBlockedJid(acct, jid) {
      const list = ((this.rt[acct] || {}).blocked || []).map(low);
      const b = low(bare(jid));
      const domain = b.includes("@") ? b.slice(b.indexOf("@") + 1) : b;
      return list.includes(b) || list.includes(domain);
    },
    async block(acct, jid) {
      const address = bare(jid);
      if (!window.confirm(`Block ${address}? You won't receive their messages.`)) return;
      try {
        const res = (await this.api("POST", "/api/user/block", { account: acct, jid: address })) || {};
        this.toast("Blocked", "ok");
        if (res.note) this.toast(res.note, "info");
        if (this.info && this.info.account === acct && low(this.infoAddress()) === low(address)) this.info = { ...this.info, blocked: true };
      } catch (err) {
        this.toast(messageOf(err), "error");
      }
    },
    // A person blocked through their domain is unblocked by unblocking the domain too, so the
    // Unblock button of their card does what it says.
    async unblock(acct, jid) {
      const address = bare(jid);
      const list = ((this.rt[acct] || {}).blocked || []).map(low);
      const domain = address.includes("@") ? low(address.slice(address.indexOf("@") + 1)) : "";
      const targets = [address];
      if (domain && list.includes(domain) && !list.includes(low(address))) targets.splice(0, 1, domain);
      else if (domain && list.includes(domain)) targets.push(domain);
      try {
        for (const target of targets) await this.api("POST", "/api/user/unblock", { account: acct, jid: target });
        this.toast("Unblocked", "ok");
        if (this.info && this.info.account === acct && low(this.infoAddress()) === low(address)) this.info = { ...this.info, blocked: false };
      } catch (err) {
        this.toast(messageOf(err), "error");
      }
    },
    infoBlocked() {
      const i = this.info;
      if (!i) return false;
      const jid = this.infoAddress();
      return !!i.blocked || (!!jid && this.isBlockedJid(i.account, jid));
    },

    // ---- bot marks ----
    isBot(jid) {
      const bots = (this.settings.bots || []).map(low);
      return bots.includes(low(jid)) || bots.includes(low(bare(jid)));
    },
    noSummary(jid) {
      const list = (this.settings.botsNoSummary || []).map(low);
      return list.includes(low(jid)) || list.includes(low(bare(jid)));
    },
    // The person's bot entry: a room participant without a real address is the room's address
    // and the nickname.
    infoBotJid() {
      const i = this.info;
      if (!i) return "";
      if (i.room && !i.room.jid) return low(bare(i.jid) + "/" + i.nick);
      return low(this.infoAddress());
    },
    async toggleBot(jid) {
      const on = !this.isBot(jid);
      const ok = await this.act(() => this.api("POST", "/api/bot", { jid: low(jid), bot: on }));
      if (ok === undefined) return;
      const bots = (this.settings.bots || []).filter((b) => low(b) !== low(jid));
      this.settings.bots = on ? [...bots, low(jid)] : bots;
      this.toast(on ? "Marked as a bot" : "No longer marked as a bot", "ok");
    },
    async toggleNoSummary(jid) {
      const on = !this.noSummary(jid);
      const ok = await this.act(() => this.api("POST", "/api/bot", { jid: low(jid), noSummary: on }));
      if (ok === undefined) return;
      const list = (this.settings.botsNoSummary || []).filter((b) => low(b) !== low(jid));
      this.settings.botsNoSummary = on ? [...list, low(jid)] : list;
      this.toast(on ? "Left out of AI summaries" : "Included in AI summaries", "ok");
    },

    infoHistory() {
      const i = this.info;
      if (!i) return;
      this.openHistoryKeep(i.account, this.infoAddress());
    },
  };
});
