// The phone layout object. The phone screens come with their own part of the page; until then
// the phone page runs the core with these few members.
(function () {
  "use strict";
  window.VelkinShells = window.VelkinShells || {};
  window.VelkinShells.mobile = function mobile() {
    return {
      touch: true,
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
