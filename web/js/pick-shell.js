// Layout picker: the first script of both pages after the launch token's (launch-token.js), run
// before the style sheets and the body. It applies the display mode (so the first paint already
// has the right colours), marks the desktop shell's contacts window, and moves the browser
// between the desktop page "/" and the phone page "/m" when the device or the window width asks
// for it. A native window (the engine put its marker script in front of this one) always keeps
// the desktop layout.
(function () {
  "use strict";

  window.VELKIN_DISPLAY_MODES = [
    { id: "system", name: "System", icon: "monitor", description: "Follow your device" },
    { id: "light", name: "Daylight", icon: "sun", description: "Fresh and bright" },
    { id: "paper", name: "Paper", icon: "book-open", description: "Warm and mellow" },
    { id: "mist", name: "Mist", icon: "cloud", description: "Soft cool gray" },
    { id: "dusk", name: "Dusk", icon: "sunset", description: "Dim blue gray" },
    { id: "dark", name: "Midnight", icon: "moon", description: "Deep and focused" },
  ];

  function velkinDisplayMode(id) {
    for (var i = 0; i < window.VELKIN_DISPLAY_MODES.length; i++) {
      if (window.VELKIN_DISPLAY_MODES[i].id === id) return id;
    }
    return "system";
  }

  function prefersDark() {
    try {
      return window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch (e) {
      return false;
    }
  }

  function applyVelkinDisplay(id) {
    var mode = velkinDisplayMode(id);
    var dark = mode === "dark" || mode === "dusk" || (mode === "system" && prefersDark());
    var root = document.documentElement;
    root.setAttribute("data-display", mode);
    root.classList.toggle("dark", dark);
    return dark;
  }

  window.velkinDisplayMode = velkinDisplayMode;
  window.applyVelkinDisplay = applyVelkinDisplay;

  function cookie(name) {
    var parts = (document.cookie || "").split(";");
    for (var i = 0; i < parts.length; i++) {
      var p = parts[i].replace(/^\s+/, "");
      if (p.indexOf(name + "=") === 0) {
        var v = p.slice(name.length + 1);
        // only word characters belong in a mode id; anything else is not one
        return /^\w+$/.test(v) ? v : "";
      }
    }
    return "";
  }

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function storageSet(key, value) {
    try {
      if (value === null) window.localStorage.removeItem(key);
      else window.localStorage.setItem(key, value);
    } catch (e) {
      // a refusing browser keeps the automatic choice
    }
  }

  applyVelkinDisplay(cookie("velkin-theme"));

  var params;
  try {
    params = new URLSearchParams(window.location.search);
  } catch (e) {
    params = { has: function () { return false; }, get: function () { return null; } };
  }
  var dock = params.has("dock");
  if (dock) document.documentElement.classList.add("dock");

  var shellParam = params.get("shell");
  if (shellParam === "auto") storageSet("velkin.shell", null);
  else if (shellParam === "mobile" || shellParam === "desktop") storageSet("velkin.shell", shellParam);

  var stored = storageGet("velkin.shell");
  var pref = stored === "mobile" || stored === "desktop" ? stored : "";
  var path = window.location.pathname;
  var onMobilePage = path === "/m" || path === "/m/";
  var native = window.VELKIN_NATIVE === true || dock;

  function coarse() {
    try {
      return window.matchMedia("(pointer: coarse)").matches;
    } catch (e) {
      return false;
    }
  }

  function wanted(w, showing) {
    if (pref) return pref;
    if (native) return "desktop";
    if (coarse()) return w < 1000 ? "mobile" : "desktop";
    if (w < 700) return "mobile";
    if (w >= 900) return "desktop";
    // between the two the page that is showing stays, so a window dragged around 800 px does not
    // flip back and forth
    return showing;
  }

  function go(target) {
    window.location.replace(target + (window.location.hash || ""));
  }

  window.VelkinPick = { wanted: wanted, pref: pref, native: native, onMobilePage: onMobilePage };

  var showing = onMobilePage ? "mobile" : "desktop";
  var want = wanted(window.innerWidth, showing);
  if (want === "mobile" && !onMobilePage) {
    go("/m");
    return;
  }
  if (pref === "desktop" && onMobilePage) {
    go("/");
    return;
  }

  if (!pref && !native) {
    var timer = null;
    window.addEventListener("resize", function () {
      if (timer) clearTimeout(timer);
      timer = setTimeout(function () {
        timer = null;
        var w = wanted(window.innerWidth, showing);
        if (w === "mobile" && !onMobilePage) go("/m");
        else if (w === "desktop" && onMobilePage) go("/");
      }, 300);
    });
  }
})();
