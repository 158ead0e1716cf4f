// The send road: one text becomes one message stanza on the account's stream, handed to the
// encryption code first when it goes to one chat partner, and echoed locally when it does
// (a room sends its messages back, so they take the incoming road instead).
#include "messages/send.h"

#include <fmt/format.h>

#include "accounts/conn.h"
#include "core/app.h"
#include "messages/deliver.h"
#include "messages/e2e_hooks.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "platform/xml.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

std::string joinPlus(const std::vector<std::string>& schemes) {
    std::string out;
    for (const auto& s : schemes) {
        if (!out.empty()) out += "+";
        out += s;
    }
    return out;
}

// The body text inside encryption content, read as a fragment.
std::string bodyTextOf(std::string_view content) {
    // Content is a run of sibling elements, so it needs one root around it to parse; a parse
    // failure gives an empty text.
    auto doc = parseLenient("<c>" + std::string(content) + "</c>");
    if (!doc) return {};
    return std::string(doc->root.childText("body"));
}

}  // namespace

Error errKeysNotTrusted() { return Error("their keys are not trusted", ErrorCode::untrusted); }

bool isKeysNotTrusted(const Error& err) { return err.is(ErrorCode::untrusted); }

bool legacyCapable(std::string_view content) {
    if (content.find("<body") == std::string_view::npos) return false;
    for (std::string_view mark : {"<replace", "<reactions", "<retract", "<apply-to"}) {
        if (content.find(mark) != std::string_view::npos) return false;
    }
    return true;
}

// All three members are references, the account id included, so the Conn must outlive its Sender.
Sender::Sender(Conn& conn) : conn_(conn), app_(conn.app()), id_(conn.accountID()) {}

Result<void> Sender::sendWith(std::string_view peer, std::string_view kind, std::string_view bodyGiven, Markdown md,
                            std::string_view extra) {
    const std::string body(trimSpace(bodyGiven));
    if (body.empty()) return {};
    if (trimSpace(peer).empty()) return fail(std::string(errNoRecipient));
    // One key per conversation: the bare part in lower case, the resource as it is.
    const std::string key = convKey(peer);
    std::string type = "chat";
    {
        // The views and locks end with this block, and only `type` leaves it, never the Conv
        // pointer. sendCoreEnc and appendLocal come after it because they lead to code that takes
        // the state and conversation locks again.
        const auto settingsView = app_.store().SettingsView();
        const Settings& settings = *settingsView;
        auto state = conn_.lockState();
        auto table = conn_.conversations().lock();
        Conv* conv = conn_.conversations().findLocked(key);
        if (!conv) {
            // `kind` matters only while no conversation is open; once one is, its own Kind decides
            // between chat and groupchat.
            if (kind == "muc") return fail(std::string(errNoSuchRoom));
            std::string name = conn_.displayNameLocked(key, settings);
            // A private chat with a room occupant is named after the nick and the room.
            if (const Conv* room = conn_.conversations().findLocked(bareOf(key));
                room && room->Kind == ConvKind::room && key.find('/') != std::string::npos) {
                name = std::string(resourceOf(key)) + " (" + room->Name + ")";
            }
            // Opened before the send, so the chat stays open even when the send then fails.
            conv = &conn_.conversations().openLocked(key, ConvKind::chat, name);
        }
        if (conv->Kind == ConvKind::room) {
            if (!conv->Joined) return fail(std::string(errNotJoined));
            type = "groupchat";
        }
    }
    VELKIN_TRY(sent, sendCoreEnc(key, type, body, md, extra));
    if (type != "chat") return {};

    Msg echo = ownEcho(conn_.cfgCopy().JID, body, sent);
    echo.MD = md == Markdown::yes;
    appendLocal(key, std::move(echo));
    return {};
}

// The link goes out twice, as the body and inside the element, so a client that ignores the
// element still shows it. The writer escapes the url here because plainStanza and encContent
// insert `extra` as it is.
Result<void> Sender::sendAttachmentLink(std::string_view peer, std::string_view kind, std::string_view url) {
    XmlWriter w;
    w.open("x", {{"xmlns", xmpp::ns::oob}}).element("url", url).close();
    const std::string extra = w.take();
    return sendWith(peer, kind, url, Markdown::no, extra);
}

// The id is made once and shared by the plain stanza, the encrypted one and the echo. For a chat,
// sendContent answers in three ways: an error stops the send, a scheme name means the stanza is
// already written, and an empty string means the plain stanza built here must go out. A groupchat
// skips that step.
Result<Sender::Sent> Sender::sendCoreEnc(std::string_view peer, std::string_view type, std::string_view body, Markdown md,
                                     std::string_view extraGiven) {
    const std::string id = newID();
    const std::string extra = type == "chat" ? withRequests(extraGiven) : std::string(extraGiven);
    const std::string plain = plainStanza(peer, type, id, body, md, extra);
    // Every encrypted form is larger still: a text the server would not take in the clear is
    // refused before any is made.
    VELKIN_TRY_VOID(conn_.messageFits(plain.size()));
    if (type == "chat") {
        auto scheme = sendContent(peer, id, encContent(body, md, extra), FallbackBody::yes);
        if (!scheme) {
            // These two pass through unwrapped: the refusal text already begins with "could not
            // encrypt", and a size error is not about the encryption failing.
            if (scheme.error().is(ErrorCode::refusedUnencrypted) || scheme.error().is(ErrorCode::tooLarge))
                return std::unexpected(scheme.error());
            return failWrap(scheme.error(), "couldn't encrypt");
        }
        // Returning here keeps a second, unencrypted copy from following the encrypted one.
        if (!scheme->empty()) return Sent{id, *scheme};
    }
    VELKIN_TRY_VOID(conn_.rawMessage(peer, id, plain));
    return Sent{id, ""};
}

// Tries OMEMO first and OpenPGP second, wherever they stand in the chain, and stops at the first
// success. When both fail it either refuses with refusedUnencrypted or returns an empty string,
// which makes sendCoreEnc write the plain stanza. An empty chain gives the same empty string, but
// without a log entry or an event.
Result<std::string> Sender::sendContent(std::string_view peer, std::string_view id, std::string_view content,
                                      FallbackBody fallback) {
    VELKIN_TRY(chain, conn_.e2eSender().encryptChain(peer));
    if (chain.empty()) return std::string();

    const std::string jid(peer);
    auto entry = [&](std::string proto, std::string status, std::string text) {
        app_.enclog.add(EncLogEntry{
            .Acct = id_, .Dir = "send", .Proto = std::move(proto), .JID = jid, .Status = std::move(status),
            .Text = std::move(text)});
    };
    std::optional<Error> omemoErr, pgpErr;
    bool untrusted = false;

    // The OMEMO generations are collected in chain order and handed over together, because they
    // share one stanza instead of being tried one after the other.
    std::vector<std::string> omemo;
    for (Scheme s : chain) {
        if (s == Scheme::omemo2 || s == Scheme::omemo1) omemo.emplace_back(schemeName(s));
    }
    if (!omemo.empty()) {
        auto sent = sendOMEMO(peer, id, content, fallback, omemo);
        if (sent) {
            entry(*sent, "ok", "sent");
            return *sent;
        }
        entry(joinPlus(omemo), "fail", sent.error().message());
        logf("encryption: OMEMO to {} failed: {}", jid, sent.error());
        // Too big encrypted is no reason to send it another way, least of all in the clear.
        if (sent.error().is(ErrorCode::tooLarge)) return std::unexpected(sent.error());
        // Once set, this stays set: a later OpenPGP failure of another kind must not hide that
        // OMEMO met untrusted keys.
        untrusted = untrusted || isKeysNotTrusted(sent.error());
        omemoErr = sent.error();
    }
    for (Scheme s : chain) {
        if (s != Scheme::openpgp) continue;
        auto sent = conn_.e2eSender().sendOpenPgp(peer, id, content, fallback);
        const std::string name(schemeName(Scheme::openpgp));
        if (sent) {
            entry(name, "ok", "sent");
            return name;
        }
        entry(name, "fail", sent.error().message());
        logf("encryption: {} to {} failed: {}", name, jid, sent.error());
        if (sent.error().is(ErrorCode::tooLarge)) return std::unexpected(sent.error());
        untrusted = untrusted || isKeysNotTrusted(sent.error());
        pgpErr = sent.error();
        break;
    }

    // Every scheme failed. A chat whose encryption the user chose, or a contact whose keys
    // are not trusted, gets nothing in the clear.
    const Error record = pgpErr ? *pgpErr : omemoErr ? *omemoErr : Error("no scheme could be used");
    const auto settingsView = app_.store().SettingsView();
    const Settings& settings = *settingsView;
    const std::string chatKey = id_ + "|" + toLower(bareOf(peer));
    std::string mode;
    if (settings.Encryption) {
        if (auto it = settings.Encryption->find(chatKey); it != settings.Encryption->end()) mode = it->second;
    }
    // Any non-empty stored value blocks the plain send, whatever it says; a missing or empty entry
    // does not. Untrusted keys block it even without an entry.
    if (!mode.empty() || untrusted) {
        return fail(fmt::format("could not encrypt ({}), so the message was not sent", record.message()),
                    ErrorCode::refusedUnencrypted);
    }
    entry("", "fail", "sent WITHOUT encryption: " + record.message());
    std::string name, label;
    {
        // Both names are copied out under the state lock, so logEvent runs after it is released.
        auto state = conn_.lockState();
        name = conn_.displayNameLocked(bareOf(peer), settings);
        label = conn_.cfgLocked().JID;
    }
    app_.logEvent(Event{.Kind = "system",
                        .Acct = id_,
                        .Name = label,
                        .Text = "Sent to " + name + " without encryption: " + record.message()});
    return std::string();
}

// Builds one element per scheme and writes them all in a single stanza, so one generation failing
// does not stop the other. The result names only the first that succeeded, even when the stanza
// carries two.
Result<std::string> Sender::sendOMEMO(std::string_view peer, std::string_view id, std::string_view content,
                                    FallbackBody fallback, const std::vector<std::string>& schemes) {
    const std::string jid(peer);
    std::string elements, first, firstNS;
    std::optional<Error> kept;
    for (const auto& scheme : schemes) {
        const std::optional<Scheme> kind = schemeNamed(scheme);
        // Starts as a failure, so a name schemeNamed does not know takes the same logged path as a
        // scheme that could not be built.
        Result<std::string> built = fail("unknown scheme " + scheme);
        if (kind == Scheme::omemo2) {
            built = conn_.e2eSender().buildEncrypted(Scheme::omemo2, peer, content);
        } else if (kind == Scheme::omemo1) {
            // The original OMEMO gets the bare body text, not the XML around it, so content whose
            // meaning lies in another element must be turned down here.
            if (legacyCapable(content)) {
                built = conn_.e2eSender().buildEncrypted(Scheme::omemo1, peer, bodyTextOf(content));
            } else {
                built = fail("the original OMEMO can only carry plain text");
            }
        }
        if (!built) {
            app_.enclog.add(EncLogEntry{.Acct = id_, .Dir = "send", .Proto = scheme, .JID = jid, .Status = "fail",
                                        .Text = built.error().message()});
            // Keeps the first error, but a trust error replaces it. If omemo2 finds no keys and
            // omemo1 finds untrusted ones, the trust error is returned, and sendContent relies on
            // it to refuse a plain send. These errors count only when no scheme succeeded.
            if (!kept || isKeysNotTrusted(built.error())) kept = built.error();
            continue;
        }
        app_.enclog.add(EncLogEntry{.Acct = id_, .Dir = "send", .Proto = scheme, .JID = jid, .Status = "info",
                                    .Text = "encrypted element", .Raw = *built});
        elements += *built;
        if (first.empty()) {
            first = scheme;
            firstNS = kind == Scheme::omemo2 ? std::string(xmpp::ns::omemo2) : std::string(xmpp::ns::omemo1);
        }
    }
    if (first.empty()) return std::unexpected(kept ? *kept : Error("no OMEMO scheme to try"));
    const std::string body = fallback == FallbackBody::yes ? omemoFallbackBody() : std::string();
    VELKIN_TRY_VOID(conn_.rawMessage(peer, id, omemoStanza(peer, id, elements, body, firstNS)));
    return first;
}

Msg Sender::ownEcho(std::string fromJID, std::string_view body, const Sent& sent) const {
    Msg echo;
    echo.From = "Me";
    echo.FromJID = std::move(fromJID);
    echo.Out = true;
    echo.Body = body;
    echo.TS = conn_.clock().now();
    echo.UID = newID();
    // Both ids are the stanza's own, as it also goes out in origin-id; UID above is a fresh one
    // for this local copy.
    echo.MID = sent.id;
    echo.OID = sent.id;
    echo.EncProto = sent.scheme;
    echo.Enc = !sent.scheme.empty();
    return echo;
}

// The conversation is looked up again by key, since the lock was free during the send. If it is
// gone, the kind stays "chat" and the name empty.
void Sender::appendLocal(const std::string& convJID, Msg m) {
    std::string kind = "chat", name;
    {
        auto table = conn_.conversations().lock();
        // Closed while the stanza was on its way: the message still reaches history and the
        // page, which reopens the chat from the event.
        if (Conv* conv = conn_.conversations().findLocked(convJID)) {
            appendMsg(*conv, m);
            kind = std::string(kindName(conv->Kind));
            name = conv->Name;
        }
    }
    if (app_.hist) app_.hist->Append(id_, convJID, kind, name, m);
    // The event points at the local `m`, which ends with this function, so a receiver that needs
    // the message later must copy it.
    MessageEvent{.account = id_, .jid = convJID, .kind = kind, .msg = &m, .name = name}.publish(app_.hub);
}

}  // namespace velkin
