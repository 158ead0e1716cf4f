// Emoji and names in the message box: the picker, the ":name" and "@nick" pop-up lists, Tab
// completion of room nicknames, and emoticons or closed short codes turned into emoji as typed.
VelkinCoreParts.push(() => {
  const S = window.VelkinStore;
  const closed = () => ({ open: false, items: [], index: 0, start: 0 });

  function loadRecent() {
    try {
      const list = JSON.parse(S.get("recentEmoji", "[]"));
      return Array.isArray(list) ? list.filter((e) => typeof e === "string" && e).slice(0, 16) : [];
    } catch {
      return [];
    }
  }

  return {
    emojiSuggest: closed(),
    mention: closed(),
    picker: { open: false, mode: "compose", uid: "", q: "", cat: 0 },
    recentEmoji: loadRecent(),

    composerBox() {
      return (this.$refs && this.$refs.composer) || document.querySelector("[data-composer] textarea");
    },
    emojiOn() {
      return !(this.settings && this.settings.emoji === false);
    },
    // Puts text in place of [start, end) of the box, keeps the caret right after it and the
    // draft in step with what the box shows.
    replaceInBox(box, start, end, text) {
      const value = box.value.slice(0, start) + text + box.value.slice(end);
      box.value = value;
      const caret = start + text.length;
      box.setSelectionRange(caret, caret);
      this.setDraft(value);
    },

    // ---- the picker ----
    recents() {
      return this.recentEmoji;
    },
    openPicker(mode = "compose", uid = "") {
      if (this.picker.open && this.picker.mode === mode && this.picker.uid === uid) {
        this.picker = { ...this.picker, open: false };
        return;
      }
      this.reactPicker = null;
      this.picker = { open: true, mode, uid, q: "", cat: this.recentEmoji.length ? -1 : 0 };
      this.$nextTick(() => {
        const field = document.querySelector("[data-emoji-picker] input");
        if (field) field.focus();
      });
    },
    closePicker() {
      if (this.picker.open) this.picker = { ...this.picker, open: false };
    },
    pickerList() {
      const q = String(this.picker.q || "").trim().toLowerCase();
      if (q) {
        const out = [];
        for (const e of window.EMOJI_FLAT || []) {
          if (e.words.some((w) => w.includes(q))) out.push(e);
          if (out.length >= 80) break;
        }
        return out;
      }
      if (this.picker.cat === -1) {
        const names = new Map((window.EMOJI_FLAT || []).map((e) => [e.ch, e.name]));
        return this.recentEmoji.map((ch) => ({ ch, name: names.get(ch) || "" }));
      }
      const cat = (window.EMOJI_CATS || [])[this.picker.cat];
      return cat ? cat.list.map(([ch, words]) => ({ ch, name: words.split(/\s+/)[0] })) : [];
    },
    pickEmoji(ch) {
      this.recentEmoji = [ch, ...this.recentEmoji.filter((e) => e !== ch)].slice(0, 16);
      S.set("recentEmoji", JSON.stringify(this.recentEmoji));
      const { mode, uid } = this.picker;
      this.picker = { ...this.picker, open: false };
      if (mode === "react") {
        const m = ((this.cur() && this.cur().msgs) || []).find((x) => x.uid === uid);
        if (m) this.react(m, ch);
        return;
      }
      const box = this.composerBox();
      if (!box) return;
      const start = box.selectionStart ?? box.value.length;
      const end = box.selectionEnd ?? start;
      this.replaceInBox(box, start, end, ch);
      box.focus();
      this.fit(box);
    },
    // The reaction bar's "More emoji" opens the picker with the same click that reaches here.
    pickerOutside(ev) {
      if (!this.picker.open) return;
      if (ev.target && ev.target.closest && ev.target.closest("[data-emoji-button], [data-emoji-picker], [data-react-picker]")) return;
      this.closePicker();
    },

    // ---- ":name" and "@nick" while typing ----
    updateMention(box) {
      if (!box) box = this.composerBox();
      if (!box) return;
      const before = box.value.slice(0, box.selectionStart);
      const colon = this.emojiOn() ? /(^|[\s(]):([a-z0-9_+-]{2,})$/.exec(before) : null;
      if (colon) {
        const word = colon[2];
        const items = [];
        for (const e of window.EMOJI_FLAT || []) {
          if (e.words.some((w) => w.startsWith(word))) items.push(e);
          if (items.length >= 7) break;
        }
        const start = before.length - colon[2].length - 1;
        this.emojiSuggest = items.length ? { open: true, items, index: 0, start } : closed();
      } else if (this.emojiSuggest.open) this.emojiSuggest = closed();

      const c = this.cur();
      const at = c && c.kind === "muc" ? /(^|\s)@([^\s@]+)$/.exec(before) : null;
      if (at && !colon) {
        const q = at[2].toLowerCase();
        const own = String(c.nick || "").toLowerCase();
        const items = [];
        for (const o of c.occupants || []) {
          const nick = String(o.nick || "");
          if (!nick || nick.toLowerCase() === own) continue;
          const real = this.occupantName(o);
          if (nick.toLowerCase().includes(q) || real.toLowerCase().includes(q)) items.push({ ...o, real });
          if (items.length >= 6) break;
        }
        const start = before.length - at[2].length - 1;
        this.mention = items.length ? { open: true, items, index: 0, start } : closed();
      } else if (this.mention.open) this.mention = closed();
    },
    // The real name of a room participant whose address is known and who is a contact.
    occupantName(o) {
      if (!o || !o.jid || !this.active) return "";
      const contact = this.contactOf(this.active.acct, String(o.jid).split("/")[0].toLowerCase());
      return (contact && contact.name) || "";
    },
    pickSuggest(e) {
      const box = this.composerBox();
      const s = this.emojiSuggest;
      this.emojiSuggest = closed();
      if (!box || !e) return;
      this.replaceInBox(box, s.start, box.selectionStart, e.ch + " ");
      box.focus();
    },
    pickMention(o) {
      const box = this.composerBox();
      const s = this.mention;
      this.mention = closed();
      if (!box || !o) return;
      const lead = box.value.slice(0, s.start).trim() === "";
      this.replaceInBox(box, s.start, box.selectionStart, o.nick + (lead ? ": " : " "));
      box.focus();
    },
    // Down and Up move the highlight round the open list, Enter or Tab picks, Escape closes;
    // true when the key belonged to a list.
    listKey(ev, name, pick) {
      const list = this[name];
      if (!list.open) return false;
      const n = list.items.length;
      if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
        ev.preventDefault();
        this[name] = { ...list, index: (list.index + (ev.key === "ArrowDown" ? 1 : n - 1)) % n };
        return true;
      }
      if ((ev.key === "Enter" || ev.key === "Tab") && !ev.isComposing) {
        ev.preventDefault();
        pick.call(this, list.items[list.index]);
        return true;
      }
      if (ev.key === "Escape") {
        ev.preventDefault();
        this[name] = closed();
        return true;
      }
      return false;
    },

    // Tab in a room: the word before the caret becomes the first participant's nickname that
    // starts with it. Returns whether anything was completed.
    complete(box) {
      const c = this.cur();
      if (!box || !c || c.kind !== "muc") return false;
      const caret = box.selectionStart;
      const before = box.value.slice(0, caret);
      const m = /(\S+)$/.exec(before);
      if (!m) return false;
      const word = m[1].toLowerCase();
      const own = String(c.nick || "").toLowerCase();
      const hit = (c.occupants || []).find((o) => o.nick && o.nick.toLowerCase() !== own && o.nick.toLowerCase().startsWith(word));
      if (!hit) return false;
      const start = caret - m[1].length;
      this.replaceInBox(box, start, caret, hit.nick + (start === 0 ? ": " : " "));
      return true;
    },

    // An emoticon just followed by a blank, or a closed ":name:", turns into its emoji.
    liveEmoji(box) {
      if (!box || !this.emojiOn()) return;
      const caret = box.selectionStart;
      const before = box.value.slice(0, caret);
      const face = window.EMOTICON_END_RE && window.EMOTICON_END_RE.exec(before);
      if (face && window.EMOTICONS && window.EMOTICONS[face[2]]) {
        const start = caret - face[2].length - 1;
        this.replaceInBox(box, start, caret, window.EMOTICONS[face[2]] + " ");
        return;
      }
      const m = /(^|[\s(]):([a-z0-9_+-]{2,}):$/.exec(before);
      if (!m || !window.EMOJI_SHORT || !Object.prototype.hasOwnProperty.call(window.EMOJI_SHORT, m[2])) return;
      const start = caret - m[2].length - 2;
      this.replaceInBox(box, start, caret, window.EMOJI_SHORT[m[2]]);
    },
  };
});
