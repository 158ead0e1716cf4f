// Quick builders over the draft: when what is typed matches a builder's pattern, a small card
// offers the value's link, to add it to the message or to copy the value. Dismissing a card
// hides that value in that conversation until the page is reloaded.
VelkinCoreParts.push(() => {
  const triggerDefaults = [{ id: "ticket", name: "Ticket", enabled: true, pattern: "(?:ticket|case|incident|INC)\\D{0,24}(\\d{6,9})", url: "" }];
  const compiled = new Map();
  function regex(pattern) {
    if (!compiled.has(pattern)) {
      let re = null;
      try {
        re = new RegExp(pattern, "i");
      } catch {
        // the settings page reports a bad pattern when it is saved
      }
      if (compiled.size > 200) compiled.clear();
      compiled.set(pattern, re);
    }
    return compiled.get(pattern);
  }
  // A template becomes a link only when it points at a web page.
  const webLink = (url) => (/^https?:\/\//i.test(url) ? url : "");

  return {
    triggerDefaults,

    allTriggers() {
      const own = this.settings && Array.isArray(this.settings.triggers) ? this.settings.triggers : triggerDefaults;
      const fromAddons = [];
      for (const a of this.addons || []) for (const t of (a && a.triggers) || []) fromAddons.push(t);
      return [...own, ...fromAddons];
    },
    triggerHit() {
      const text = this.draftText();
      if (!text || text.startsWith("/")) return null;
      const key = this.akey();
      for (const t of this.allTriggers()) {
        if (!t || t.enabled === false || !t.pattern) continue;
        const re = regex(t.pattern);
        if (!re) continue;
        const m = re.exec(text);
        if (!m) continue;
        const value = m[1] !== undefined ? m[1] : m[0];
        if (!value || this.trigDismissed[[key, t.id, value].join("|")]) continue;
        const link = t.url ? webLink(String(t.url).split("{value}").join(encodeURIComponent(value))) : "";
        return { id: t.id, name: t.name || t.id, value, link, key };
      }
      return null;
    },
    trigDismiss(hit) {
      if (!hit) return;
      this.trigDismissed = { ...this.trigDismissed, [[hit.key, hit.id, hit.value].join("|")]: true };
    },
    trigInsert(hit) {
      if (!hit || !hit.link) return;
      const text = this.draftText();
      this.setDraft(text + (text === "" || /\s$/.test(text) ? "" : " ") + hit.link);
      this.trigDismiss(hit);
      this.focusComposer();
      this.$nextTick(() => this.fit());
    },
    async trigCopy(hit) {
      if (!hit) return;
      try {
        await navigator.clipboard.writeText(hit.value);
        this.toast("Copied " + hit.value, "ok");
      } catch {
        this.toast("Copy failed", "error");
      }
    },
    // A new builder in the settings draft; the first one starts from the defaults, so they
    // are not lost when the list is first written.
    addTrigger() {
      if (!this.draft) return;
      this.draft.triggers = [...this.draftTriggers(), { id: "t" + Date.now().toString(36), name: "", pattern: "", url: "", enabled: true }];
    },
  };
});
