// The user's actions on one kept message, named by its UID: correct it, react to it, reply to it
// with a quotation, or retract it. Each sends its stanza through the send road (so one-to-one
// actions are encrypted like messages) and only then changes the local copy.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "core/app.h"
#include "messages/msg_ext.h"
#include "messages/send.h"
#include "platform/id.h"
#include "platform/utf8.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

std::optional<MsgAction> actionNamed(std::string_view name) {
    if (name == "edit") return MsgAction::edit;
    if (name == "react") return MsgAction::react;
    if (name == "reply") return MsgAction::reply;
    if (name == "retract") return MsgAction::retract;
    return std::nullopt;
}

}  // namespace

Result<void> Conn::MessageAction(std::string_view convJID, std::string_view actionName, std::string_view uid,
                                 std::string_view textGiven, std::string_view reaction) {
    Msg m;
    std::string key, type = "chat", self, accountJID;
    ConvKind kind = ConvKind::chat;
    {
        std::lock_guard lock(mu_);
        Conv* conv = convLocked(convJID);
        if (!conv) return fail("no such conversation");
        const int i = findUID(conv->Msgs, uid);
        if (i < 0) return fail("that message is no longer available");
        m = conv->Msgs[std::size_t(i)];
        key = conv->JID;
        accountJID = cfg_.JID;
        if (conv->Kind == "muc") {
            if (!conv->Joined) return fail(std::string(errNotJoined));
            type = "groupchat";
            kind = ConvKind::room;
            self = conv->Nick;
        } else {
            self = std::string(bareOf(cfg_.JID));
        }
    }
    if (m.Deleted) return fail("that message was deleted");
    const std::string text(trimSpace(textGiven));
    const auto action = actionNamed(actionName);
    if (!action) return fail("unknown action");

    switch (*action) {
    case MsgAction::edit: {
        if (!m.Out || m.MID.empty()) return fail("you can only edit your own messages");
        if (text.empty()) return fail("an edited message can't be empty");
        const std::string extra = fmt::format("<replace xmlns='{}' id='{}'/>", xmpp::ns::correction, esc(m.MID));
        auto sent = sendCoreEnc(key, type, text, m.MD ? Markdown::yes : Markdown::no, extra);
        if (!sent) return std::unexpected(sent.error());
        patchMsg(key, m.UID, [&](Msg& kept) {
            kept.Body = text;
            kept.Edited = true;
        });
        return {};
    }
    case MsgAction::react: {
        if (!validReaction(reaction)) return fail("invalid reaction");
        const std::string ref = referenceID(MsgAction::react, kind, m);
        if (ref.empty()) return fail("that message can't be reacted to (it has no id)");
        // A second click on a reaction the user already gave takes it back.
        std::vector<std::string> own = reactionsOf(m.Reactions, self);
        if (auto at = std::find(own.begin(), own.end(), reaction); at != own.end()) {
            own.erase(at);
        } else {
            own.emplace_back(reaction);
        }
        std::string element = fmt::format("<reactions xmlns='{}' id='{}'>", xmpp::ns::reactions, esc(ref));
        for (const auto& r : own) element += "<reaction>" + esc(r) + "</reaction>";
        element += "</reactions>";
        bool carried = false;
        if (kind == ConvKind::chat) {
            auto scheme = sendContent(key, newID(), element, FallbackBody::no);
            if (!scheme) return failWrap(scheme.error(), "couldn't encrypt");
            carried = !scheme->empty();
        }
        if (!carried) {
            const std::string stanza = fmt::format("<message to='{}' type='{}' id='{}'>{}<store xmlns='urn:xmpp:hints'/></message>",
                                                   esc(key), type, newID(), element);
            if (auto written = raw(stanza); !written) return std::unexpected(written.error());
        }
        // Rebuilt from what is kept now: reactions that came in meanwhile stay.
        patchMsg(key, m.UID, [&](Msg& kept) { kept.Reactions = withReactions(kept.Reactions, self, own); });
        return {};
    }
    case MsgAction::reply: {
        if (text.empty()) return {};
        const std::string ref = referenceID(MsgAction::reply, kind, m);
        if (ref.empty()) return fail("that message can't be replied to (it has no id)");
        const std::string to = !m.Out && !m.FromJID.empty() ? m.FromJID : key;
        const std::string name = m.Real.empty() ? m.From : m.Real;
        const std::string line = "> " + name + ": " + quotation(m.Body, 120) + "\n";
        // Receivers cut the quote by characters, not bytes.
        const std::string extra = fmt::format(
            "<reply xmlns='{}' to='{}' id='{}'/><fallback xmlns='{}' for='{}'><body start='0' end='{}'/></fallback>",
            xmpp::ns::reply, esc(to), esc(ref), xmpp::ns::fallback, xmpp::ns::reply, runeCount(line));
        auto sent = sendCoreEnc(key, type, line + text, Markdown::no, extra);
        if (!sent) return std::unexpected(sent.error());
        // A room sends the reply back, which brings it in on the incoming road.
        if (kind == ConvKind::room) return {};
        Msg echo = ownEcho(accountJID, text, *sent);
        echo.ReplyTo = ref;
        echo.ReplyFrom = name;
        echo.ReplyText = quotation(m.Body, 160);
        appendLocal(key, std::move(echo));
        return {};
    }
    case MsgAction::retract: {
        if (!m.Out) return fail("you can only delete your own messages");
        const std::string ref = referenceID(MsgAction::retract, kind, m);
        if (ref.empty()) return fail("that message can't be deleted (it has no id)");
        const std::string extra = fmt::format("<retract xmlns='{}' id='{}'/><fallback xmlns='{}' for='{}'/>",
                                              xmpp::ns::retraction, esc(ref), xmpp::ns::fallback, xmpp::ns::retraction);
        auto sent = sendCoreEnc(key, type, retractFallbackBody, Markdown::no, extra);
        if (!sent) return std::unexpected(sent.error());
        patchMsg(key, m.UID, [](Msg& kept) {
            kept.Deleted = true;
            kept.Body.clear();
            kept.Reactions.clear();
        });
        return {};
    }
    }
    return fail("unknown action");
}

}  // namespace velkin
