// The user's own accounts in the page: the Accounts page (a block the Settings window shows), the
// account editor (adding, creating one on a server with an
// invitation, editing, changing the password on the server and deleting the account there),
// connecting and disconnecting, the icons and colours that tell accounts apart, the avatar
// dialog and the question whether to trust a server certificate that failed verification.
// The account list and the live states change only through the engine's answers and events.
VelkinCoreParts.push(() => {
  // The icons dealt out to accounts without one of their own, in this order.
  const ACCT_ICONS = ["server", "house", "briefcase", "building-2", "globe", "cloud", "shield", "rocket", "coffee",
    "landmark", "graduation-cap", "gamepad-2", "heart", "anchor", "cpu", "store"];
  // "xmpp:", optionally "//", optionally a user part ending in "@", the server, then "?".
  const INVITE = /^\s*xmpp:(?:\/\/)?(?:[^@\s/?]+@)?([^@\s/?]+)\s*\?/i;
  const messageOf = (err) => (err && err.message ? err.message : String(err));
  const emptyReg = () => ({ domain: "", username: "", password: "", password2: "", invite: "", domainFromInvite: false });
  const AVATAR_SIZE = 128;

  // The centred square of the picture's shorter side, scaled to 128 × 128, as base64 PNG. The
  // file is decoded straight into a bitmap (the page's rules allow no blob: pictures).
  async function squarePng(file) {
    const image = await createImageBitmap(file);
    const side = Math.min(image.width, image.height);
    const canvas = document.createElement("canvas");
    canvas.width = AVATAR_SIZE;
    canvas.height = AVATAR_SIZE;
    const g = canvas.getContext("2d");
    g.imageSmoothingQuality = "high";
    g.drawImage(image, (image.width - side) / 2, (image.height - side) / 2, side, side, 0, 0, AVATAR_SIZE, AVATAR_SIZE);
    image.close();
    return canvas.toDataURL("image/png").replace(/^data:image\/png;base64,/, "");
  }

  return {
    ACCT_ICONS,
    regMode: false,
    regBusy: false,
    regError: "",
    regForm: emptyReg(),
    pw: { next: "", again: "", busy: false },
    delAcct: { confirm: "", busy: false },
    acctBusy: false,
    acctAdvanced: false,
    certBusy: false,
    avatarBusy: false,
    // where the account editor goes back to: "settings" or nothing
    acctReturn: "",

    // ---- the Accounts page ----
    // Whether accounts may be added here: not in server mode, unless the user came in through
    // the hosted sign-in.
    canAddAccounts() {
      return !(this.session.serverMode && !this.session.identity);
    },
    // The Accounts page of the Settings window.
    openAccounts() {
      this.openSettings("accounts");
    },
    acctStateText(a) {
      const r = this.rt[a.id] || {};
      if (r.state === "error") return "Error — retrying";
      return r.state || "offline";
    },
    acctErrors() {
      return this.accounts.filter((a) => (this.rt[a.id] || {}).state === "error" && (this.rt[a.id] || {}).error)
        .map((a) => (a.label || a.jid) + ": " + this.rt[a.id].error);
    },
    acctIcon(id) {
      const a = this.acct(id);
      if (a && a.icon) return a.icon;
      const at = this.accounts.findIndex((x) => x.id === id);
      return ACCT_ICONS[(at < 0 ? 0 : at) % ACCT_ICONS.length];
    },
    acctColor(id) {
      const a = this.acct(id);
      return (a && a.color) || "#999";
    },
    iconName(icon) {
      return String(icon).replace(/-/g, " ");
    },

    // ---- the account editor ----
    openAcctEditor(form) {
      this.acctReturn = this.modal === "settings" ? "settings" : "";
      this.acctForm = form;
      this.regMode = false;
      this.regBusy = false;
      this.regError = "";
      this.regForm = emptyReg();
      this.pw = { next: "", again: "", busy: false };
      this.delAcct = { confirm: "", busy: false };
      this.acctAdvanced = false;
      this.modal = "account";
    },
    newAccount() {
      this.openAcctEditor({ id: "", label: "", jid: "", password: "", server: "", security: "starttls", caCert: "",
        resource: "", priority: 0, nick: "", enabled: true, color: "", icon: "", omemo: false, openpgp: false });
    },
    editAccount(a) {
      this.openAcctEditor({ ...JSON.parse(JSON.stringify(a)), password: "" });
    },
    acctTitle() {
      if (!this.acctForm) return "";
      if (this.acctForm.id) return "Edit account";
      return this.regMode ? "Create an account" : "Add account";
    },
    // The icon the editor shows as chosen: the account's own, else the one it is dealt.
    formIcon() {
      const f = this.acctForm;
      if (!f) return "";
      if (f.icon) return f.icon;
      if (f.id) return this.acctIcon(f.id);
      return ACCT_ICONS[this.accounts.length % ACCT_ICONS.length];
    },
    // Back to where the editor was opened from.
    leaveAcctEditor() {
      this.acctForm = null;
      if (this.acctReturn === "settings") {
        if (this.draft) this.modal = "settings";
        else this.openSettings("accounts");
      } else {
        this.modal = null;
      }
    },
    regInviteChanged() {
      const m = INVITE.exec(this.regForm.invite || "");
      if (!m) return;
      if (this.regForm.domain && !this.regForm.domainFromInvite) return;
      this.regForm.domain = m[1].toLowerCase();
      this.regForm.domainFromInvite = true;
    },
    async createAccount() {
      const f = this.regForm;
      if (this.regBusy) return;
      if (f.password !== f.password2) {
        this.regError = "The two passwords don't match.";
        return;
      }
      this.regBusy = true;
      this.regError = "";
      try {
        const a = this.acctForm;
        const made = await this.api("POST", "/api/accounts/register", { domain: f.domain.trim(), server: a.server, security: a.security,
          caCert: a.caCert, username: f.username.trim(), password: f.password, invite: f.invite.trim() });
        a.jid = made.jid;
        a.password = f.password;
        this.regMode = false;
        this.regForm = emptyReg();
        this.toast("Account " + made.jid + " created", "ok");
      } catch (err) {
        this.regError = messageOf(err);
        return;
      } finally {
        this.regBusy = false;
      }
      await this.saveAccount();
    },
    async saveAccount() {
      const f = this.acctForm;
      if (!f || this.acctBusy) return;
      const priority = Number(f.priority);
      const body = { ...f, priority: Number.isFinite(priority) ? Math.trunc(priority) : 0 };
      delete body.hasPassword;
      this.acctBusy = true;
      try {
        const saved = await this.api("POST", "/api/accounts", body);
        const at = this.accounts.findIndex((x) => x.id === saved.id);
        if (at >= 0) this.accounts.splice(at, 1, saved);
        else this.accounts.push(saved);
        if (!this.rt[saved.id]) {
          this.rt[saved.id] = { id: saved.id, state: saved.enabled ? "connecting" : "offline", error: "", contacts: [], blocked: [], convs: {} };
        }
        this.leaveAcctEditor();
      } catch (err) {
        this.toast(messageOf(err), "error");
      } finally {
        this.acctBusy = false;
      }
    },
    async changePassword() {
      const f = this.acctForm;
      if (!f || !this.pw.next || this.pw.busy) return;
      if (this.pw.next !== this.pw.again) {
        this.toast("The two passwords don't match", "error");
        return;
      }
      this.pw.busy = true;
      try {
        await this.api("POST", "/api/accounts/" + encodeURIComponent(f.id) + "/password", { password: this.pw.next });
        this.pw.next = "";
        this.pw.again = "";
        this.toast("Password changed on the server", "ok");
      } catch (err) {
        this.toast(messageOf(err), "error");
      } finally {
        this.pw.busy = false;
      }
    },
    canDeleteRemote() {
      const f = this.acctForm;
      return !!f && !this.delAcct.busy && this.delAcct.confirm.trim().toLowerCase() === String(f.jid).toLowerCase();
    },
    async deleteRemoteAccount() {
      const f = this.acctForm;
      if (!this.canDeleteRemote()) return;
      this.delAcct.busy = true;
      try {
        await this.api("POST", "/api/accounts/" + encodeURIComponent(f.id) + "/delete-remote", { confirm: this.delAcct.confirm.trim() });
        this.leaveAcctEditor();
        this.toast("The account was deleted on the server", "ok");
      } catch (err) {
        this.toast(messageOf(err), "error");
      } finally {
        this.delAcct.busy = false;
      }
    },
    async deleteAccount(a) {
      if (!window.confirm("Delete account " + a.jid + "? Its saved password is removed from the system's credential store.")) return;
      await this.act(() => this.api("DELETE", "/api/accounts/" + encodeURIComponent(a.id)));
    },
    async toggleAccount(a) {
      const on = ((this.rt[a.id] || {}).state || "offline") === "offline";
      const done = await this.act(async () => {
        await this.api("POST", "/api/accounts/" + encodeURIComponent(a.id) + (on ? "/connect" : "/disconnect"), {});
        return true;
      });
      if (done) a.enabled = on;
    },
    // A server contact address becomes a link only for mailto: and https:.
    contactLink(address) {
      return /^(mailto:|https:)/i.test(String(address || "")) ? address : "";
    },

    // ---- the avatar dialog ----
    openProfile() {
      const first = this.accounts.find((a) => (this.rt[a.id] || {}).state === "online") || this.accounts[0];
      this.form = { ...this.form, account: first ? first.id : "" };
      this.modal = "profile";
    },
    avatarOnline() {
      return (this.rt[this.form.account] || {}).state === "online";
    },
    myAvatarHash() {
      for (const a of this.accounts) {
        const hash = (this.rt[a.id] || {}).avatar;
        if (hash) return hash;
      }
      return "";
    },
    async pickAvatar(ev) {
      const input = ev && ev.target;
      const file = input && input.files && input.files[0];
      if (!file) return;
      this.avatarBusy = true;
      try {
        let data;
        try {
          data = await squarePng(file);
        } catch {
          throw new Error("That file is not a readable image");
        }
        await this.api("POST", "/api/accounts/" + encodeURIComponent(this.form.account) + "/avatar", { data });
        this.toast("Avatar updated", "ok");
      } catch (err) {
        this.toast(messageOf(err), "error");
      } finally {
        this.avatarBusy = false;
        if (input) input.value = "";
      }
    },
    async removeAvatar() {
      this.avatarBusy = true;
      try {
        await this.api("POST", "/api/accounts/" + encodeURIComponent(this.form.account) + "/avatar", { data: "" });
        this.toast("Avatar removed", "ok");
      } catch (err) {
        this.toast(messageOf(err), "error");
      } finally {
        this.avatarBusy = false;
      }
    },

    // ---- the certificate question ----
    askCert(id, cert) {
      if (!cert || !this.ready) return;
      const on = this.certAsk;
      if (this.modal === "cert" && on && on.acct === id && on.cert.fingerprint === cert.fingerprint) return;
      this.certAsk = { acct: id, cert };
      this.certBusy = false;
      this.modal = "cert";
    },
    certAccount() {
      const id = this.certAsk ? this.certAsk.acct : "";
      const a = this.acct(id);
      return (a && a.label) || id;
    },
    certWhen(text) {
      const t = Date.parse(text);
      if (Number.isNaN(t)) return String(text || "");
      return new Date(t).toLocaleString(this.dateLocale || undefined, { dateStyle: "medium", timeStyle: "short" });
    },
    // The fingerprint's hex digits in pairs, each but the last followed by ":", so that a line
    // breaks only between pairs.
    certPairs(hex) {
      const pairs = String(hex || "").match(/.{1,2}/g) || [];
      return pairs.map((p, i) => (i < pairs.length - 1 ? p + ":" : p));
    },
    async answerCert(accept) {
      const ask = this.certAsk;
      if (!ask || this.certBusy) return;
      this.certBusy = true;
      try {
        await this.api("POST", "/api/accounts/trust", { account: ask.acct, fingerprint: ask.cert.fingerprint, accept });
        if (accept) this.toast("Certificate accepted", "ok");
        if (this.certAsk === ask) {
          this.certAsk = null;
          this.modal = null;
        }
      } catch (err) {
        this.toast(messageOf(err), "error");
      } finally {
        this.certBusy = false;
      }
    },
  };
});
