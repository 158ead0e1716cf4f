// The contact list: contacts of every account put into categories (favourites, rooms, people
// who wrote but are not contacts, roster groups, bots, offline people), sorted, filtered by the
// search field and the account chips, and arranged in the order the user dragged them into.
VelkinCoreParts.push(() => {
  const FAVORITES = "Favorites";
  const CHANNELS = "Channels";
  const STRANGERS = "Not in contacts";
  const NO_GROUP = "Contacts";
  const OFFLINE = "Offline";
  const BOTS = "Bots";
  const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

  const low = (s) => String(s || "").toLowerCase();
  const bare = (jid) => String(jid || "").split("/")[0];

  return {
    // 1. every contact of the (filtered) accounts whose name or address holds the search text
    visibleContacts() {
      const q = low(this.q.trim());
      const out = [];
      for (const a of this.accounts) {
        if (this.acctFilter && this.acctFilter !== a.id) continue;
        const r = this.rt[a.id];
        if (!r) continue;
        for (const ct of r.contacts || []) {
          if (q && !low(ct.name).includes(q) && !low(ct.jid).includes(q)) continue;
          out.push({ ...ct, acct: a.id });
        }
      }
      return out;
    },

    contactBot(jid) {
      return this.isBot(jid);
    },

    // The favourites: pins among the list in pin order, then those a favourite rule stars.
    favoriteKeys(list) {
      return this.pinnedKeys(list);
    },

    // 2. the categories in the order the sidebar shows them
    contactGroups() {
      const q = this.q.trim();
      let list = this.visibleContacts();
      if (this.settings.hideOffline && !q) {
        list = list.filter((c) => this.online(c.show) || ((this.conv(c.acct, c.jid) || {}).unread > 0));
      }
      const bots = list.filter((c) => this.contactBot(c.jid));
      list = list.filter((c) => !this.contactBot(c.jid));

      const cats = [];
      let pinnedCat = null;
      const inPinned = new Set();
      if (!q) {
        const byKey = new Map(list.map((c) => [c.acct + "|" + c.jid, c]));
        const items = [];
        for (const k of this.favoriteKeys(list)) {
          if (byKey.has(k) && !inPinned.has(k)) {
            inPinned.add(k);
            items.push(byKey.get(k));
          }
        }
        if (items.length) pinnedCat = { name: FAVORITES, pinned: true, items, online: items.filter((c) => this.online(c.show)).length };
      }

      const groups = new Map();
      const into = (name, c) => {
        if (!groups.has(name)) groups.set(name, []);
        groups.get(name).push(c);
      };
      for (const c of list) {
        if (inPinned.has(c.acct + "|" + c.jid)) continue;
        const own = (c.groups || []).filter(Boolean);
        if (own.length) for (const g of own) into(g, c);
        else if (this.online(c.show) || q) into(NO_GROUP, c);
        else into(OFFLINE, c);
      }
      const used = new Set();
      for (const c of this.visibleContacts()) for (const g of c.groups || []) used.add(g);
      const names = [...groups.keys()].filter((n) => n !== OFFLINE).sort((a, b) => collator.compare(a, b));
      if (groups.has(OFFLINE)) names.push(OFFLINE);
      for (const name of names) {
        const items = this.sortContacts(this.uniqueRows(groups.get(name)));
        cats.push({ name, real: name !== OFFLINE && name !== NO_GROUP && used.has(name), items,
          online: items.filter((c) => this.online(c.show)).length });
      }

      let at = 0;
      if (pinnedCat) {
        cats.unshift(pinnedCat);
        at = 1;
      }
      const strangers = this.strangers();
      if (strangers.length) cats.splice(at, 0, { name: STRANGERS, stranger: true, items: strangers, online: 0 });
      const rooms = this.rooms();
      if (rooms.length) cats.splice(at, 0, { name: CHANNELS, channels: true, items: rooms, online: rooms.filter((r) => r.joined).length });
      if (bots.length) {
        const items = this.sortContacts(this.uniqueRows(bots));
        const cat = { name: BOTS, bots: true, items, online: items.filter((c) => this.online(c.show)).length };
        const off = cats.findIndex((c) => c.name === OFFLINE);
        if (off < 0) cats.push(cat);
        else cats.splice(off, 0, cat);
      }

      // 10. the user's order, permuted among the places the named categories hold
      const order = (this.settings.groupOrder || []).filter((n) => cats.some((c) => c.name === n));
      if (order.length) {
        const named = order.map((n) => cats.find((c) => c.name === n));
        let next = 0;
        for (let i = 0; i < cats.length; i++) {
          if (order.includes(cats[i].name)) cats[i] = named[next++];
        }
      }
      return cats;
    },

    // People in open one-to-one chats who are not on the account's roster.
    isStranger(acct, jid) {
      const r = this.rt[acct];
      if (!r) return false;
      const want = low(jid);
      return !(r.contacts || []).some((c) => low(c.jid) === want);
    },
    strangers() {
      const q = low(this.q.trim());
      const out = [];
      for (const t of this.tabs()) {
        if (t.c.kind === "muc" || t.jid.includes("/")) continue;
        if (this.acctFilter && this.acctFilter !== t.acct) continue;
        if (this.contactBot(t.jid)) continue;
        const own = bare((this.rt[t.acct] || {}).fullJid || (this.acct(t.acct) || {}).jid);
        if (low(t.jid) === low(own) || !this.isStranger(t.acct, t.jid)) continue;
        const name = t.c.name || t.jid;
        if (q && !low(name).includes(q) && !low(t.jid).includes(q)) continue;
        out.push({ acct: t.acct, jid: t.jid, name, show: "offline", status: "", groups: [], stranger: true });
      }
      return out;
    },

    uniqueRows(list) {
      const seen = new Set();
      return list.filter((c) => {
        const k = c.acct + "|" + low(c.jid);
        if (seen.has(k)) return false;
        seen.add(k);
        return true;
      });
    },

    // First and last name: "last, first" when the name has a comma, else the last word.
    contactNameParts(c) {
      const name = String(c.name || c.jid || "").trim();
      const comma = name.indexOf(",");
      if (comma >= 0) return { first: name.slice(comma + 1).trim(), last: name.slice(0, comma).trim() };
      const words = name.split(/\s+/).filter(Boolean);
      if (words.length < 2) return { first: words[0] || "", last: "" };
      return { first: words.slice(0, -1).join(" "), last: words[words.length - 1] };
    },
    sortContacts(list) {
      const how = this.settings.contactSort || "first-last";
      if (how === "unsorted") return list;
      const key = (c) => {
        if (how === "jid") return String(c.jid);
        const p = this.contactNameParts(c);
        if (how === "last-first") return p.last ? p.last + ", " + p.first : p.first;
        return p.first + " " + p.last;
      };
      const out = list.map((c) => ({ c, k: key(c) }))
        .sort((a, b) => collator.compare(a.k, b.k) || collator.compare(String(a.c.jid), String(b.c.jid)))
        .map((x) => x.c);
      return this.settings.contactSortDescending ? out.reverse() : out;
    },
    groupNames(acctId) {
      const names = new Set();
      for (const a of this.accounts) {
        if (acctId && a.id !== acctId) continue;
        for (const c of (this.rt[a.id] || {}).contacts || []) for (const g of c.groups || []) if (g) names.add(g);
      }
      return [...names].sort((a, b) => collator.compare(a, b));
    },

    // ---- the row menu ----
    // Anchored under a row's "More" button (right edges aligned) or at the pointer; it opens
    // upwards when it would run past the window's bottom, and never leaves the window.
    openCtx(ev, kind, item, inPinned) {
      if (ev && ev.preventDefault) ev.preventDefault();
      const W = 208, H = 280;
      const button = ev && ev.type !== "contextmenu" && ev.currentTarget && ev.currentTarget.getBoundingClientRect ? ev.currentTarget : null;
      let x, y, above;
      if (button) {
        const r = button.getBoundingClientRect();
        x = r.right - W;
        y = r.bottom + 4;
        above = r.top - 4;
      } else {
        x = ev ? ev.clientX : 8;
        y = ev ? ev.clientY : 8;
        above = y;
      }
      x = Math.max(8, Math.min(x, window.innerWidth - 216));
      if (y + H > window.innerHeight - 8) y = Math.max(8, above - H);
      this.ctx = { kind, item, pinned: !!inPinned, x, y };
      if (!this._ctxWatch) {
        this._ctxWatch = true;
        const close = () => { if (this.ctx) this.ctx = null; };
        window.addEventListener("scroll", close, true);
        window.addEventListener("resize", close);
        window.addEventListener("keydown", (e) => { if (e.key === "Escape") close(); });
        window.addEventListener("pointerdown", (e) => { if (!(e.target.closest && e.target.closest("[data-ctx-menu]"))) close(); }, true);
      }
    },
    ctxItems() {
      const c = this.ctx;
      if (!c) return [];
      const it = c.item;
      const key = it.acct + "|" + it.jid;
      const pinned = (this.settings.pins || []).includes(key);
      const pin = { label: pinned ? "Unpin" : "Pin to the top", run: () => this.ctxTogglePin(it.acct, it.jid) };
      if (c.kind === "room") {
        const joined = it.c && it.c.joined && this.conv(it.acct, it.jid);
        const out = [joined ? { label: "Open", run: () => this.select(it.acct, it.jid) } : { label: "Join", run: () => this.rowClick(it) }, pin];
        if (!joined) out.push({ label: "Forget room", danger: true, run: () => this.forgetRoom(it) });
        return out;
      }
      const ct = it.ct || it;
      const out = [
        { label: "Open chat", run: () => this.rowClick(it) },
        { label: ct.important ? "Remove favorite" : "Make a favorite", run: () => this.toggleContactStar({ ...ct, acct: it.acct }) },
        pin,
      ];
      if (c.pinned) {
        const move = (dir) => () => this.movePin(key, dir);
        out.push({ label: "Move up", run: move(-1) }, { label: "Move down", run: move(1) });
      }
      if (ct.stranger || this.isStranger(it.acct, it.jid)) {
        const name = ct.name && ct.name !== it.jid ? ct.name : "";
        out.push({ label: "Add to contacts…", run: () => this.openAddContact(it.acct, it.jid, name) });
      } else {
        out.push({ label: "Groups…", run: () => this.openGroups({ ...ct, acct: it.acct }) });
      }
      out.push({ label: "Set alias…", run: () => this.openAlias(it.acct, it.jid) });
      out.push({ label: "User info", run: () => this.openInfo(it.acct, it.jid) });
      return out;
    },
    ctxRun(entry) {
      this.ctx = null;
      entry.run();
    },
    ctxTogglePin(acct, jid) {
      return this.togglePin(acct, jid);
    },
    // Asks for the opposite of the person's star; a favourite rule may still mark them.
    async toggleContactStar(ct) {
      const res = await this.act(() => this.api("POST", "/api/contact/star", { account: ct.acct, jid: ct.jid, star: !ct.important }));
      if (res && ct.important && res.important) this.toast("Still a favorite through a rule in Settings → Favorites", "info");
    },

    // ---- category headers ----
    groupCollapsed(g) {
      if (this.q.trim()) return false;
      if (g.bots || g.name === BOTS) return this.botsCollapsed;
      return !!this.collapsed[g.name];
    },
    toggleContactGroup(g) {
      if (g.bots || g.name === BOTS) this.botsCollapsed = !this.botsCollapsed;
      else this.collapsed = { ...this.collapsed, [g.name]: !this.collapsed[g.name] };
    },
    moveGroup(name, dir) {
      const names = this.contactGroups().map((g) => g.name);
      const i = names.indexOf(name);
      const j = i + dir;
      if (i < 0 || j < 0 || j >= names.length) return;
      [names[i], names[j]] = [names[j], names[i]];
      this.keepGroupOrder(names);
    },
    groupDrop(onto) {
      const from = this.grpDrag;
      this.grpDrag = null;
      this.grpOver = null;
      const names = this.contactGroups().map((g) => g.name);
      if (!from || from === onto || !names.includes(from) || !names.includes(onto)) return;
      names.splice(names.indexOf(from), 1);
      names.splice(names.indexOf(onto), 0, from);
      this.keepGroupOrder(names);
    },
    keepGroupOrder(names) {
      this.settings.groupOrder = names;
      this.grpEpoch = (this.grpEpoch || 0) + 1;
      this.saveSettingsQuiet();
    },
    toggleHideOffline() {
      this.settings.hideOffline = !this.settings.hideOffline;
      this.saveSettingsQuiet();
    },
    saveSettingsQuiet() {
      return this.api("PUT", "/api/settings", this.settings).catch((err) => this.toast(err.message, "error"));
    },
    groupCountText(g) {
      if (g.name === OFFLINE || g.stranger) return String(g.items.length);
      return g.online + "/" + g.items.length;
    },
    async renameGroup(g) {
      const to = window.prompt(`Rename the group "${g.name}" to:`, g.name);
      if (to === null || !to.trim() || to.trim() === g.name) return;
      await this.sendGroupRename(g.name, to.trim());
    },
    async deleteGroup(g) {
      if (!window.confirm(`Delete the group "${g.name}"? The people in it stay in your contacts.`)) return;
      await this.sendGroupRename(g.name, "");
    },
    async sendGroupRename(group, to) {
      for (const a of this.accounts) {
        if (this.acctFilter && this.acctFilter !== a.id) continue;
        try {
          await this.api("POST", "/api/groups/rename", { account: a.id, group, to });
        } catch (err) {
          this.toast(err.message, "error");
          return;
        }
      }
    },
  };
});
