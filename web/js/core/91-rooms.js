// Rooms in the page: the room entries of the contact list, and joining a room, from a saved
// room's row or from a given record.
VelkinCoreParts.push(() => {
  const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
  const low = (s) => String(s || "").toLowerCase();

  return {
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

    // Joins a room: the given record ({acct or account, jid, nick, password, save}), else the
    // join dialog's form. The engine takes the address trimmed and in lower case, and so does
    // the selection once it has answered.
    async joinRoom(room) {
      const r = room || this.form;
      if (!r) return;
      const account = r.account || r.acct;
      const jid = String(r.jid || "").trim().toLowerCase();
      const ok = await this.act(() => this.api("POST", "/api/rooms/join", {
        account, jid, nick: r.nick || "", password: r.password || "", save: !!r.save,
      }));
      if (ok === undefined) return;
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
  };
});
