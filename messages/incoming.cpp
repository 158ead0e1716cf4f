// The one-to-one road of a received message: routing by type, chat states, the encryption
// hand-off, blocked senders, invitations, receipts and markers, the conversation, the message
// record, delivery, and the receipt and read marker sent back.
#include "messages/incoming.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "accounts/avatars.h"
#include "accounts/conn.h"
#include "core/app.h"
#include "core/settings_editors.h"
#include "messages/msg_ext.h"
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

const RE2& fallbackPattern() {
    static const RE2 re(
        R"re(<body[^>]*start=['"](\d+)['"][^>]*end=['"](\d+)['"]|<body[^>]*end=['"](\d+)['"][^>]*start=['"](\d+)['"])re");
    return re;
}

const RE2& reactionPattern() {
    static const RE2 re("<reaction[^>]*>([^<]*)</reaction>");
    return re;
}

// A number of the fallback range; one too large to hold gives -1, which leaves the body whole.
long long rangeNumber(std::string_view digits) {
    long long v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
    return v;
}

// Character and entity references of a reaction text resolved as XML (and HTML's common ones).
std::string unescapeText(std::string_view text) {
    auto doc = parseLenient("<r>" + std::string(text) + "</r>");
    if (doc) return doc->root.text;
    return std::string(text);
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

std::vector<std::string_view> oneToOneFeatures() {
    return {xmpp::ns::chatStates, xmpp::ns::receipts,    xmpp::ns::markers, xmpp::ns::correction,
            xmpp::ns::reactions,  xmpp::ns::retraction0, xmpp::ns::retraction, xmpp::ns::reply};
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
            std::string s1, e1, e2, s2;
            if (RE2::PartialMatch(e.InnerXML, fallbackPattern(), &s1, &e1, &e2, &s2)) {
                if (!s1.empty()) {
                    x.fbStart = rangeNumber(s1);
                    x.fbEnd = rangeNumber(e1);
                } else {
                    x.fbStart = rangeNumber(s2);
                    x.fbEnd = rangeNumber(e2);
                }
                x.hasFallback = true;
            }
        } else if (ns == xmpp::ns::reactions && local == "reactions") {
            x.hasReactions = true;
            x.reactID = anyAttr(e, "id");
            re2::StringPiece input(e.InnerXML);
            std::string found;
            for (int i = 0; i < 12 && RE2::FindAndConsume(&input, reactionPattern(), &found); ++i) {
                std::string text(trimSpace(unescapeText(found)));
                if (!text.empty() && runeCount(text) <= 8) x.reactions.push_back(std::move(text));
            }
        }
    }
    return x;
}

// ---- the Conn's side ----

void Conn::onChat(const xmpp::Chat& chat) {
    for (ConnFeature* feature : features_) {
        if (feature->handle(chat)) return;
    }
    if (onMAMResult(chat)) return;
    onChatDirX(Out::no, Retried::no, chat);
}

void Conn::onChatDirX(Out out, Retried retried, const xmpp::Chat& received, Backlog backlog) {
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
        onPEPEvent(received);
        return;
    }
    if (type == "groupchat") {
        onGroupChat(received);
        return;
    }
    if (received.Text.empty()) {
        if (const auto* state = findElem(received.OtherElem, xmpp::ns::chatStates)) {
            if (backlog == Backlog::yes) return;  // nobody is typing in the past
            onTyping(state->XMLName.local, received);
            return;
        }
    }

    // The payload: OMEMO 2 before legacy OMEMO before OpenPGP.
    const xmpp::XMLElement* payload = nullptr;
    std::string scheme;
    if ((payload = findElem(received.OtherElem, xmpp::ns::omemo2, "encrypted"))) {
        scheme = "omemo";
    } else if ((payload = findElem(received.OtherElem, xmpp::ns::omemo1, "encrypted"))) {
        scheme = "omemo1";
    } else if ((payload = findElem(received.OtherElem, xmpp::ns::openpgp, "openpgp"))) {
        scheme = "openpgp";
    }
    if (scheme == "openpgp" && retried == Retried::no && !pgpKeysCached(out, received)) {
        pgpDefer([this, out, backlog, copy = received] { onChatDirX(out, Retried::yes, copy, backlog); });
        return;
    }

    xmpp::Chat c = received;
    std::optional<EncResult> r;
    if (payload) {
        if (scheme == "openpgp") {
            r = pgpReceive(*payload, out, received);
        } else if (scheme == "omemo1") {
            r = omemo1Receive(*payload, out, received);
        } else {
            r = omemoReceive(*payload, out, received);
        }
        // A receiver that neither decrypted nor failed left the message alone (its scheme is
        // not on here): it goes on with the plain body the sender put beside the payload.
        if (!r->enc && !r->failed) r.reset();
    }
    if (r) {
        const std::string peer = toLower(bareOf(received.Remote));
        if (r->failed && r->text.empty()) {
            app_.enclog.add({.Acct = id_, .Dir = "recv", .Proto = scheme, .JID = peer, .Status = "info",
                             .Text = "key exchange message, nothing to show", .Raw = payload->InnerXML});
            return;
        }
        if (r->failed) {
            app_.enclog.add({.Acct = id_, .Dir = "recv", .Proto = scheme, .JID = peer, .Status = "fail",
                             .Text = r->text, .Raw = payload->InnerXML});
        } else {
            app_.enclog.add({.Acct = id_, .Dir = "recv", .Proto = scheme, .JID = peer, .Status = "ok",
                             .Text = r->warn.empty() ? std::string("decrypted") : r->warn});
        }
        if (debug) {
            logf("encrypted message: proto={} failed={} warn={} text={}", scheme, r->failed, quote(r->warn),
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
    if (isBlocked(c.Remote)) return;

    if (out == Out::no) {
        if (auto invite = invitationIn(c)) {
            if (backlog == Backlog::yes) return;  // an old invitation is not asked again
            const std::string from = displayName(bareOf(invite->from));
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
    if (out == Out::no && (!x.received.empty() || !x.displayed.empty())) onReceipt(c, x);
    if (!x.replace.empty() || !x.retract.empty() || x.hasReactions) {
        if (handleExt(c, x, out)) return;
    }
    if (c.Text.empty()) return;

    const std::string bare(bareOf(c.Remote));
    std::string convJID, name;
    Account account;
    bool occupant = false;
    {
        const Settings settings = app_.store().Settings();
        std::lock_guard lock(mu_);
        if (Conv* room = convLocked(bare); room && room->Kind == "muc") {
            occupant = true;
            convJID = convKey(c.Remote);
            name = std::string(resourceOf(c.Remote)) + " (" + room->Name + ")";
        } else {
            convJID = convKey(bare);
            name = displayNameLocked(convJID, settings);
        }
        convFor(convJID, "chat", name);
        account = cfg_;
    }

    Msg m;
    // A stanza-id names the message only when the account's own server put it there.
    if (toLower(c.StanzaID.By) == ownBare_) m.ID = c.StanzaID.ID;
    m.MID = c.ID;
    m.OID = c.OriginID;
    m.From = name;
    m.FromJID = c.Remote;
    m.Body = c.Text;
    m.TS = c.Stamp.isZero() ? clock_->now() : c.Stamp;
    m.Markable = out == Out::no && x.markable && backlog == Backlog::no;
    m.History = backlog == Backlog::yes;
    m.MD = findElem(c.OtherElem, xmpp::ns::markdown) != nullptr;
    if (r) {
        m.Enc = true;
        m.EncWarn = r->failed ? "could not be decrypted" : r->warn;
        m.EncProto = scheme;
    }
    if (out == Out::yes) {
        m.From = "Me";
        m.FromJID = account.JID;
        m.Out = true;
    }
    attachReply(convJID, m, x);

    Incoming in;
    in.Kind = "chat";
    in.ConvJID = convJID;
    in.ConvName = name;
    in.From = name;
    in.Body = c.Text;
    in.Real = realNameFor(app_, id_, bare);
    in.SenderJID = toLower(c.Remote);
    deliver(convJID, std::move(m), std::move(in), account);

    if (out == Out::no && !occupant && backlog == Backlog::no) {
        avatars().wantForChat(convKey(bare));
        if ((x.receipt || x.markable) && !c.ID.empty() && !(r && r->failed)) {
            sendDelivered(c.Remote, c.ID);
            if (app_.IsActive(id_, convKey(bare))) sendDisplayed(convKey(bare));
        }
    }
}

void Conn::onReceipt(const xmpp::Chat& c, const MsgExt& x) {
    const std::string key = convKey(bareOf(c.Remote));
    const std::pair<const std::string*, std::string_view> pairs[] = {{&x.received, "delivered"},
                                                                     {&x.displayed, "seen"}};
    for (const auto& [ref, status] : pairs) {
        if (ref->empty()) continue;
        std::string uid;
        {
            std::lock_guard lock(mu_);
            Conv* conv = convLocked(key);
            if (!conv || conv->Kind != "chat") continue;
            const int i = findMsg(conv->Msgs, *ref);
            if (i < 0) continue;
            const Msg& m = conv->Msgs[std::size_t(i)];
            if (!m.Out || m.Status == "seen" || m.Status == status) continue;
            uid = m.UID;
        }
        // A receipt never steps a read message back, also if one came in meanwhile.
        patchMsg(key, uid, [status](Msg& m) {
            if (m.Status != "seen") m.Status = status;
        });
    }
}

void Conn::sendDelivered(std::string_view peer, std::string_view id) {
    if (!app_.store().Settings().Privacy.SendDelivered || isBlocked(peer)) return;
    (void)raw(fmt::format("<message to='{}' type='chat' id='{}'><received xmlns='{}' id='{}'/></message>", esc(peer),
                          newID(), xmpp::ns::receipts, esc(id)));
}

}  // namespace velkin
