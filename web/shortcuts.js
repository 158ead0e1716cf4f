// Built-in text shortcuts: common abbreviations written out, and typing slips fixed. The message
// box expands them as words are typed; each group and each entry can be switched off, and the
// user's own entries override built-in ones.
(function () {
  "use strict";

  const ABBR_ON = [
    ["afaik", "as far as I know"], ["afk", "away from keyboard"], ["asap", "as soon as possible"], ["b/c", "because"],
    ["btw", "by the way"], ["eod", "end of day"], ["eow", "end of week"], ["eta", "estimated time of arrival"],
    ["fwiw", "for what it's worth"], ["fyi", "for your information"], ["iirc", "if I recall correctly"],
    ["imho", "in my humble opinion"], ["imo", "in my opinion"], ["irl", "in real life"], ["lmk", "let me know"],
    ["nvm", "never mind"], ["np", "no problem"], ["ofc", "of course"], ["ooo", "out of office"], ["pls", "please"],
    ["plz", "please"], ["rn", "right now"], ["tbd", "to be determined"], ["tbh", "to be honest"], ["thx", "thanks"],
    ["ttyl", "talk to you later"], ["w/", "with"], ["w/o", "without"], ["wfh", "working from home"],
    ["ymmv", "your mileage may vary"], ["brb", "be right back"], ["idk", "I don't know"],
  ];
  // reactions are usually meant as typed, so these start off
  const ABBR_OFF = [
    ["lol", "laugh out loud"], ["lmao", "laughing my a** off"], ["rofl", "rolling on the floor laughing"],
    ["omg", "oh my god"], ["wtf", "what the f**k"], ["smh", "shaking my head"], ["jk", "just kidding"],
    ["ikr", "I know, right"], ["ftw", "for the win"],
  ];

  const TYPOS = [];
  for (const w of ["that", "it", "he", "she", "what", "there", "here", "who", "let", "how", "where", "when", "why"]) TYPOS.push([w + ";s", w + "'s"]);
  for (const w of ["don", "can", "didn", "doesn", "won", "isn", "wasn", "aren", "weren", "couldn", "wouldn", "shouldn", "hasn", "haven", "hadn"]) TYPOS.push([w + ";t", w + "'t"]);
  TYPOS.push(["i;m", "I'm"], ["i;ll", "I'll"], ["i;ve", "I've"], ["i;d", "I'd"]);
  for (const w of ["you;re", "you;ll", "you;ve", "we;re", "we;ll", "we;ve", "they;re", "they;ll", "they;ve"]) TYPOS.push([w, w.replace(";", "'")]);
  TYPOS.push(["im", "I'm"], ["ive", "I've"]);
  for (const w of ["dont", "cant", "didnt", "doesnt", "wont", "isnt", "wasnt", "thats", "whats", "youre", "theyre", "couldnt", "wouldnt", "shouldnt"]) {
    let fixed;
    if (w === "thats" || w === "whats") fixed = w.slice(0, -1) + "'s";
    else if (w.endsWith("re")) fixed = w.slice(0, -2) + "'re";
    else fixed = w.slice(0, -1) + "'t";
    TYPOS.push([w, fixed]);
  }
  TYPOS.push(["i", "I"]);

  const entries = [];
  for (const [from, to] of ABBR_ON) entries.push({ from, to, on: true, group: "abbr" });
  for (const [from, to] of ABBR_OFF) entries.push({ from, to, on: false, group: "abbr" });
  for (const [from, to] of TYPOS) entries.push({ from, to, on: true, group: "typos" });

  // The shortcuts in force for a configuration: typed word (lower case) to replacement.
  function table(cfg) {
    const c = cfg || {};
    const set = c.set || {};
    const out = {};
    for (const e of entries) {
      if (c[e.group] === false) continue;
      const on = Object.prototype.hasOwnProperty.call(set, e.from) ? !!set[e.from] : e.on;
      if (on) out[e.from] = e.to;
    }
    for (const e of c.custom || []) {
      if (!e || e.on === false || !e.from || !e.to) continue;
      out[String(e.from).toLowerCase()] = e.to;
    }
    return out;
  }

  // The replacement as it goes into the text: a capital first letter where the typed word had
  // one (unless it was typed all in capitals mid-sentence), or at the start of a sentence.
  function apply(typed, replacement, sentenceStart) {
    const r = String(replacement);
    if (!/^\p{Ll}/u.test(r)) return r;
    const t = String(typed);
    const cap = r[0].toUpperCase() + r.slice(1);
    if (/^\p{Lu}/u.test(t)) {
      const rest = t.slice(1);
      if (sentenceStart || rest !== rest.toUpperCase() || t.length === 1 || !/\p{L}/u.test(rest)) return cap;
      return r;
    }
    return sentenceStart ? cap : r;
  }

  window.TextShortcuts = { entries, table, apply };
})();
