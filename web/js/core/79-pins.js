// Pinned conversations: a list of keys (account id, "|", address) in the user's own order, kept
// by the engine. The page changes its copy at once and then saves the whole list, so a moved pin
// makes the complete order explicit.
VelkinCoreParts.push(() => {
  const keyOf = (x) => (typeof x === "string" ? x : x && (x.key || (x.acct && x.jid ? x.acct + "|" + x.jid : ""))) || "";

  return {
    pins() {
      return (this.settings && this.settings.pins) || [];
    },
    isPinned(acct, jid) {
      return this.pins().includes(acct + "|" + jid);
    },
    togglePin(acct, jid) {
      const key = acct + "|" + jid;
      const list = this.pins();
      return this.setPins(list.includes(key) ? list.filter((k) => k !== key) : [...list, key]);
    },
    async setPins(list) {
      const pins = [...list];
      this.settings.pins = pins;
      try {
        await this.api("POST", "/api/pins", { pins });
      } catch (err) {
        this.toast(err && err.message ? err.message : String(err), "error");
      }
    },
    // every contact of every account, which is what the contact list shows without a filter
    pinCandidates() {
      const out = [];
      for (const a of this.accounts || []) {
        for (const c of (this.rt[a.id] && this.rt[a.id].contacts) || []) out.push({ key: a.id + "|" + c.jid, important: !!c.important });
      }
      return out;
    },
    pinnedKeys(list) {
      const items = (list || this.pinCandidates()).map((x) => {
        const key = keyOf(x);
        let important = typeof x === "object" && x ? !!x.important : false;
        if (typeof x === "string" || x.important === undefined) {
          const k = this.splitKey(key);
          const c = k && this.contactOf(k.acct, k.jid);
          important = !!(c && c.important);
        }
        return { key, important };
      }).filter((x) => x.key);
      const present = new Set(items.map((x) => x.key));
      const pins = this.pins();
      const pinned = pins.filter((k) => present.has(k));
      const pinSet = new Set(pins);
      const extra = items.filter((x) => x.important && !pinSet.has(x.key)).map((x) => x.key);
      return [...pinned, ...new Set(extra)];
    },
    movePin(key, dir, list) {
      const order = this.pinnedKeys(list);
      const i = order.indexOf(key);
      const j = i + (dir < 0 ? -1 : 1);
      if (i < 0 || j < 0 || j >= order.length) return;
      [order[i], order[j]] = [order[j], order[i]];
      const rest = this.pins().filter((k) => !order.includes(k));
      return this.setPins([...order, ...rest]);
    },
  };
});
