// Interface texts by language. English is the language the texts are written in, so it needs no
// strings; a language is added by putting an entry under its code here or in a later script.
(function () {
  "use strict";
  window.I18N = window.I18N || {};
  window.I18N.en = { name: "English", strings: {} };
  window.t = function t(text, lang) {
    const code = lang || document.documentElement.getAttribute("lang") || "en";
    const entry = window.I18N[code];
    const s = entry && entry.strings && entry.strings[text];
    return typeof s === "string" && s ? s : text;
  };
})();
