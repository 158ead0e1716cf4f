// Clickable values: the kinds of value in force (the built-in kinds switched on, then the
// add-on files' device kinds), the quick builders' links, and the menu a clicked value opens:
// a looked-up summary, the kind's lookups, the add-ons' and the user's own actions, and Copy.
// The decorator list is kept outside the component and rebuilt only when what it is made of
// changes, since every drawn message runs through it.
VelkinCoreParts.push(() => {
  const C = () => window.Clickable || { PRESETS: [], fillUrl: (t) => t, decorate: (h) => h };
  const webLink = (url) => /^https?:\/\//i.test(String(url || ""));
  // the summary each built-in kind is looked up as
  const LOOKUP_KIND = { asn: "asn", ipv4: "ip", ipv6: "ip", ipv4prefix: "prefix", ipv6prefix: "prefix", cve: "cve", rfc: "rfc", mac: "mac" };
  const decorated = { signature: null, list: [] };
  let menuSeq = 0;
  const defaultCopies = new WeakMap();

  function compile(pattern) {
    try {
      return new RegExp(pattern, "gi");
    } catch {
      return null;
    }
  }

  // A user's or an add-on's action as a menu entry.
  function menuAction(a) {
    if (!a) return null;
    const label = a.label || "";
    if (a.ref) return { label, run: true, ref: a.ref };
    if (a.run && a.id) return { label, run: true, id: a.id };
    switch (a.type) {
      case "link": return { label, url: a.url || "" };
      case "command": return { label, command: a.command || "", to: a.to || "" };
      case "script":
      case "endpoint": return { label, run: true, id: a.id };
      default:
        if (a.command) return { label, command: a.command, to: a.to || "" };
        if (a.url) return { label, url: a.url };
        return null;
    }
  }

  return {
    devMenu: null,
    scripts: null,
    actTest: {},

    clickablePresets() {
      return C().PRESETS;
    },
    // the kinds by their heading, headings in the order they first appear
    clickableGroups() {
      const groups = [];
      for (const p of C().PRESETS) {
        let g = groups.find((x) => x.name === p.group);
        if (!g) groups.push((g = { name: p.group, kinds: [] }));
        g.kinds.push(p);
      }
      return groups;
    },
    extraActions(id) {
      const out = [];
      for (const ad of this.addons || []) {
        for (const a of (ad && ad.actions) || []) if (Array.isArray(a.on) && a.on.includes(id)) out.push(menuAction(a));
      }
      for (const a of (this.settings && this.settings.actions) || []) {
        if (a && Array.isArray(a.on) && a.on.includes(id)) out.push(menuAction(a));
      }
      return out.filter(Boolean);
    },
    deviceKinds() {
      const on = (this.settings && this.settings.detectors) || [];
      const kinds = [];
      for (const p of C().PRESETS) {
        if (!on.includes(p.id)) continue;
        kinds.push({ key: "p:" + p.id, id: p.id, name: p.name, pattern: p.pattern, validate: p.validate,
          actions: [...p.actions.map((a) => ({ label: a.label, url: a.url })), ...this.extraActions(p.id)] });
      }
      let n = 0;
      for (const ad of this.addons || []) {
        for (const d of (ad && ad.devices) || []) {
          const key = "a:" + n++;
          if (!d || !d.pattern) continue;
          kinds.push({ key, id: d.name, name: d.name, pattern: d.pattern,
            actions: [...((d.actions || []).map(menuAction).filter(Boolean)), ...this.extraActions(d.name)] });
        }
      }
      return kinds;
    },
    decorators() {
      const kinds = this.deviceKinds();
      const builders = this.allTriggers();
      const links = builders.filter((t) => t && t.enabled !== false && t.pattern && webLink(t.url));
      const signature = JSON.stringify([kinds.map((k) => [k.key, k.pattern]), links.map((t) => [t.id, t.pattern, t.url])]);
      if (signature === decorated.signature) return decorated.list;
      const list = [];
      for (const k of kinds) {
        const re = compile(k.pattern);
        if (re) list.push({ key: k.key, kind: "dev", name: k.name, re, validate: k.validate });
      }
      for (const t of links) {
        const re = compile(t.pattern);
        const url = t.url;
        if (re) list.push({ key: "t:" + t.id, kind: "link", name: t.name || t.id, re, href: (v) => C().fillUrl(url, v) });
      }
      decorated.signature = signature;
      decorated.list = list;
      return list;
    },
    // escaped HTML with its values as buttons and the builders' values as links
    decorate(html) {
      return C().decorate(html, this.decorators());
    },
    linkTriggers(html) {
      return this.decorate(html);
    },

    // ---- the value menu ----
    devClick(el) {
      const key = el.getAttribute("data-dev") || "";
      const val = el.getAttribute("data-val") || "";
      const kind = this.deviceKinds().find((k) => k.key === key);
      if (!kind || !val) return;
      const lookup = key.startsWith("p:") && this.settings && this.settings.lookups ? LOOKUP_KIND[kind.id] : "";
      const actions = kind.actions.filter((a) => !a.url || webLink(a.url));
      const id = ++menuSeq;
      const r = el.getBoundingClientRect();
      const left = Math.max(8, Math.min(r.left, window.innerWidth - 300));
      const top = Math.min(r.bottom + 4, window.innerHeight - 120 - 34 * actions.length - (lookup ? 130 : 0));
      this.devMenu = { id, val, kind: kind.name, kindId: kind.id, actions, sum: lookup ? "loading" : null, run: null, pos: { left, top } };
      if (!lookup) return;
      this.api("POST", "/api/lookup", { kind: lookup, value: val }).then((res) => {
        if (this.devMenu && this.devMenu.id === id) this.devMenu = { ...this.devMenu, sum: res || null };
      }, () => {
        if (this.devMenu && this.devMenu.id === id) this.devMenu = { ...this.devMenu, sum: null };
      });
    },
    devHref(a) {
      if (!a || !webLink(a.url) || !this.devMenu) return "";
      return C().fillUrl(a.url, this.devMenu.val);
    },
    devRunning() {
      return !!(this.devMenu && this.devMenu.run && this.devMenu.run.s === "loading");
    },
    async devExec(a) {
      const menu = this.devMenu;
      if (!menu || !a || this.devRunning()) return;
      const id = menu.id;
      this.devMenu = { ...menu, run: { label: a.label, s: "loading", output: "", ms: 0 } };
      let run;
      try {
        const res = a.ref
          ? await this.api("POST", "/api/addons/run", { ref: a.ref, value: menu.val })
          : await this.api("POST", "/api/actions/run", { id: a.id, value: menu.val, kind: menu.kindId });
        const ok = !!(res && res.ok);
        run = { label: a.label, s: ok ? "ok" : "err", output: (res && res.output) || (ok ? "(no output)" : "It failed"), ms: (res && res.ms) || 0 };
      } catch (err) {
        run = { label: a.label, s: "err", output: (err && err.message) || "It could not be started", ms: 0 };
      }
      if (this.devMenu && this.devMenu.id === id) this.devMenu = { ...this.devMenu, run };
    },
    // a message-box command: into the draft of the chat it names (opened on the active
    // account, else the first one), else of the open chat
    async devRun(a) {
      const menu = this.devMenu;
      if (!menu || !a) return;
      const text = String(a.command || "").split("{value}").join(menu.val);
      this.devMenu = null;
      const acct = a.to ? (this.active && this.active.acct) || ((this.accounts || [])[0] || {}).id : "";
      if (acct) {
        this.drafts = { ...this.drafts, [acct + "|" + a.to]: text };
        await this.openChat(acct, a.to);
      } else {
        this.setDraft(text);
      }
      this.$nextTick(() => this.focusComposer());
    },
    devCopy() {
      const menu = this.devMenu;
      if (!menu) return;
      this.devMenu = null;
      this.copyText(menu.val, "Value");
    },
    devCopyOutput() {
      const run = this.devMenu && this.devMenu.run;
      if (run) this.copyText(run.output, "Output");
    },
    // ---- add-on summaries: a card for a value an add-on's summary service knows ----
    sumFor(text) {
      const t = String(text || "");
      if (!t.trim() || t.startsWith("/")) return null;
      for (const ad of this.addons || []) {
        for (const trig of (ad && ad.triggers) || []) {
          if (!trig || trig.enabled === false || !trig.hasSummary || !trig.pattern) continue;
          let re;
          try { re = new RegExp(trig.pattern, "i"); } catch { continue; }
          const m = re.exec(t);
          if (!m) continue;
          const value = m[1] !== undefined ? m[1] : m[0];
          if (value) return { trig, value };
        }
      }
      return null;
    },
    // the card once the answer is in; each builder and value is asked once per page
    sumGet(hit) {
      if (!hit) return null;
      const key = hit.trig.id + "\u0000" + hit.value;
      const st = this.sumState[key];
      if (!st) {
        setTimeout(() => this.sumLoad(hit, key), 0);
        return null;
      }
      if (st.s !== "ok") return null;
      const card = st.card || {};
      const filled = webLink(hit.trig.url) ? String(hit.trig.url).split("{value}").join(encodeURIComponent(hit.value)) : "";
      const link = webLink(card.url) ? card.url : filled;
      return { ...card, name: hit.trig.name || hit.trig.id, value: hit.value, link };
    },
    async sumLoad(hit, key) {
      if (this.sumState[key]) return;
      this.sumState = { ...this.sumState, [key]: { s: "loading" } };
      try {
        const card = await this.api("POST", "/api/trigger/summary", { id: hit.trig.id, value: hit.value });
        this.sumState = { ...this.sumState, [key]: { s: "ok", card } };
      } catch {
        this.sumState = { ...this.sumState, [key]: { s: "err" } };
      }
    },
    sumOf(m, c) {
      if (!m || m.deleted || m.system || m.ai || this.sumHidden[m.uid] || !(this.addons || []).length) return null;
      if (Date.now() - Date.parse(m.ts) > 7 * 86400e3) return null;
      if (this.isBotMsg(m, c) || this.isAutoMsg(m, c) || String(m.body || "").includes("```")) return null;
      return this.sumGet(this.sumFor(m.body));
    },
    sumDraft() {
      return this.sumGet(this.sumFor(this.draftText()));
    },
    sumHide(m) {
      this.sumHidden = { ...this.sumHidden, [m.uid]: true };
    },

    // ---- the Quick builders page (edits the settings draft) ----
    async loadScripts() {
      try {
        this.scripts = await this.api("GET", "/api/actions/scripts");
      } catch {
        this.scripts = { dir: "", files: [], disabled: true, reason: "error" };
      }
    },
    programsOff() {
      return !this.scripts || !!this.scripts.disabled;
    },
    // the kinds an action can be offered for: the built-in ones, then the add-ons' devices
    actionKinds() {
      const kinds = C().PRESETS.map((p) => ({ id: p.id, name: p.name, example: p.example }));
      for (const ad of this.addons || []) for (const d of (ad && ad.devices) || []) if (d && d.name) kinds.push({ id: d.name, name: d.name, example: "" });
      return kinds;
    },
    actionKindNames(a) {
      const names = ((a && a.on) || []).map((id) => (this.actionKinds().find((k) => k.id === id) || { name: id }).name);
      return names.length ? names.join(", ") : "choose the kinds of value";
    },
    addAction() {
      if (!this.draft) return;
      const list = Array.isArray(this.draft.actions) ? this.draft.actions : [];
      this.draft.actions = [...list, { id: "a" + Date.now().toString(36), label: "", on: ["ipv4"], type: "link", url: "", command: "", to: "", script: "", args: [], key: "", timeout: 0 }];
    },
    removeAction(a) {
      this.draft.actions = (this.draft.actions || []).filter((x) => x !== a);
    },
    toggleActionKind(a, id, on) {
      const set = new Set(a.on || []);
      if (on) set.add(id);
      else set.delete(id);
      a.on = this.actionKinds().map((k) => k.id).filter((k) => set.has(k));
    },
    // the first word of the example of the first chosen kind that has one
    actionExample(a) {
      for (const id of (a && a.on) || []) {
        const k = this.actionKinds().find((x) => x.id === id);
        if (k && k.example) return k.example.split(/\s+/)[0];
      }
      return "";
    },
    async testAction(a, i) {
      const typed = String((this.actTest[i] && this.actTest[i].value) || "").trim();
      const value = (typed || this.actionExample(a)).trim();
      this.actTest = { ...this.actTest, [i]: { value: typed, s: "loading", output: "", ms: 0 } };
      let result;
      try {
        const res = await this.api("POST", "/api/actions/run", { try: { ...a, args: a.args || [] }, value, kind: ((a.on || [])[0]) || "" });
        const ok = !!(res && res.ok);
        result = { s: ok ? "ok" : "err", output: (res && res.output) || (ok ? "(no output)" : "It failed"), ms: (res && res.ms) || 0 };
      } catch (err) {
        result = { s: "err", output: (err && err.message) || "It could not be started", ms: 0 };
      }
      this.actTest = { ...this.actTest, [i]: { ...this.actTest[i], ...result } };
    },
    toggleDetector(id, on) {
      const set = new Set(this.draft.detectors || []);
      if (on) set.add(id);
      else set.delete(id);
      this.draft.detectors = C().PRESETS.map((p) => p.id).filter((k) => set.has(k));
    },
    setAllDetectors(on) {
      this.draft.detectors = on ? C().PRESETS.map((p) => p.id) : [];
    },
    // The builders the page edits: the stored list, else a copy of the default one that joins
    // the draft only when it is edited, so opening the page changes nothing that is saved.
    draftTriggers() {
      if (!this.draft) return [];
      if (Array.isArray(this.draft.triggers)) return this.draft.triggers;
      if (!defaultCopies.has(this.draft)) defaultCopies.set(this.draft, (this.triggerDefaults || []).map((t) => ({ ...t })));
      return defaultCopies.get(this.draft);
    },
    editTrigger(t, key, value) {
      if (!Array.isArray(this.draft.triggers)) this.draft.triggers = this.draftTriggers();
      const i = this.draft.triggers.indexOf(t);
      if (i >= 0) this.draft.triggers[i][key] = value;
    },
    removeTrigger(t) {
      this.draft.triggers = this.draftTriggers().filter((x) => x !== t);
    },

    devMenuClose(ev) {
      if (ev && ev.target && ev.target.closest && ev.target.closest("[data-dev]")) return;
      this.devMenu = null;
    },
  };
});
