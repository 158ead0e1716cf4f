/*
 * Connects one connection's message handling to its OMEMO 2, original OMEMO and OpenPGP clients.
 * Receiver, Sender and Control are thin adapters over a shared EndToEnd, which owns the three
 * clients and picks the schemes a message may use from the chat's mode, the account's switches and
 * what each client supports for the contact. Incoming payloads go to the client of their scheme,
 * and PEP events tell the matching client that a contact's devices or keys changed.
 */
#include "e2e/end_to_end.h"

#include "accounts/iq.h"
#include "core/app.h"
#include "messages/incoming.h"
#include "platform/utf8.h"
#include "xmpp/namespaces.h"

namespace velkin::e2e {
namespace {

namespace ns = xmpp::ns;

std::string lowerBare(std::string_view jid) { return toLower(bareOf(jid)); }

// The three faces one EndToEnd shows its connection; each keeps it alive.
class Receiver final : public E2eReceiver {
public:
    explicit Receiver(std::shared_ptr<EndToEnd> e2e) : e2e_(std::move(e2e)) {}
    void setUpOmemo() override { e2e_->setUpOmemo(); }
    void setUpOpenPgp() override { e2e_->pgp().setup(); }
    void pepEvent(const xmpp::Chat& chat) override { e2e_->pepEvent(chat); }
    EncResult decrypt(Scheme scheme, const xmpp::XMLElement& payload, Out out, const xmpp::Chat& chat) override {
        if (scheme == Scheme::omemo2) return e2e_->omemo().receive(payload, out, chat);
        if (scheme == Scheme::omemo1) return e2e_->omemo1().receive(payload, out, chat);
        if (scheme == Scheme::openpgp) return e2e_->pgp().receive(payload, out, chat);
        // Not available yet: the plain body the sender put beside it.
        return plain_.decrypt(scheme, payload, out, chat);
    }
    bool openPgpKeysCached(Out out, const xmpp::Chat& chat) override { return e2e_->pgp().keysCached(out, chat); }
    void whenOpenPgpKeysFetched(Out out, const xmpp::Chat& chat, std::function<void()> job) override {
        e2e_->pgp().defer(out, chat, std::move(job));
    }

private:
    std::shared_ptr<EndToEnd> e2e_;
    PlainOnly plain_;
};

class Sender final : public E2eSender {
public:
    explicit Sender(std::shared_ptr<EndToEnd> e2e) : e2e_(std::move(e2e)) {}
    Result<std::vector<Scheme>> encryptChain(std::string_view peer) override { return e2e_->encryptChain(peer); }
    // The chain from encryptChain can contain Scheme::openpgp, which has to go through sendOpenPgp
    // instead. Here anything but the two OMEMO generations gets an error.
    Result<std::string> buildEncrypted(Scheme scheme, std::string_view peer, std::string_view content) override {
        if (scheme == Scheme::omemo2) return e2e_->omemo().buildEncrypted(peer, content, WithPayload::yes);
        if (scheme == Scheme::omemo1) return e2e_->omemo1().buildEncrypted(peer, content, WithPayload::yes);
        return fail("OpenPGP has no element of its own to build");
    }
    Result<void> sendOpenPgp(std::string_view peer, std::string_view id, std::string_view content,
                             FallbackBody fallback) override {
        return e2e_->pgp().send(peer, id, content, fallback);
    }

private:
    std::shared_ptr<EndToEnd> e2e_;
};

class Control final : public E2eControl {
public:
    explicit Control(std::shared_ptr<EndToEnd> e2e) : e2e_(std::move(e2e)) {}
    OmemoInfo info(std::string_view jid) override { return e2e_->info(jid); }
    Result<void> setOmemoTrust(std::string_view jid, std::uint32_t device, std::string_view level,
                               std::string_view proto) override {
        return e2e_->setOmemoTrust(jid, device, level, proto);
    }
    Result<void> setPgpTrust(std::string_view jid, std::string_view fingerprint, std::string_view level) override {
        return e2e_->pgp().setTrust(jid, fingerprint, level);
    }
    void retire() override { e2e_->retireOmemo(); }
    void takeOver(E2eControl& previous) override {
        // Only another Control has clients to take over from. For any other implementation the
        // cast gives null and the call does nothing.
        if (auto* theirs = dynamic_cast<Control*>(&previous)) {
            e2e_->omemo().takeOver(theirs->e2e_->omemo());
            e2e_->omemo1().takeOver(theirs->e2e_->omemo1());
            e2e_->pgp().takeOver(theirs->e2e_->pgp());
        }
    }
    void stop() override { e2e_->pgp().stop(); }

private:
    std::shared_ptr<EndToEnd> e2e_;
};

}  // namespace

void EndToEnd::setUpOmemo() {
    conn_.spawn([this] { omemo1_.setup(); });
    omemo_.setup();
}

void EndToEnd::retireOmemo() {
    omemo1_.retire();
    omemo_.retire();
}

std::string EndToEnd::modeOf(std::string_view jid) {
    const Settings settings = conn_.app().store().Settings();
    if (!settings.Encryption) return {};
    auto it = settings.Encryption->find(conn_.accountID() + "|" + lowerBare(jid));
    return it == settings.Encryption->end() ? std::string() : it->second;
}

Result<std::vector<Scheme>> EndToEnd::encryptChain(std::string_view jid) {
    const std::string mode = modeOf(jid);
    // This comes before the look at the account's switches, so a chat set to "off" gets an empty
    // chain and never an error.
    if (mode == "off") return std::vector<Scheme>{};
    if (!conn_.omemoOn() && !conn_.pgpOn()) {
        // A chat the user set to be encrypted never goes out plain, not even when the account
        // has every scheme switched off.
        if (!mode.empty()) return fail(std::string(errEncryptionOff), ErrorCode::refusedUnencrypted);
        return std::vector<Scheme>{};
    }
    std::vector<Scheme> chain;
    // The order of these three lines is the order of preference. Mode "openpgp" rules out both
    // OMEMO generations and mode "omemo" rules out OpenPGP, while "on" and the empty mode leave
    // all three open. A contact supporting the original OMEMO and OpenPGP under mode "on" gives
    // {omemo1, openpgp}.
    if (mode != "openpgp" && omemo_.supported(jid)) chain.push_back(Scheme::omemo2);
    if (mode != "openpgp" && omemo1_.supported(jid)) chain.push_back(Scheme::omemo1);
    if (mode != "omemo" && pgp_.supported(jid)) chain.push_back(Scheme::openpgp);
    if (!chain.empty()) return chain;
    // From here on nothing can carry the message. The three modes that ask for encryption turn
    // that into a refusal, each with its own text; with no mode set, the empty chain is a success
    // and the message goes in the clear.
    if (mode == "openpgp") return fail(std::string(errNoOpenPgpKey), ErrorCode::refusedUnencrypted);
    if (mode == "omemo") return fail(std::string(errNoOmemo), ErrorCode::refusedUnencrypted);
    if (mode == "on") return fail(std::string(errNoKeys), ErrorCode::refusedUnencrypted);
    return chain;
}

std::string EndToEnd::encryptWith(std::string_view jid) {
    auto chain = encryptChain(jid);
    // A refusal and a message in the clear both come out as empty text here, so a caller that must
    // tell them apart has to use encryptChain.
    if (!chain || chain->empty()) return {};
    return std::string(schemeName(chain->front()));
}

void EndToEnd::pepEvent(const xmpp::Chat& chat) {
    const xmpp::XMLElement* event = findElem(chat.OtherElem, ns::pubsubEvent, "event");
    if (!event) return;
    // Only an account itself publishes to its nodes: an event from a full JID is someone
    // pretending.
    if (chat.Remote.find('/') != std::string::npos) return;
    const std::string sender = toLower(chat.Remote);
    // InnerXML holds only the children of the event element. Wrapping them again gives the parser
    // a single root, and the same text then serves readPepItems.
    const std::string items = "<event>" + event->InnerXML + "</event>";
    auto parsed = parseLenient(items);
    if (!parsed) return;
    const XmlNode* list = parsed->root.child("items");
    if (!list) return;
    // The node name decides which client hears of the event; events for other nodes are dropped
    // without a trace.
    const std::string_view node = list->attr("node");
    if (node == ns::omemo2Devices) {
        omemo_.devicesEvent(sender, readPepItems(items));
    } else if (node == ns::omemo1Devices) {
        omemo1_.devicesEvent(sender, readPepItems(items));
    } else if (node == pgpKeysNode) {
        // The sender is forgotten before the event is published, so a subscriber that asks for
        // info in response doesn't meet the state from before the change.
        pgp_.forget(sender);
        conn_.app().hub.Publish("omemo", [&](JsonWriter& w) {
            w.object([&] {
                w.member("account", conn_.accountID());
                w.member("jid", sender);
            });
        });
    }
}

OmemoInfo EndToEnd::info(std::string_view jid) {
    OmemoInfo info;
    const std::string own = conn_.ownBare();
    // An empty JID asks about the account itself.
    const std::string target = jid.empty() ? own : lowerBare(jid);
    const bool omemoOn = conn_.omemoOn();
    const bool pgpOn = conn_.pgpOn();
    if (omemoOn) {
        info.Enabled = true;
        omemo_.fill(info, target, own);
        omemo1_.fill(info, target, own);
    }
    if (pgpOn) {
        info.PGP.Enabled = true;
        pgp_.fill(info.PGP, target, own);
    }
    // Mode, Proto and Active describe a chat with a contact, so they keep their defaults for the
    // account's own JID and when every scheme is off. With mode "on" and no usable keys, Mode is
    // "on", Proto is empty and Active is false: the panel shows the wish and the outcome
    // separately.
    if (target != own && (omemoOn || pgpOn)) {
        info.Mode = modeOf(target);
        info.Proto = encryptWith(target);
        info.Active = !info.Proto.empty();
    }
    return info;
}

Result<void> EndToEnd::setOmemoTrust(std::string_view jid, std::uint32_t device, std::string_view level,
                                     std::string_view proto) {
    // The level is checked here for both generations, before either client sees it. Any proto
    // other than "omemo1", the empty one included, goes to OMEMO 2.
    if (level != levelVerified && level != levelAuto && level != levelUntrusted) return fail("unknown trust level");
    if (proto == "omemo1") return omemo1_.setTrust(jid, device, level);
    return omemo_.setTrust(jid, device, level);
}

ConnOptions endToEndOptions() {
    // The three faces are made one after the other by the Conn's constructor; they share one
    // EndToEnd, made by the first.
    auto shared = std::make_shared<std::shared_ptr<EndToEnd>>();
    // The outer pointer is a slot that the three factories share through their copies of this
    // lambda. The first call fills it and later calls return the same object whatever Conn they
    // pass, so one set of options serves one connection only. The slot also holds a reference, so
    // the EndToEnd lives at least as long as any copy of the factories.
    auto of = [shared](Conn& conn) {
        if (!*shared) *shared = std::make_shared<EndToEnd>(conn);
        return *shared;
    };
    ConnOptions options;
    options.e2eReceiver = [of](Conn& conn) { return std::make_unique<Receiver>(of(conn)); };
    options.e2eSender = [of](Conn& conn) { return std::make_unique<Sender>(of(conn)); };
    options.e2eControl = [of](Conn& conn) { return std::make_unique<Control>(of(conn)); };
    return options;
}

}  // namespace velkin::e2e
