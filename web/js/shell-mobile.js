// The phone layout object: the phone page runs the core with these few members.
(function () {
  "use strict";
  window.VelkinShells = window.VelkinShells || {};
  window.VelkinShells.mobile = function mobile() {
    return {
      touch: true,
      // the phone's own keyboard checks spelling; the page's checker stays off here
      spellEngine() {
        return "browser";
      },
      shellInit() {
        window.VelkinMobile.onChange(() => { this.slotVersion++; });
      },

      // ---- the extension points (mobile-hooks.js) as the screens draw and run them ----
      slotVersion: 0,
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
    };
  };
})();
