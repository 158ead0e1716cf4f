// Pictures and files beyond the user's own uploads: encrypted file links, previews from the
// allowed hosts (fetched by the engine, kept in Attachments on a click), the picture viewer,
// the Attachments and Chat attachments dialogs, and the small formatters they share.
VelkinCoreParts.push(() => {
  const DAY = 86400e3;
  const PIC_NAME = /\.(png|jpe?g|gif|webp)$/i;
  const AESGCM = /^aesgcm(?:\+http)?:\/\/[^\s#]+#[0-9a-f]{88,96}$/i;
  const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  const esc = (t) => String(t == null ? "" : t).replace(/[&<>"']/g, (c) => ESC[c]);
  const hostOf = (u) => { try { return new URL(u).host; } catch { return ""; } };
  // Chat attachments' saves, one after another (see saveUploadSettings).
  let uploadSaves = Promise.resolve();

  function lastSegment(address) {
    const path = String(address).replace(/#.*$/, "").replace(/\?.*$/, "").replace(/^[a-z+]+:\/\/[^/]*/i, "");
    const seg = path.split("/").pop() || "";
    try { return decodeURIComponent(seg); } catch { return seg; }
  }

  // a file to open or download: its name and a note under it
  function fileChip(href, name, note) {
    return '<a class="file-chip inline-flex items-center gap-2 rounded-lg border border-zinc-200 px-3 py-2 text-sm dark:border-zinc-700" href="' + esc(href) +
      '" target="_blank" rel="noopener noreferrer" download="' + esc(name) + '" data-file-chip><span class="font-medium">' + esc(name) +
      '</span><span class="text-xs text-zinc-500">' + esc(note) + "</span></a>";
  }

  // a picture card that opens the viewer; every value is escaped as an attribute
  function lightboxCard(thumb, dims, d, extra = "") {
    return '<a class="pic-card" href="' + esc(d.medium) + '" data-lightbox data-medium="' + esc(d.medium) + '" data-original="' + esc(d.original || d.medium) +
      '" data-name="' + esc(d.name || "image") + '" data-link="' + esc(d.link || "") + '"' + extra + '><img class="pic imgcard" src="' + esc(thumb) + '"' +
      (dims ? ' width="' + dims.w + '" height="' + dims.h + '"' : "") + ' alt="' + esc(d.name || "image") + '"></a>';
  }

  return {
    // An encrypted file link: opened through the engine, so its key never reaches a server.
    aesgcmHtml(t) {
      if (!AESGCM.test(t)) return "";
      const src = "/api/files/aesgcm?u=" + encodeURIComponent(t);
      const name = lastSegment(t) || "file";
      if (PIC_NAME.test(name)) return lightboxCard(src, null, { medium: src, original: src, name, link: t });
      const sent = this.sentFile(t);
      return fileChip(src, (sent && sent.name) || name, (sent ? this.fmtSize(sent.size) + " · " : "") + "encrypted · download");
    },
    // A file this browser sent, at the address it went out as: its name and size.
    sentFileHtml(t) {
      const sent = this.sentFile(t);
      return sent ? fileChip(t, sent.name, this.fmtSize(sent.size) + " · download") : "";
    },
    lightboxCard(thumb, dims, d) {
      return lightboxCard(thumb, dims, d);
    },

    // https only; a host equal to an entry, or under a "*." entry's domain (not the domain itself)
    mediaHosts() {
      const hosts = [...(((this.settings && this.settings.media) || {}).hosts || [])];
      const links = (this.settings && this.settings.links) || {};
      if (links.enabled) {
        const off = links.off || [];
        for (const src of this.linkSources || []) if (src && !off.includes(src.id)) hosts.push(...(src.imageHosts || []));
      }
      return hosts.map((h) => String(h || "").trim().toLowerCase()).filter(Boolean);
    },
    mediaAllowed(u) {
      let url;
      try { url = new URL(u); } catch { return false; }
      if (url.protocol !== "https:") return false;
      const host = url.hostname.toLowerCase();
      return this.mediaHosts().some((e) => (e.startsWith("*.") ? host.endsWith(e.slice(1)) : host === e));
    },
    mediaPreviewHtml(u) {
      const st = this.mediaState[u];
      const host = esc(hostOf(u));
      if (!st) {
        setTimeout(() => this.mediaLoad(u), 0);
      } else if (st.s === "err") {
        return '<a href="' + esc(u) + '" target="_blank" rel="noopener noreferrer">' + esc(u) + "</a>";
      } else if (st.s === "ok") {
        const it = st.item || {};
        const d = this.imgDims(it.w, it.h);
        return '<div class="pic-card pic-preview"><a href="' + esc(u) + '" data-media="' + esc(u) + '" title="Click to open full size and keep in Attachments"><img class="pic imgcard" src="' +
          esc(it.thumbUrl) + '"' + (d ? ' width="' + d.w + '" height="' + d.h + '"' : "") + ' alt="' + esc(it.name || "image") + '"></a><div class="pic-host text-xs text-zinc-500">' +
          host + " · " + (it.store === "kept" ? "in Attachments" : "click to keep") + "</div></div>";
      }
      return '<div class="pic-card pic-loading text-sm text-zinc-500">Loading preview from ' + host + "…</div>";
    },
    async mediaLoad(u) {
      if (this.mediaState[u]) return;
      this.mediaState = { ...this.mediaState, [u]: { s: "loading" } };
      try {
        const item = await this.api("POST", "/api/media/preview", { url: u });
        this.mediaState = { ...this.mediaState, [u]: { s: "ok", item } };
      } catch {
        this.mediaState = { ...this.mediaState, [u]: { s: "err" } };
      }
    },
    async mediaOpen(u) {
      const st = this.mediaState[u];
      if (!st || st.s !== "ok") return;
      let item = st.item;
      if (item.store !== "kept") {
        try {
          item = await this.api("POST", "/api/media/keep", { id: item.id });
          this.mediaState = { ...this.mediaState, [u]: { s: "ok", item } };
        } catch (err) {
          this.toast(err.message, "error");
        }
      }
      this.openLightbox({ medium: item.mediumUrl, original: item.originalUrl, name: item.name, link: u });
    },
    showRemoteImage(btn) {
      const url = btn.getAttribute("data-showimg");
      const card = btn.closest(".pic-card");
      const name = lastSegment(url);
      const img = document.createElement("img");
      img.className = "pic imgcard";
      img.alt = name;
      img.referrerPolicy = "no-referrer";
      const a = document.createElement("a");
      a.className = "pic-card";
      a.href = url;
      a.setAttribute("data-lightbox", "");
      for (const [k, v] of [["medium", url], ["original", url], ["name", name], ["link", url]]) a.setAttribute("data-" + k, v);
      img.onerror = () => { a.replaceWith(Object.assign(document.createElement("span"), { className: "text-sm text-zinc-500", textContent: "Could not load the image" })); };
      img.src = url;
      a.append(img);
      card.replaceWith(a);
    },

    // ---- the viewer ----
    openLightbox(d) {
      const medium = (d && d.medium) || "";
      this.lightbox = { open: true, src: medium, medium, original: (d && d.original) || medium, name: (d && d.name) || "image", link: (d && d.link) || "", big: false };
    },
    closeLightbox() {
      this.lightbox = null;
    },
    lightboxBig() {
      const lb = this.lightbox;
      if (lb) this.lightbox = { ...lb, big: !lb.big, src: lb.big ? lb.medium : lb.original };
    },
    openAttachment(it) {
      this.openLightbox({ medium: it.mediumUrl || it.medium, original: it.originalUrl || it.original, name: it.name, link: it.source || (it.links && it.links.medium) || "" });
    },

    // ---- Attachments: remote pictures the user kept ----
    openAttachments() {
      this.modal = "attach";
      this.loadMedia();
    },
    async loadMedia() {
      try {
        const res = await this.api("GET", "/api/media");
        this.media = { items: (res && res.items) || [], total: (res && res.total) || 0, cap: (res && res.cap) || 1, days: (res && res.days) || 30 };
      } catch (err) {
        this.toast(err.message, "error");
      }
    },
    async pinMedia(it) {
      try {
        await this.api("POST", "/api/media/pin", { id: it.id, pinned: !it.pinned });
        await this.loadMedia();
      } catch (err) {
        this.toast(err.message, "error");
      }
    },
    async deleteMedia(it) {
      try {
        await this.api("POST", "/api/media/delete", { id: it.id });
        const next = {};
        for (const [u, st] of Object.entries(this.mediaState)) if (!(st.item && st.item.id === it.id)) next[u] = st;
        this.mediaState = next;
        await this.loadMedia();
      } catch (err) {
        this.toast(err.message, "error");
      }
    },
    mediaDaysLeft(it) {
      const end = Date.parse(it.created) + (this.media.days || 0) * DAY;
      return Math.max(0, Math.ceil((end - Date.now()) / DAY));
    },

    // ---- Chat attachments: the user's own uploads and picture sharing ----
    async openUploads() {
      this.modal = "uploads";
      await this.loadUploads(false);
      await this.runShareTest();
    },
    async loadMoreUploads() {
      const cursor = this.uploads.nextCursor;
      if (!cursor || this.uploads.loading) return;
      this.uploads = { ...this.uploads, loading: true };
      try {
        const res = await this.api("GET", "/api/uploads?cursor=" + encodeURIComponent(cursor));
        const more = (res && res.uploads) || [];
        const own = { ...this.ownUploads };
        for (const u of more) if (u && u.id) own[u.id] = u;
        this.ownUploads = own;
        this.uploads = { ...this.uploads, list: [...this.uploads.list, ...more], nextCursor: (res && res.nextCursor) || "", loading: false };
      } catch (err) {
        this.uploads = { ...this.uploads, loading: false };
        this.toast(err.message, "error");
      }
    },
    async runShareTest() {
      const share = this.uploads.share || {};
      if (share.shared || !share.enabled) {
        this.shareTest = { state: "idle" };
        return;
      }
      this.shareTest = { state: "testing" };
      try {
        const res = await this.api("GET", "/api/uploads/selftest");
        this.shareTest = { state: "done", ...res };
      } catch (err) {
        this.shareTest = { state: "done", ok: false, problem: "other", detail: err.message };
      }
    },
    async deleteUpload(u) {
      if (!window.confirm("Delete this image? Links you already sent will stop working.")) return;
      try {
        await this.api("POST", "/api/uploads/delete", { id: u.id });
      } catch (err) {
        this.toast(err.message, "error");
      }
      await this.loadUploads(true);
    },
    async clearUploads() {
      if (!window.confirm("Delete all uploaded images? Links you already sent will stop working.")) return;
      try {
        await this.api("POST", "/api/uploads/clear", {});
      } catch (err) {
        this.toast(err.message, "error");
      }
      await this.loadUploads(true);
    },
    // Each save starts from the settings the one before it left. Typing an address and then
    // clicking the switch makes two saves at once (the field's change comes on its blur); sent
    // side by side, both carrying the whole settings, the later answer would undo the other.
    saveUploadSettings(patch) {
      const run = async () => {
        const next = { ...this.settings, uploads: { ...((this.settings && this.settings.uploads) || {}), ...patch } };
        const saved = await this.act(async () => {
          const res = await this.api("PUT", "/api/settings", next);
          this.settings = res && typeof res === "object" && !Array.isArray(res) ? res : next;
          return true;
        }, "Saved");
        if (!saved) return;
        await this.loadUploads(true);
        await this.runShareTest();
      };
      uploadSaves = uploadSaves.then(run, run);
      return uploadSaves;
    },
    uploadsLine() {
      const n = this.uploads.list.length;
      return n + (n === 1 ? " attachment" : " attachments");
    },
    shareNote() {
      const share = this.uploads.share || {};
      const base = share.base || "";
      if (!share.enabled) return "Off: links only work on this computer (" + base + ").";
      if (share.error) return "Couldn’t start sharing: " + share.error + " (another program may be using the port; change it with -share-addr).";
      return "Others on your network can open links at " + base + ". Only people who receive a link can see that image; nothing else on this computer is shared.";
    },
    shareTestText() {
      const t = this.shareTest || {};
      const base = (this.uploads.share || {}).base || t.base || "";
      if (t.state === "testing") return "Checking that other computers can reach your links…";
      if (t.state !== "done") return "";
      if (t.ok) return "Reachable from your network at " + base;
      switch (t.problem) {
        case "refused": return "Nothing is answering at " + base + ". Try switching sharing off and on.";
        case "port": return "Sharing couldn't start: " + (t.detail || "") + " Another program may be using the port; change it with -share-addr.";
        case "other": return "Something other than this app answered at " + base + ". Another program may be using the port; change it with -share-addr.";
        default: return "Other computers probably can't open your links yet. This computer connects to " + base + " but gets no answer.";
      }
    },
    usageShare() {
      const cap = this.uploads.cap || 0;
      return cap > 0 ? Math.min(1, (this.uploads.total || 0) / cap) : 0;
    },
    daysLeft(u) {
      return Math.max(0, Math.ceil((Date.parse(u.expires) - Date.now()) / DAY));
    },
    fmtSize(n) {
      const v = Number(n) || 0;
      if (v >= 1000000) return (v / 1000000).toFixed(1) + " MB";
      if (v >= 1000) return Math.round(v / 1000) + " KB";
      return Math.max(0, Math.round(v)) + (Math.round(v) === 1 ? " byte" : " bytes");
    },
    async copyText(text, what = "Link") {
      try {
        await navigator.clipboard.writeText(String(text == null ? "" : text));
        this.toast(what + " copied", "ok");
      } catch {
        this.toast("Couldn't copy. Select the link and copy it by hand", "error");
      }
    },
  };
});
