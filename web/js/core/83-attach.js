// Files and pictures in the message box: pasted, dropped or picked files are uploaded (pictures)
// or kept until sending (other files), shown in a strip above the box, and sent with the next
// message. An attachment that fails to send goes back into the strip, so nothing is lost.
VelkinCoreParts.push(() => {
  const MAX_FILES = 4;
  const MAX_FILE_BYTES = 100 * 1024 * 1024;
  // randomUUID exists only in secure contexts; a server-mode page over plain http has none
  function uuid() {
    if (crypto.randomUUID) return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
    return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
  }

  async function rawPost(core, url, file, type) {
    const headers = { "Content-Type": type };
    if (core.session && core.session.csrfToken) {
      headers["X-CSRF-Token"] = core.session.csrfToken;
      if (!file.tarnuIntent) file.tarnuIntent = uuid();
      headers["Upload-Intent-ID"] = file.tarnuIntent;
    }
    return core.request(url, { method: "POST", headers, body: file });
  }

  return {
    attachments() {
      const key = this.akey();
      return (key && this.attach[key]) || [];
    },
    setAttachments(key, list) {
      this.attach = { ...this.attach, [key]: list };
    },
    removeAttach(key, a) {
      this.setAttachments(key, (this.attach[key] || []).filter((x) => x !== a && !(x.id && x.id === a.id)));
    },
    canSend() {
      return !!this.draftText().trim() || this.attachments().some((a) => a.id);
    },
    hasUploaded() {
      return this.attachments().some((a) => a.id && !a.isFile);
    },

    onPaste(ev) {
      const files = [...((ev.clipboardData && ev.clipboardData.files) || [])];
      if (!files.length) return;
      ev.preventDefault();
      for (const f of files.slice(0, MAX_FILES)) this.uploadFile(f);
    },
    onDrop(ev) {
      const files = [...((ev.dataTransfer && ev.dataTransfer.files) || [])];
      for (const f of files.slice(0, MAX_FILES)) this.uploadFile(f);
    },
    pickFiles(ev) {
      const input = ev.target;
      for (const f of [...(input.files || [])].slice(0, MAX_FILES)) this.uploadFile(f);
      input.value = "";
    },

    async uploadFile(file) {
      const isFile = !String(file.type || "").startsWith("image/");
      const hosted = !!(this.session && this.session.csrfToken);
      if (isFile && !hosted) return this.attachFile(file);
      if (!this.active) return;
      const key = this.akey();
      const tmp = { tmp: Math.random(), name: file.name || (isFile ? "file" : "pasted-image.png"), uploading: true };
      this.setAttachments(key, [...(this.attach[key] || []), tmp]);
      const url = "/api/uploads?name=" + encodeURIComponent(tmp.name) + (isFile ? "&kind=file" : "");
      try {
        const item = await rawPost(this, url, file, isFile ? "application/octet-stream" : file.type);
        this.setAttachments(key, (this.attach[key] || []).map((a) => (a === tmp || a.tmp === tmp.tmp ? { ...item, uploading: false } : a)));
        if (item && item.id) this.ownUploads = { ...this.ownUploads, [item.id]: item };
        const share = (this.uploads && this.uploads.share) || {};
        if (!share.running && !share.shared) this.loadUploads(true);
      } catch (err) {
        this.setAttachments(key, (this.attach[key] || []).filter((a) => a.tmp !== tmp.tmp));
        this.toast(err.message, "error");
      }
    },
    attachFile(file) {
      if (!this.active) return;
      if (file.size > MAX_FILE_BYTES) {
        this.toast("That file is over 100 MB.", "error");
        return;
      }
      const key = this.akey();
      const entry = { id: "f" + Math.random().toString(36).slice(2, 10), file, name: file.name || "file", size: file.size, isFile: true };
      this.setAttachments(key, [...(this.attach[key] || []), entry]);
    },
    async sendFile(file, kind) {
      const { acct, jid } = this.active;
      const q = new URLSearchParams({ account: acct, jid, kind, name: file.name || "file" });
      return rawPost(this, "/api/files/send?" + q.toString(), file, file.type || "application/octet-stream");
    },

    // Sends the conversation's ready attachments; the ones that fail come back into the strip
    // with their error shown. Returns how many were sent.
    async sendAttachments(key, kind) {
      const ready = (this.attach[key] || []).filter((a) => a.id && !a.uploading);
      if (!ready.length) return 0;
      this.setAttachments(key, (this.attach[key] || []).filter((a) => !ready.includes(a)));
      const { acct, jid } = this.splitKey(key);
      let sent = 0;
      const failed = [];
      for (const a of ready) {
        try {
          // the answers name the address each went out as, which the own message's text is
          if (a.isFile) {
            const res = await this.sendFile(a.file, kind);
            this.rememberSent(res && res.url, { name: a.name, size: a.size });
          } else {
            if (!a.clientId) a.clientId = uuid();
            const res = await this.api("POST", "/api/send", { account: acct, jid, kind, upload: a.id, client_message_id: a.clientId });
            this.rememberSent(res && res.url, { upload: a.id });
          }
          sent++;
        } catch (err) {
          failed.push(a);
          this.toast(err.message, "error");
        }
      }
      if (failed.length) this.setAttachments(key, [...failed, ...(this.attach[key] || [])]);
      const log = this.$refs && this.$refs.log;
      if (log && log._toBottom) log._toBottom();
      return sent;
    },
    attachLabel(a) {
      if (a.uploading) return "Uploading…";
      if (a.isFile && typeof a.size === "number") return a.name + " · " + this.fmtSize(a.size);
      return a.name || "image";
    },
  };
});
