// Encryption in the page: the lock button of a one-to-one chat and the "Encryption" dialog (the
// chat's encryption mode, the contact's devices and keys with their trust levels, the own
// fingerprints, the account's encryption log). The page encrypts nothing itself; it shows what
// the engine answers and sends the user's choices back.
VelkinCoreParts.push(() => {
  // The information of one chat is kept under the account id and the address in lower case.
  const infoKey = (acct, jid) => acct + "|" + String(jid || "").toLowerCase();
  const list = (v) => (Array.isArray(v) ? v : []);
  // What a chat counts as while nothing is known of it.
  const unknown = () => ({ enabled: false, supported: false, mode: "", active: false, proto: "", devices: [],
    pgp: { enabled: false, supported: false, fp: "", keys: [] }, error: "", fp: "", fp1: "", keysPending: false });
  const messageOf = (err) => (err && err.message ? err.message : String(err));

  return {
    omemo: {},
    omemoView: null,
    encLog: [],
    encLogOpen: false,
    encLogRaw: {},

    // Whether the page asks about this chat at all: the account has OMEMO or OpenPGP switched on,
    // the engine is not a shared server, and the chat is a one-to-one chat with a bare address
    // (a room is never encrypted, nor a room participant's address, which carries the room's
    // resource).
    encChatAllowed(acct, jid) {
      if (this.session && this.session.serverMode) return false;
      const a = this.acct(acct);
      if (!a || !(a.omemo || a.openpgp)) return false;
      if (!jid || String(jid).includes("/")) return false;
      const c = this.conv(acct, jid);
      return !c || c.kind !== "muc";
    },
    omemoAvailable() {
      return !!this.cur() && this.encChatAllowed(this.active.acct, this.active.jid);
    },
    omemoInfo(acct, jid) {
      const info = this.omemo[infoKey(acct, jid)];
      if (!info) return unknown();
      const pgp = { ...unknown().pgp, ...(info.pgp || {}) };
      return { ...unknown(), ...info, devices: list(info.devices), pgp: { ...pgp, keys: list(pgp.keys) } };
    },
    // The open chat's information.
    omemoState() {
      return this.active ? this.omemoInfo(this.active.acct, this.active.jid) : unknown();
    },
    // The contact publishes keys of one scheme or the other.
    encSupported(info) {
      return !!(info && (info.supported || (info.pgp && info.pgp.supported)));
    },
    omemoTip() {
      const s = this.omemoState();
      if (s.active) return "Encrypted (" + this.encProtoName(s.proto) + ") · click for details";
      if (this.encSupported(s)) return "Not encrypted · click to turn it on";
      return "This contact has not published encryption keys";
    },
    encProtoName(proto) {
      if (proto === "openpgp") return "OpenPGP";
      if (proto === "omemo1") return "OMEMO";
      return "OMEMO 2";
    },

    // Fetches and keeps one chat's information; a failure is silent and keeps what was known.
    async loadOmemo(acct, jid) {
      if (!this.encChatAllowed(acct, jid)) return null;
      let info;
      try {
        info = await this.api("GET", "/api/omemo?account=" + encodeURIComponent(acct) + "&jid=" + encodeURIComponent(jid));
      } catch {
        return null;
      }
      if (!info || typeof info !== "object") return null;
      const key = infoKey(acct, jid);
      this.omemo = { ...this.omemo, [key]: info };
      // an open dialog on this chat shows the news too
      if (this.modal === "omemo" && this.omemoView && infoKey(this.omemoView.acct, this.omemoView.jid) === key) {
        this.omemoView = { ...this.omemoInfo(acct, jid), acct: this.omemoView.acct, jid: this.omemoView.jid };
      }
      return info;
    },
    // A live "omemo" event reloads the chats whose facts the page shows: the open one and those
    // loaded before. Other contacts are not asked about: every answer makes the engine look
    // their keys up afresh.
    omemoChanged(acct, jid) {
      const key = infoKey(acct, jid);
      const open = this.active && infoKey(this.active.acct, this.active.jid) === key;
      if (open || this.omemo[key]) return this.loadOmemo(acct, jid);
      return null;
    },

    async showOmemo(acct, jid, fail = "") {
      await this.loadOmemo(acct, jid);
      this.omemoView = { ...this.omemoInfo(acct, jid), acct, jid, fail };
    },
    async openOmemo() {
      if (!this.active) return;
      const { acct, jid } = this.active;
      this.encLogOpen = false;
      this.encLog = [];
      this.encLogRaw = {};
      await this.showOmemo(acct, jid);
      this.modal = "omemo";
    },
    // Sends one change of the dialog; on success the dialog is drawn again from a fresh answer,
    // a failure shows the engine's text in the dialog (and puts the controls back as they were).
    async encChange(path, body) {
      const v = this.omemoView;
      if (!v) return false;
      try {
        await this.api("POST", path, body);
      } catch (err) {
        this.encFailed(err);
        return false;
      }
      await this.showOmemo(v.acct, v.jid);
      return true;
    },
    encFailed(err) {
      const text = messageOf(err);
      this.logNote(text, "error");
      if (this.omemoView) this.omemoView = { ...this.omemoView, fail: text };
    },
    omemoSetMode(mode) {
      const v = this.omemoView;
      if (!v) return Promise.resolve(false);
      return this.encChange("/api/omemo/mode", { account: v.acct, jid: v.jid, mode: String(mode || "") });
    },
    omemoTrust(device, level) {
      const v = this.omemoView;
      if (!v || !device) return Promise.resolve(false);
      return this.encChange("/api/omemo/trust", { account: v.acct, jid: v.jid, device: device.id, proto: device.proto || "omemo", level });
    },
    pgpTrust(key, level) {
      const v = this.omemoView;
      if (!v || !key) return Promise.resolve(false);
      return this.encChange("/api/openpgp/trust", { account: v.acct, jid: v.jid, fp: key.fp, level });
    },
    // The contact's devices by install: a client that speaks both OMEMO generations publishes
    // one device id in each, and its two entries belong together. Each install is titled by
    // its label (then its id beside it) or else by its id alone.
    omemoInstalls(v) {
      const installs = [];
      for (const d of (v && v.devices) || []) {
        let at = installs.find((x) => x.id === d.id);
        if (!at) {
          at = { id: d.id, label: "", entries: [] };
          installs.push(at);
        }
        if (!at.label && d.label) at.label = d.label;
        at.entries.push(d);
      }
      return installs.map((x) => ({ ...x, title: x.label || "Device " + x.id }));
    },
    trustBadge(level) {
      if (level === "verified") return { text: "Verified", cls: "bg-emerald-100 text-emerald-700 dark:bg-emerald-950 dark:text-emerald-300" };
      if (level === "untrusted") return { text: "Not trusted", cls: "bg-red-100 text-red-700 dark:bg-red-950 dark:text-red-300" };
      return { text: "Trusted on first use", cls: "bg-zinc-100 text-zinc-600 dark:bg-zinc-800 dark:text-zinc-300" };
    },
    encLine(v) {
      if (!v) return "";
      if (v.active) return "Messages in this chat are end-to-end encrypted with " + this.encProtoName(v.proto) + ".";
      if (this.encSupported(v)) return "This contact can use encryption, but it is off (or unavailable) for this chat.";
      return "This contact has not published OMEMO or OpenPGP keys, so messages can only be sent unencrypted.";
    },
    // The own fingerprints, each as its scheme's name, two blanks and the fingerprint (the
    // OpenPGP one in groups of four).
    ownKeyLines(v) {
      if (!v) return [];
      const lines = [];
      if (v.fp) lines.push("OMEMO 2  " + v.fp);
      if (v.fp1) lines.push("OMEMO  " + v.fp1);
      const pgp = String((v.pgp && v.pgp.fp) || "").replace(/\s+/g, "");
      if (pgp) lines.push("OpenPGP  " + (pgp.match(/.{1,4}/g) || []).join(" "));
      return lines;
    },

    // ---- diagnostics: the account's encryption log ----
    async loadEncLog() {
      const v = this.omemoView;
      if (!v) return;
      try {
        const entries = await this.api("GET", "/api/encryption/log?account=" + encodeURIComponent(v.acct));
        this.encLog = list(entries);
      } catch (err) {
        this.encFailed(err);
      }
    },
    toggleEncLog() {
      this.encLogOpen = !this.encLogOpen;
      if (this.encLogOpen) return this.loadEncLog();
      return Promise.resolve();
    },
    async clearEncLog() {
      const v = this.omemoView;
      if (!v) return;
      try {
        await this.api("POST", "/api/encryption/log/clear", { account: v.acct });
      } catch (err) {
        this.encFailed(err);
        return;
      }
      this.encLog = [];
      this.encLogRaw = {};
    },
    encLogTime(e) {
      const t = Date.parse(e && e.time);
      if (Number.isNaN(t)) return "";
      const opts = { year: "numeric", month: "short", day: "numeric", hour: "numeric", minute: "2-digit", second: "2-digit" };
      if (this.hour12 === "12") opts.hour12 = true;
      else if (this.hour12 === "24") opts.hour12 = false;
      return new Date(t).toLocaleString(this.dateLocale || undefined, opts);
    },
    // A combined entry ("omemo+omemo1") names each of its schemes.
    encLogScheme(e) {
      if (!e || !e.proto) return "no encryption";
      return String(e.proto).split("+").map((p) => this.encProtoName(p)).join(" + ");
    },
    encLogStatusClass(e) {
      if (e && e.status === "fail") return "text-red-600 dark:text-red-400";
      if (e && e.status === "ok") return "text-emerald-600 dark:text-emerald-400";
      return "text-zinc-500";
    },
    toggleEncRaw(e) {
      this.encLogRaw = { ...this.encLogRaw, [e.id]: !this.encLogRaw[e.id] };
    },
    // The log as text, oldest entry first (it comes newest first): time, direction, scheme word,
    // address, status in capitals, ": " and the text; raw data below, indented by four blanks.
    encLogText() {
      return list(this.encLog).slice().reverse().map((e) => {
        let line = [this.encLogTime(e), e.dir || "", e.proto || "-", e.jid || "", String(e.status || "").toUpperCase()].join(" ") + ": " + (e.text || "");
        if (e.raw) line += "\n" + String(e.raw).split("\n").map((l) => "    " + l).join("\n");
        return line;
      }).join("\n");
    },
    async copyEncLog() {
      try {
        await navigator.clipboard.writeText(this.encLogText());
      } catch {
        this.toast("Could not copy", "error");
        return;
      }
      this.toast("Copied", "ok");
    },
  };
});
