// Layout picker: the first script of both pages, run before the style sheets and the body.
// The engine puts a marker script in front of this one when the page runs inside the desktop
// shell; a native window must keep the desktop layout whatever its width.
(function () {
  "use strict";
  var native = window.VELKIN_NATIVE === true;
  // Display modes and the choice between the desktop and the phone page build on this.
  void native;
})();
