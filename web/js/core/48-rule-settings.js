// The Settings pages for watch rules, favourites and automated messages: new entries for the
// draft, the pattern examples and the in-browser tester under every pattern field, and trying
// a rule's program or webhook. The tester is a quick check only; the engine's own matching
// (RE2 syntax) decides, which is why lookaround and back-references are refused here.
VelkinCoreParts.push(() => {
  const ROUTER = "core2.fra1.example.net";
  const EXAMPLES = {
    general: [
      { pattern: "ping (up|down)", meaning: "\"ping up\" or \"ping down\"", sample: ROUTER + ": PING UP" },
      { pattern: "^deploy", meaning: "starts with \"deploy\"", sample: "deploy finished" },
      { pattern: "error|fail(ed|ure)?", meaning: "error, fail, failed or failure", sample: "job failed on web-01" },
      { pattern: "\\bsev[12]\\b", meaning: "sev1 or sev2 as whole words", sample: "sev1: checkout slow" },
      { pattern: "disk (\\d+)% full", meaning: "any percentage", sample: "disk 91% full on web-01" },
      { pattern: "^(?:core|edge)\\d*\\.", meaning: "names starting core. / edge2. …", sample: ROUTER + ": PING UP" },
    ],
    device: [
      { pattern: "host=(\\S+)", meaning: "the word after \"host=\"", sample: "ping down host=web-01 (timeout)" },
      { pattern: "^([\\w.-]+):", meaning: "the name before the first colon", sample: ROUTER + ": PING UP" },
      { pattern: "\\[(.+?)\\]", meaning: "text inside [square brackets]", sample: "[edge-7] link flapping" },
      { pattern: "\\bon (\\S+)", meaning: "the word after \"on\"", sample: "CPU high on db-02" },
    ],
  };
  const UNSUPPORTED = /\(\?=|\(\?!|\(\?<|\\[1-9]/;
  const quote = (s) => String(s).replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
  // per draft entry and page-only, never saved: the result line of a rule's hook test and the
  // tester's sample lines; `testerTick` makes the drawing see their changes
  const hookLines = new WeakMap();
  const samples = new WeakMap();

  return {
    testerTick: 0,
    botDraft: "",

    addRule() {
      const notify = (this.draft && this.draft.notify) || {};
      this.draft.rules = [...(this.draft.rules || []), {
        id: "", name: "New rule", enabled: true, pattern: "", regex: false, caseSensitive: false, scope: "any",
        accounts: [], room: "", from: "", urgent: false, cooldown: 30,
        actions: { notify: true, sound: notify.sound || "", highlight: true, inbox: true, reply: "", command: "", args: [], webhook: "" },
      }];
    },
    addVIP() {
      this.draft.vips = [...(this.draft.vips || []), { id: "", enabled: true, match: "", color: "amber", notify: true, sound: "", urgent: false }];
    },
    addFeed() {
      this.draft.feeds = [...(this.draft.feeds || []), {
        id: "", name: "Alerts bot", enabled: true, room: "", sender: "", pattern: "", regex: false, hide: true, hideAll: false, matches: [],
      }];
    },
    addMatch(f) {
      f.matches = [...(f.matches || []), { id: "", pattern: "", regex: false, color: "green", bold: true, surface: true, clear: false, device: "" }];
    },
    addBotDraft() {
      const addr = String(this.botDraft || "").trim().toLowerCase();
      this.botDraft = "";
      const bots = this.draft.bots || [];
      if (!addr || bots.includes(addr)) return;
      this.draft.bots = [...bots, addr];
    },
    removeBot(addr) {
      this.draft.bots = (this.draft.bots || []).filter((b) => b !== addr);
    },
    argsText(r) {
      return ((r.actions && r.actions.args) || []).join("\n");
    },
    setArgs(r, text) {
      r.actions.args = String(text).split("\n").filter((l) => l !== "");
    },

    // ---- examples and the tester ----
    reExamples(kind) {
      return EXAMPLES[kind] || [];
    },
    // puts an example into the entry: its pattern, the regex switch (device patterns are always
    // regular expressions and have none), and its sample into the entry's tester
    reUse(entry, key, ex, flagKey) {
      entry[key] = ex.pattern;
      if (flagKey) entry[flagKey] = true;
      this.setTry(entry, key, ex.sample);
    },
    reTest(pattern, regex, sample, caseSensitive) {
      if (!pattern || !sample) return null;
      let source = regex ? String(pattern) : quote(pattern);
      let ignoreCase = !caseSensitive;
      if (regex) {
        if (UNSUPPORTED.test(source)) return { error: "Lookahead, lookbehind and back-references are not supported" };
        const lead = /^\(\?([a-zA-Z]+)\)/.exec(source);
        if (lead) {
          source = source.slice(lead[0].length);
          if (lead[1].includes("i")) ignoreCase = true;
        }
      }
      let re;
      try {
        re = new RegExp(source, ignoreCase ? "i" : "");
      } catch {
        return { error: "That is not a valid pattern" };
      }
      const m = re.exec(String(sample));
      if (!m) return { ok: false, text: "✗ no match" };
      const groups = m.slice(1).filter((g) => g !== undefined);
      return { ok: true, text: "✓ matches “" + m[0] + "”" + (groups.length ? " · captured: " + groups.join(", ") : "") };
    },
    // the tester line of one field, as the rule-tester block names it
    testerResult(t) {
      return this.reTest(t.entry[t.key], t.regex(), this.tryText(t.entry, t.key), t.cs());
    },
    tryText(entry, key) {
      void this.testerTick;
      return (samples.get(entry) || {})[key] || "";
    },
    setTry(entry, key, value) {
      samples.set(entry, { ...(samples.get(entry) || {}), [key]: value });
      this.testerTick++;
    },

    // ---- trying a rule's program or webhook ----
    hookLine(r) {
      void this.testerTick;
      return hookLines.get(r) || "";
    },
    async testHook(r) {
      const a = r.actions || {};
      const show = (text) => {
        hookLines.set(r, text);
        this.testerTick++;
      };
      show("Running…");
      try {
        const res = await this.api("POST", "/api/hooks/test", { command: a.command || "", args: a.args || [], webhook: a.webhook || "" });
        show(String((res && res.result) || ""));
      } catch (err) {
        show(err && err.message ? err.message : String(err));
      }
    },
  };
});
