// The message box: one draft per conversation, sending through the engine, replies, and the
// keys that start editing. A failed send puts the text back, so nothing typed is lost.
VelkinCoreParts.push(() => ({
  draftText() {
    const key = this.akey();
    return key ? this.drafts[key] || "" : "";
  },
  setDraft(text) {
    const key = this.akey();
    if (key) this.drafts = { ...this.drafts, [key]: text };
  },
  focusComposer() {
    this.$nextTick(() => {
      const box = document.querySelector("[data-composer] textarea");
      if (box) box.focus();
    });
  },
  fitComposer(box) {
    if (!box) box = document.querySelector("[data-composer] textarea");
    if (!box) return;
    box.style.height = "auto";
    box.style.height = Math.min(200, Math.max(this.composerMin || 24, box.scrollHeight)) + "px";
  },
  cancelCompose() {
    const was = this.compose;
    this.compose = null;
    if (was && was.type === "edit") {
      this.setDraft("");
      this.$nextTick(() => this.fitComposer());
    }
  },
  composeBanner() {
    const c = this.compose;
    if (!c || c.key !== this.akey()) return "";
    return c.type === "edit" ? "Editing: " + c.text : "Replying to " + (c.from || "a message") + ": " + c.text;
  },

  async send() {
    if (!this.active) return;
    const key = this.akey();
    const { acct, jid } = this.active;
    const raw = this.drafts[key] || "";
    const text = raw.trim();
    if (!text) return;
    const c = this.cur();
    const compose = this.compose && this.compose.key === key ? this.compose : null;
    if (compose && !text.startsWith("/")) {
      this.compose = null;
      this.setDraft("");
      try {
        await this.api("POST", "/api/msg/action", { account: acct, jid, action: compose.type, uid: compose.uid, body: this.emo(text) });
      } catch (err) {
        this.compose = compose;
        this.drafts = { ...this.drafts, [key]: raw };
        this.toast(err.message, "error");
      }
      return;
    }
    let body = this.emo(text);
    let md = !!this.mdMode;
    const mdPrefix = /^\/md\s+/i.exec(text);
    if (mdPrefix) {
      body = text.slice(mdPrefix[0].length);
      md = true;
    } else if (text.startsWith("/") && this.runCommand(text)) {
      this.setDraft("");
      this.cmdMenu = { open: false, items: [], index: 0 };
      return;
    }
    this.setDraft("");
    this.$nextTick(() => this.fitComposer());
    try {
      await this.api("POST", "/api/send", { account: acct, jid, kind: (c && c.kind) || "chat", body, md });
      const log = this.$refs && this.$refs.log;
      if (log && log._toBottom) log._toBottom();
    } catch (err) {
      // the text comes back unless something new was typed meanwhile
      if (!this.drafts[key]) this.drafts = { ...this.drafts, [key]: raw };
      this.toast(err.message, "error");
    }
  },

  composerKey(ev) {
    if (this.cmdMenuKey(ev)) return;
    if (ev.key === "Escape" && this.compose) {
      ev.preventDefault();
      this.cancelCompose();
      return;
    }
    if (ev.key === "ArrowUp" && !this.draftText() && !this.compose) {
      const msgs = (this.cur() && this.cur().msgs) || [];
      for (let i = msgs.length - 1; i >= 0; i--) {
        const m = msgs[i];
        if (m.out && m.id && !m.deleted && !m.ai && !m.system) {
          ev.preventDefault();
          this.startEdit(m);
          return;
        }
      }
      return;
    }
    if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing && !this.touch) {
      ev.preventDefault();
      this.send();
    }
  },
}));
