// What the page does to text as it is typed or shown: an unmistakable typo fixed when its word
// is finished, text shortcuts expanded (while typing and at send), Backspace undoing either,
// the spell-check underline layer behind the message box with its right-click menu, rude words
// masked in what is shown, and the language of the page's own texts.
VelkinCoreParts.push(() => {
  const UNDO_TIME = 8000;
  const HINT_TIME = 5000;
  const SEPARATOR = /^[ .,!?;:)\]]$/;
  const MENU_WIDTH = 232;
  const fencesBefore = (text) => (text.match(/```/g) || []).length;
  // Kept outside the component, so the framework does not watch them.
  let hintTimer = null;
  let tableKey = null;
  let tableCache = {};
  let profKey = null;
  let profCache = null;
  let menuSeq = 0;

  // Where the word ending at `end` starts: after the text's start, white space, "(", "[" or a quote.
  const wordStart = (text, end) => {
    let i = end;
    while (i > 0 && !/[\s(["']/.test(text[i - 1])) i--;
    return i;
  };
  const sentenceStart = (before) => {
    if (!before.trim()) return true;
    if (/[.!?]\s*$/.test(before)) return true;
    return /\n[ \t]*$/.test(before);
  };
  // Puts `fix` in place of the text from `start` to `end`, moves the caret as the text moved,
  // and lets the box's own input handling see the change (not as typing: no new correction).
  const replaceIn = (box, start, end, fix, caret = box.selectionStart) => {
    const diff = fix.length - (end - start);
    box.value = box.value.slice(0, start) + fix + box.value.slice(end);
    const at = caret >= end ? caret + diff : caret;
    box.setSelectionRange(at, at);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  };

  return {
    lastCorrection: null,
    correctionHint: "",
    spellCaret: -1,
    spellMenu: null,
    spellNew: "",
    scNew: { from: "", to: "" },

    // ---- the settings these aids read ----
    fillText(s) {
      if (!s) return s;
      const sc = s.shortcuts && typeof s.shortcuts === "object" ? s.shortcuts : {};
      s.shortcuts = { abbr: sc.abbr !== false, typos: sc.typos !== false, set: sc.set && typeof sc.set === "object" ? sc.set : {},
        custom: Array.isArray(sc.custom) ? sc.custom : [] };
      const p = s.profanity && typeof s.profanity === "object" ? s.profanity : {};
      s.profanity = { on: !!p.on, style: p.style || "first", reveal: p.reveal !== false,
        skipLangs: Array.isArray(p.skipLangs) ? p.skipLangs : [], allow: Array.isArray(p.allow) ? p.allow : [],
        block: Array.isArray(p.block) ? p.block : [] };
      return s;
    },
    // While the Settings window is open its draft counts, so an unsaved change shows at once.
    textPrefs() {
      return (this.modal === "settings" && this.draft) || this.settings || {};
    },

    hint(text) {
      this.correctionHint = text;
      clearTimeout(hintTimer);
      hintTimer = setTimeout(() => { this.correctionHint = ""; }, HINT_TIME);
    },
    correctionText(orig, fix) {
      return '"' + orig + '" → "' + fix + '" · Backspace undoes it';
    },

    // ---- typing: shortcuts first, then autocorrect ----
    textAidsInput(box) {
      if (!this.shortcutExpand(box)) this.autoCorrect(box);
    },

    autoCorrectOn() {
      const spell = (this.settings && this.settings.spell) || {};
      return !!spell.autocorrect && this.spellEngine() === "quorvel" && !this.touch;
    },
    autocorrectAttr() {
      const spell = (this.settings && this.settings.spell) || {};
      return this.touch && !!spell.autocorrect ? "on" : "off";
    },
    async autoCorrect(box) {
      const S = window.Spell;
      if (!S || !this.autoCorrectOn()) return;
      const sep = box.selectionStart - 1;
      const text = box.value;
      const found = S.candidates(text).find((c) => c.end === sep);
      if (!found || Array.from(found.word).length < 3) return;
      const key = this.akey();
      if (!(await S.isWrong(found.word))) return;
      const fix = await S.correction(found.word);
      if (!fix || fix === found.word) return;
      // the answers came later: the user may have moved on
      if (this.akey() !== key || box.value.slice(found.start, found.end) !== found.word || !SEPARATOR.test(box.value[found.end] || "")) return;
      replaceIn(box, found.start, found.end, fix);
      this.lastCorrection = { k: key, start: found.start, orig: found.word, fix, at: Date.now() };
      this.hint(this.correctionText(found.word, fix));
    },

    shortcutTable() {
      const cfg = (this.settings && this.settings.shortcuts) || {};
      const k = JSON.stringify(cfg);
      if (k !== tableKey) {
        tableKey = k;
        tableCache = window.TextShortcuts ? window.TextShortcuts.table(cfg) : {};
      }
      return tableCache;
    },
    shortcutExpand(box) {
      const table = this.shortcutTable();
      if (!Object.keys(table).length) return false;
      const sep = box.selectionStart - 1;
      const text = box.value;
      if (sep < 1 || !SEPARATOR.test(text[sep] || "")) return false;
      const start = wordStart(text, sep);
      const word = text.slice(start, sep);
      const lower = word.toLowerCase();
      if (!word || !Object.prototype.hasOwnProperty.call(table, lower) || word.includes("://")) return false;
      const key = this.akey();
      const lc = this.lastCorrection;
      if (lc && lc.skip && lc.k === key && lc.start === start && lc.skip === word) return false;
      if (fencesBefore(text.slice(0, start)) % 2 === 1 || word.startsWith("`")) return false;
      const rep = window.TextShortcuts.apply(word, table[lower], sentenceStart(text.slice(0, start)));
      if (rep === word) return false;
      replaceIn(box, start, sep, rep);
      this.lastCorrection = { k: key, start, orig: word, fix: rep, at: Date.now(), rep: true };
      this.hint(this.correctionText(word, rep));
      return true;
    },
    // The message as it goes out: its last word expanded by the same table.
    shortcutLast(text) {
      const t = String(text || "");
      const trimmed = t.trim();
      const table = this.shortcutTable();
      if (!trimmed || !Object.keys(table).length) return t;
      const end = trimmed.length;
      const start = wordStart(trimmed, end);
      const word = trimmed.slice(start, end);
      const lower = word.toLowerCase();
      if (!word || !Object.prototype.hasOwnProperty.call(table, lower) || word.includes("://")) return t;
      if (fencesBefore(trimmed.slice(0, start)) % 2 === 1) return t;
      const rep = window.TextShortcuts.apply(word, table[lower], sentenceStart(trimmed.slice(0, start)));
      return trimmed.slice(0, start) + rep;
    },
    shortcutRows(group) {
      const TS = window.TextShortcuts;
      if (!TS) return [];
      const set = ((this.draft && this.draft.shortcuts) || {}).set || {};
      return TS.entries.filter((e) => e.group === group).map((e) => ({ ...e,
        state: Object.prototype.hasOwnProperty.call(set, e.from) ? !!set[e.from] : e.on }));
    },
    shortcutSet(entry, on) {
      const sc = this.draft.shortcuts;
      const set = { ...(sc.set || {}) };
      if (on === entry.on) delete set[entry.from];
      else set[entry.from] = on;
      sc.set = set;
    },
    shortcutAdd() {
      const from = String(this.scNew.from || "").trim();
      const to = String(this.scNew.to || "").trim();
      if (!from || !to) return;
      if (/\s/.test(from)) {
        this.toast("The text to replace must be one word", "error");
        return;
      }
      const sc = this.draft.shortcuts;
      sc.custom = (sc.custom || []).filter((e) => String(e.from).toLowerCase() !== from.toLowerCase()).concat([{ from, to, on: true }]);
      this.scNew = { from: "", to: "" };
    },

    // ---- Backspace right after a change gives the typed word back ----
    undoCorrection(ev) {
      if (ev.key !== "Backspace") return false;
      const lc = this.lastCorrection;
      if (!lc || lc.skip) return false;
      if (Date.now() - lc.at > UNDO_TIME) {
        this.lastCorrection = null;
        return false;
      }
      const box = ev.target;
      const after = lc.start + lc.fix.length + 1;
      if (lc.k !== this.akey() || box.selectionStart !== box.selectionEnd || box.selectionStart !== after) return false;
      if (box.value.slice(lc.start, lc.start + lc.fix.length) !== lc.fix) return false;
      ev.preventDefault();
      replaceIn(box, lc.start, lc.start + lc.fix.length, lc.orig, 0);
      const caret = lc.start + lc.orig.length + 1;
      box.setSelectionRange(caret, caret);
      if (lc.rep) {
        this.lastCorrection = { skip: lc.orig, k: lc.k, start: lc.start, at: Date.now() };
      } else {
        if (window.Spell) window.Spell.ignore(lc.orig);
        this.lastCorrection = null;
      }
      clearTimeout(hintTimer);
      this.correctionHint = "";
      return true;
    },

    // ---- the underline layer behind the message box ----
    spellBackdrop() {
      void this.spellTick;  // drawn again when the checker has new answers
      const S = window.Spell;
      if (this.spellEngine() !== "quorvel" || !S) return "";
      const draft = this.draftText();
      const bad = S.misspellings(draft, this.spellCaret).sort((a, b) => a.start - b.start);
      let html = "";
      let last = 0;
      for (const m of bad) {
        if (m.start < last) continue;
        html += this.esc(draft.slice(last, m.start)) +
          `<span class="sp-err" data-s="${m.start}" data-e="${m.end}">` + this.esc(draft.slice(m.start, m.end)) + "</span>";
        last = m.end;
      }
      html += this.esc(draft.slice(last));
      if (draft.endsWith("\n")) html += "\u200b";
      return html;
    },
    spellCaretUpdate(ev) {
      const box = ev && ev.target;
      this.spellCaret = box && document.activeElement === box ? box.selectionStart : -1;
    },
    spellSync(box) {
      const layer = this.$refs && this.$refs.spellLayer;
      if (layer && box) layer.scrollTop = box.scrollTop;
    },
    spellContext(ev) {
      if (this.spellEngine() !== "quorvel") return;
      const layer = this.$refs && this.$refs.spellLayer;
      if (!layer) return;
      let hit = null;
      for (const el of layer.querySelectorAll(".sp-err")) {
        for (const r of el.getClientRects()) {
          if (ev.clientX >= r.left && ev.clientX <= r.right && ev.clientY >= r.top - 2 && ev.clientY <= r.bottom + 2) hit = el;
        }
      }
      if (!hit) {
        this.spellMenu = null;
        return;
      }
      ev.preventDefault();
      const id = ++menuSeq;
      const word = hit.textContent;
      const left = Math.max(8, Math.min(ev.clientX, window.innerWidth - MENU_WIDTH));
      const bottom = Math.max(8, window.innerHeight - ev.clientY + 8);
      this.spellMenu = { id, word, start: Number(hit.dataset.s), end: Number(hit.dataset.e), sugg: null, pos: { left, bottom } };
      window.Spell.suggest(word).then((list) => {
        if (this.spellMenu && this.spellMenu.id === id) this.spellMenu.sugg = list.slice(0, 6);
      });
    },
    spellMenuStyle() {
      const m = this.spellMenu;
      return m ? `left:${m.pos.left}px;bottom:${m.pos.bottom}px` : "";
    },
    spellReplace(s) {
      const m = this.spellMenu;
      const box = this.$refs && this.$refs.composer;
      this.spellMenu = null;
      if (!m || !box || box.value.slice(m.start, m.end) !== m.word) return;
      replaceIn(box, m.start, m.end, s, m.end);
      const caret = m.start + s.length;
      box.setSelectionRange(caret, caret);
      box.focus();
    },
    async spellAdd() {
      const m = this.spellMenu;
      this.spellMenu = null;
      if (m) await this.spellWordEdit(m.word, true);
    },
    spellIgnoreWord() {
      const m = this.spellMenu;
      this.spellMenu = null;
      if (m && window.Spell) window.Spell.ignore(m.word);
    },
    // The user's own words through the engine; its whole new list goes to the saved settings,
    // an open draft and the checker.
    async spellWordEdit(word, add) {
      const w = String(word || "").trim();
      if (!w) return false;
      let res;
      try {
        res = await this.api("POST", "/api/spell/word", { word: w, add: !!add });
      } catch (err) {
        this.toast(err && err.message ? err.message : String(err), "error");
        return false;
      }
      const words = (res && Array.isArray(res.words)) ? res.words : [];
      this.settings.spell = { ...(this.settings.spell || {}), words };
      if (this.draft) this.draft.spell = { ...(this.draft.spell || {}), words };
      if (window.Spell) window.Spell.setCustom(words);
      return true;
    },
    spellWordAdd() {
      const w = this.spellNew;
      this.spellNew = "";
      return this.spellWordEdit(w, true);
    },
    spellWord(word, add = true) {
      return this.spellWordEdit(word, add);
    },

    // ---- rude words masked in what is shown ----
    profRe() {
      const p = this.textPrefs().profanity || {};
      const k = JSON.stringify([p.skipLangs || [], p.allow || [], p.block || []]);
      if (k !== profKey) {
        profKey = k;
        profCache = window.PROFANITY ? window.PROFANITY.regex(p) : null;
      }
      return profCache;
    },
    maskText(text) {
      const p = this.textPrefs().profanity || {};
      const re = p.on && this.profRe();
      if (!re) return text;
      return String(text ?? "").replace(re, (w) => window.PROFANITY.mask(w, p.style));
    },
    // On escaped HTML: tags, web addresses and character entities stay as they are.
    maskHtml(html) {
      const p = this.textPrefs().profanity || {};
      const re = p.on && this.profRe();
      if (!re) return html;
      return String(html).split(/(<[^>]*>|https?:\/\/[^\s<]*|&#?\w+;)/).map((piece, i) => {
        if (i % 2 === 1) return piece;
        return piece.replace(re, (w) => {
          const masked = this.esc(window.PROFANITY.mask(w, p.style));
          if (!p.reveal) return masked;
          return `<span class="prof" data-prof="${w.replace(/"/g, "&quot;")}" title="Click to show">${masked}</span>`;
        });
      }).join("");
    },

    // ---- the language of the page's own texts ----
    uiLang() {
      const catalogs = window.I18N || {};
      const has = (code) => !!(code && catalogs[code]);
      const want = (this.settings && this.settings.language) || navigator.language || "en";
      if (has(want)) return want;
      const base = String(want).split("-")[0];
      return has(base) ? base : "en";
    },
    t(text) {
      return typeof window.t === "function" ? window.t(text, this.uiLang()) : text;
    },
    languages() {
      const catalogs = window.I18N || {};
      return Object.keys(catalogs).map((code) => ({ code, name: catalogs[code].name || code }));
    },
    applyLanguage() {
      document.documentElement.setAttribute("lang", this.uiLang());
    },
    languageAutoLabel() {
      const lang = this.uiLang();
      const entry = (window.I18N || {})[lang];
      return "Match my system (" + ((entry && entry.name) || lang) + ")";
    },
  };
});
