// The one-to-one road of a received message: routing by type, chat states, the encryption
// hand-off, blocked senders, invitations, receipts and markers, the conversation, the message
// record, delivery, and the receipt and read marker sent back.
#include "messages/incoming.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "accounts/avatars.h"
#include "accounts/blocking.h"
#include "accounts/conn.h"
#include "core/app.h"
#include "core/settings_editors.h"
#include "messages/deliver.h"
#include "messages/e2e_hooks.h"
#include "messages/msg_ext.h"
#include "messages/receipts.h"
#include "messages/rooms.h"
#include "messages/typing.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "platform/xml.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

// The value of the first attribute with this local name, in any namespace.
std::string anyAttr(const xmpp::XMLElement& e, std::string_view local) {
    for (const auto& a : e.Attr) {
        if (a.name.local == local) return a.value;
    }
    return {};
}

// A number of the fallback range: ASCII digits only, nothing else counts as a number. None for
// an absent or malformed value; one too large to hold gives -1, which leaves the body whole.
std::optional<long long> rangeNumber(std::string_view digits) {
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    long long v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
    return v;
}

// The reply fallback's range: the first `body` child carrying both a start and an end number.
void readFallback(const xmpp::XMLElement& fallback, MsgExt& x) {
    auto tree = fallback.parse();
    if (!tree) return;
    for (const XmlNode& body : tree->root.children) {
        if (body.name.space != xmpp::ns::fallback || body.name.local != "body") continue;
        auto start = rangeNumber(body.attr("start")), end = rangeNumber(body.attr("end"));
        if (!start || !end) continue;
        x.fbStart = *start;
        x.fbEnd = *end;
        x.hasFallback = true;
        return;
    }
}

// The reaction texts: the first twelve `reaction` children are read, and of those the ones that
// are 1 to 8 characters once trimmed are kept.
void readReactions(const xmpp::XMLElement& reactions, MsgExt& x) {
    constexpr int readAtMost = 12, longestReaction = 8;
    auto tree = reactions.parse();
    if (!tree) return;
    int read = 0;
    for (const XmlNode& reaction : tree->root.children) {
        if (reaction.name.space != xmpp::ns::reactions || reaction.name.local != "reaction") continue;
        if (read++ == readAtMost) break;
        std::string text(trimSpace(reaction.text));
        if (!text.empty() && runeCount(text) <= longestReaction) x.reactions.push_back(std::move(text));
    }
}

bool debugOn() {
    const char* v = std::getenv("JABBER_DEBUG");
    return v && *v;
}

}  // namespace

const xmpp::XMLElement* findElem(const std::vector<xmpp::XMLElement>& elems, std::string_view ns,
                                 std::string_view local) {
    for (const auto& e : elems) {
        if (e.XMLName.space == ns && (local.empty() || e.XMLName.local == local)) return &e;
    }
    return nullptr;
}

MsgExt parseExt(const xmpp::Chat& chat) {
    MsgExt x;
    for (const auto& e : chat.OtherElem) {
        const std::string_view ns = e.XMLName.space, local = e.XMLName.local;
        if (ns == xmpp::ns::reply && local == "reply") {
            x.replyTo = anyAttr(e, "id");
        } else if (ns == xmpp::ns::receipts && local == "request") {
            x.receipt = true;
        } else if (ns == xmpp::ns::receipts && local == "received") {
            x.received = anyAttr(e, "id");
        } else if (ns == xmpp::ns::markers && local == "markable") {
            x.markable = true;
        } else if (ns == xmpp::ns::markers && (local == "received" || local == "acknowledged")) {
            x.received = anyAttr(e, "id");
        } else if (ns == xmpp::ns::markers && local == "displayed") {
            x.displayed = anyAttr(e, "id");
        } else if (ns == xmpp::ns::correction && local == "replace") {
            x.replace = anyAttr(e, "id");
        } else if ((ns == xmpp::ns::retraction0 || ns == xmpp::ns::retraction) && local == "retract") {
            x.retract = anyAttr(e, "id");
        } else if (ns == xmpp::ns::fasten && local == "apply-to") {
            if (auto id = fastenedRetraction(e)) x.retract = std::move(*id);
        } else if (ns == xmpp::ns::fallback && local == "fallback") {
            if (anyAttr(e, "for") != xmpp::ns::reply) continue;
            readFallback(e, x);
        } else if (ns == xmpp::ns::reactions && local == "reactions") {
            x.hasReactions = true;
            x.reactID = anyAttr(e, "id");
            readReactions(e, x);
        }
    }
    return x;
}

// ---- the road ----

ChatReceiver::ChatReceiver(Conn& conn) : conn_(conn), app_(conn.app()), id_(conn.accountID()) {}

std::string ChatReceiver::inviterName(const Invitation& invite) {
    const std::string_view bare = bareOf(invite.from);
    if (bare.size() < invite.from.size() && toLower(bare) == invite.room) return invite.from.substr(bare.size() + 1);
    return conn_.displayName(bare);
}

void ChatReceiver::receive(Out out, Retried retried, const xmpp::Chat& received, Backlog backlog) {
    const bool debug = debugOn();
    const std::string tag(prefixRunes(id_, 4));
    if (debug) {
        logf("[{}] msg type={} from={} stanza-id={} origin-id={} stamp={} body={} other={}", tag, quote(received.Type),
             quote(received.Remote), quote(received.StanzaID.ID), quote(received.OriginID), received.Stamp.goString(),
             quote(cutRunes(received.Text, 60)), received.Other.size());
    }
    const std::string& type = received.Type;
    if (type == "error" || type == "roster") return;
    if (type == "headline") {
        conn_.e2eReceiver().pepEvent(received);
        return;
    }
    if (type == "groupchat") {
        conn_.rooms().onMessage(received);
        return;
    }
    if (received.Text.empty()) {
        if (const auto* state = findElem(received.OtherElem, xmpp::ns::chatStates)) {
            if (backlog != Backlog::no) return;  // nobody is typing in the past
            conn_.typing().received(state->XMLName.local, received);
            return;
        }
    }

    // The payload: OMEMO 2 before legacy OMEMO before OpenPGP.
    const xmpp::XMLElement* payload = nullptr;
    Scheme scheme = Scheme::omemo2;
    if ((payload = findElem(received.OtherElem, xmpp::ns::omemo2, "encrypted"))) {
        scheme = Scheme::omemo2;
    } else if ((payload = findElem(received.OtherElem, xmpp::ns::omemo1, "encrypted"))) {
        scheme = Scheme::omemo1;
    } else if ((payload = findElem(received.OtherElem, xmpp::ns::openpgp, "openpgp"))) {
        scheme = Scheme::openpgp;
    }
    if (payload && scheme == Scheme::openpgp && retried == Retried::no &&
        !conn_.e2eReceiver().openPgpKeysCached(out, received)) {
        conn_.e2eReceiver().whenOpenPgpKeysFetched(
            out, received, [this, out, backlog, copy = received] { receive(out, Retried::yes, copy, backlog); });
        return;
    }

    xmpp::Chat c = received;
    std::optional<EncResult> r;
    if (payload) {
        r = conn_.e2eReceiver().decrypt(scheme, *payload, out, received);
        // A receiver that neither decrypted nor failed left the message alone (its scheme is
        // not on here): it goes on with the plain body the sender put beside the payload.
        if (!r->enc && !r->failed) r.reset();
    }
    if (r) {
        const std::string peer = toLower(bareOf(received.Remote));
        const std::string proto(schemeName(scheme));
        if (r->failed && r->text.empty()) {
            app_.enclog.add({.Acct = id_, .Dir = "recv", .Proto = proto, .JID = peer, .Status = "info",
                             .Text = "key exchange message, nothing to show", .Raw = payload->InnerXML});
            return;
        }
        if (r->failed) {
            app_.enclog.add({.Acct = id_, .Dir = "recv", .Proto = proto, .JID = peer, .Status = "fail",
                             .Text = r->text, .Raw = payload->InnerXML});
        } else {
            app_.enclog.add({.Acct = id_, .Dir = "recv", .Proto = proto, .JID = peer, .Status = "ok",
                             .Text = r->warn.empty() ? std::string("decrypted") : r->warn});
        }
        if (debug) {
            logf("encrypted message: proto={} failed={} warn={} text={}", proto, r->failed, quote(r->warn),
                 quote(cutRunes(r->text, 80)));
        }
        c.Text = r->text;
        std::vector<xmpp::XMLElement> kept;
        for (const auto& e : received.OtherElem) {
            if (e.XMLName.local != "encrypted" && e.XMLName.local != "openpgp") kept.push_back(e);
        }
        for (const auto& e : r->other) kept.push_back(e);
        c.OtherElem = std::move(kept);
    }

    // Decryption ran first, so the sessions advance for blocked senders too.
    if (conn_.blocking().isBlocked(c.Remote)) return;

    if (out == Out::no) {
        if (auto invite = invitationIn(c)) {
            if (backlog != Backlog::no) return;  // an old invitation is not asked again
            const std::string from = inviterName(*invite);
            app_.hub.Publish("invite", [&](JsonWriter& w) {
                w.object([&] {
                    w.member("account", id_);
                    w.member("room", invite->room);
                    w.member("from", from);
                    w.member("reason", invite->reason);
                    w.member("password", invite->password);
                });
            });
            return;
        }
    }

    const MsgExt x = parseExt(c);
    if (out == Out::no && (!x.received.empty() || !x.displayed.empty())) conn_.receipts().onReceipt(c, x);
    if (!x.replace.empty() || !x.retract.empty() || x.hasReactions) {
        if (conn_.messageActions().applyReceived(c, x, out)) return;
    }
    if (c.Text.empty()) return;

    const std::string bare(bareOf(c.Remote));
    std::string convJID, name;
    Account account;
    bool occupant = false;
    {
        const auto settingsView = app_.store().SettingsView();
        const Settings& settings = *settingsView;
        auto state = conn_.lockState();
        auto table = conn_.conversations().lock();
        if (Conv* room = conn_.conversations().findLocked(bare); room && room->Kind == ConvKind::room) {
            occupant = true;
            convJID = convKey(c.Remote);
            name = std::string(resourceOf(c.Remote)) + " (" + room->Name + ")";
        } else {
            convJID = convKey(bare);
            name = conn_.displayNameLocked(convJID, settings);
        }
        conn_.conversations().openLocked(convJID, ConvKind::chat, name);
        account = conn_.cfgLocked();
    }

    Msg m;
    // A stanza-id names the message only when the account's own server put it there.
    if (toLower(c.StanzaID.By) == conn_.ownBare()) m.ID = c.StanzaID.ID;
    m.MID = c.ID;
    m.OID = c.OriginID;
    m.From = name;
    m.FromJID = c.Remote;
    m.Body = c.Text;
    m.TS = c.Stamp.isZero() ? conn_.clock().now() : c.Stamp;
    m.Markable = out == Out::no && x.markable && backlog == Backlog::no;
    m.History = backlog != Backlog::no;
    m.MD = findElem(c.OtherElem, xmpp::ns::markdown) != nullptr;
    if (r) {
        m.Enc = true;
        m.setEncWarn(r->failed ? "could not be decrypted" : r->warn);
        m.EncProto = schemeName(scheme);
    }
    if (out == Out::yes) {
        m.From = "Me";
        m.FromJID = account.JID;
        m.Out = true;
    }
    conn_.messageActions().attachReply(convJID, m, x);

    Incoming in;
    in.Kind = "chat";
    in.ConvJID = convJID;
    in.ConvName = name;
    in.From = name;
    in.Body = c.Text;
    in.Real = realNameFor(app_, id_, bare);
    in.SenderJID = toLower(c.Remote);
    const Delivered delivered = conn_.delivery().deliver(convJID, std::move(m), std::move(in), account, backlog);

    if (out == Out::no && !occupant && backlog == Backlog::no) {
        conn_.avatars().wantForChat(convKey(bare));
        // A copy of a message taken in before (an archive copy after a restart, a repeat) was
        // answered when it first came: it gets no second receipt or marker.
        if (delivered == Delivered::added && (x.receipt || x.markable) && !c.ID.empty() && !(r && r->failed)) {
            conn_.receipts().sendDelivered(c.Remote, c.ID);
            if (app_.IsActive(id_, convKey(bare))) conn_.receipts().sendDisplayed(convKey(bare));
        }
    }
}

}  // namespace velkin
