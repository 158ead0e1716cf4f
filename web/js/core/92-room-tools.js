// The room header's tools: changing the room's topic, inviting someone and changing the own
// nickname in the room, one small dialog over the open room for each. The room itself judges
// what the user may do and says so.
VelkinCoreParts.push(() => {
  const low = (s) => String(s || "").toLowerCase();
  const messageOf = (err) => (err && err.message ? err.message : String(err));
  const SUGGESTIONS = 6;
  const TOOLS = {
    topic: { label: "Change topic…", icon: "message-square-quote", title: "Change topic", go: "Save", ok: "Topic sent" },
    invite: { label: "Invite someone…", icon: "user-plus", title: "Invite to this room", go: "Send invitation", ok: "Invitation sent" },
    nick: { label: "Change my nickname…", icon: "signature", title: "Change nickname", go: "Change", ok: "Nickname changed" },
  };

  return {
    roomTool: "",
    roomForm: { text: "", who: "", busy: false, err: "" },

    roomToolItems() {
      return Object.entries(TOOLS).map(([id, t]) => ({ id, label: t.label, icon: t.icon }));
    },
    roomToolText() {
      return TOOLS[this.roomTool] || { title: "", go: "" };
    },
    // The text starts as the room's topic, the own nickname in the room, or empty.
    openRoomTool(kind) {
      this.roomMenu = false;
      const c = this.cur();
      if (!c || c.kind !== "muc" || !TOOLS[kind]) return;
      const text = kind === "topic" ? c.subject || "" : kind === "nick" ? c.nick || "" : "";
      this.roomForm = { text, who: "", busy: false, err: "" };
      this.roomTool = kind;
      this.modal = "room-tool";
      this.focusField('[data-dialog="room-tool"] [data-room-field]');
    },
    // An invitation needs a person, a nickname some text; a topic may be emptied.
    roomToolReady() {
      const f = this.roomForm;
      if (f.busy) return false;
      if (this.roomTool === "invite") return !!String(f.who || "").trim();
      if (this.roomTool === "nick") return !!String(f.text || "").trim();
      return this.roomTool === "topic";
    },
    // Enter in the topic saves it; Shift+Enter, a composition or a phone's keyboard (whose
    // Enter is its line break) add a line.
    topicKey(e) {
      if (e.shiftKey || e.isComposing || this.touch) return;
      e.preventDefault();
      this.sendRoomTool();
    },
    sendRoomTool() {
      if (!this.roomToolReady()) return Promise.resolve(false);
      const tool = this.roomTool;
      // blank lines and spaces around a topic are no part of it
      if (tool === "topic") this.roomForm.text = String(this.roomForm.text || "").trim();
      return this.roomOp(tool, TOOLS[tool].ok, tool === "invite" ? { who: this.roomForm.who } : {});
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
      this.focusField('[data-dialog="room-tool"] [data-invite-reason]');
    },
  };
});
