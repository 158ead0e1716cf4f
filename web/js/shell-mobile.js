// The phone layout object: the phone page runs the core with these few members.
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
