// The occupant list of a room and where a click on someone leads: to the contact behind the
// nickname when one can be found in any account, else to their address, else to a private
// message through the room. Also the small picture and label helpers the layouts share.
VelkinCoreParts.push(() => {
  const bare = (jid) => String(jid || "").split("/")[0].toLowerCase();
  const byNick = (a, b) => String(a.nick || "").localeCompare(String(b.nick || ""), undefined, { sensitivity: "base", numeric: true });

  return {
    occupantGroups() {
      const c = this.cur();
      if (!c || c.kind !== "muc") return [];
      const all = [...(c.occupants || [])].sort(byNick);
      const groups = [
        { name: "Moderators", items: all.filter((o) => o.role === "moderator") },
        { name: "Participants", items: all.filter((o) => o.role !== "moderator") },
      ];
      return groups.filter((g) => g.items.length);
    },
    isMe(o) {
      const c = this.cur();
      return !!c && !!o && !!c.nick && o.nick === c.nick;
    },
    occName(o) {
      return (o && (o.real || o.nick)) || "";
    },
    occTitle(o) {
      if (this.isMe(o)) return "You";
      return "Open a chat with " + o.nick + (o.status ? " — " + o.status : "");
    },
    occAvatar(o) {
      if (!o) return "";
      if (o.jid && this.active) {
        const r = this.rt[this.active.acct];
        const contact = r && (r.contacts || []).find((x) => bare(x.jid) === bare(o.jid));
        if (contact && contact.avatar) return contact.avatar;
      }
      return o.avatar || "";
    },
    // The person behind a nickname, looked for in the room's own account first: by the real
    // address the room reveals, then by contact name, then by the local part of the address.
    findOccupantContact(o, roomAcct) {
      const nick = String(o.nick || "").toLowerCase();
      const real = bare(o.jid);
      const accts = [roomAcct, ...this.accounts.map((a) => a.id).filter((id) => id !== roomAcct)];
      for (const acct of accts) {
        const contacts = (this.rt[acct] && this.rt[acct].contacts) || [];
        const hit = (real && contacts.find((x) => bare(x.jid) === real)) ||
          contacts.find((x) => x.name && String(x.name).toLowerCase() === nick) ||
          contacts.find((x) => String(x.jid || "").split("@")[0].toLowerCase() === nick);
        if (hit) return { acct, jid: hit.jid };
      }
      return null;
    },
    openOccupant(o) {
      const c = this.cur();
      if (!c || !o || !this.active || this.isMe(o)) return;
      const roomAcct = this.active.acct;
      const found = this.findOccupantContact(o, roomAcct);
      if (found) return this.openChat(found.acct, found.jid);
      if (o.jid) {
        this.toast(o.nick + " isn't in your contacts — chatting by address");
        return this.openChat(roomAcct, bare(o.jid));
      }
      this.toast(o.nick + " isn't in your contacts — opening a private message through the room");
      return this.openChat(roomAcct, this.active.jid + "/" + o.nick);
    },
    openOccupantInfo(o) {
      if (!o || !this.active) return;
      const jid = this.active.jid + "/" + o.nick;
      this.openInfo(this.active.acct, jid);
    },

    chatAvatar(acct, jid) {
      const contact = this.contactOf(acct, bare(jid)) || this.contactOf(acct, jid);
      if (contact && contact.avatar) return contact.avatar;
      const c = this.conv(acct, jid);
      return (c && c.avatar) || "";
    },
    roomInitials(name) {
      const words = String(name || "").split(/[^\p{L}\p{N}]+/u).filter(Boolean);
      if (!words.length) return "?";
      if (words.length >= 2) return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
      return Array.from(words[0]).slice(0, 2).join("").toUpperCase();
    },
    roomStyle(name) {
      return { backgroundColor: "hsl(" + ((this.hue(name) + 200) % 360) + ", 52%, 40%)" };
    },
    statusTitle() {
      const st = this.status || {};
      return this.showLabel(st.show) + (this.autoAway ? " (auto)" : "") + (st.message ? " — " + st.message : "") + ". Click to change";
    },
  };
});
