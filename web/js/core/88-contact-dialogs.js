// The contact list's dialogs: "Groups" (the roster groups of one contact), "Add contact" (with
// the people directory searched while typing), removing a contact and answering a request to
// see the user's status.
VelkinCoreParts.push(() => {
  const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
  const messageOf = (err) => (err && err.message ? err.message : String(err));
  const GROUP_MAX = 80;
  let dirTimer = null;
  let dirSeq = 0;

  return {
    groupForm: null,
    dirResults: [],

    // ---- Groups ----
    // Every group in use on the contact's account, ticked where the contact is a member.
    openGroups(entry) {
      if (!entry) return;
      const account = entry.acct || entry.account;
      const ct = this.contactOf(account, entry.jid) || entry;
      const offered = this.groupNames(account);
      for (const g of ct.groups || []) if (g && !offered.includes(g)) offered.push(g);
      offered.sort((a, b) => collator.compare(a, b));
      this.groupForm = {
        account, jid: entry.jid, name: ct.rosterName || "",
        chosen: (ct.groups || []).filter(Boolean), offered, add: "", err: "", busy: false,
      };
      this.modal = "groups";
    },
    // The typed new group joins the offered and the ticked ones.
    addGroupOption() {
      const f = this.groupForm;
      if (!f) return;
      const name = String(f.add || "").trim().slice(0, GROUP_MAX);
      if (!name) return;
      if (!f.offered.includes(name)) f.offered = [...f.offered, name].sort((a, b) => collator.compare(a, b));
      if (!f.chosen.includes(name)) f.chosen = [...f.chosen, name];
      f.add = "";
    },
    groupTicked(name) {
      return !!this.groupForm && this.groupForm.chosen.includes(name);
    },
    toggleGroupTick(name) {
      const f = this.groupForm;
      if (!f) return;
      f.chosen = f.chosen.includes(name) ? f.chosen.filter((g) => g !== name) : [...f.chosen, name];
    },
    async saveGroups() {
      const f = this.groupForm;
      if (!f || f.busy) return;
      this.addGroupOption();
      f.busy = true;
      f.err = "";
      try {
        await this.api("POST", "/api/contacts/update", { account: f.account, jid: f.jid, name: f.name || "", groups: f.chosen });
        if (this.groupForm === f) this.closeModal();
      } catch (err) {
        f.err = messageOf(err);
        this.toast(f.err, "error");
      } finally {
        f.busy = false;
      }
    },

    // ---- Add contact ----
    // The account given, else the first online one, else the first.
    openAddContact(account, jid, name) {
      const online = this.accounts.find((a) => (this.rt[a.id] || {}).state === "online");
      const first = this.accounts[0];
      const chosen = (account && this.acct(account) && account) || (online && online.id) || (first && first.id) || "";
      this.form = { account: chosen, jid: jid || "", name: name || "", group: "", err: "", busy: false };
      this.dirResults = [];
      this.modal = "addContact";
    },
    // The directory is asked 250 ms after typing stops; fewer than two characters clear the
    // hits, and only the answer to the latest text is shown.
    searchDirectory(text) {
      clearTimeout(dirTimer);
      const q = String(text || "").trim();
      const seq = ++dirSeq;
      if (q.replace(/\s/g, "").length < 2) {
        this.dirResults = [];
        return;
      }
      const account = (this.form && this.form.account) || "";
      dirTimer = setTimeout(async () => {
        let hits = [];
        try {
          const answer = await this.api("GET", "/api/directory?q=" + encodeURIComponent(q) + "&account=" + encodeURIComponent(account));
          hits = Array.isArray(answer) ? answer : [];
        } catch {
          hits = [];
        }
        if (seq === dirSeq && this.modal === "addContact") this.dirResults = hits;
      }, 250);
    },
    pickDirectory(hit) {
      clearTimeout(dirTimer);
      dirSeq++;
      this.form.jid = hit.jid || "";
      this.form.name = hit.name || "";
      this.dirResults = [];
    },
    // "a, b ,, c" gives ["a", "b", "c"].
    splitGroups(text) {
      return String(text || "").split(",").map((g) => g.trim()).filter(Boolean);
    },
    async addContact() {
      const f = this.form;
      if (!f || f.busy || !String(f.jid || "").trim()) return;
      clearTimeout(dirTimer);
      dirSeq++;
      f.busy = true;
      f.err = "";
      try {
        await this.api("POST", "/api/contacts/add", {
          account: f.account, jid: String(f.jid).trim(), name: String(f.name || "").trim(), groups: this.splitGroups(f.group),
        });
        this.toast("Contact request sent", "ok");
        if (this.form === f && this.modal === "addContact") this.closeModal();
      } catch (err) {
        f.err = messageOf(err);
        this.toast(f.err, "error");
      } finally {
        f.busy = false;
      }
    },
    addContactBulk() {
      const account = this.form && this.form.account;
      if (account) this.openBulk(account);
    },

    // ---- removing, and requests to see the user's status ----
    async removeContact(account, jid) {
      if (!window.confirm(`Remove ${jid} from your contact list?`)) return false;
      const ok = await this.act(() => this.api("POST", "/api/contacts/remove", { account, jid }));
      return ok !== undefined;
    },
    // The request leaves the sidebar at once, whatever the engine answers.
    answerSub(request, accept) {
      this.subs = this.subs.filter((x) => !(x.account === request.account && x.jid === request.jid));
      return this.act(() => this.api("POST", "/api/subscription", { account: request.account, jid: request.jid, accept: !!accept }));
    },
  };
});
