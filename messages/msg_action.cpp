// The user's actions on one kept message, named by its UID: correct it, react to it, reply to it
// with a quotation, or retract it. Each sends its stanza through the send road (so one-to-one
// actions are encrypted like messages) and only then changes the local copy.
#include <algorithm>
#include <optional>

#include "accounts/conn.h"
#include "core/app.h"
#include "messages/msg_ext.h"
#include "messages/send.h"
#include "platform/id.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

// The match is exact and case-sensitive, so "Edit" gives nullopt just as "shout" does.
std::optional<MsgAction> actionNamed(std::string_view name) {
    if (name == "edit") return MsgAction::edit;
    if (name == "react") return MsgAction::react;
    if (name == "reply") return MsgAction::reply;
    if (name == "retract") return MsgAction::retract;
    return std::nullopt;
}

}  // namespace

// The order of checks matters: the message is looked up, a deleted one is refused, and only then
// is the action name read. So a retracted message answers "that message was deleted" even to an
// unknown action. The text is trimmed once here, which lets `edit` and `reply` treat a blank text
// as empty.
Result<void> MessageActions::perform(std::string_view convJID, std::string_view actionName, std::string_view uid,
                                     std::string_view textGiven, std::string_view reaction) {
    VELKIN_TRY(target, targetOf(convJID, uid));
    if (target.msg.Deleted) return fail("that message was deleted");
    const std::string text(trimSpace(textGiven));
    const auto action = actionNamed(actionName);
    if (!action) return fail("unknown action");

    switch (*action) {
    case MsgAction::edit:
        return edit(target, text);
    case MsgAction::react:
        return react(target, reaction);
    case MsgAction::reply:
        return reply(target, text);
    case MsgAction::retract:
        return retract(target);
    }
    return fail("unknown action");
}

// The lock ends with this call, so the actions send without holding it and work on a copy. The
// kept message may change meanwhile, which is why they go back to it by UID through `patchMsg`.
Result<MessageActions::Target> MessageActions::targetOf(std::string_view convJID, std::string_view uid) {
    Target t;
    t.accountJID = conn_.cfgCopy().JID;
    auto lock = conn_.conversations().lock();
    Conv* conv = conn_.conversations().findLocked(convJID);
    if (!conv) return fail("no such conversation");
    const int i = findUID(conv->Msgs, uid);
    if (i < 0) return fail("that message is no longer available");
    t.msg = conv->Msgs[std::size_t(i)];
    // The table's own spelling of the JID, not the caller's.
    t.key = conv->JID;
    if (conv->Kind == ConvKind::room) {
        if (!conv->Joined) return fail(std::string(errNotJoined));
        t.type = "groupchat";
        t.kind = ConvKind::room;
        // Must be the name under which `applyReceived` files own reactions, or `react` would miss
        // the ones already given.
        t.self = conv->Nick;
    } else {
        t.self = std::string(bareOf(t.accountJID));
    }
    return t;
}

Result<void> MessageActions::edit(const Target& t, const std::string& text) {
    const Msg& m = t.msg;
    if (!m.Out || m.MID.empty()) return fail("you can only edit your own messages");
    if (text.empty()) return fail("an edited message can't be empty");
    const std::string extra = XmlWriter::emptyElement("replace", {{"xmlns", xmpp::ns::correction}, {"id", m.MID}});
    // A failed send returns here, with the old text still kept. MID is not patched below, so a
    // second edit names the same id as the first.
    VELKIN_TRY_VOID(conn_.sender().sendCoreEnc(t.key, t.type, text, m.MD ? Markdown::yes : Markdown::no, extra));
    conn_.conversations().patchMsg(t.key, m.UID, [&](Msg& kept) {
        kept.Body = text;
        kept.Edited = true;
    });
    return {};
}

// The stanza carries the user's whole set, not the one change. With 👍 given, a click on 🎉 sends
// both; a click on 👍 then sends 🎉 alone.
Result<void> MessageActions::react(const Target& t, std::string_view reaction) {
    const Msg& m = t.msg;
    if (!validReaction(reaction)) return fail("invalid reaction");
    const std::string ref = referenceID(MsgAction::react, t.kind, m);
    if (ref.empty()) return fail("that message can't be reacted to (it has no id)");
    // A second click on a reaction the user already gave takes it back.
    std::vector<std::string> own = reactionsOf(m.Reactions(), t.self);
    if (auto at = std::find(own.begin(), own.end(), reaction); at != own.end()) {
        own.erase(at);
    } else {
        own.emplace_back(reaction);
    }
    XmlWriter reactions;
    reactions.open("reactions", {{"xmlns", xmpp::ns::reactions}, {"id", ref}});
    // With `own` empty the element goes out without children, which is how the last reaction is
    // withdrawn.
    for (const auto& r : own) reactions.element("reaction", r);
    reactions.close();
    const std::string element = reactions.take();
    bool carried = false;
    if (t.kind == ConvKind::chat) {
        // An empty scheme means the content was not carried, and the plain stanza below is sent.
        // An error returns instead, so a failed encryption does not fall back to plain text.
        auto scheme = conn_.sender().sendContent(t.key, newID(), element, FallbackBody::no);
        if (!scheme) return failWrap(scheme.error(), "couldn't encrypt");
        carried = !scheme->empty();
    }
    if (!carried) {
        XmlWriter w;
        w.open("message", {{"to", t.key}, {"type", t.type}, {"id", newID()}});
        w.raw(element);
        // The stanza has no body, and a server may leave such messages out of its archive without
        // this hint.
        w.empty("store", {{"xmlns", xmpp::ns::hints}});
        w.close();
        VELKIN_TRY_VOID(conn_.raw(w.take()));
    }
    // Rebuilt from what is kept now: reactions that came in meanwhile stay.
    conn_.conversations().patchMsg(t.key, m.UID, [&](Msg& kept) { kept.setReactions(withReactions(kept.Reactions(), t.self, own)); });
    return {};
}

Result<void> MessageActions::reply(const Target& t, const std::string& text) {
    const Msg& m = t.msg;
    if (text.empty()) return {};
    const std::string ref = referenceID(MsgAction::reply, t.kind, m);
    if (ref.empty()) return fail("that message can't be replied to (it has no id)");
    const std::string to = !m.Out && !m.FromJID.empty() ? m.FromJID : t.key;
    const std::string name = m.Real().empty() ? m.From : m.Real();
    // `quotation` folds line breaks into blanks, so one "> " marks the whole quote.
    const std::string line = "> " + name + ": " + quotation(m.Body, 120) + "\n";
    // Receivers cut the quote by characters, not bytes.
    XmlWriter w;
    w.empty("reply", {{"xmlns", xmpp::ns::reply}, {"to", to}, {"id", ref}});
    w.open("fallback", {{"xmlns", xmpp::ns::fallback}, {"for", xmpp::ns::reply}});
    // The range covers the newline too: "> bob: hi\n" gives 0 to 10, and the reply starts at
    // character 10. `line` must therefore stand unchanged at the very start of the sent body.
    w.empty("body", {{"start", 0}, {"end", runeCount(line)}});
    w.close();
    const std::string extra = w.take();
    VELKIN_TRY(sent, conn_.sender().sendCoreEnc(t.key, t.type, line + text, Markdown::no, extra));
    // A room sends the reply back, which brings it in on the incoming road.
    if (t.kind == ConvKind::room) return {};
    // The echo holds the bare reply; the quote goes into the reply fields, cut at 160 as in
    // `attachReply`.
    Msg echo = conn_.sender().ownEcho(t.accountJID, text, sent);
    echo.setReplyTo(ref);
    echo.setReplyFrom(name);
    echo.setReplyText(quotation(m.Body, 160));
    conn_.sender().appendLocal(t.key, std::move(echo));
    return {};
}

Result<void> MessageActions::retract(const Target& t) {
    const Msg& m = t.msg;
    if (!m.Out) return fail("you can only delete your own messages");
    const std::string ref = referenceID(MsgAction::retract, t.kind, m);
    if (ref.empty()) return fail("that message can't be deleted (it has no id)");
    XmlWriter w;
    w.empty("retract", {{"xmlns", xmpp::ns::retraction}, {"id", ref}});
    // No body range is given, so the whole body counts as fallback.
    w.empty("fallback", {{"xmlns", xmpp::ns::fallback}, {"for", xmpp::ns::retraction}});
    const std::string extra = w.take();
    VELKIN_TRY_VOID(conn_.sender().sendCoreEnc(t.key, t.type, retractFallbackBody, Markdown::no, extra));
    // The entry stays under its UID as a deleted message, so later actions on it are still found
    // and refused.
    conn_.conversations().patchMsg(t.key, m.UID, [](Msg& kept) {
        kept.Deleted = true;
        kept.Body.clear();
        kept.setReactions({});
    });
    return {};
}

}  // namespace velkin
