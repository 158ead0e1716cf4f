// The desktop layout: a resizable contact sidebar (or a slim rail), conversation tabs that show
// what fits, the conversation area, and under the desktop shell the contacts window and the
// vertical chat column. Merged over the page core by app.js.
(function () {
  "use strict";
  const S = window.VelkinStore;
  const LIMITS = { side: [240, 520, 320], occ: [160, 420, 224] };
  const CHAT_GROUPS = ["Favorites", "Rooms", "People", "Not in contacts"];
  let measureCanvas = null;

  function clampStored(key, which) {
    const [lo, hi, def] = LIMITS[which];
    const n = Number(S.get(key, ""));
    if (!S.get(key, "") || !Number.isFinite(n)) return def;
    return Math.min(hi, Math.max(lo, Math.round(n)));
  }

  function textWidth(text) {
    if (!measureCanvas) measureCanvas = document.createElement("canvas");
    const ctx = measureCanvas.getContext("2d");
    ctx.font = "600 14px " + getComputedStyle(document.body).fontFamily;
    return ctx.measureText(text).width;
  }

  function lastMsg(c) {
    const msgs = (c && c.msgs) || [];
    return msgs.length ? msgs[msgs.length - 1] : null;
  }

  window.VelkinShells = window.VelkinShells || {};
  window.VelkinShells.desktop = function desktop() {
    const dock = new URLSearchParams(window.location.search).has("dock");
    return {
      compact: S.get("compact", "") === "1",
      rail: !dock && S.get("rail", "") === "1",
      contactW: 320,
      sideW: clampStored("sideW", "side"),
      occW: clampStored("occW", "occ"),
      resizing: null,
      widthLimits: LIMITS,
      chatQ: "",
      chatFilterOpen: false,
      chatGroupDrag: null,
      chatGroupOver: null,
      tabDrag: null,
      tabOver: null,
      tabBarW: 0,
      tabMenu: false,
      tabQ: "",
      tabSel: 0,
      tabUse: {},
      pinDrag: null,
      pinOver: null,

      shellInit() {
        this.$watch("compact", (v) => S.set("compact", v ? "1" : "0"));
      },

      // ---- widths ----
      observeContacts(el) {
        if (!el) return;
        new ResizeObserver(() => { this.contactW = el.getBoundingClientRect().width; }).observe(el);
      },
      contactActionVisible(which) {
        return this.contactW >= (which === "alerts" ? 340 : 380);
      },
      setWidth(which, w) {
        const [lo, hi] = LIMITS[which];
        const v = Math.min(hi, Math.max(lo, Math.round(Number(w) || 0)));
        if (which === "side") this.sideW = v;
        else this.occW = v;
        S.set(which === "side" ? "sideW" : "occW", v);
      },
      nudgeWidth(which, d) {
        this.setWidth(which, (which === "side" ? this.sideW : this.occW) + d);
      },
      resetWidth(which) {
        this.setWidth(which, LIMITS[which][2]);
      },
      gripKey(which, e) {
        if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
        e.preventDefault();
        const right = e.key === "ArrowRight" ? 16 : -16;
        this.nudgeWidth(which, which === "side" ? right : -right);
      },
      startResize(which, e) {
        e.preventDefault();
        const x0 = e.clientX;
        const w0 = which === "side" ? this.sideW : this.occW;
        this.resizing = which;
        document.body.style.cursor = "col-resize";
        const move = (ev) => {
          const dx = ev.clientX - x0;
          this.setWidth(which, which === "side" ? w0 + dx : w0 - dx);
        };
        const up = () => {
          this.resizing = null;
          document.body.style.cursor = "";
          window.removeEventListener("pointermove", move);
          window.removeEventListener("pointerup", up);
        };
        window.addEventListener("pointermove", move);
        window.addEventListener("pointerup", up);
      },

      // ---- contacts window and vertical chats ----
      docked() {
        return !this.dockMode && !!this.session.shell && !!this.settings.dockContacts;
      },
      async setDock(on) {
        this.toolsMenu = false;
        const ok = await this.act(() => this.api("POST", "/api/ui/dock", { on }));
        if (ok !== undefined) this.settings.dockContacts = on;
      },
      vertical() {
        return !this.dockMode && !!this.session.shell && !!this.settings.verticalChats && !!this.settings.dockContacts;
      },
      async setVertical(on) {
        this.toolsMenu = false;
        const ok = await this.act(() => this.api("POST", "/api/ui/vertical", { on }));
        if (ok === undefined) return;
        this.settings.verticalChats = on;
        this.settings.dockContacts = on;
        if (this.draft) {
          this.draft.verticalChats = on;
          this.draft.dockContacts = on;
        }
      },
      toggleChatFilter() {
        this.chatFilterOpen = !this.chatFilterOpen;
      },
      closeChatFilter() {
        this.chatFilterOpen = false;
      },
      chatGroupNames() {
        const saved = (this.settings.chatGroupOrder || []).filter((n) => CHAT_GROUPS.includes(n));
        return saved.concat(CHAT_GROUPS.filter((n) => !saved.includes(n)));
      },
      chatGroups() {
        const q = this.chatQ.trim().toLowerCase();
        const pins = new Set(this.settings.pins || []);
        const groups = {};
        for (const t of this.tabs()) {
          const name = this.chatName(t);
          if (q && !name.toLowerCase().includes(q) && !t.jid.toLowerCase().includes(q)) continue;
          let g = "Not in contacts";
          if (pins.has(this.tkey(t))) g = "Favorites";
          else if (t.c.kind === "muc") g = "Rooms";
          else if (this.contactOf(t.acct, t.jid)) g = "People";
          (groups[g] = groups[g] || []).push(t);
        }
        return this.chatGroupNames().filter((n) => groups[n]).map((n) => ({ name: n, items: groups[n] }));
      },
      saveQuietly() {
        return this.api("PUT", "/api/settings", this.settings).catch((err) => this.toast(err.message, "error"));
      },
      moveChatGroup(name, dir) {
        const all = this.chatGroupNames();
        const visible = this.chatGroups().map((g) => g.name);
        const vi = visible.indexOf(name);
        const other = visible[vi + dir];
        if (vi < 0 || !other) return;
        const a = all.indexOf(name);
        const b = all.indexOf(other);
        [all[a], all[b]] = [all[b], all[a]];
        this.settings.chatGroupOrder = all;
        this.saveQuietly();
      },
      chatGroupDragStart(e, name) {
        this.chatGroupDrag = name;
        if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
      },
      dropChatGroup(onto) {
        const from = this.chatGroupDrag;
        this.chatGroupDrag = null;
        this.chatGroupOver = null;
        if (!from || from === onto || !CHAT_GROUPS.includes(onto)) return;
        const all = this.chatGroupNames().filter((n) => n !== from);
        all.splice(all.indexOf(onto), 0, from);
        this.settings.chatGroupOrder = all;
        this.saveQuietly();
      },
      chatLast(t) {
        const m = lastMsg(t.c);
        if (!m) return "";
        let who = "";
        if (m.out) who = "You: ";
        else if (t.c.kind === "muc" && m.from) who = String(m.from).split(/\s+/)[0] + ": ";
        const body = m.body ? String(m.body).slice(0, 70) : "Attachment";
        const text = who + body;
        return this.maskText(text);
      },
      chatTitle(t) {
        let s = this.chatName(t);
        const contact = this.contactOf(t.acct, t.jid);
        if (t.c.kind !== "muc" && contact) {
          s += " — " + this.showLabel(contact.show);
          if (contact.status) s += " · " + contact.status;
        }
        if (t.c.unread) s += " · " + t.c.unread + " new";
        return s;
      },
      chatTime(t) {
        const at = this.tabRecent(t);
        if (!at) return "";
        const d = new Date(at);
        const now = new Date(this.presenceNow);
        const day = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
        const diff = Math.round((day(now) - day(d)) / 86400000);
        const loc = this.dateLocale || undefined;
        if (diff <= 0) return d.toLocaleTimeString(loc, { hour: "numeric", minute: "2-digit" });
        if (diff === 1) return "Yesterday";
        if (diff < 7) return d.toLocaleDateString(loc, { weekday: "short" });
        return d.toLocaleDateString(loc, { month: "short", day: "numeric" });
      },

      // ---- tab bar ----
      tabObserve(el) {
        if (!el) return;
        new ResizeObserver(() => { this.tabBarW = el.getBoundingClientRect().width; }).observe(el);
      },
      tabRecent(t) {
        const m = lastMsg(t.c);
        const mt = m ? Date.parse(m.ts) || 0 : 0;
        return Math.max(this.tabUse[this.tkey(t)] || 0, t.c.last || 0, mt);
      },
      tabEst(t) {
        let w = textWidth(this.chatName(t)) + 70;
        if (t.c.unread) w += 26;
        return Math.min(w, 192) + 2;
      },
      tabsShown() {
        const all = this.tabs();
        if (!this.tabBarW || all.length < 2) return all;
        const room = (this.tabBarW - 24) * 0.97;
        let sum = 14;
        for (const t of all) sum += this.tabEst(t);
        if (sum <= room) return all;
        const pins = new Set(this.settings.pins || []);
        const rank = (t) => (this.isActive(t.acct, t.jid) ? 0 : pins.has(this.tkey(t)) ? 1 : t.c.unread ? 2 : 3);
        const ranked = all.map((t, i) => ({ t, i, r: rank(t), at: this.tabRecent(t) }));
        ranked.sort((a, b) => a.r - b.r || (a.r >= 2 ? b.at - a.at : a.i - b.i));
        let budget = room - 76 - 14;
        const keep = new Set();
        for (const x of ranked) {
          const w = this.tabEst(x.t);
          if (x.r === 0 || w <= budget) {
            keep.add(x.i);
            budget -= w;
          }
        }
        return all.filter((_, i) => keep.has(i));
      },
      tabsHidden() {
        const shown = new Set(this.tabsShown().map((t) => this.tkey(t)));
        return this.tabs().filter((t) => !shown.has(this.tkey(t)));
      },
      hiddenBadge() {
        const hidden = this.tabsHidden();
        const n = hidden.reduce((s, t) => s + (t.c.unread || 0), 0);
        let cls = "bg-indigo-500";
        if (hidden.some((t) => t.c.mentions)) cls = "bg-red-500";
        else if (hidden.some((t) => t.c.vipUnread)) cls = "bg-amber-500";
        return { n, cls };
      },
      tabList() {
        const q = this.tabQ.trim().toLowerCase();
        return this.tabs()
          .filter((t) => !q || this.chatName(t).toLowerCase().includes(q) || t.jid.toLowerCase().includes(q))
          .sort((a, b) => this.tabRecent(b) - this.tabRecent(a));
      },
      tabMenuOpen() {
        this.tabMenu = true;
        this.tabQ = "";
        this.tabSel = 0;
        setTimeout(() => this.$refs.tabFind && this.$refs.tabFind.focus(), 30);
      },
      tabMenuKey(e) {
        const n = this.tabList().length;
        if (e.key === "ArrowDown") {
          e.preventDefault();
          this.tabSel = Math.min(n - 1, this.tabSel + 1);
        } else if (e.key === "ArrowUp") {
          e.preventDefault();
          this.tabSel = Math.max(0, this.tabSel - 1);
        } else if (e.key === "Enter") {
          const t = this.tabList()[this.tabSel];
          if (t) this.tabPick(t);
        } else if (e.key === "Escape") {
          e.stopPropagation();
          this.tabMenu = false;
        }
      },
      tabPick(t) {
        this.tabMenu = false;
        this.select(t.acct, t.jid);
      },
      tabClass(t) {
        const open = this.isActive(t.acct, t.jid);
        const cls = [];
        if (t.c.vipUnread && !open) cls.push("vip-tab", "vip-" + (t.c.vipColor || "amber"));
        if (t.c.kind === "muc") cls.push(open ? "border-t-sky-500 text-sky-700 dark:text-sky-300" : "text-sky-700 dark:text-sky-400");
        else cls.push(open ? "border-t-indigo-500 text-indigo-700 dark:text-indigo-300" : "text-indigo-700 dark:text-indigo-400");
        if (open) cls.push("border-t-[3px] font-semibold bg-white dark:bg-zinc-950");
        return cls.join(" ");
      },
      dragStart(e, t) {
        this.tabDrag = this.tkey(t);
        if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
      },
      canDrop(t) {
        const k = this.tabDrag && this.splitKey(this.tabDrag);
        const from = k && this.conv(k.acct, k.jid);
        return !!from && (from.kind === "muc") === (t.c.kind === "muc");
      },
      dragOver(e, t) {
        if (!this.canDrop(t)) return;
        e.preventDefault();
        this.tabOver = this.tkey(t);
      },
      dropTab(t) {
        const from = this.tabDrag;
        const onto = this.tkey(t);
        const ok = this.canDrop(t);
        this.tabDrag = null;
        this.tabOver = null;
        if (!ok || !from || from === onto) return;
        const order = this.order.slice();
        const fromLeft = order.indexOf(from) < order.indexOf(onto);
        order.splice(order.indexOf(from), 1);
        order.splice(order.indexOf(onto) + (fromLeft ? 1 : 0), 0, from);
        this.order = order;
        this.api("POST", "/api/tabs/order", { order }).catch(() => {});
      },

      // ---- rail and pins ----
      toggleRail() {
        if (this.dockMode) return;
        this.rail = !this.rail;
        this.statusOpen = false;
        S.set("rail", this.rail ? "1" : "0");
      },
      railItems() {
        const items = [];
        const seen = new Set();
        for (const key of this.settings.pins || []) {
          const k = this.splitKey(key);
          if (!k) continue;
          const contact = this.contactOf(k.acct, k.jid);
          const c = this.conv(k.acct, k.jid);
          const acc = this.acct(k.acct);
          const room = acc && (acc.rooms || []).find((r) => r.jid === k.jid);
          if (!contact && !c && !room) continue;
          seen.add(key);
          const muc = c ? c.kind === "muc" : !!room;
          items.push({
            key, acct: k.acct, jid: k.jid, name: (contact && contact.name) || (c && c.name) || this.localPart(k.jid),
            muc, av: muc ? "" : (contact && contact.avatar) || "", show: contact ? contact.show : "",
            status: contact ? contact.status : "", unread: c ? c.unread || 0 : 0, mentions: c ? c.mentions || 0 : 0,
            vip: c && c.vipUnread ? c.vipColor || "amber" : "", pinned: true,
          });
        }
        let first = true;
        for (const t of this.tabs()) {
          const key = this.tkey(t);
          if (seen.has(key)) continue;
          const contact = this.contactOf(t.acct, t.jid);
          items.push({
            key, acct: t.acct, jid: t.jid, name: this.chatName(t), muc: t.c.kind === "muc", av: this.tabAv(t),
            show: this.tabShow(t), status: contact ? contact.status : "", unread: t.c.unread || 0, mentions: t.c.mentions || 0,
            vip: t.c.vipUnread ? t.c.vipColor || "amber" : "", pinned: false, divider: first && items.length > 0,
          });
          first = false;
        }
        return items;
      },
      railOpen(it) {
        if (this.conv(it.acct, it.jid)) return this.select(it.acct, it.jid);
        const acc = this.acct(it.acct);
        const room = acc && (acc.rooms || []).find((r) => r.jid === it.jid);
        if (room) return this.joinListedRoom(it.acct, it.jid);
        return this.openChat(it.acct, it.jid);
      },
      tabShow(t) {
        if (t.c.kind === "muc") return "";
        const contact = this.contactOf(t.acct, t.jid);
        return contact ? contact.show || "offline" : "";
      },
      tabAv(t) {
        if (t.c.kind === "muc") return "";
        const contact = this.contactOf(t.acct, t.jid);
        return (contact && contact.avatar) || t.c.avatar || "";
      },
      pinDragStart(e, k) {
        this.pinDrag = k;
        if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
      },
      pinDrop(k) {
        const from = this.pinDrag;
        this.pinDrag = null;
        this.pinOver = null;
        if (!from || from === k) return;
        const pins = (this.settings.pins || []).slice();
        if (!pins.includes(from) || !pins.includes(k)) return;
        const fromLeft = pins.indexOf(from) < pins.indexOf(k);
        pins.splice(pins.indexOf(from), 1);
        pins.splice(pins.indexOf(k) + (fromLeft ? 1 : 0), 0, from);
        this.setPins(pins);
      },

      // ---- message box grip ----
      dragComposer(e) {
        e.preventDefault();
        const y0 = e.clientY;
        const h0 = this.composerMin;
        const move = (ev) => {
          this.composerMin = Math.min(window.innerHeight * 0.6, Math.max(24, h0 + (y0 - ev.clientY)));
          this.fitComposer();
        };
        const up = () => {
          window.removeEventListener("pointermove", move);
          window.removeEventListener("pointerup", up);
          S.set("composerMin", Math.round(this.composerMin));
        };
        window.addEventListener("pointermove", move);
        window.addEventListener("pointerup", up);
      },

      // ---- tools menu and rail buttons ----
      toolItems() {
        const items = [];
        if (!this.contactActionVisible("alerts")) items.push({ label: "Alerts", icon: "bell", run: () => this.toggleAlerts() });
        if (!this.contactActionVisible("reminders")) items.push({ label: "Reminders", icon: "alarm-clock", run: () => this.openReminders() });
        if (this.accounts.length) items.push({ label: "Accounts…", icon: "users", run: () => this.openAccounts() });
        if (this.accounts.length) items.push({ label: "Profile picture…", icon: "circle-user", run: () => this.openProfile() });
        items.push({ label: "Settings", icon: "settings", hint: this.keyHint("⌘,"), run: () => this.openSettings() });
        const fired = (this.settings.reminders || []).filter((r) => r.fired && !r.done).length;
        items.push({ label: fired ? `Saved (${fired})` : "Saved", icon: "bookmark", run: () => this.openSavedPage() });
        items.push({ label: "Help & FAQ", icon: "circle-help", hint: "/help", run: () => this.openHelp() });
        if (!this.session.shell) {
          items.push({ label: "About Velkin", icon: "info", hint: "/about", run: () => this.openAbout() });
          if (!this.session.serverMode) items.push({ label: "Check for updates…", icon: "refresh-cw", run: () => { this.openAbout(); this.checkUpdate(); } });
          items.push({ label: "Activity log", icon: "scroll-text", run: () => this.openNlogModal() });
          items.push({ label: "Attachments", icon: "paperclip", run: () => this.openAttachments() });
          items.push({ label: "Uploaded images", icon: "images", run: () => this.openUploads() });
          items.push({ label: "Search messages", icon: "search", hint: this.keyHint("⇧⌘F"), run: () => this.openSearch("all") });
          items.push({ label: "Jump to a chat", icon: "square-arrow-out-up-right", hint: this.keyHint("⌘K"), run: () => this.openSwitcher() });
        }
        return items;
      },
      railButtons() {
        return [
          { label: this.keyHint("Jump to a chat (⌘K)"), icon: "square-arrow-out-up-right", run: () => this.openSwitcher() },
          { label: this.keyHint("Search messages (⇧⌘F)"), icon: "search", run: () => this.openSearch("all") },
          { label: "Reminders", icon: "alarm-clock", run: () => this.openReminders() },
          { label: "Help & FAQ", icon: "circle-help", run: () => this.openHelp() },
          { label: "Activity log", icon: "scroll-text", run: () => this.openNlogModal() },
          { label: "Attachments", icon: "paperclip", run: () => this.openAttachments() },
          { label: "Uploaded images", icon: "images", run: () => this.openUploads() },
          { label: "Settings", icon: "settings", run: () => this.openSettings() },
        ];
      },

      // ---- the sidebar's lists: the contact list's categories as rows ----
      sideGroups() {
        return this.contactGroups().map((g) => ({
          ...g,
          rows: g.items.map((it) => (it.room
            ? { room: true, acct: it.acct, jid: it.jid, c: it.c, key: it.acct + "|" + it.jid }
            : { room: false, acct: it.acct, jid: it.jid, ct: it, key: it.acct + "|" + it.jid, c: this.conv(it.acct, it.jid) })),
        }));
      },
      groupCount(g) {
        return this.groupCountText(g);
      },
      rowClick(row) {
        // the contacts window asks the main window to open whatever was clicked
        if (this.dockMode) return this.select(row.acct, row.jid);
        if (row.room) {
          if (row.c.joined && this.conv(row.acct, row.jid)) return this.select(row.acct, row.jid);
          return this.joinListedRoom(row.acct, row.jid);
        }
        if (this.conv(row.acct, row.jid)) return this.select(row.acct, row.jid);
        return this.openChat(row.acct, row.jid);
      },
    };
  };
})();
