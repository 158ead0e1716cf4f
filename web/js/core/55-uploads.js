// The user's own pasted pictures as the page knows them: the upload list, kept quietly up to
// date, so that a message whose whole text is a link to one of them shows the picture itself.
VelkinCoreParts.push(() => {
  // "/f/" + owner (16 hex digits, or "local" on a desktop) + "/" + id + "/" + variant file
  const OWN_LINK = /\/f\/(?:[0-9a-f]{16}|local)\/([0-9a-f]{32})\/(?:thumb|medium|original)\.(?:jpg|png|gif)$/;
  // A picture sent through the account's upload service goes out as that service's address,
  // which names neither the upload nor the file's size: what was sent is kept by the address
  // it went out as, in this browser, for the newest SENT_KEPT attachments.
  const SENT_KEY = "sentAttachments";
  const SENT_KEPT = 400;
  function storedSent() {
    try {
      const v = JSON.parse(window.VelkinStore.get(SENT_KEY, "{}"));
      return v && typeof v === "object" && !Array.isArray(v) ? v : {};
    } catch {
      return {};
    }
  }

  return {
    sentAttachments: storedSent(),

    // Keeps what went out as `address`: {upload: id} for an own picture, {name, size} for a file.
    rememberSent(address, what) {
      const t = String(address || "").trim();
      if (!t || !what) return;
      const next = { ...this.sentAttachments };
      delete next[t];
      next[t] = what;
      const keys = Object.keys(next);
      for (const k of keys.slice(0, Math.max(0, keys.length - SENT_KEPT))) delete next[k];
      this.sentAttachments = next;
      window.VelkinStore.set(SENT_KEY, JSON.stringify(next));
    },
    // The file sent from this browser as `address`, when it was one: {name, size}.
    sentFile(address) {
      const sent = this.sentAttachments[String(address || "").trim()];
      return sent && !sent.upload && sent.name ? sent : null;
    },
    async loadUploads(quiet) {
      if (!quiet) this.uploads = { ...this.uploads, loading: true };
      try {
        const res = await this.api("GET", "/api/uploads");
        const list = res.uploads || [];
        this.uploads = { list, total: res.total || 0, cap: res.cap || 0, days: res.days || 0, share: res.share || {}, nextCursor: res.nextCursor || "", loading: false };
        const own = {};
        for (const u of list) if (u && u.id) own[u.id] = u;
        this.ownUploads = own;
      } catch (err) {
        this.uploads = { ...this.uploads, loading: false };
        if (!quiet) this.toast(err.message, "error");
      }
    },

    // The own upload a picture address names, on this computer or as another one links it.
    ownUpload(address) {
      const t = String(address || "").trim();
      const sent = this.sentAttachments[t];
      if (sent && sent.upload && this.ownUploads[sent.upload]) return this.ownUploads[sent.upload];
      let path;
      try { path = new URL(t).pathname; } catch { return null; }
      const hit = OWN_LINK.exec(path);
      if (hit && this.ownUploads[hit[1]]) return this.ownUploads[hit[1]];
      for (const id in this.ownUploads) {
        const u = this.ownUploads[id];
        if (u.provider !== "tarnu-share") continue;
        const links = u.links || {};
        if ([links.medium, links.original, u.medium, u.original].includes(t)) return u;
      }
      return null;
    },

    // The room a picture card keeps before it loads: at most 320 by 240, never upscaled.
    imgDims(w, h) {
      if (!(w > 0 && h > 0)) return null;
      const s = Math.min(1, 320 / w, 240 / h);
      return { w: Math.max(1, Math.round(s * w)), h: Math.max(1, Math.round(s * h)) };
    },
  };
});
