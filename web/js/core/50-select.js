// The open conversation: choosing and remembering it, deep links in the address fragment,
// telling the engine what was read and looked at, opening and closing chats.
VelkinCoreParts.push(() => {
  return {
    select(acct, jid, opts = {}) {
      if (this.dockMode) {
        this.api("POST", "/api/ui/open", { account: acct, jid, cmd: "", arg: "" }).catch(() => {});
        return;
      }
      this.compose = null;
      this.inlineEdit = null;
      this.reactPicker = null;
      if (this.mainView === "chat" && this.active) this.saveView();
      this.mainView = "chat";
      this.active = { acct, jid };
      const key = acct + "|" + jid;
      if (this.tabUse) this.tabUse = { ...this.tabUse, [key]: Date.now() };
      this.loadOmemo(acct, jid);
      window.VelkinStore.set("lastActive", key);
      this.markRead();
      this.pushFocus();
      this.restoreView();
      // the account view carried only the chat's newest messages: the rest come now, above
      // the drawn window, so the reading place stays
      const shown = this.conv(acct, jid);
      if (shown && shown.moreMsgs) this.syncConv(acct, jid);
      this.$nextTick(() => {
        const box = this.$refs && this.$refs.composer;
        if (box && typeof box.focus === "function") box.focus();
      });
      if (window.location.hash && window.location.hash !== "#") {
        history.replaceState(null, "", window.location.pathname + window.location.search + "#");
      }
      if (typeof this.afterSelect === "function") this.afterSelect(opts);
    },

    openFromHash() {
      let h = window.location.hash.replace(/^#/, "");
      try {
        h = decodeURIComponent(h);
      } catch {
        // keep it as it came
      }
      if (!h) return;
      const after = (prefix) => h.slice(prefix.length);
      const pick = (key) => {
        const k = this.splitKey(key);
        if (k && key.indexOf("|") > 0 && this.conv(k.acct, k.jid)) {
          this.select(k.acct, k.jid);
          return true;
        }
        return false;
      };
      const call = (name, ...args) => {
        if (typeof this[name] === "function") this[name](...args);
      };
      if (h.startsWith("!settings/")) return call("openSettings", after("!settings/"));
      if (h.startsWith("!mdhelp/")) {
        pick(after("!mdhelp/"));
        return call("showMdHelp");
      }
      if (h.startsWith("!feed/")) {
        const key = after("!feed/");
        pick(key);
        this.feedOpen = { ...this.feedOpen, [key]: true };
        return;
      }
      if (h.startsWith("!emoji/")) {
        pick(after("!emoji/"));
        return call("openEmojiPicker");
      }
      if (h.startsWith("!log")) return call("openNlogModal", h.endsWith("/contacts") ? "contacts" : "system");
      if (h.startsWith("!click/")) {
        const rest = after("!click/");
        const at = rest.indexOf("@");
        const dev = at < 0 ? rest : rest.slice(0, at);
        if (at >= 0) pick(rest.slice(at + 1));
        let tries = 0;
        const timer = setInterval(() => {
          const el = [...document.querySelectorAll("[data-dev]")].find((e) => e.getAttribute("data-dev") === dev);
          if (el) {
            clearInterval(timer);
            el.click();
          } else if (++tries >= 300) clearInterval(timer);
        }, 10);
        return;
      }
      if (h === "!about") return call("openAbout");
      if (h === "!tools") {
        this.toolsMenu = true;
        return;
      }
      if (h.startsWith("!help")) return call("openHelp", h.startsWith("!help/") ? after("!help/") : "");
      if (h === "!uploads") return call("openUploads");
      if (h === "!compact") {
        this.compact = true;
        return;
      }
      if (h.startsWith("!rail")) {
        if (!this.dockMode) this.rail = true;
        if (h.startsWith("!rail/")) pick(after("!rail/"));
        if (h === "!railstatus") this.statusOpen = true;
        return;
      }
      if (h === "!switcher") return call("openSwitcher");
      if (h === "!search") return call("openSearch", "all");
      if (h === "!saved") return call("openSavedPage");
      if (h === "!joinroom") return call("openJoinRoom");
      if (h === "!rooms") {
        this.side = this.touch ? "rooms" : "contacts";
        return;
      }
      pick(h);
    },

    markRead() {
      if (this.mainView !== "chat" || !this.active) return;
      const c = this.cur();
      if (!c) return;
      if ((c.unread || 0) > 0 || (c.mentions || 0) > 0 || (c.vipUnread || 0) > 0) {
        c.unread = 0;
        c.mentions = 0;
        c.vipUnread = 0;
        this.api("POST", "/api/read", { account: this.active.acct, jid: this.active.jid }).catch(() => {});
      }
    },

    pushFocus() {
      if (this.dockMode) return;
      this.api("POST", "/api/focus", {
        focused: this.focused && this.mainView === "chat",
        account: this.active ? this.active.acct : "",
        jid: this.active ? this.active.jid : "",
        page: this.streamPage(),
      }).catch(() => {});
    },

    scrollSoon(force) {
      this.$nextTick(() => {
        const log = this.$refs && this.$refs.log;
        if (!log) return;
        if (force || log._pinned !== false) {
          if (typeof log._toBottom === "function") log._toBottom();
          else log.scrollTop = log.scrollHeight;
        }
      });
    },

    async openChat(acct, jid) {
      const ok = await this.act(() => this.api("POST", "/api/chat/open", { account: acct, jid }));
      if (ok === undefined) return;
      this.side = "contacts";
      // selected once it is here, so that its view is drawn with the message box focused
      await this.convArrived(acct, jid);
      this.$nextTick(() => this.select(acct, jid));
    },

    // The conversation once it has reached the page: a chat the engine has just opened comes
    // with its next event, which a busy engine can send after the answer. Null after 5 s.
    async convArrived(acct, jid) {
      for (let i = 0; i < 250; i++) {
        const c = this.conv(acct, jid);
        if (c) return c;
        await new Promise((r) => setTimeout(r, 20));
      }
      return this.conv(acct, jid);
    },

    closeTab(t) {
      return this.act(() => this.api("POST", "/api/chat/close", { account: t.acct, jid: t.jid }));
    },
  };
});
