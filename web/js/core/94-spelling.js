// The page's side of its own spell checker (spell.js): started with the dictionary of the
// settings' language when the engine is the page's own, stopped for the browser's or none, fed
// the user's words and the names of the people and rooms in the page.
VelkinCoreParts.push(() => {
  // Kept outside the component: the name words and the count they were made for.
  let nameWords = [];
  let nameCount = -1;

  return {
    spellTick: 0,

    applySpell() {
      const S = window.Spell;
      if (!S || typeof S.start !== "function") return;
      const spell = (this.settings && this.settings.spell) || {};
      if (this.spellEngine() !== "quorvel") {
        S.stop();
        return;
      }
      S.names = () => this.spellNames();
      S.onChange = () => { this.spellTick++; };
      S.start(String(spell.lang || "en-US").replace("-", "_"));
      S.setCustom(Array.isArray(spell.words) ? spell.words : []);
    },

    // The lower-case words (longer than one letter) of every contact's name, alias and address
    // local part and every conversation's name and occupants' nicknames; made again only when
    // the number of contacts and conversations changes.
    spellNames() {
      let count = 0;
      for (const id in this.rt) {
        const r = this.rt[id] || {};
        count += (r.contacts || []).length + Object.keys(r.convs || {}).length;
      }
      if (count === nameCount) return nameWords;
      const words = new Set();
      const add = (text) => {
        for (const w of String(text || "").toLowerCase().split(/[^\p{L}\p{M}'\u2019]+/u)) if (Array.from(w).length > 1) words.add(w);
      };
      for (const id in this.rt) {
        const r = this.rt[id] || {};
        for (const ct of r.contacts || []) {
          add(ct.name);
          add(ct.alias);
          add(this.localPart(ct.jid));
        }
        for (const jid in r.convs || {}) {
          const c = r.convs[jid];
          add(c.name);
          for (const o of c.occupants || []) add(o.nick);
        }
      }
      nameWords = Array.from(words);
      nameCount = count;
      return nameWords;
    },
  };
});
