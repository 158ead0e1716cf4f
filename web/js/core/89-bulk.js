// "Contacts in bulk": one account's whole roster as lines of text (address, name, groups) that
// the user edits, extends from a CSV file or downloads as CSV. Every edit is run past the engine
// as a dry run whose plan is shown; Apply makes the changes. The same dialog keeps or removes
// the account's names list.
VelkinCoreParts.push(() => {
  const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
  const messageOf = (err) => (err && err.message ? err.message : String(err));
  const FILE_MAX = 2000000;
  const HEADER_WORDS = ["mail", "jid", "address", "name"];
  let previewSeq = 0;

  // The number of delimiter characters outside quoted parts, so that a quoted cell's own
  // semicolons (the groups) never choose the delimiter.
  function countOutside(line, ch) {
    let n = 0;
    let quoted = false;
    for (const c of line) {
      if (c === '"') quoted = !quoted;
      else if (c === ch && !quoted) n++;
    }
    return n;
  }

  return {
    bulk: null,

    // A double quote starts or ends a quoted part, two inside it stand for one; the delimiter
    // splits only outside quoted parts; every cell is trimmed.
    csvLine(line, delimiter) {
      const cells = [];
      let cell = "";
      let quoted = false;
      const s = String(line);
      for (let i = 0; i < s.length; i++) {
        const c = s[i];
        if (quoted) {
          if (c === '"' && s[i + 1] === '"') {
            cell += '"';
            i++;
          } else if (c === '"') quoted = false;
          else cell += c;
        } else if (c === '"') quoted = true;
        else if (c === delimiter) {
          cells.push(cell.trim());
          cell = "";
        } else cell += c;
      }
      cells.push(cell.trim());
      return cells;
    },
    csvCell(value) {
      const s = String(value === undefined || value === null ? "" : value);
      return /[",\n;|]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
    },
    // The rows of a text: blank lines and "#" lines dropped, the delimiter chosen by the first
    // line (a tab, else ";" when it has more semicolons than commas, else ","), a first line
    // without "@" that names a column taken as a header.
    parseBulk(text) {
      const lines = String(text || "").split("\n").map((l) => l.replace(/\r$/, ""))
        .filter((l) => l.trim() && !l.trim().startsWith("#"));
      if (!lines.length) return [];
      const first = lines[0];
      let delimiter = ",";
      if (first.includes("\t")) delimiter = "\t";
      else if (countOutside(first, ";") > countOutside(first, ",")) delimiter = ";";
      const lowFirst = first.toLowerCase();
      const header = !first.includes("@") && HEADER_WORDS.some((w) => lowFirst.includes(w));
      const rows = [];
      for (const line of header ? lines.slice(1) : lines) {
        const cells = this.csvLine(line, line.includes("\t") ? "\t" : delimiter);
        const groups = String(cells[2] || "").split(/[;|]/).map((g) => g.trim()).filter(Boolean);
        rows.push({ jid: cells[0] || "", name: cells[1] || "", groups });
      }
      return rows;
    },
    // One row in the dialog's own form: address, name and "; "-joined groups as CSV cells.
    bulkLine(row) {
      return [row.jid, row.name || "", (row.groups || []).join("; ")].map((v) => this.csvCell(v)).join(", ");
    },
    bulkRows() {
      return this.bulk ? this.parseBulk(this.bulk.text) : [];
    },

    openBulk(acctId) {
      const contacts = [...((this.rt[acctId] || {}).contacts || [])]
        .sort((a, b) => collator.compare(String(a.jid), String(b.jid)));
      const text = contacts.map((c) => this.bulkLine({ jid: c.jid, name: c.rosterName || "", groups: c.groups || [] })).join("\n");
      this.bulk = { acct: acctId, text, removeMissing: false, subscribe: true, plan: null, busy: false, err: "", t: null };
      this.modal = "bulk";
      this.bulkPreview(0);
    },
    // Every edit restarts the timer; a switch, a loaded file and opening run it at once. Only
    // the answer to the latest request is kept.
    bulkPreview(delay = 350) {
      const b = this.bulk;
      if (!b) return;
      clearTimeout(b.t);
      b.t = setTimeout(async () => {
        if (this.bulk !== b) return;
        const seq = ++previewSeq;
        try {
          const plan = await this.api("POST", "/api/contacts/bulk", { account: b.acct, rows: this.parseBulk(b.text), removeMissing: !!b.removeMissing, dryRun: true });
          if (seq !== previewSeq || this.bulk !== b) return;
          b.plan = plan || {};
          b.err = "";
        } catch (err) {
          if (seq !== previewSeq || this.bulk !== b) return;
          b.plan = null;
          b.err = messageOf(err);
        }
      }, delay);
    },
    bulkOnline() {
      return !!this.bulk && (this.rt[this.bulk.acct] || {}).state === "online";
    },
    bulkPlanLine() {
      const p = (this.bulk && this.bulk.plan) || {};
      return [(p.add || []).length + " new", (p.update || []).length + " changed", (Number(p.same) || 0) + " unchanged"].join(" · ");
    },
    bulkFirst(list, n, pick) {
      const items = (list || []).slice(0, n).map(pick);
      return items.join(", ") + ((list || []).length > n ? "…" : "");
    },
    bulkButton() {
      const b = this.bulk;
      if (b && b.busy) return "Applying…";
      if (!this.bulkOnline()) return "Account is offline";
      return "Apply";
    },
    bulkCanApply() {
      const b = this.bulk;
      if (!b || b.busy || !b.plan || !this.bulkOnline()) return false;
      const p = b.plan;
      return (p.add || []).length + (p.update || []).length + (p.remove || []).length > 0;
    },
    async bulkApply() {
      const b = this.bulk;
      if (!this.bulkCanApply()) return;
      clearTimeout(b.t);
      previewSeq++;
      b.busy = true;
      try {
        const res = (await this.api("POST", "/api/contacts/bulk", { account: b.acct, rows: this.parseBulk(b.text), removeMissing: !!b.removeMissing, subscribe: !!b.subscribe })) || {};
        const parts = [];
        if (res.added) parts.push(res.added + " added");
        if (res.updated) parts.push(res.updated + " changed");
        if (res.removed) parts.push(res.removed + " removed");
        const errors = res.errors || [];
        let text = parts.length ? parts.join(", ") : "Nothing to change";
        if (errors.length) text += " · " + errors.length + " failed: " + errors[0];
        this.toast(text, errors.length ? "error" : "ok");
        if (this.bulk === b) {
          this.bulk = null;
          this.closeModal();
        }
      } catch (err) {
        b.plan = null;
        b.err = messageOf(err);
      } finally {
        b.busy = false;
      }
    },
    // A file over 2,000,000 bytes is refused before it is read; otherwise its rows (with its own
    // header and delimiter) are appended in the dialog's form.
    async bulkFile(ev) {
      const input = ev && ev.target;
      const file = input && input.files && input.files[0];
      const b = this.bulk;
      if (!file || !b) return;
      try {
        if (file.size > FILE_MAX) {
          this.toast("That file is too big for a contact list", "error");
          return;
        }
        let text;
        try {
          text = await file.text();
        } catch (err) {
          this.toast(messageOf(err), "error");
          return;
        }
        const rows = this.parseBulk(text);
        const before = b.text.replace(/\s+$/, "");
        const added = rows.map((r) => this.bulkLine(r)).join("\n");
        b.text = before ? (added ? before + "\n" + added : before) : added;
        this.toast(rows.length + (rows.length === 1 ? " line read from " : " lines read from ") + file.name, "ok");
        this.bulkPreview(0);
      } finally {
        input.value = "";
      }
    },
    bulkCsv() {
      const lines = ["email,name,groups"];
      for (const r of this.bulkRows()) lines.push([r.jid, r.name || "", (r.groups || []).join("; ")].map((v) => this.csvCell(v)).join(","));
      return lines.map((l) => l + "\n").join("");
    },
    bulkDownload() {
      const blob = new Blob([this.bulkCsv()], { type: "text/csv" });
      const url = URL.createObjectURL(blob);
      const a = document.createElement("a");
      a.href = url;
      a.download = "contacts.csv";
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    },
    bulkPeople() {
      return this.bulk ? Number((this.rt[this.bulk.acct] || {}).people) || 0 : 0;
    },
    async bulkNames(keep) {
      const b = this.bulk;
      if (!b) return;
      let rows = [];
      if (keep) {
        rows = this.bulkRows().filter((r) => r.name).map((r) => ({ jid: r.jid, name: r.name }));
        if (!rows.length) {
          this.toast("None of the lines has a name", "error");
          return;
        }
      }
      try {
        const res = (await this.api("POST", "/api/accounts/people", { account: b.acct, rows })) || {};
        if (keep) this.toast((Number(res.count) || 0) + " names kept for this account", "ok");
        else this.toast("Names list removed", "ok");
      } catch (err) {
        this.toast(messageOf(err), "error");
      }
    },
  };
});
