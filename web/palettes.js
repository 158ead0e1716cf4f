// Colour palettes. One table of parameters makes both the list the settings show (with its
// swatches) and, at build time, the style rules keyed by the root's data-palette attribute, so
// the numbers in the two can never disagree. Loaded in the page head: a saved palette applies
// before anything is drawn.
(function (root) {
  "use strict";

  // id, name, neutral hue and chroma, accent hue and chroma, accent lightness (percent)
  var PARAMS = [
    ["ocean", "Ocean", 245, 0.03, 240, 0.17, 73],
    ["forest", "Forest", 160, 0.026, 155, 0.15, 72],
    ["sunset", "Sunset", 55, 0.022, 45, 0.17, 71],
    ["rose", "Rose", 15, 0.02, 12, 0.2, 73],
    ["grape", "Grape", 310, 0.03, 318, 0.21, 73],
    ["teal", "Teal", 200, 0.026, 190, 0.12, 71],
    ["graphite", "Graphite", 260, 0.004, 260, 0.025, 73],
    ["coffee", "Coffee", 65, 0.022, 62, 0.11, 71],
    ["midnight", "Midnight", 262, 0.048, 262, 0.19, 73],
    ["crimson", "Crimson", 25, 0.012, 25, 0.21, 72],
    ["violet", "Violet", 285, 0.02, 290, 0.2, 73],
    ["amber", "Amber", 75, 0.018, 75, 0.14, 69],
    ["olive", "Olive", 110, 0.021, 118, 0.12, 70],
    ["copper", "Copper", 48, 0.024, 50, 0.13, 70],
    ["celadon", "Celadon", 160, 0.017, 164, 0.08, 71],
    ["cobalt", "Cobalt", 253, 0.022, 255, 0.19, 73],
  ];

  var STEPS = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950];
  var NEUTRAL_L = [98.5, 96.7, 92, 87.1, 70.5, 55.2, 44.2, 37, 27.4, 21, 14.1];
  var NEUTRAL_C = [0.2, 0.25, 0.3, 0.4, 0.6, 0.7, 0.7, 0.8, 1, 1, 1];
  var ACCENT_C = [0.07, 0.14, 0.28, 0.5, 0.72, 0.92, 1, 0.9, 0.76, 0.6, 0.42];

  function accentL(L) {
    return [97.5, 94.5, 89.5, 82, L, L - 10, L - 18, L - 25, L - 32, 35, 26];
  }

  // chroma with at most four decimals, lightness as a fraction with three
  function chroma(c) {
    return (Math.round(c * 10000) / 10000).toFixed(4);
  }
  function light(l) {
    return (Math.round(l * 10) / 1000).toFixed(3);
  }
  function oklch(l, c, h) {
    return "oklch(" + light(l) + " " + chroma(c) + " " + h + ")";
  }

  function scales(p) {
    var hn = p[2], cn = p[3], ha = p[4], ca = p[5], L = p[6];
    var al = accentL(L);
    var out = { zinc: [], indigo: [], violet: [] };
    for (var i = 0; i < STEPS.length; i++) {
      out.zinc.push(oklch(NEUTRAL_L[i], cn * NEUTRAL_C[i], hn));
      out.indigo.push(oklch(al[i], ca * ACCENT_C[i], ha));
      out.violet.push(oklch(al[i], ca * ACCENT_C[i], ha + 32));
    }
    return out;
  }

  var PALETTES = [{ id: "indigo", name: "Indigo", swatch: ["#6366f1", "#27272a", "#f4f4f5"] }];
  PARAMS.forEach(function (p) {
    var s = scales(p);
    // the accent as buttons use it, a dark and a light neutral tone
    PALETTES.push({ id: p[0], name: p[1], swatch: [s.indigo[6], s.zinc[9], s.zinc[1]] });
  });

  // The style rules of every palette but the default; the build puts them into app.css.
  function paletteCss() {
    var css = "";
    PARAMS.forEach(function (p) {
      var s = scales(p);
      css += ':root[data-palette="' + p[0] + '"]{';
      ["zinc", "indigo", "violet"].forEach(function (scale) {
        for (var i = 0; i < STEPS.length; i++) css += "--color-" + scale + "-" + STEPS[i] + ":" + s[scale][i] + ";";
      });
      css += "}\n";
    });
    return css;
  }

  function known(id) {
    for (var i = 0; i < PALETTES.length; i++) if (PALETTES[i].id === id) return true;
    return false;
  }

  function applyPalette(id, persist) {
    var el = root.document && root.document.documentElement;
    var custom = typeof id === "string" && id !== "indigo" && known(id);
    if (el) {
      if (custom) el.setAttribute("data-palette", id);
      else el.removeAttribute("data-palette");
    }
    if (persist !== false) {
      try {
        root.localStorage.setItem("palette", custom ? id : "");
      } catch (e) {
        // a refusing browser keeps the palette for this page only
      }
    }
  }

  root.PALETTES = PALETTES;
  root.applyPalette = applyPalette;
  root.velkinPaletteCss = paletteCss;

  if (root.document) {
    var saved = "";
    try {
      saved = root.localStorage.getItem("palette") || "";
    } catch (e) {
      saved = "";
    }
    // stored back, so an id that is no longer listed becomes the default
    applyPalette(saved, true);
  }
})(typeof window !== "undefined" ? window : globalThis);
