// The AI assistant in the page: suggested replies (a card above the message box or greyed text
// in the empty box, asked for on request or automatically for new direct messages) and the
// "While you were away" digest dialog. Suggestion states live per conversation key in
// `suggest` and are never stored; the engine keeps none either.
VelkinCoreParts.push(() => {
  const AUTO_DELAY_MS = 1500;
  // the automatic suggestion's timer per conversation key; not watched
  const timers = {};
  // numbers each request, so an answer that arrives after its state was dropped or replaced
  // is left alone
  let requestSeq = 0;

  const plural = (n, word) => n + " " + word + (n === 1 ? "" : "s");
  const timeOf = (text) => {
    const t = Date.parse(text || "");
    return Number.isNaN(t) || t <= 0 ? null : t;
  };
  const messageOf = (err) => (err && err.message ? err.message : String(err));

  return {
    suggestMode() {
      return (this.settings && this.settings.llm && this.settings.llm.suggest) || "";
    },
    // The phone always uses the card.
    suggestStyle() {
      if (this.touch) return "";
      return (this.settings && this.settings.llm && this.settings.llm.suggestStyle) || "";
    },
    suggestState(key = this.akey()) {
      return key ? this.suggest[key] || null : null;
    },
    setSuggestState(key, state) {
      const next = { ...this.suggest };
      if (state) next[key] = state;
      else delete next[key];
      this.suggest = next;
    },
    ghostText() {
      const s = this.suggestState();
      if (!s || s.state !== "ready" || this.suggestStyle() !== "inline" || this.draftText()) return "";
      return s.text;
    },
    ghostShown() {
      return !!this.ghostText();
    },
    // The card shows every state but a ready one drawn as greyed text.
    suggestCard() {
      const s = this.suggestState();
      if (!s || (s.state === "ready" && this.ghostShown())) return null;
      return s;
    },

    // The service the AI uses now: the chosen provider, or null for the model on this computer.
    activeLLMProvider() {
      const llm = (this.settings && this.settings.llm) || {};
      if (!llm.active || !Array.isArray(llm.providers)) return null;
      return llm.providers.find((p) => p.id === llm.active) || null;
    },
    // Where a draft's conversation goes: null for this computer, else the service's host.
    suggestDestination() {
      const p = this.activeLLMProvider();
      return p && this.llmRemote(p) ? this.llmHost(p) : null;
    },
    suggestConsentText() {
      const host = this.suggestDestination();
      if (!host) return "The AI model on this computer can write a draft reply for you to edit. The conversation never leaves this computer, and nothing is sent until you send it.";
      return "The AI service at " + host + " can write a draft reply for you to edit. The messages it drafts from are sent to " + host + ", and nothing is sent to your contact until you send it.";
    },
    suggestLoadingText() {
      const host = this.suggestDestination();
      return host ? "Writing a reply with the AI at " + host + "…" : "Writing a reply with the local AI…";
    },
    suggestCardTitle(s) {
      return "Suggested reply" + (s && s.from ? " to " + s.from : "");
    },

    suggestClick() {
      const key = this.akey();
      if (!key) return;
      const s = this.suggestState(key);
      if (s && s.state === "loading") return;
      if (!this.suggestMode()) {
        this.setSuggestState(key, { state: "consent" });
        return;
      }
      this.suggestReply(null);
    },
    async enableSuggest() {
      const key = this.akey();
      const next = JSON.parse(JSON.stringify(this.settings || {}));
      next.llm = { ...(next.llm || {}), suggest: "button" };
      if (key) this.setSuggestState(key, null);
      try {
        const answer = await this.api("PUT", "/api/settings", next);
        this.settings = this.fillSettings(answer);
      } catch (err) {
        this.toast(messageOf(err), "error");
        return;
      }
      this.suggestReply(null);
    },

    // A draft answering `m` (the conversation's latest message when null); `quiet` for the
    // automatic ones, whose failure stops automatic suggestions until the page reloads.
    async suggestReply(m, opts = {}) {
      if (!this.active || !this.cur() || !this.suggestMode()) return;
      const { acct, jid } = this.active;
      const key = acct + "|" + jid;
      const s = this.suggestState(key);
      if (s && s.state === "loading") return;
      const uid = (m && m.uid) || "";
      const seq = ++requestSeq;
      this.setSuggestState(key, { state: "loading", uid, seq });
      const mine = () => {
        const now = this.suggestState(key);
        return !!now && now.state === "loading" && now.seq === seq;
      };
      try {
        const res = await this.api("POST", "/api/llm/suggest", { account: acct, jid, uid });
        if (!mine()) return;
        this.setSuggestState(key, {
          state: "ready", text: String((res && res.text) || ""), uid: (res && res.uid) || uid,
          from: (res && res.from) || "", context: (res && res.context) || 0,
        });
        this.$nextTick(() => this.fit());
      } catch (err) {
        if (!mine()) return;
        if (opts.quiet) {
          this.setSuggestState(key, null);
          this.suggestAutoOff = true;
        } else {
          this.setSuggestState(key, { state: "error", uid, error: messageOf(err) });
        }
      }
    },
    suggestReplyTo(m) {
      this.suggestReply(m);
    },
    // The message action: only while suggestions are on, for a message of someone else.
    canSuggestFor(m) {
      return !!this.suggestMode() && !!m && !m.out && !m.system && !m.ai && !m.deleted;
    },

    // Called by the live message handler for each incoming message that is not a system line
    // or from history.
    suggestOnIncoming(d, c) {
      const m = (d && d.msg) || {};
      const key = d.account + "|" + d.jid;
      const s = this.suggestState(key);
      if (s && (s.state === "ready" || s.state === "error") && s.uid !== m.uid) this.setSuggestState(key, null);
      if (this.suggestMode() !== "auto" || this.suggestAutoOff) return;
      if (!c || c.kind === "muc" || c.bot || m.feed) return;
      if (this.botAddress(d.jid) || this.isBotMsg(m, c) || this.autoFeed(m, c)) return;
      if (!String(m.body || "").trim()) return;
      clearTimeout(timers[key]);
      timers[key] = setTimeout(() => {
        delete timers[key];
        if (!this.isActive(d.account, d.jid) || !this.focused) return;
        if (this.draftText().trim() || this.suggestState(key)) return;
        this.suggestReply(null, { quiet: true });
      }, AUTO_DELAY_MS);
    },

    anotherSuggestion() {
      const key = this.akey();
      const s = this.suggestState(key);
      if (!key || !s) return;
      this.setSuggestState(key, null);
      this.suggestReply(s.uid ? { uid: s.uid } : null);
    },
    dismissSuggestion() {
      const key = this.akey();
      if (key) this.setSuggestState(key, null);
      this.$nextTick(() => this.fit());
    },
    // Typing into the box drops a greyed suggestion.
    dropReadyGhost() {
      const s = this.suggestState();
      if (s && s.state === "ready" && this.suggestStyle() === "inline") this.dismissSuggestion();
    },
    // Tab takes the greyed text, Escape dismisses it; true when the key was handled.
    acceptGhost(e) {
      if (!this.ghostShown()) return false;
      if (e.key === "Tab" && !e.shiftKey) {
        e.preventDefault();
        this.useSuggestion();
        return true;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        this.dismissSuggestion();
        return true;
      }
      return false;
    },
    useSuggestion() {
      const key = this.akey();
      const s = this.suggestState(key);
      if (!s || s.state !== "ready") return;
      const typed = this.draftText();
      const text = typed ? typed.replace(/\s+$/, "") + " " + s.text : s.text;
      this.setDraft(text);
      this.setSuggestState(key, null);
      this.$nextTick(() => {
        const box = document.querySelector("[data-composer] textarea");
        if (!box) return;
        box.focus();
        box.setSelectionRange(text.length, text.length);
        this.fit(box);
      });
    },

    // ---- the away digest ----
    digestSpan() {
      const d = this.digest || {};
      const end = timeOf(d.until) ?? timeOf(d.built) ?? Date.now();
      const start = timeOf(d.since) ?? end;
      const hours = Math.max(1, Math.round((end - start) / 3600000));
      if (hours >= 48) return Math.round(hours / 24) + " days";
      return plural(hours, "hour");
    },
    digestCounts(it) {
      const out = [];
      if (it.count) out.push({ text: plural(it.count, "message"), kind: "count" });
      if (it.mentions) out.push({ text: plural(it.mentions, "mention"), kind: "mentions" });
      if (it.auto) out.push({ text: "+ " + it.auto + " automated", kind: "auto" });
      return out;
    },
    digestFrom(it) {
      const senders = Array.isArray(it.senders) ? it.senders : [];
      if (!senders.length) return "";
      return "From " + senders.join(", ") + " · latest " + this.msgClock({ ts: it.last });
    },
    openDigestItem(it) {
      this.closeModal();
      this.$nextTick(() => {
        if (this.conv(it.account, it.jid)) this.select(it.account, it.jid);
        else this.openChat(it.account, it.jid);
      });
    },
    dismissDigest() {
      this.closeModal();
      this.digest = null;
      this.api("POST", "/api/digest/dismiss", {}).catch(() => {});
    },
  };
});
