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
  // The box grows with its text, from the height the user chose up to 60% of the window; a
  // greyed suggestion shown over it keeps room for itself.
  fit(box) {
    if (!box) box = document.querySelector("[data-composer] textarea");
    if (!box) return;
    box.style.height = "auto";
    let h = Math.max(this.composerMin || 24, box.scrollHeight);
    const ghost = box.parentElement && box.parentElement.querySelector("[data-ghost]");
    if (ghost && ghost.offsetParent !== null) h = Math.max(h, ghost.scrollHeight + 6);
    box.style.height = Math.min(window.innerHeight * 0.6, h) + "px";
  },
  fitComposer(box) {
    this.fit(box);
  },
  // The browser's own spelling marks only when the user chose them; its autocorrect only on a
  // touch keyboard with autocorrect switched on.
  composerSpellcheck() {
    const spell = (this.settings && this.settings.spell) || {};
    return spell.engine === "browser" ? "true" : "false";
  },
  composerAutocorrect() {
    const spell = (this.settings && this.settings.spell) || {};
    return this.touch && !!spell.autocorrect ? "on" : "off";
  },
  composerPlaceholder() {
    if (!this.active) return "";
    if (this.ghostShown()) return "";
    const c = this.cur();
    const name = this.chatName({ acct: this.active.acct, jid: this.active.jid });
    return c && c.kind === "muc" ? "Message " + name + "  (Tab completes names) — type / for commands" : "Message " + name + " — type / for commands";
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
    const c = this.cur();
    const kind = (c && c.kind) || "chat";
    const raw = this.shortcutLast(this.drafts[key] || "");
    const text = raw.trim();
    const list = this.attach[key] || [];
    const ready = list.filter((a) => a.id);
    if (!text && !ready.length) return;
    if (list.some((a) => a.uploading)) {
      this.toast("Still uploading the image…");
      return;
    }
    if (ready.length) {
      // the text leaves the box now, so an Enter pressed while the pictures go out cannot
      // send it a second time; a refusal below puts it back
      this.setDraft("");
      await this.sendAttachments(key, kind);
      if (!text) return;
    }
    const compose = this.compose && this.compose.key === key ? this.compose : null;
    if (compose && !text.startsWith("/")) {
      this.compose = null;
      this.setDraft("");
      this.onType();
      try {
        await this.api("POST", "/api/msg/action", { account: acct, jid, action: compose.type, uid: compose.uid, body: this.emo(text) });
      } catch (err) {
        // the reply or edit comes back with its text, unless something new was typed in this
        // chat or another reply or edit was started meanwhile: what the user did since is kept
        if (!this.drafts[key] && !this.compose) {
          this.compose = compose;
          this.drafts = { ...this.drafts, [key]: raw };
        }
        this.toast(err.message, "error");
      }
      return;
    }
    let body = this.emo(text);
    let md = !!this.mdMode;
    const mdPrefix = /^\/md\s+/.exec(text);
    if (mdPrefix) {
      body = text.slice(mdPrefix[0].length);
      md = true;
    } else if (text.startsWith("/") && this.command(text)) {
      this.setDraft("");
      this.cmdMenu = { open: false, items: [], index: 0 };
      return;
    }
    this.setDraft("");
    this.onType();
    this.$nextTick(() => this.fit());
    try {
      await this.api("POST", "/api/send", { account: acct, jid, kind, body, md });
      const log = this.$refs && this.$refs.log;
      if (log && log._toBottom) log._toBottom();
    } catch (err) {
      // the text comes back unless something new was typed meanwhile
      if (!this.drafts[key]) this.drafts = { ...this.drafts, [key]: raw };
      this.$nextTick(() => this.fit());
      this.toast(err.message, "error");
    }
  },

  onInput(ev) {
    const box = ev.target;
    this.setDraft(box.value);
    this.liveEmoji(box);
    this.fit(box);
    this.onType();
    this.updateMention(box);
    this.updateCmdMenu(box);
    if (box.value) this.dropReadyGhost();
    if (ev.inputType === "insertText" && !ev.isComposing && /^[ .,!?;:)\]]$/.test(ev.data || "")) this.textAidsInput(box, ev);
  },

  // The keys of the box, first match wins: the suggestion, undoing a correction, the open
  // lists, cancelling a reply or edit, Up to edit, Enter to send, Tab to complete a nickname.
  onKey(ev) {
    if (this.acceptGhost(ev)) return;
    if (this.undoCorrection(ev)) return;
    if (this.cmdMenuKey(ev)) return;
    if (this.listKey(ev, "emojiSuggest", this.pickSuggest)) return;
    if (this.listKey(ev, "mention", this.pickMention)) return;
    if (ev.key === "Escape" && this.compose) {
      ev.preventDefault();
      this.cancelCompose();
      return;
    }
    if (ev.key === "ArrowUp" && !this.draftText() && !this.compose) {
      const msgs = (this.cur() && this.cur().msgs) || [];
      for (let i = msgs.length - 1; i >= 0; i--) {
        const m = msgs[i];
        // The id a message went out with is known from its echo on; the server's own id comes later.
        if (m.out && (m.mid || m.id) && !m.deleted && !m.ai && !m.system) {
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
      return;
    }
    if (ev.key === "Tab" && !ev.shiftKey && !ev.altKey && !ev.ctrlKey && !ev.metaKey && this.complete(ev.target)) ev.preventDefault();
  },
  composerKey(ev) {
    this.onKey(ev);
  },
}));
