// The phone layout's own items in its slots (the push rows come with the phone push module).
(function () {
  "use strict";
  const M = window.VelkinMobile;
  const bare = (jid) => String(jid || "").split("/")[0];
  const anyAccount = (app) => (app.accounts || []).length > 0;
  const isRoom = (app) => { const c = app.cur(); return !!c && c.kind === "muc"; };
  const starred = (app, m) => typeof app.isStarred === "function" && !!app.isStarred(m);

  // list-screen tabs, each with its panel where `side` is its id
  M.register("tab", { id: "contacts", label: "Contacts", icon: "users", order: 10 });
  M.register("tab", { id: "rooms", label: "Rooms", icon: "hash", order: 20, badge: (app) => {
    let n = 0;
    for (const id in app.rt) for (const jid in (app.rt[id].convs || {})) { const c = app.rt[id].convs[jid]; if (c.kind === "muc") n += Number(c.mentions) || 0; }
    return n;
  } });
  M.register("tab", { id: "saved", label: "Saved", icon: "bookmark", order: 30, badge: (app) => {
    const now = Date.now();
    return ((app.settings && app.settings.reminders) || []).filter((r) => !r.done && Date.parse(r.due) <= now).length;
  } });
  M.register("tab", { id: "alerts", label: "Alerts", icon: "flag", order: 40,
    badge: (app) => (typeof app.inboxOpen === "function" ? app.inboxOpen() : ((app.inbox || []).filter((it) => !it.done).length)) });

  // the list header
  M.register("listAction", { id: "jump", label: "Jump to a chat", icon: "zap", order: 10, run: (app) => app.openSwitcher() });
  M.register("listAction", { id: "search", label: "Search messages", icon: "text-search", order: 20, run: (app) => app.openSearch("all") });
  M.register("listAction", { id: "add-contact", label: "Add a contact", icon: "user-plus", order: 30,
    when: (app) => anyAccount(app) && app.side === "contacts", run: (app) => app.openAddContact() });
  M.register("listAction", { id: "join-room", label: "Join a room", icon: "plus", order: 30,
    when: (app) => anyAccount(app) && app.side === "rooms", run: (app) => app.openJoinRoom() });
  M.register("listAction", { id: "settings", label: "Settings", icon: "settings", order: 90, run: (app) => app.openSettings() });

  // a conversation's header
  M.register("chatAction", { id: "info", label: "About this person", icon: "info", order: 10,
    when: (app) => !!app.cur() && !isRoom(app), run: (app) => app.openInfo(app.active.acct, bare(app.active.jid)) });
  M.register("chatAction", { id: "participants", label: "Participants", icon: "users", order: 10,
    when: (app) => isRoom(app), run: (app) => app.openParticipants() });
  M.register("chatAction", { id: "room-tools", label: "Room tools", icon: "wrench", order: 20,
    when: (app) => isRoom(app), run: (app) => app.openSheetKind("room") });

  // the room-tools sheet
  M.register("roomTool", { id: "topic", label: "Change the topic", icon: "message-square-quote", order: 10, run: (app) => app.openRoomTool("topic") });
  M.register("roomTool", { id: "invite", label: "Invite someone", icon: "user-plus", order: 20, run: (app) => app.openRoomTool("invite") });
  M.register("roomTool", { id: "nick", label: "Change my nickname", icon: "signature", order: 30, run: (app) => app.openRoomTool("nick") });

  // a message's sheet (context: the message)
  M.register("messageAction", { id: "reply", label: "Reply", icon: "reply", order: 10, run: (app, m) => app.startReply(m) });
  M.register("messageAction", { id: "suggest", label: "Suggest a reply", icon: "sparkles", order: 12,
    when: (app, m) => !m.out && !!app.suggestMode(), run: (app, m) => app.suggestReply(m) });
  M.register("messageAction", { id: "copy", label: "Copy text", icon: "copy", order: 20, when: (app, m) => !!m.body, run: (app, m) => app.copyMsg(m) });
  M.register("messageAction", { id: "edit", label: "Edit", icon: "pencil", order: 30, when: (app, m) => !!m.out && !!(m.mid || m.id), run: (app, m) => app.startEdit(m) });
  M.register("messageAction", { id: "star", label: (app, m) => (starred(app, m) ? "Remove star" : "Star"), icon: "star", order: 40,
    fill: (app, m) => starred(app, m), run: (app, m) => app.toggleStar(m) });
  M.register("messageAction", { id: "remind", label: "Remind me…", icon: "alarm-clock", order: 50, keepOpen: true,
    run: (app) => { app.sheet = { ...app.sheet, view: "remind" }; } });
  M.register("messageAction", { id: "automated", label: "Treat sender as automated", icon: "bot", order: 60,
    when: (app, m) => isRoom(app) && !m.out && !!m.from, run: (app, m) => app.markAutomated(m) });
  M.register("messageAction", { id: "forget", label: "Remove from saved history", icon: "eye-off", danger: true, order: 80,
    when: (app, m) => !!m.uid && !m.noSave, run: (app, m) => app.forgetMsg(m, false) });
  M.register("messageAction", { id: "forget-hide", label: "Remove from history and screen", icon: "eye-off", danger: true, order: 85,
    when: (app, m) => !!m.uid && !!m.noSave, run: (app, m) => app.forgetMsg(m, true) });
  M.register("messageAction", { id: "delete", label: "Delete", icon: "trash-2", danger: true, order: 90, when: (app, m) => !!m.out, run: (app, m) => app.deleteMsg(m) });

  // a contact's sheet (context: the contact with acct, jid, name, important)
  M.register("contactAction", { id: "message", label: "Message", icon: "message-circle", order: 10, run: (app, c) => app.openChat(c.acct, c.jid) });
  M.register("contactAction", { id: "info", label: "Info", icon: "info", order: 20, run: (app, c) => app.openInfo(c.acct, c.jid) });
  M.register("contactAction", { id: "favorite", label: (app, c) => (c.important ? "Remove from favorites" : "Make a favorite"), icon: "star", order: 30,
    fill: (app, c) => !!c.important, run: (app, c) => app.toggleContactStar(c) });
  M.register("contactAction", { id: "pin", label: (app, c) => (app.isPinned(c.acct, c.jid) ? "Unpin" : "Pin to the top"), icon: "pin", order: 40,
    run: (app, c) => app.ctxTogglePin(c.acct, c.jid) });

  // the Settings list's "More"
  M.register("settingsRow", { id: "help", label: "Help & FAQ", icon: "circle-help", order: 10, run: (app) => app.openHelp() });
  M.register("settingsRow", { id: "about", label: "About Velkin", icon: "info", order: 20, run: (app) => app.openAbout() });
  M.register("settingsRow", { id: "update", icon: "refresh-cw", order: 21, when: (app) => !(app.session && app.session.serverMode),
    label: (app) => (app.upd && app.upd.available ? "Update available: " + app.upd.latest : "Check for updates"),
    run: (app) => { app.openAbout(); app.checkUpdate(); } });
  M.register("settingsRow", { id: "log", label: "Activity log", icon: "scroll-text", order: 30, run: (app) => app.openNlogModal() });
  M.register("settingsRow", { id: "attachments", label: "Attachments", icon: "paperclip", order: 40, run: (app) => app.openAttachments() });
  M.register("settingsRow", { id: "uploads", label: "Uploaded images", icon: "images", order: 50, run: (app) => app.openUploads() });
  M.register("settingsRow", { id: "desktop", label: "Use the desktop layout", icon: "monitor", order: 99, run: (app) => app.useDesktop() });
})();
