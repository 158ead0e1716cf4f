// Saved history in the Settings window (its three states, converting and resetting), the
// per-chat History dialog (opened from user info through openHistoryKeep), and the Data &
// backup page. Every action here acts at once; the view follows the "history" event.
VelkinCoreParts.push(() => {
  const PERIODS = [["24h", "24 hours"], ["48h", "48 hours"], ["7d", "7 days"], ["30d", "30 days"], ["3m", "3 months"], ["6m", "6 months"]];
  const blankForm = () => ({ mode: "encrypted", pass: "", pass2: "", ack: false, remember: false, confirm: "" });

  const bare = (jid) => String(jid || "").split("/")[0];

  return {
    histForm: blankForm(),
    histBusy: false,
    hk: null,
    keepPeriods: PERIODS,

    keepName(code) {
      if (!code || code === "forever") return "forever";
      const hit = PERIODS.find((p) => p[0] === code);
      return hit ? hit[1] : code;
    },
    keepOf(account, jid) {
      return ((this.settings && this.settings.historyKeep) || {})[account + "|" + jid] || "";
    },

    // The passphrase checks, in order, before any request; the first failing one's text.
    passphraseProblem(pass, pass2, ack) {
      if (String(pass || "").length < 10) return "Use at least 10 characters";
      if (pass !== pass2) return "The passphrases do not match";
      if (!ack) return "Please confirm you understand the recovery warning";
      return "";
    },

    async histCall(path, body, okText) {
      this.histBusy = true;
      try {
        const answer = await this.api("POST", path, body);
        if (okText) this.toast(okText, "ok");
        return answer || {};
      } catch (err) {
        this.toast(err && err.message ? err.message : String(err), "error");
        return null;
      } finally {
        this.histBusy = false;
      }
    },

    async setupHistory() {
      const f = this.histForm;
      if (f.mode === "plaintext") {
        if (!window.confirm("Save history unencrypted? Anyone with access to the data files or backups can read it.")) return;
        await this.histCall("/api/history/setup", { mode: "plaintext" }, "Unencrypted history enabled");
        return;
      }
      const problem = this.passphraseProblem(f.pass, f.pass2, f.ack);
      if (problem) {
        this.toast(problem, "error");
        return;
      }
      if (await this.histCall("/api/history/setup", { pass: f.pass, remember: !!f.remember }, "Encrypted history enabled")) this.histForm = blankForm();
    },
    async convertHistory() {
      const f = this.histForm;
      const target = this.hist.encrypted ? "plaintext" : "encrypted";
      if (target === "encrypted" && !this.session.serverMode) {
        const problem = this.passphraseProblem(f.pass, f.pass2, f.ack);
        if (problem) {
          this.toast(problem, "error");
          return;
        }
      }
      const question = target === "encrypted"
        ? "Encrypt all saved history? Keep your passphrase safe. Existing exports and backups keep their original format."
        : "Convert all saved history to unencrypted storage? Anyone with access to the files or backups can read it. Existing encrypted backups still require their original passphrase.";
      if (!window.confirm(question)) return;
      if (await this.histCall("/api/history/mode", { mode: target, pass: f.pass, remember: !!f.remember }, "History storage converted")) {
        this.histForm = { ...this.histForm, pass: "", pass2: "", ack: false };
      }
    },
    async unlockHistory() {
      const f = this.histForm;
      if (!f.pass || this.histBusy) return;
      if (await this.histCall("/api/history/unlock", { pass: f.pass, remember: !!f.remember }, "History unlocked")) this.histForm = { ...this.histForm, pass: "" };
    },
    lockHistory() {
      return this.histCall("/api/history/lock");
    },
    toggleHistory(on) {
      return this.histCall("/api/history/enabled", { on: !!on });
    },
    toggleRemember(on) {
      return this.histCall("/api/history/remember", { on: !!on });
    },
    async resetHistory() {
      if (this.histForm.confirm !== "RESET") return;
      if (await this.histCall("/api/history/reset", { confirm: this.histForm.confirm }, "History storage reset")) this.histForm = { ...this.histForm, confirm: "" };
    },
    async setKeep(code, asDefault) {
      const body = asDefault ? { account: "", jid: "", keep: code } : { account: this.hk.acct, jid: this.hk.jid, keep: code };
      await this.histCall("/api/history/keep", body);
    },

    // ---- the per-chat dialog ----
    openHistoryKeep(account, jid) {
      const full = String(jid || "");
      const address = this.conv(account, full) ? full : bare(full);
      const c = this.conv(account, address);
      this.hk = { acct: account, jid: address, name: (c && c.name) || address, older: "30d", confirm: false, busy: false };
      this.modal = "history-keep";
    },
    async clearOlder() {
      const hk = this.hk;
      if (!hk || hk.busy) return;
      if (!hk.confirm) {
        hk.confirm = true;
        return;
      }
      hk.busy = true;
      try {
        const answer = await this.api("POST", "/api/history/clear", { account: hk.acct, jid: hk.jid, older: hk.older });
        const n = Number((answer && answer.removed) || 0);
        this.toast(n ? "Removed " + n + (n === 1 ? " message" : " messages") : "Nothing that old to remove", "ok");
      } catch (err) {
        this.toast(err && err.message ? err.message : String(err), "error");
      } finally {
        hk.busy = false;
        hk.confirm = false;
      }
    },
  };
});
