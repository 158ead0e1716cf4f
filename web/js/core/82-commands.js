// Slash commands of the message box: the "/" menu, the commands that run in the page, and live
// emoji short codes. Help cards are local: never sent, never stored.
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
  const MD_CHEATS = [["**bold**", "bold"], ["*italic*", "italic"], ["`code`", "inline code"], ["```lang … ```", "code box"], ["# Heading", "heading"], ["- item", "list"], ["[text](https://…)", "link"], ["> quote", "quote"], ["| a | b |", "table"]];
  const find = (word) => SLASH_COMMANDS.find((c) => c.name === word || c.aliases.includes(word));
  let cardSeq = 0;

  return {
    SLASH_COMMANDS,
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

    // A closed ":name:" before the caret becomes its emoji as soon as it is typed.
    liveEmoji(box) {
      if (!box || (this.settings && this.settings.emoji === false) || !window.EMOJI_SHORT) return;
      const caret = box.selectionStart;
      const before = box.value.slice(0, caret);
      const m = /(^|[\s(]):([a-z0-9_+-]{2,}):(\s?)$/.exec(before);
      if (!m || !(m[2] in window.EMOJI_SHORT)) return;
      const start = caret - (m[0].length - m[1].length);
      const emoji = window.EMOJI_SHORT[m[2]] + m[3];
      box.value = box.value.slice(0, start) + emoji + box.value.slice(caret);
      box.setSelectionRange(start + emoji.length, start + emoji.length);
      this.setDraft(box.value);
    },

    // Runs a "/" command in the page; false when the text is no command and should be sent.
    runCommand(text) {
      const m = /^\/(\S+)\s*([\s\S]*)$/.exec(text);
      if (!m) return false;
      const cmd = find(m[1].toLowerCase());
      if (!cmd || cmd.name === "me" || cmd.name === "md") return false;
      const arg = m[2].trim();
      if (cmd.name === "help") this.showCommandHelp(arg);
      else if (cmd.name === "mdhelp") this.showMdHelp();
      else if (cmd.name === "about") this.modal = "about";
      else if (cmd.name === "ask" && !arg.replace(/^(in the |the )?(last |past )?\d+(\.\d+)? ?(minutes?|mins?|m|hours?|hrs?|h|days?|d)\b/i, "").trim()) {
        this.toast("Usage: /ask [12 hours] what did we decide about the deploy?");
      } else if (typeof this.askAI === "function") this.askAI(cmd.name, arg);
      else this.toast("The AI helpers are not in this version yet", "error");
      return true;
    },
    addLocalCard(label, html) {
      const c = this.cur();
      if (!c) return;
      c.msgs.push({ uid: "local-" + ++cardSeq, from: "Help", body: "", ts: new Date().toISOString(), out: false, ai: { help: true, label, html } });
      this.$nextTick(() => this.$refs.log && this.$refs.log._toBottom && this.$refs.log._toBottom());
    },
    showCommandHelp(arg) {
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
      this.addLocalCard("Commands", note + '<table class="help-table">' + rows + '</table><div class="mt-1">Type / in the message box to pick one. /help summarize explains a single command.</div>');
    },
    showMdHelp() {
      const esc = this.esc;
      const rows = MD_CHEATS.map(([src, what]) => "<tr><td><code>" + esc(src) + "</code></td><td>" + esc(what) + "</td></tr>").join("");
      this.addLocalCard("Markdown", '<table class="help-table">' + rows + "</table><div class=\"mt-1\">Start a message with /md, or switch on M↓, to send it as Markdown.</div>");
    },
    dismissCard(m) {
      const c = this.cur();
      if (c) c.msgs = c.msgs.filter((x) => x !== m && x.uid !== m.uid);
    },
  };
});
