// The phone layout object: one screen at a time (the chat list, a conversation, or a page or
// sheet above them), moved through with the phone's own back gesture by way of the browser
// history, touch gestures on message and contact rows, and the registry's slots (mobile-hooks.js)
// for the tabs, header buttons, sheet rows and Settings rows.
(function () {
  "use strict";
  const LONG_PRESS_MS = 450;
  const MOVE_PX = 10;
  const REPLY_PX = 64;
  const REPLY_FOLLOW = 0.6;
  const REPLY_MAX_PX = 0.6 * 89.6;
  const PANEL_BUTTON_PX = 76;
  const SWALLOW_MS = 400;
  const DOUBLE_TAP_MS = 320;
  // a touch that starts on one of these inside a message row is theirs, not a gesture
  const OWN_TOUCH = "a, button, input, textarea, select, img, video, [data-dev], [data-val], [contenteditable]";
  const PAGES = ["settings", "info"];
  // sheets about the open conversation, which go when it does
  const CHAT_SHEETS = ["message", "participants", "room"];

  const vibrate = (ms) => {
    try {
      if (navigator.vibrate) navigator.vibrate(ms);
    } catch {
      // a device that cannot vibrate just doesn't
    }
  };

  window.VelkinShells = window.VelkinShells || {};
  window.VelkinShells.mobile = function mobile() {
    // history bookkeeping, per page and never drawn, so kept out of the reactive state
    const nav = { layers: [], selfPops: 0, afterPops: [] };
    // the gesture in progress and the open swipe panel
    let press = null;
    let panel = null;
    let swallowUntil = 0;
    let lastTap = 0;

    return {
      touch: true,
      compact: false,
      rail: false,
      screen: "list",
      pushState: "unknown",
      wide: false,
      settingsOpen: false,
      sheet: null,
      slotVersion: 0,

      // the phone's own keyboard checks spelling; the page's checker stays off here
      spellEngine() {
        return "browser";
      },

      // ---- the extension points (mobile-hooks.js) as the screens draw and run them ----
      slot(name, ctx) {
        void this.slotVersion;  // a registry change draws the slot again
        return window.VelkinMobile.items(name, this, ctx);
      },
      itemLabel(it, ctx) {
        return typeof it.label === "function" ? it.label(this, ctx) : it.label;
      },
      itemFill(it, ctx) {
        return typeof it.fill === "function" ? !!it.fill(this, ctx) : !!it.fill;
      },
      itemBadge(it) {
        if (typeof it.badge !== "function") return 0;
        try {
          return Number(it.badge(this)) || 0;
        } catch (err) {
          console.error("VelkinMobile: " + it.id + " badge", err);
          return 0;
        }
      },
      runItem(it, ctx) {
        try {
          const done = typeof it.run === "function" ? it.run(this, ctx) : undefined;
          if (done && typeof done.catch === "function") done.catch((err) => this.itemFailed(it, err));
        } catch (err) {
          this.itemFailed(it, err);
        }
      },
      itemFailed(it, err) {
        console.error("VelkinMobile: " + it.id, err);
        this.toast("That did not work: " + (err && err.message ? err.message : String(err)), "error");
      },
      hook(name, ...args) {
        window.VelkinMobile.emit(name, this, ...args);
      },
      useDesktop() {
        try {
          window.localStorage.setItem("velkin.shell", "desktop");
        } catch {
          // the query below carries the choice
        }
        window.location.replace("/?shell=desktop" + (window.location.hash || ""));
      },

      // ---- navigation through the browser history ----
      // The layer stack holds the kinds of the history entries opened above the current screen.
      // A history move the layout makes itself comes back as a back event it must ignore: those
      // are counted, and what has to wait for them (a push) runs once the last has arrived.
      navState() {
        return { layers: nav.layers.slice(), selfPops: nav.selfPops, queued: nav.afterPops.length };
      },
      pushEntry(kind) {
        const push = () => history.pushState({ velkin: kind }, "");
        if (nav.selfPops > 0) nav.afterPops.push(push);
        else push();
      },
      openLayer(kind) {
        nav.layers.push(kind);
        this.pushEntry(kind);
      },
      unwind(kind) {
        const at = nav.layers.lastIndexOf(kind);
        if (at < 0) return;
        const n = nav.layers.length - at;
        nav.layers.splice(at);
        nav.selfPops++;
        history.go(-n);
      },
      onBack() {
        if (nav.selfPops > 0) {
          nav.selfPops--;
          if (nav.selfPops === 0 && nav.afterPops.length) {
            const queued = nav.afterPops.splice(0);
            for (const fn of queued) fn();
          }
          return;
        }
        const kind = nav.layers.pop();
        if (kind === "lightbox") this.lightbox = null;
        else if (kind === "sheet") this.sheet = null;
        else if (kind === "detail") this.settingsOpen = false;
        else if (kind === "modal") {
          this.closeModal();
          // a dialog that must be answered (a server's certificate) stays, and so does its entry
          if (this.modal) this.openLayer("modal");
        } else this.leaveChat();
      },
      back() {
        history.back();
      },

      // called by the core after every select (the start-up restore selects nothing here)
      afterSelect() {
        this.goChat();
      },
      goChat() {
        if (this.screen === "chat") return;
        this.screen = "chat";
        this.hook("chatOpen", this.active);
        if (this.wide) return;
        const push = () => history.pushState({ velkin: "chat" }, "");
        if (nav.layers.length) {
          // a chat opened from a page (Info, then Message): that page's entries go first, in one
          // step, and the chat's entry follows once the browser has moved back
          const n = nav.layers.length;
          nav.layers = [];
          nav.afterPops.push(push);
          nav.selfPops++;
          history.go(-n);
        } else if (nav.selfPops > 0) {
          nav.afterPops.push(push);
        } else {
          push();
        }
      },
      leaveChat() {
        if (this.screen !== "chat") return;
        const was = this.active;
        if (was && this.cur()) this.saveView();
        this.screen = "list";
        this.active = null;
        this.pushFocus();
        this.hook("chatClose", was);
      },
      // The conversation on screen went away under it (closed on another device, or its
      // account removed): the list comes back. The chat's history entry lies below any layers
      // opened above it, so the history steps back past all of them and puts the layers that
      // stay open back on top; the sheets about that chat close with it.
      chatGone() {
        const was = this.active;
        this.screen = "list";
        this.active = null;
        this.pushFocus();
        this.hook("chatClose", was);
        if (this.wide) return;
        const depth = nav.layers.length + 1;
        const kept = nav.layers.filter((kind) => kind !== "sheet" || !this.sheet || !CHAT_SHEETS.includes(this.sheet.kind));
        nav.layers = kept.slice();
        if (kept.length < depth - 1) this.sheet = null;
        nav.afterPops.push(() => {
          for (const kind of kept) history.pushState({ velkin: kind }, "");
        });
        nav.selfPops++;
        history.go(-depth);
      },

      // ---- pages: Settings and Info are full screens, every other dialog a card ----
      isPage() {
        return PAGES.includes(this.modal);
      },
      openSection(tab) {
        this.settingsTab = tab;
        this.settingsOpen = true;
        this.openLayer("detail");
      },
      settingsLabel() {
        return this.settingsOpen ? this.settingsTabLabel(this.settingsTab) : "Settings";
      },

      // ---- the bottom sheets ----
      openSheetKind(kind, extra = {}) {
        this.sheet = { kind, view: "main", ...extra };
      },
      openParticipants() {
        this.openSheetKind("participants");
      },
      openContactSheet(acct, jid) {
        vibrate(15);
        this.openSheetKind("contact", { acct, jid });
      },
      openSheet(m) {
        if (!m || !m.uid || m.deleted || m.system) return;
        vibrate(15);
        this.openSheetKind("message", { uid: m.uid });
      },
      closeSheet() {
        if (this.sheet) history.back();
      },
      sheetMsg() {
        const s = this.sheet;
        const c = this.cur();
        if (!s || s.kind !== "message" || !c) return null;
        return (c.msgs || []).find((m) => m.uid === s.uid) || null;
      },
      sheetSender(m) {
        if (!m) return "";
        if (m.out) return "You";
        return this.senderName(m) || this.chatName({ acct: this.active.acct, jid: this.active.jid });
      },
      sheetContact() {
        const s = this.sheet;
        if (!s || s.kind !== "contact") return null;
        const ct = ((this.rt[s.acct] || {}).contacts || []).find((c) => c.jid === s.jid);
        return { acct: s.acct, jid: s.jid, name: (ct && ct.name) || s.jid, important: ct ? ct.important : false, avatar: ct ? ct.avatar : "", show: ct ? ct.show : "offline" };
      },
      sheetTime(m) {
        return this.msgClock(m);
      },
      sheetPreview(m) {
        return String((m && m.body) || "").slice(0, 80);
      },
      // a sheet row's action runs with the sheet closed (its history entry goes first)
      sheetDo(fn) {
        this.sheet = null;
        return fn();
      },
      sheetRun(it, ctx) {
        if (!it.keepOpen) this.sheet = null;
        this.runItem(it, ctx);
      },

      // ---- the picture viewer ----
      closeLightbox() {
        if (this.lightbox && this.lightbox.open) history.back();
      },
      lightboxTap() {
        const now = Date.now();
        const lb = this.lightbox;
        if (now - lastTap > DOUBLE_TAP_MS || !lb) {
          lastTap = now;
          return;
        }
        lastTap = 0;
        if (!lb.original || lb.original === lb.medium) return;
        const toOriginal = lb.src !== lb.original;
        this.lightbox = { ...lb, src: toOriginal ? lb.original : lb.medium || lb.src, big: toOriginal };
      },
      lightboxHint() {
        const lb = this.lightbox;
        if (!lb || !lb.original || lb.original === lb.medium) return "";
        return "Double-tap for " + (lb.src === lb.original ? "a smaller picture" : "the original size") + ". Pinch to zoom.";
      },

      // ---- the list screen ----
      phoneGroups() {
        return this.contactGroups().filter((g) => !g.channels).map((g) => ({
          ...g,
          rows: g.items.map((ct) => ({ ct, acct: ct.acct, jid: ct.jid, key: ct.acct + "|" + ct.jid, c: this.conv(ct.acct, ct.jid) })),
        }));
      },
      tapContact(row) {
        if (this.conv(row.acct, row.jid)) return this.select(row.acct, row.jid);
        return this.openChat(row.acct, row.jid);
      },
      tapRoom(room) {
        if (room.joined && this.conv(room.acct, room.jid)) return this.select(room.acct, room.jid);
        return this.joinListedRoom(room.acct, room.jid);
      },
      roomLine(room) {
        if (!room.joined) return "Tap to join";
        const c = room.c || {};
        return (c.occupants || []).length + " here" + (c.subject ? " · " + c.subject : "");
      },

      // ---- start: history, hooks, gestures, width and the visual viewport ----
      watchBack() {
        this.$watch("sheet", (now, before) => {
          if (now && !before) this.openLayer("sheet");
          else if (!now && before) {
            this.unwind("sheet");
            this.statusOpen = false;
          }
        });
        this.$watch("statusOpen", (open) => {
          if (open && !this.sheet) this.openSheetKind("status");
          else if (!open && this.sheet && this.sheet.kind === "status") this.sheet = null;
        });
        this.$watch("lightbox", (now, before) => {
          const on = !!(now && now.open);
          const was = !!(before && before.open);
          if (on && !was) this.openLayer("lightbox");
          else if (!on && was) this.unwind("lightbox");
        });
        this.$watch(() => this.screen === "chat" && !this.cur(), (gone) => {
          if (gone) this.chatGone();
        });
        this.$watch("modal", (now, before) => {
          if (now && !before) {
            this.settingsOpen = false;
            this.openLayer("modal");
          } else if (!now && before) {
            this.settingsOpen = false;
            this.unwind("modal");
          }
        });
        window.addEventListener("popstate", () => this.onBack());
        document.addEventListener("visibilitychange", () => this.hook(document.visibilityState === "hidden" ? "pause" : "resume"));
        window.addEventListener("online", () => this.hook("online"));
        window.addEventListener("offline", () => this.hook("offline"));
        window.VelkinMobile.onChange(() => { this.slotVersion++; });
        this.hook("boot");
        this.watchGestures();

        const wideQuery = window.matchMedia("(min-width: 700px)");
        this.wide = wideQuery.matches;
        wideQuery.addEventListener("change", (ev) => { this.wide = ev.matches; });

        const vv = window.visualViewport;
        if (vv) {
          const fit = () => {
            document.documentElement.style.setProperty("--vvh", vv.height + "px");
            if (vv.offsetTop > 0) window.scrollTo(0, 0);
          };
          vv.addEventListener("resize", fit);
          vv.addEventListener("scroll", fit);
          fit();
        }
      },

      // ---- touch gestures: long press, reply swipe, the action swipe panel ----
      gestureTarget(ev) {
        const el = ev.target instanceof Element ? ev.target : null;
        if (!el) return null;
        const row = el.closest("[data-uid]");
        if (row && (this.screen === "chat" || this.wide)) {
          if (el.closest(OWN_TOUCH)) return null;
          const c = this.cur();
          const m = c && (c.msgs || []).find((x) => x.uid === row.getAttribute("data-uid"));
          return m ? { kind: "message", row, m } : null;
        }
        const contact = el.closest("[data-ckey]");
        if (contact && (this.screen === "list" || this.wide)) {
          const k = this.splitKey(contact.getAttribute("data-ckey") || "");
          return k ? { kind: "contact", row: contact, acct: k.acct, jid: k.jid } : null;
        }
        return null;
      },
      swipeable(m) {
        return !!m && !!m.uid && !m.deleted && !m.system && !m.ai;
      },
      closePanel(animate = true) {
        if (!panel) return;
        const { row, el } = panel;
        panel = null;
        row.style.transition = animate ? "transform 0.18s ease" : "";
        row.style.transform = "";
        setTimeout(() => el.remove(), animate ? 200 : 0);
      },
      makePanel(row, m) {
        const el = document.createElement("div");
        el.setAttribute("data-swipe-panel", "");
        el.style.cssText = "position:absolute;top:0;bottom:0;left:100%;display:flex;";
        const unsaved = !!m.noSave;
        const buttons = [
          { label: unsaved ? "Off screen" : "Don't save", icon: "eye-off", bg: "#e11d48", run: () => this.forgetMsg(m, unsaved) },
          { label: "More", icon: "ellipsis", bg: "#71717a", run: () => this.openSheet(m) },
        ];
        for (const b of buttons) {
          const btn = document.createElement("button");
          btn.type = "button";
          btn.setAttribute("data-swipe-action", b.label);
          btn.style.cssText = "width:" + PANEL_BUTTON_PX + "px;background:" + b.bg +
            ";color:#fff;font-size:11px;font-weight:600;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:4px;border:0;";
          const icon = document.createElement("span");
          icon.className = "ico h-5 w-5";
          const name = b.icon.replace(/(^|-)(\w)/g, (_, _d, ch) => ch.toUpperCase());
          const node = window.lucide && window.lucide.icons && window.lucide.icons[name];
          if (node) {
            const svg = window.lucide.createElement(node);
            svg.removeAttribute("width");
            svg.removeAttribute("height");
            icon.appendChild(svg);
          }
          const text = document.createElement("span");
          text.textContent = b.label;
          btn.append(icon, text);
          btn.addEventListener("click", (ev) => {
            ev.stopPropagation();
            this.closePanel();
            b.run();
          });
          el.appendChild(btn);
        }
        row.appendChild(el);
        return { row, el, m, run: buttons[0].run, width: PANEL_BUTTON_PX * buttons.length };
      },
      watchGestures() {
        const reset = () => {
          if (!press) return;
          clearTimeout(press.timer);
          if (press.mode === "reply") {
            press.row.style.transition = "transform 0.18s ease";
            press.row.style.transform = "";
          }
          if (press.mode === "action" && press.panel) {
            press.row.style.transition = "";
            press.row.style.transform = "";
            press.panel.el.remove();
            if (panel === press.panel) panel = null;
          }
          press = null;
        };
        window.addEventListener("pointerdown", (ev) => {
          if (ev.pointerType !== "touch") return;
          if (panel && !panel.el.contains(ev.target)) this.closePanel();
          if (this.modal || this.sheet || (this.lightbox && this.lightbox.open)) return;
          const target = this.gestureTarget(ev);
          if (!target) return;
          press = { ...target, x: ev.clientX, y: ev.clientY, mode: "", fired: false, panel: null, dx: 0 };
          press.timer = setTimeout(() => {
            if (!press || press.mode) return;
            press.fired = true;
            if (press.kind === "message") this.openSheet(press.m);
            else this.openContactSheet(press.acct, press.jid);
          }, LONG_PRESS_MS);
        }, { capture: true, passive: true });
        window.addEventListener("pointermove", (ev) => {
          if (!press || press.fired || ev.pointerType !== "touch") return;
          const dx = ev.clientX - press.x;
          const dy = ev.clientY - press.y;
          if (!press.mode) {
            if (Math.abs(dy) > MOVE_PX) return reset();
            if (dx < -MOVE_PX) clearTimeout(press.timer);
            if (press.kind !== "message" || Math.abs(dy) >= 20) return;
            if (dx > MOVE_PX) {
              clearTimeout(press.timer);
              press.mode = "reply";
            } else if (dx < -MOVE_PX && this.swipeable(press.m)) {
              if (panel) this.closePanel(false);
              press.mode = "action";
              press.panel = this.makePanel(press.row, press.m);
            } else return;
          }
          press.dx = dx;
          press.row.style.transition = "";
          if (press.mode === "reply") {
            press.row.style.transform = "translateX(" + Math.min(Math.max(dx, 0) * REPLY_FOLLOW, REPLY_MAX_PX) + "px)";
          } else if (press.mode === "action") {
            const pull = Math.min(Math.max(-dx, 0), press.panel.width + 90);
            press.row.style.transform = "translateX(" + -pull + "px)";
          }
        }, { capture: true, passive: true });
        window.addEventListener("pointerup", (ev) => {
          if (!press || ev.pointerType !== "touch") return;
          const p = press;
          clearTimeout(p.timer);
          press = null;
          if (p.fired) swallowUntil = Date.now() + SWALLOW_MS;
          if (p.mode === "reply") {
            p.row.style.transition = "transform 0.18s ease";
            p.row.style.transform = "";
            if (p.dx >= REPLY_PX && !p.m.deleted && !p.m.system && !p.m.ai) {
              vibrate(10);
              this.startReply(p.m);
            }
          } else if (p.mode === "action") {
            const pull = -p.dx;
            const w = p.panel.width;
            p.row.style.transition = "transform 0.18s ease";
            if (pull >= w + 70) {
              p.row.style.transform = "";
              setTimeout(() => p.panel.el.remove(), 200);
              p.panel.run();
            } else if (pull >= w / 2) {
              p.row.style.transform = "translateX(" + -w + "px)";
              panel = p.panel;
            } else {
              p.row.style.transform = "";
              setTimeout(() => p.panel.el.remove(), 200);
            }
          }
        }, { capture: true, passive: true });
        window.addEventListener("pointercancel", (ev) => {
          if (ev.pointerType === "touch") reset();
        }, { capture: true, passive: true });
        // the finger lifted after a long press must not also press what lies under it
        window.addEventListener("click", (ev) => {
          if (swallowUntil && Date.now() <= swallowUntil) {
            swallowUntil = 0;
            ev.preventDefault();
            ev.stopPropagation();
          }
        }, { capture: true });
        window.addEventListener("contextmenu", (ev) => {
          if (ev.target instanceof Element && ev.target.closest("[data-uid], [data-ckey]")) ev.preventDefault();
        }, { capture: true });
        window.addEventListener("scroll", () => {
          if (panel) this.closePanel();
        }, { capture: true, passive: true });
      },
    };
  };
})();
