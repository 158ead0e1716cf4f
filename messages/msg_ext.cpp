// Received messages that refer to earlier ones: a correction replaces a kept message's text, a
// retraction deletes it, a reactions message sets its sender's reactions, and a reply gets the
// quoted message's sender and text while the quote itself leaves its body.
#include "messages/msg_ext.h"

#include <algorithm>

#include "accounts/conn.h"
#include "core/app.h"
#include "platform/utf8.h"
#include "platform/xml.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

// Byte offset of the n-th character (the end of the text when it has fewer).
std::size_t byteOffset(std::string_view text, long long n) {
    std::size_t at = 0;
    for (long long i = 0; i < n && at < text.size(); ++i) at += decodeRune(text, at).size;
    return at;
}

std::string_view trimNewlines(std::string_view text) {
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    return text;
}

std::string lowerBare(std::string_view jid) { return toLower(bareOf(jid)); }

}  // namespace

std::optional<std::string> fastenedRetraction(const xmpp::XMLElement& applyTo) {
    auto doc = parseLenient(applyTo.xml());
    if (!doc) return std::nullopt;
    for (const auto& child : doc->root.children) {
        if (child.name.local == "retract" &&
            (child.name.space == xmpp::ns::retraction0 || child.name.space == xmpp::ns::retraction)) {
            for (const auto& a : applyTo.Attr) {
                if (a.name.local == "id") return a.value;
            }
            return std::string();
        }
    }
    return std::nullopt;
}

std::string stripFallback(std::string_view text, const MsgExt& x) {
    if (!x.hasFallback || x.fbStart < 0 || x.fbStart >= x.fbEnd) return std::string(text);
    if (static_cast<unsigned long long>(x.fbEnd) > runeCount(text)) return std::string(text);
    const std::size_t start = byteOffset(text, x.fbStart);
    const std::size_t end = byteOffset(text, x.fbEnd);
    std::string out(text.substr(0, start));
    out += text.substr(end);
    return std::string(trimNewlines(out));
}

std::string quotation(std::string_view body, std::size_t n) { return cutRunes(collapseSpace(body), n); }

ReactionMap withReactions(const ReactionMap& current, std::string_view reactor, const std::vector<std::string>& set) {
    ReactionMap out;
    for (const auto& [text, who] : current) {
        for (const auto& r : who) {
            if (r != reactor) out[text].push_back(r);
        }
    }
    for (const auto& text : set) {
        auto& who = out[text];
        if (std::find(who.begin(), who.end(), reactor) == who.end()) who.emplace_back(reactor);
    }
    return out;
}

std::vector<std::string> reactionsOf(const ReactionMap& reactions, std::string_view reactor) {
    std::vector<std::string> out;
    for (const auto& [text, who] : reactions) {
        if (std::find(who.begin(), who.end(), reactor) != who.end()) out.push_back(text);
    }
    return out;
}

bool validReaction(std::string_view reaction) {
    const std::size_t n = runeCount(reaction);
    if (n < 1 || n > 16) return false;
    for (std::size_t i = 0; i < reaction.size();) {
        const Rune r = decodeRune(reaction, i);
        i += r.size;
        if (isSpace(r.value)) return false;
        switch (r.value) {
        case '<': case '>': case '&': case '\'': case '"':
            return false;
        default:
            break;
        }
    }
    return true;
}

std::string referenceID(MsgAction action, ConvKind kind, const Msg& m) {
    auto first = [](std::initializer_list<const std::string*> ids) {
        for (const auto* id : ids) {
            if (!id->empty()) return *id;
        }
        return std::string();
    };
    const bool room = kind == ConvKind::room;
    switch (action) {
    case MsgAction::edit:
        return m.MID;
    case MsgAction::react:
        return room ? first({&m.ID, &m.MID, &m.OID}) : first({&m.MID, &m.ID, &m.OID});
    case MsgAction::reply:
        return room ? first({&m.ID, &m.MID, &m.OID}) : first({&m.MID, &m.OID});
    case MsgAction::retract:
        return first({&m.OID, &m.MID});
    }
    return {};
}

bool sameAuthor(const ExtSender& sender, const Msg& kept) {
    // Own messages belong to the account, so no one else may change them, also not someone who
    // took up a nick the account used before; and the account's own copies change only its own.
    if (kept.Out || sender.own) return kept.Out && sender.own;
    if (sender.kind == ConvKind::room) return !sender.who.empty() && kept.From == sender.who;
    return !sender.who.empty() && lowerBare(kept.FromJID) == lowerBare(sender.who);
}

// ---- received messages that refer to kept ones ----

bool MessageActions::applyReceived(const xmpp::Chat& c, const MsgExt& x, Out out) {
    // The own reactions carry the same name whichever device of the account sent them.
    const std::string accountJID = out == Out::yes ? conn_.cfgCopy().JID : std::string();
    std::string key;
    ExtSender sender;
    std::string reactor;
    {
        auto lock = conn_.conversations().lock();
        if (c.Type == "groupchat") {
            const std::string room = convKey(bareOf(c.Remote));
            const std::string nick(resourceOf(c.Remote));
            Conv* conv = conn_.conversations().findLocked(room);
            if (!conv || nick.empty()) return false;
            key = conv->JID;
            sender = {ConvKind::room, nick, nick == conv->Nick};
            reactor = nick;
        } else {
            const std::string bare = convKey(bareOf(c.Remote));
            const Conv* asRoom = conn_.conversations().findLocked(bare);
            key = asRoom && asRoom->Kind == ConvKind::room ? convKey(c.Remote) : bare;
            sender = {ConvKind::chat, key, out == Out::yes};
            reactor = out == Out::yes ? std::string(bareOf(accountJID)) : std::string(bareOf(key));
        }
        if (!conn_.conversations().findLocked(key)) return !x.retract.empty() || x.hasReactions;
    }

    // Finds the kept message a reference names; its UID, when the rule allows the change.
    auto target = [&](std::string_view ref, bool checkAuthor) -> std::string {
        auto lock = conn_.conversations().lock();
        Conv* conv = conn_.conversations().findLocked(key);
        if (!conv) return {};
        const int i = findMsg(conv->Msgs, ref);
        if (i < 0) return {};
        const Msg& kept = conv->Msgs[std::size_t(i)];
        if (checkAuthor && !sameAuthor(sender, kept)) return {};
        // A message kept without a UID cannot be named to the page.
        return kept.UID;
    };

    if (!x.retract.empty()) {
        if (const std::string uid = target(x.retract, true); !uid.empty()) {
            conn_.conversations().patchMsg(key, uid, [](Msg& m) {
                m.Deleted = true;
                m.Body.clear();
                m.setReactions({});
            });
        }
        return true;
    }
    if (x.hasReactions) {
        // Anyone in the conversation may react to any message there, but only as themselves:
        // the set replaces the sender's own reactions and nobody else's.
        if (const std::string uid = target(x.reactID, false); !uid.empty()) {
            conn_.conversations().patchMsg(key, uid, [&](Msg& m) { m.setReactions(withReactions(m.Reactions(), reactor, x.reactions)); });
        }
        return true;
    }
    if (x.replace.empty() || c.Text.empty()) return false;
    const std::string uid = target(x.replace, true);
    // Not the author's, or not in memory: the text is shown as a new message, so nothing is lost.
    if (uid.empty()) return false;
    const std::string text = stripFallback(c.Text, x);
    const bool md = findElem(c.OtherElem, xmpp::ns::markdown) != nullptr;
    conn_.conversations().patchMsg(key, uid, [&](Msg& m) {
        m.Body = text;
        m.Edited = true;
        if (md) m.MD = true;
    });
    return true;
}

void MessageActions::attachReply(const std::string& convJID, Msg& m, const MsgExt& x) {
    if (x.replyTo.empty()) return;
    m.setReplyTo(x.replyTo);
    m.Body = stripFallback(m.Body, x);
    auto lock = conn_.conversations().lock();
    Conv* conv = conn_.conversations().findLocked(convJID);
    if (!conv) return;
    const int i = findMsg(conv->Msgs, x.replyTo);
    if (i < 0) return;
    const Msg& quoted = conv->Msgs[std::size_t(i)];
    m.setReplyFrom(quoted.Real().empty() ? quoted.From : quoted.Real());
    m.setReplyText(quotation(quoted.Body, 160));
}

}  // namespace velkin
