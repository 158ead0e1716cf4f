// The dictionary behind the page's spell checker, off the page's thread: Typo.js over the
// Hunspell files served under /spell/. Requests and answers carry the page's ids.
/* global Typo */
importScripts("/vendor/typo.js");

let dict = null;

const straight = (w) => String(w).replace(/[\u2018\u2019]/g, "'");

async function fetchText(lang, ext) {
  const res = await fetch("/spell/" + lang + "." + ext);
  if (!res.ok) throw new Error("dictionary " + lang + "." + ext + ": HTTP " + res.status);
  return res.text();
}

self.onmessage = async (e) => {
  const m = e.data || {};
  try {
    if (m.t === "load") {
      const [aff, dic] = await Promise.all([fetchText(m.lang, "aff"), fetchText(m.lang, "dic")]);
      dict = new Typo(m.lang, aff, dic, { platform: "any" });
      self.postMessage({ t: "ready", lang: m.lang });
      return;
    }
    if (!dict) throw new Error("dictionary not loaded");
    if (m.t === "check") {
      const bad = (m.words || []).filter((w) => !dict.check(straight(w)));
      self.postMessage({ t: "checked", id: m.id, bad });
    } else if (m.t === "suggest") {
      self.postMessage({ t: "suggested", id: m.id, list: dict.suggest(straight(m.word), 24) });
    }
  } catch (err) {
    self.postMessage({ t: "error", id: m.id, message: String((err && err.message) || err) });
  }
};
