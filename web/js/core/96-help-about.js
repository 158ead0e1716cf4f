// The page's own documentation and credits: the Help & FAQ dialog over help.md, the Markdown
// cheat sheet card, and the About dialog with its version, update line, download links and the
// credits of credits.json.
VelkinCoreParts.push(() => {
  const low = (s) => String(s || "").toLowerCase();
  // Loaded once per page; a failed load is tried again at the next opening.
  let helpLoading = null;
  let creditsLoading = null;

  // help.md: "# " starts a group, "## " an entry, everything else is the entry's body.
  function parseHelp(text) {
    const out = [];
    let group = "";
    let entry = null;
    for (const line of String(text).split("\n")) {
      if (line.startsWith("## ")) {
        entry = { id: out.length, group, title: line.slice(3).trim(), body: "" };
        out.push(entry);
      } else if (line.startsWith("# ")) {
        group = line.slice(2).trim();
        entry = null;
      } else if (entry) {
        entry.body += (entry.body ? "\n" : "") + line;
      }
    }
    for (const e of out) e.body = e.body.trim();
    return out;
  }

  // The cheat sheet's sections: what is typed, rendered by the page's own Markdown renderer.
  const CHEATS = [
    ["Text", ["**bold**", "*italic* or _italic_", "~~strikethrough~~", "`inline code`", "\\*not italic\\*"]],
    ["Headings & rules", ["# Heading", "## Smaller heading", "### Smallest heading", "---"]],
    ["Lists", ["- item\n  - nested item", "1. first\n2. second"]],
    ["Links & quotes", ["[text](https://example.org)", "> quoted line"]],
    ["Code", ["```python\nprint(\"hello\")\n```", "```\n{\"name\": \"velkin\", \"ok\": true}\n```"]],
    ["Tables & data", ["| name | qty |\n|---|---|\n| apples | 3 |", "```csv\nname,qty\napples,3\n```"]],
  ];
  const CHEAT_NOTES = { "```\n{\"name\": \"velkin\", \"ok\": true}\n```": "no language tag? it is detected" };

  return {
    helpEntries: [],
    helpQ: "",
    helpOpen: {},
    credits: null,

    // ---- Help & FAQ ----
    async openHelp(search) {
      this.helpQ = typeof search === "string" ? search : "";
      this.helpOpen = {};
      this.modal = "help";
      this.$nextTick(() => this.focusField("[data-help-q]"));
      if (this.helpEntries.length) return;
      if (!helpLoading) {
        helpLoading = fetch("/help.md", { cache: "no-store" }).then((res) => {
          if (!res.ok) throw new Error("HTTP " + res.status);
          return res.text();
        });
      }
      try {
        this.helpEntries = parseHelp(await helpLoading);
      } catch {
        this.toast("Could not load the help text", "error");
      } finally {
        helpLoading = null;
      }
    },
    helpRows() {
      const q = low(this.helpQ.trim());
      if (!q) return this.helpEntries;
      return this.helpEntries.filter((e) => (low(e.title) + "\n" + low(e.body)).includes(q));
    },
    helpGroups() {
      const groups = [];
      for (const e of this.helpRows()) {
        let g = groups.find((x) => x.name === e.group);
        if (!g) groups.push((g = { name: e.group, entries: [] }));
        g.entries.push(e);
      }
      return groups;
    },
    helpShown(e) {
      if (Object.prototype.hasOwnProperty.call(this.helpOpen, e.id)) return this.helpOpen[e.id];
      return !!this.helpQ.trim() && this.helpRows().length <= 3;
    },
    toggleHelp(e) {
      this.helpOpen = { ...this.helpOpen, [e.id]: !this.helpShown(e) };
    },
    helpTitle(e) {
      return e.title.replace(/`/g, "");
    },
    helpKey(ev) {
      if (ev.key === "Escape" && this.helpQ) {
        ev.preventDefault();
        ev.stopPropagation();
        this.helpQ = "";
      }
    },
    helpEmpty() {
      return this.helpQ.trim() ? "Nothing matches that. Try fewer or different words." : "Loading…";
    },

    // ---- the Markdown cheat sheet ----
    mdHelpHtml() {
      const esc = this.esc;
      let rows = "";
      for (const [section, items] of CHEATS) {
        rows += '<tr><th colspan="2" class="cheat-section">' + esc(section) + "</th></tr>";
        for (const src of items) {
          const note = CHEAT_NOTES[src] ? '<div class="text-[11px] text-zinc-400">' + esc(CHEAT_NOTES[src]) + "</div>" : "";
          rows += '<tr><td><pre class="cheat-src">' + esc(src) + "</pre>" + note + "</td><td>" + this.mdHtml(src) + "</td></tr>";
        }
      }
      return '<table class="help-table cheat"><thead><tr><th>You type</th><th>You get</th></tr></thead><tbody>' + rows + "</tbody></table>" +
        '<p class="mt-2"><b>To use Markdown in a message:</b> turn on the M↓ switch next to Send, or start the message with /md. ' +
        "Without either, the text is shown as typed, so a line beginning with # stays plain. Fenced code, JSON, CSV and diffs are formatted automatically either way.</p>";
    },
    showMdHelp() {
      if (!this.cur()) return;
      this.addLocalCard("Markdown cheat sheet", this.mdHelpHtml());
    },

    // ---- About ----
    async openAbout() {
      this.modal = "about";
      if (!(this.session && this.session.serverMode)) this.loadUpdate();
      if (this.credits) return;
      if (!creditsLoading) {
        creditsLoading = fetch("/credits.json", { cache: "no-store" }).then((res) => {
          if (!res.ok) throw new Error("HTTP " + res.status);
          return res.json();
        });
      }
      try {
        this.credits = await creditsLoading;
      } catch {
        this.toast("Could not load the credits", "error");
      } finally {
        creditsLoading = null;
      }
    },
    aboutVersion() {
      const version = (this.upd && this.upd.current) || (this.session && this.session.version) || "";
      const build = (this.session && this.session.build) || "";
      const head = !version || version === "dev" ? "Development build" : "Version " + version;
      return head + (build ? " · build " + build : "");
    },
    downloadsUrl() {
      const url = String((this.settings && this.settings.update && this.settings.update.url) || "");
      if (!/^https?:\/\//i.test(url)) return "";
      return url.slice(0, url.lastIndexOf("/") + 1) + "packages/";
    },

    // ---- for the Appearance page ----
    palettes() {
      return window.PALETTES || [];
    },
    displayModes() {
      return window.VELKIN_DISPLAY_MODES || [];
    },
    // The display of the settings being edited, one of the modes (else the first).
    selectedDisplay() {
      const t = ((this.modal === "settings" && this.draft) || this.settings || {}).theme;
      const modes = this.displayModes();
      return modes.some((m) => m.id === t) ? t : (modes[0] && modes[0].id) || "system";
    },
  };
});
