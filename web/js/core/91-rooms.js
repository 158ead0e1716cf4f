// Rooms in the page: the room entries of the contact list, joining (from the "Join a room"
// dialog with the directory of the rooms on the account's server, from an invitation or from a
// saved room's row), each room's alert level for Settings → Alerts, and forgetting a saved room.
// The room header's tools (topic, invitation, nickname) are in 92-room-tools.js.
VelkinCoreParts.push(() => {
  const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
  const low = (s) => String(s || "").toLowerCase();
  const messageOf = (err) => (err && err.message ? err.message : String(err));
  const SHOWN = 100;
  const INFO_BATCH = 40;
  const INFO_PASSES = 3;
  const INFO_DELAY = 400;
  const NO_SERVICE = "No chat-room service was found on this server.";
  const NO_ANSWER = "no answer";
  const LEVELS = [
    { id: "mentions", label: "Alert on mentions" },
    { id: "all", label: "Alert on everything" },
    { id: "none", label: "Muted" },
  ];

  const emptyDirectory = () => ({
    open: false, loading: false, err: "", services: [], service: "", rooms: [], q: "", infos: {}, infoLoading: false,
  });
  // Kept outside the component, so the framework does not watch them: the directory's
  // generation (an answer for an older listing is dropped), the filter's timer and the rooms
  // whose info is being asked for.
  let generation = 0;
  let infoTimer = null;
  const asking = new Set();

  return {
    rb: emptyDirectory(),
    roomLevels: LEVELS,

    // The rooms of the list: room conversations, then saved rooms not open; pinned first, then
    // joined, then by name.
    rooms() {
      const q = low(this.q.trim());
      const pins = this.settings.pins || [];
      const out = [];
      for (const a of this.accounts) {
        if (this.acctFilter && this.acctFilter !== a.id) continue;
        const r = this.rt[a.id];
        if (!r) continue;
        for (const jid in r.convs) {
          const c = r.convs[jid];
          if (c.kind !== "muc") continue;
          if (q && !low(c.name).includes(q) && !low(jid).includes(q)) continue;
          out.push({ room: true, acct: a.id, jid, name: c.name || this.localPart(jid), joined: !!c.joined, c });
        }
        for (const saved of a.rooms || []) {
          if (r.convs[saved.jid]) continue;
          if (q && !low(saved.jid).includes(q)) continue;
          out.push({ room: true, acct: a.id, jid: saved.jid, name: this.localPart(saved.jid), joined: false, saved,
            c: { jid: saved.jid, kind: "muc", name: this.localPart(saved.jid), joined: false, occupants: [], unread: 0, mentions: 0 } });
        }
      }
      const pinAt = (x) => {
        const i = pins.indexOf(x.acct + "|" + x.jid);
        return i < 0 ? Infinity : i;
      };
      return out.sort((x, y) => pinAt(x) - pinAt(y) || Number(y.joined) - Number(x.joined) || collator.compare(x.name, y.name));
    },
    isJoined(account, jid) {
      const c = this.conv(account, low(jid));
      return !!(c && c.kind === "muc" && c.joined);
    },

    // ---- the "Join a room" dialog ----
    // The first online account, else the first; its default room nickname; the directory closed.
    openJoinRoom() {
      const online = this.accounts.find((a) => (this.rt[a.id] || {}).state === "online");
      const chosen = online || this.accounts[0];
      const account = chosen ? chosen.id : "";
      this.form = { account, jid: "", nick: this.defaultRoomNick(account), password: "", save: true, needsPassword: false, busy: false, err: "" };
      this.closeDirectory();
      this.modal = "join";
    },
    defaultRoomNick(account) {
      return ((this.acct(account) || {}).nick || "").trim();
    },
    // Another account has another server: its directory is not this one. A nickname still the
    // old account's default follows the new account.
    setJoinAccount(account) {
      const f = this.form;
      if (!f || f.account === account) return;
      if (!f.nick || f.nick === this.defaultRoomNick(f.account)) f.nick = this.defaultRoomNick(account);
      f.account = account;
      this.closeDirectory();
      this.roomAddressChanged();
    },
    // Whether the address in the form needs a password, as far as the directory knows.
    roomAddressChanged() {
      const f = this.form;
      if (!f) return;
      const info = this.rb.infos[low(String(f.jid || "").trim())];
      f.needsPassword = !!(info && info.passwordProtected);
    },
    isPickedRoom(jid) {
      return !!this.form && low(String(this.form.jid || "").trim()) === low(jid);
    },
    joinFormReady() {
      const f = this.form;
      return !!(f && !f.busy && String(f.jid || "").trim());
    },

    // ---- the directory ----
    closeDirectory() {
      generation++;
      clearTimeout(infoTimer);
      asking.clear();
      this.rb = emptyDirectory();
    },
    // Opens the panel over the account's first chat-room service.
    async browseRooms() {
      this.closeDirectory();
      const gen = generation;
      const account = (this.form && this.form.account) || "";
      this.rb = { ...emptyDirectory(), open: true, loading: true };
      let services;
      try {
        services = await this.api("POST", "/api/rooms/services", { account });
      } catch (err) {
        if (gen === generation) Object.assign(this.rb, { loading: false, err: messageOf(err) });
        return;
      }
      if (gen !== generation) return;
      services = Array.isArray(services) ? services : [];
      if (!services.length) {
        Object.assign(this.rb, { loading: false, services, err: NO_SERVICE });
        return;
      }
      Object.assign(this.rb, { services, service: services[0].jid });
      await this.loadRooms();
    },
    toggleDirectory() {
      if (this.rb.open) this.closeDirectory();
      else this.browseRooms();
    },
    // The rooms of the chosen service, then their infos.
    async loadRooms() {
      generation++;
      clearTimeout(infoTimer);
      asking.clear();
      const gen = generation;
      const account = (this.form && this.form.account) || "";
      Object.assign(this.rb, { rooms: [], infos: {}, err: "", loading: true, infoLoading: false });
      this.roomAddressChanged();
      let rooms;
      try {
        rooms = await this.api("POST", "/api/rooms/list", { account, service: this.rb.service });
      } catch (err) {
        if (gen === generation) Object.assign(this.rb, { loading: false, err: messageOf(err) });
        return;
      }
      if (gen !== generation) return;
      Object.assign(this.rb, { rooms: Array.isArray(rooms) ? rooms : [], loading: false });
      await this.fetchRoomInfos();
    },
    // The rooms whose name or address holds the filter; `max` of them.
    roomMatches(max = Infinity) {
      const q = low(String(this.rb.q || "").trim());
      const out = [];
      for (const r of this.rb.rooms) {
        if (out.length >= max) break;
        if (!q || low(r.name).includes(q) || low(r.jid).includes(q)) out.push(r);
      }
      return out;
    },
    roomResults() {
      return this.roomMatches(SHOWN);
    },
    roomResultsNote() {
      const total = this.rb.rooms.length;
      if (String(this.rb.q || "").trim() || total <= SHOWN) return "";
      return "Showing " + SHOWN + " of " + total + " rooms. Type to filter.";
    },
    roomFilterChanged() {
      clearTimeout(infoTimer);
      infoTimer = setTimeout(() => this.fetchRoomInfos(), INFO_DELAY);
    },
    // Up to three passes while the panel is open, each over the first 40 shown rooms that have
    // no info yet. A room whose request failed is marked "no answer", so it is not asked again.
    async fetchRoomInfos() {
      const gen = generation;
      const account = (this.form && this.form.account) || "";
      for (let pass = 0; pass < INFO_PASSES; pass++) {
        if (gen !== generation || !this.rb.open || this.modal !== "join") return;
        const jids = this.roomResults().map((r) => r.jid).filter((j) => !this.rb.infos[j] && !asking.has(j)).slice(0, INFO_BATCH);
        if (!jids.length) return;
        for (const j of jids) asking.add(j);
        this.rb.infoLoading = true;
        let answer;
        try {
          answer = await this.api("POST", "/api/rooms/info", { account, jids });
        } catch {
          answer = [];
        }
        if (gen !== generation) return;
        const infos = { ...this.rb.infos };
        for (const info of Array.isArray(answer) ? answer : []) if (info && info.jid) infos[low(info.jid)] = info;
        for (const j of jids) {
          asking.delete(j);
          if (!infos[j]) infos[j] = { jid: j, error: NO_ANSWER };
        }
        this.rb.infos = infos;
        this.rb.infoLoading = asking.size > 0;
        this.roomAddressChanged();
      }
    },
    roomInfo(jid) {
      return this.rb.infos[low(jid)] || null;
    },
    // A directory room into the form; the focus goes where the user types next.
    pickRoom(room) {
      const f = this.form;
      if (!f || !room) return;
      f.jid = room.jid;
      this.roomAddressChanged();
      this.focusField('[data-dialog="join"] ' + (f.needsPassword ? "[data-join-password]" : "[data-join-nick]"));
    },

    // Focuses a field once the page has drawn what just changed.
    focusField(selector) {
      setTimeout(() => {
        const el = document.querySelector(selector);
        if (el) el.focus();
      }, 0);
    },

    // ---- joining ----
    // Joins a room: the given record ({acct or account, jid, nick, password, save}), else the
    // join dialog's form, which closes once the engine has taken the join and keeps its text
    // and the engine's refusal otherwise. The engine takes the address trimmed and in lower
    // case, and so does the selection once it has answered.
    async joinRoom(room) {
      const fromForm = !room;
      const r = room || this.form;
      if (!r || (fromForm && r.busy)) return;
      const account = r.account || r.acct;
      const jid = String(r.jid || "").trim().toLowerCase();
      const body = { account, jid, nick: r.nick || "", password: r.password || "", save: !!r.save };
      if (fromForm) {
        r.busy = true;
        r.err = "";
      }
      let ok = true;
      try {
        await this.api("POST", "/api/rooms/join", body);
      } catch (err) {
        ok = false;
        if (fromForm) r.err = messageOf(err);
        this.toast(messageOf(err), "error");
      } finally {
        if (fromForm) r.busy = false;
      }
      if (!ok) return;
      // the engine saved it as the page would: the nickname taken, joined at connect, an
      // existing entry's alert level kept, a new one on "mentions"
      const a = r.save && this.acct(account);
      if (a) {
        const rooms = [...(a.rooms || [])];
        const i = rooms.findIndex((x) => x.jid === jid);
        if (i >= 0) rooms[i] = { ...rooms[i], nick: r.nick || "", autoJoin: true };
        else rooms.push({ jid, nick: r.nick || "", autoJoin: true, notify: "mentions" });
        a.rooms = rooms;
      }
      if (fromForm && this.form === r && this.modal === "join") {
        this.closeDirectory();
        this.closeModal();
      }
      this.$nextTick(() => this.select(account, jid));
    },
    // A room of the list that is not joined: a saved one with its saved nickname, and kept
    // saved; one only open (left, or joined from an invitation) with its nickname there.
    joinListedRoom(acct, jid) {
      const saved = ((this.acct(acct) || {}).rooms || []).find((r) => r.jid === jid);
      const open = this.conv(acct, jid);
      const nick = (saved && saved.nick) || (open && open.nick) || "";
      return this.joinRoom({ acct, jid, nick, save: !!saved });
    },

    // ---- invitations ----
    // Joins with the account's own nickname and the invitation's password, without saving the
    // room; the invitation leaves the sidebar at once.
    acceptInvite(inv) {
      this.dismissInvite(inv);
      return this.joinRoom({ account: inv.account, jid: inv.room, nick: "", password: inv.password || "", save: false });
    },
    dismissInvite(inv) {
      this.invites = this.invites.filter((x) => !(x.account === inv.account && x.room === inv.room));
    },

    // ---- alert levels and forgetting ----
    // Every room conversation and every saved room without one, over all accounts, by name.
    roomAlertRows() {
      const out = [];
      for (const a of this.accounts) {
        const convs = (this.rt[a.id] || {}).convs || {};
        for (const jid in convs) {
          const c = convs[jid];
          if (c.kind === "muc") out.push({ acct: a.id, jid, name: c.name || this.localPart(jid), level: c.notify || "mentions" });
        }
        for (const saved of a.rooms || []) {
          if (!convs[saved.jid]) out.push({ acct: a.id, jid: saved.jid, name: this.localPart(saved.jid), level: saved.notify || "mentions" });
        }
      }
      return out.sort((x, y) => collator.compare(x.name, y.name) || collator.compare(this.acctLabel(x.acct), this.acctLabel(y.acct)));
    },
    // Takes effect at once, without Save: the page first, then the engine; a refusal puts the
    // level back and shows why.
    async setRoomAlert(account, jid, level) {
      const before = this.roomLevelOf(account, jid);
      this.applyRoomAlert(account, jid, level);
      try {
        await this.api("POST", "/api/rooms/notify", { account, jid, notify: level });
      } catch (err) {
        this.applyRoomAlert(account, jid, before);
        this.toast(messageOf(err), "error");
      }
    },
    roomLevelOf(account, jid) {
      const c = this.conv(account, jid);
      const saved = ((this.acct(account) || {}).rooms || []).find((r) => r.jid === jid);
      return (c && c.notify) || (saved && saved.notify) || "mentions";
    },
    applyRoomAlert(account, jid, level) {
      const c = this.conv(account, jid);
      if (c) c.notify = level;
      const a = this.acct(account);
      if (a && (a.rooms || []).some((r) => r.jid === jid)) a.rooms = a.rooms.map((r) => (r.jid === jid ? { ...r, notify: level } : r));
    },
    // A saved room that is not joined leaves the account's saved rooms.
    async forgetRoom(entry) {
      const account = entry.acct || entry.account;
      const ok = await this.act(() => this.api("POST", "/api/rooms/forget", { account, jid: entry.jid }));
      if (ok === undefined) return;
      const a = this.acct(account);
      if (a) a.rooms = (a.rooms || []).filter((r) => r.jid !== entry.jid);
    },
  };
});
