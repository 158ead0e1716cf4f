// Slash commands of the message box: the "/" menu, the commands that run in the page, and the
// help and AI cards they leave in the chat. Those cards are local: never sent, never stored.
VelkinCoreParts.push(() => {
  const SLASH_COMMANDS = [
    { name: "help", aliases: [], hint: "[command]", desc: "List the commands, or explain one of them.", example: "/help summarize" },
    { name: "summarize", aliases: ["summary"], hint: "[12 hours] [feed] [focus on …]", desc: "An AI summary of this chat for the time you give (a day if you give none). \"feed\" covers automated messages only.", example: "/summarize 12 hours" },
    { name: "ask", aliases: [], hint: "[6 hours] <question>", desc: "Ask the AI a question about recent messages in this chat.", example: "/ask 6 hours what did Bob decide?" },
    { name: "md", aliases: [], hint: "<text>", desc: "Send this one message as Markdown. The M↓ button next to the box does it for every message.", example: "/md **Done.** Details below" },
    { name: "mdhelp", aliases: [], hint: "", desc: "Show a Markdown cheat sheet.", example: "/mdhelp" },
    { name: "me", aliases: [], hint: "<action>", desc: "Send an action. Others see \"* Your name waves\".", example: "/me waves" },
    { name: "about", aliases: ["credits"], hint: "", desc: "About Velkin: its version, checking for updates, and the open-source credits.", example: "/about" },
  ];
  const find = (word) => SLASH_COMMANDS.find((c) => c.name === word || c.aliases.includes(word));
  let cardSeq = 0;

  // "[feed] [in the] [last] 12 hours rest…": the window in minutes (a day when none is given),
  // whether only automated messages count, and the rest of the text.
  const FEED_RE = /^(?:feed|automated|bots?)(?=\s|$)\s*/i;
  const TIME_RE = /^(?:(?:in\s+the|the)\s+)?(?:(?:last|past)\s+)?(\d+(?:\.\d+)?|\.\d+)\s*(minutes?|mins?|m|hours?|hrs?|h|days?|d)(?=\s|$|[^a-z0-9])\s*/i;
  function parseWindow(text) {
    let rest = String(text || "").trim();
    const feed = FEED_RE.exec(rest);
    if (feed) rest = rest.slice(feed[0].length);
    let minutes = 1440;
    const time = TIME_RE.exec(rest);
    if (time) {
      const per = { m: 1, h: 60, d: 1440 }[time[2][0].toLowerCase()];
      minutes = Math.max(1, Math.round(parseFloat(time[1]) * per));
      rest = rest.slice(time[0].length);
    }
    return { minutes, feedOnly: !!feed, rest: rest.trim() };
  }
  // 2880 → "2 days", 90 → "90 minutes", 60 → "1 hour"
  function spanText(minutes) {
    const [n, unit] = minutes % 1440 === 0 ? [minutes / 1440, "day"] : minutes % 60 === 0 ? [minutes / 60, "hour"] : [minutes, "minute"];
    return n + " " + unit + (n === 1 ? "" : "s");
  }

  return {
    SLASH_COMMANDS,
    parseWindow,
    spanText,
    cmdMenu: { open: false, items: [], index: 0 },

    updateCmdMenu(box) {
      const text = this.draftText();
      const atEnd = !box || box.selectionStart === text.length;
      const m = /^\/([a-z]*)$/i.exec(text);
      if (!m || this.compose || !atEnd) {
        if (this.cmdMenu.open) this.cmdMenu = { open: false, items: [], index: 0 };
        return;
      }
      const w = m[1].toLowerCase();
      const items = SLASH_COMMANDS.filter((c) => c.name.startsWith(w) || c.aliases.some((a) => a.startsWith(w)));
      this.cmdMenu = { open: items.length > 0, items, index: 0 };
    },
    pickCommand(cmd) {
      this.cmdMenu = { open: false, items: [], index: 0 };
      if (!cmd.hint) {
        this.setDraft("/" + cmd.name);
        this.send();
        return;
      }
      this.setDraft("/" + cmd.name + " ");
      this.focusComposer();
    },
    cmdMenuKey(ev) {
      const menu = this.cmdMenu;
      if (!menu.open) return false;
      const n = menu.items.length;
      if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
        ev.preventDefault();
        this.cmdMenu = { ...menu, index: (menu.index + (ev.key === "ArrowDown" ? 1 : n - 1)) % n };
        return true;
      }
      if (ev.key === "Enter" || ev.key === "Tab") {
        ev.preventDefault();
        this.pickCommand(menu.items[menu.index]);
        return true;
      }
      if (ev.key === "Escape") {
        ev.preventDefault();
        this.cmdMenu = { open: false, items: [], index: 0 };
        return true;
      }
      return false;
    },

    // Runs a "/" command in the page; false when the text names no command of the page, so
    // that it is sent as typed (a bot in the chat may know it).
    command(text) {
      const m = /^\/([A-Za-z0-9]+)[ \t]*([\s\S]*)$/.exec(text);
      if (!m) return false;
      const cmd = find(m[1].toLowerCase());
      if (!cmd || cmd.name === "me" || cmd.name === "md") return false;
      const arg = m[2].trim();
      if (cmd.name === "help") this.showCommandHelp(arg);
      else if (cmd.name === "mdhelp") this.showMdHelp();
      else if (cmd.name === "about") this.openAbout();
      else {
        const req = parseWindow(arg);
        if (cmd.name === "ask") {
          if (!req.rest) {
            this.toast("Usage: /ask [12 hours] what did we decide about the deploy?");
            return true;
          }
          this.askAI({ minutes: req.minutes, feedOnly: req.feedOnly, question: req.rest, ask: true });
        } else {
          this.askAI({ minutes: req.minutes, feedOnly: req.feedOnly, question: req.rest ? "Focus on: " + req.rest : "", ask: false });
        }
      }
      return true;
    },
    runCommand(text) {
      return this.command(text);
    },

    // ---- AI cards: local, never sent or stored ----
    aiBusy() {
      const c = this.cur();
      return !!c && (c.msgs || []).some((m) => m.ai && m.ai.waiting);
    },
    async askAI(req) {
      const c = this.cur();
      if (!c || !this.active || this.aiBusy()) return;
      const { acct, jid } = this.active;
      const kind = req.ask ? "Answer" : req.feedOnly ? "Automated summary" : "Summary";
      const label = kind + " · last " + spanText(req.minutes);
      const uid = "local-" + ++cardSeq;
      c.msgs.push({ uid, from: "Local AI", body: "", ts: new Date().toISOString(), out: false, ai: { label, waiting: true } });
      this.scrollLogEnd();
      const settle = (body, ai) => {
        const conv = this.conv(acct, jid);
        if (!conv) return;
        conv.msgs = conv.msgs.map((x) => (x.uid === uid ? { ...x, body, ai: { ...x.ai, waiting: false, ...ai } } : x));
      };
      try {
        const res = await this.api("POST", "/api/llm/ask", { account: acct, jid, minutes: req.minutes, question: req.question, feedOnly: !!req.feedOnly });
        const count = Number(res && res.count) || 0;
        if (count) settle(String(res.text || ""), { label: label + " · " + count + " messages" });
        else settle("No messages in that time window.", {});
      } catch (err) {
        settle(err.message, { error: true });
      }
      this.scrollLogEnd();
    },
    dismissAI(m) {
      this.dismissCard(m);
    },
    scrollLogEnd() {
      this.$nextTick(() => this.$refs.log && this.$refs.log._toBottom && this.$refs.log._toBottom());
    },
    addLocalCard(label, html) {
      const c = this.cur();
      if (!c) return;
      c.msgs.push({ uid: "local-" + ++cardSeq, from: "Help", body: "", ts: new Date().toISOString(), out: false, ai: { help: true, label, html } });
      this.scrollLogEnd();
    },
    showCommandHelp(arg) {
      if (!this.cur()) {
        this.openHelp();
        return;
      }
      const esc = this.esc;
      const word = String(arg || "").replace(/^\//, "").toLowerCase();
      const one = word ? find(word) : null;
      if (one) {
        const usage = "/" + one.name + (one.hint ? " " + one.hint : "");
        this.addLocalCard("Command: /" + one.name, "<div><b>" + esc(usage) + "</b></div><div>" + esc(one.desc) + "</div><div>Example: " + esc(one.example) + "</div>" +
          (one.aliases.length ? "<div>Also: " + esc(one.aliases.map((a) => "/" + a).join(", ")) + "</div>" : ""));
        return;
      }
      const note = word ? '<div class="mb-1">' + esc("There's no command called \"" + word + "\". Type / to see them.") + "</div>" : "";
      const rows = SLASH_COMMANDS.map((c) => "<tr><td>" + esc("/" + c.name + (c.hint ? " " + c.hint : "")) + "</td><td>" + esc(c.desc) + " " + esc("e.g. " + c.example) + "</td></tr>").join("");
      this.addLocalCard("Commands", note + '<table class="help-table">' + rows + '</table><div class="mt-1">Type / in the message box to pick one. /help summarize explains a single command. <a href="#!help">Help &amp; FAQ</a> has shortcuts and everything else.</div>');
    },
    // showMdHelp, mdHelpHtml: 96-help-about.js
    dismissCard(m) {
      const c = this.cur();
      if (c) c.msgs = c.msgs.filter((x) => x !== m && x.uid !== m.uid);
    },
  };
});
