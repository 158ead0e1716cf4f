// The room header's tools: changing the room's topic, inviting someone and changing the own
// nickname in the room, each a small dialog over the open room. The room itself judges what
// the user may do and says so.
VelkinCoreParts.push(() => {
  const low = (s) => String(s || "").toLowerCase();
  const messageOf = (err) => (err && err.message ? err.message : String(err));
  const SUGGESTIONS = 6;
  const DIALOGS = { topic: "room-topic", invite: "room-invite", nick: "room-nick" };

  return {
    roomForm: { text: "", who: "", busy: false, err: "" },

    roomToolItems() {
      return [
        { id: "topic", label: "Change topic…", icon: "message-square-quote" },
        { id: "invite", label: "Invite someone…", icon: "user-plus" },
        { id: "nick", label: "Change my nickname…", icon: "signature" },
      ];
    },
    // The text starts as the room's topic, the own nickname in the room, or empty.
    openRoomTool(kind) {
      this.roomMenu = false;
      const c = this.cur();
      if (!c || c.kind !== "muc" || !DIALOGS[kind]) return;
      const text = kind === "topic" ? c.subject || "" : kind === "nick" ? c.nick || "" : "";
      this.roomForm = { text, who: "", busy: false, err: "" };
      this.modal = DIALOGS[kind];
      this.focusField('[data-dialog="' + DIALOGS[kind] + '"] [data-room-field]');
    },
    // Sends one room change for the open room; the dialog closes when the engine took it, and
    // keeps the text and the engine's refusal when not.
    async roomOp(route, okMessage, extra = {}) {
      const f = this.roomForm;
      if (!this.active || f.busy) return false;
      const dialog = this.modal;
      f.busy = true;
      f.err = "";
      try {
        await this.api("POST", "/api/rooms/" + route, { account: this.active.acct, jid: this.active.jid, text: f.text, ...extra });
      } catch (err) {
        f.err = messageOf(err);
        this.toast(f.err, "error");
        return false;
      } finally {
        f.busy = false;
      }
      this.toast(okMessage, "ok");
      if (this.roomForm === f && this.modal === dialog) this.closeModal();
      return true;
    },
    sendTopic() {
      return this.roomOp("topic", "Topic sent");
    },
    sendInvite() {
      if (!String(this.roomForm.who || "").trim()) return Promise.resolve(false);
      return this.roomOp("invite", "Invitation sent", { who: this.roomForm.who });
    },
    sendNick() {
      if (!String(this.roomForm.text || "").trim()) return Promise.resolve(false);
      return this.roomOp("nick", "Nickname changed");
    },
    // The first contacts of the room's account whose name or address holds the typed text;
    // none once the text is one of their addresses.
    inviteChoices() {
      if (!this.active) return [];
      const q = low(String(this.roomForm.who || "").trim());
      const contacts = (this.rt[this.active.acct] || {}).contacts || [];
      if (q && contacts.some((ct) => low(ct.jid) === q)) return [];
      return contacts.filter((ct) => low(ct.name).includes(q) || low(ct.jid).includes(q)).slice(0, SUGGESTIONS);
    },
    pickInvitee(ct) {
      this.roomForm.who = ct.jid;
      this.focusField('[data-dialog="room-invite"] [data-invite-reason]');
    },
  };
});
