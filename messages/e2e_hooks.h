// End-to-end encryption as the message roads see it: the receiver that reads an encrypted
// payload of a received message, and the sender that picks the schemes for a peer and builds
// the encrypted elements; and as the encryption panel and the account editor see it (the
// control). A connection holds one of each (`Conn::e2eReceiver`, `e2eSender`, `e2eControl`),
// made from its ConnOptions; without them it has `PlainOnly`, `SendInTheClear` and
// `NoEncryptionControl`, which is what an account with every scheme off does.
//
// Start here to plug a scheme in: derive from the three and have ConnOptions make the objects
// for each connection. The receive road is messages/incoming.cpp
// (`ChatReceiver::receive`), the send road messages/send.cpp (`Sender::sendContent`).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/omemo_info.h"
#include "messages/incoming.h"
#include "messages/send_stanza.h"
#include "platform/result.h"
#include "xmpp/stanza.h"

namespace velkin {

// The encryption schemes, in the order a received message's payload is looked for.
enum class Scheme { omemo2, omemo1, openpgp };

// The scheme's name in JSON, the encryption log and settings: "omemo", "omemo1", "openpgp".
std::string_view schemeName(Scheme scheme);
// The scheme a name stands for; none for any other text.
std::optional<Scheme> schemeNamed(std::string_view name);

// Reads what arrives encrypted. Every call runs on the account's task.
class E2eReceiver {
public:
    virtual ~E2eReceiver() = default;

    // A session is online: publish the own OMEMO devices, or the own OpenPGP key. Each runs
    // on a short task of its own.
    virtual void setUpOmemo() = 0;
    virtual void setUpOpenPgp() = 0;
    // A headline message, which is how the server hands over PEP events (device lists, keys).
    virtual void pepEvent(const xmpp::Chat& chat) = 0;
    // The payload of `scheme` in a message (out: the account's own copy of a sent one). An
    // answer with neither `enc` nor `failed` set means the scheme is not on here: the message
    // goes on with the plain body the sender put beside the payload.
    virtual EncResult decrypt(Scheme scheme, const xmpp::XMLElement& payload, Out out, const xmpp::Chat& chat) = 0;
    // Whether the sender's OpenPGP keys are at hand; when not, the message (chat) is read again
    // once `whenOpenPgpKeysFetched` runs the job.
    virtual bool openPgpKeysCached(Out out, const xmpp::Chat& chat) = 0;
    virtual void whenOpenPgpKeysFetched(Out out, const xmpp::Chat& chat, std::function<void()> job) = 0;
};

// With no scheme on, a payload is read as the plain body beside it: nothing is decrypted,
// nothing is published, PEP events are dropped, and OpenPGP keys never need fetching.
class PlainOnly final : public E2eReceiver {
public:
    void setUpOmemo() override {}
    void setUpOpenPgp() override {}
    void pepEvent(const xmpp::Chat&) override {}
    EncResult decrypt(Scheme, const xmpp::XMLElement&, Out, const xmpp::Chat& chat) override;
    bool openPgpKeysCached(Out, const xmpp::Chat&) override { return true; }
    void whenOpenPgpKeysFetched(Out, const xmpp::Chat&, std::function<void()> job) override { job(); }
};

// Encrypts what is sent. Every call runs on the caller's thread with no lock held.
class E2eSender {
public:
    virtual ~E2eSender() = default;

    // The schemes to try for a peer, in order; empty: the message goes out in the clear.
    [[nodiscard]] virtual Result<std::vector<Scheme>> encryptChain(std::string_view peer) = 0;
    // The encrypted element of an OMEMO scheme for a peer: the whole content for OMEMO 2,
    // the plain body for the original OMEMO.
    [[nodiscard]] virtual Result<std::string> buildEncrypted(Scheme scheme, std::string_view peer, std::string_view content) = 0;
    // Encrypts and sends the whole message to the peer with OpenPGP.
    [[nodiscard]] virtual Result<void> sendOpenPgp(std::string_view peer, std::string_view id, std::string_view content,
                                                   FallbackBody fallback) = 0;
};

// Every chain is empty, so everything goes out in the clear and nothing is logged. Asked
// anyway, it builds nothing: no peer has usable devices or keys.
class SendInTheClear final : public E2eSender {
public:
    [[nodiscard]] Result<std::vector<Scheme>> encryptChain(std::string_view) override { return std::vector<Scheme>{}; }
    [[nodiscard]] Result<std::string> buildEncrypted(Scheme, std::string_view, std::string_view) override {
        return fail("none of their devices can be used (no keys published)");
    }
    [[nodiscard]] Result<void> sendOpenPgp(std::string_view, std::string_view, std::string_view, FallbackBody) override {
        return fail("none of their keys can be used (no usable key published)");
    }
};

// What the encryption panel and the account editor ask of a connection's encryption. Every
// call runs on a request thread with no lock held.
class E2eControl {
public:
    virtual ~E2eControl() = default;

    // The panel's facts for a contact; an empty JID means the account itself.
    virtual OmemoInfo info(std::string_view jid) = 0;
    // The user's trust decision for an OMEMO device ("omemo1": of the original OMEMO).
    [[nodiscard]] virtual Result<void> setOmemoTrust(std::string_view jid, std::uint32_t device, std::string_view level,
                                                     std::string_view proto) = 0;
    [[nodiscard]] virtual Result<void> setPgpTrust(std::string_view jid, std::string_view fingerprint,
                                                   std::string_view level) = 0;
    // OMEMO is being turned off for the account: this device leaves its published lists.
    virtual void retire() = 0;
    // The account's previous connection is gone (its tasks joined): take over what it had
    // open, so one state file is never written by two copies.
    virtual void takeOver(E2eControl& previous) = 0;
    // The connection stops: what waits to be read is dropped and its threads end.
    virtual void stop() = 0;
};

// No scheme is on: the panel shows nothing usable and no trust can be set.
class NoEncryptionControl final : public E2eControl {
public:
    OmemoInfo info(std::string_view) override { return {}; }
    [[nodiscard]] Result<void> setOmemoTrust(std::string_view, std::uint32_t, std::string_view,
                                             std::string_view) override {
        return fail("OMEMO is not turned on for this account");
    }
    [[nodiscard]] Result<void> setPgpTrust(std::string_view, std::string_view, std::string_view) override {
        return fail("OpenPGP is not turned on for this account");
    }
    void retire() override {}
    void takeOver(E2eControl&) override {}
    void stop() override {}
};

}  // namespace velkin
