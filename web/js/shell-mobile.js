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
