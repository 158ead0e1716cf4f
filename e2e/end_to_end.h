// The encryption a real account's connection runs: OMEMO 2 and the original OMEMO on both
// message roads, the send chain that picks the schemes for each message, the PEP events that
// keep device lists fresh, and the panel's facts. One EndToEnd per Conn, reached through the
// three interfaces of messages/e2e_hooks.h, which `endToEndOptions` makes for each new
// connection.
//
// OpenPGP rides beside both OMEMO generations (e2e/openpgp_client.h).
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/conn.h"
#include "e2e/omemo1_client.h"
#include "e2e/omemo_client.h"
#include "e2e/openpgp_client.h"
#include "messages/e2e_hooks.h"

namespace velkin::e2e {

// The texts a chat whose mode asks for encryption gets when nothing can carry the message.
inline constexpr std::string_view errNoOpenPgpKey =
    "this contact has no OpenPGP key, so the message was not sent (change the encryption for this chat to send it)";
inline constexpr std::string_view errNoOmemo =
    "this contact doesn't use OMEMO, so the message was not sent (change the encryption for this chat to send it)";
inline constexpr std::string_view errNoKeys =
    "this contact has no encryption keys, so the message was not sent (turn encryption off for this chat to send it "
    "unencrypted)";
inline constexpr std::string_view errEncryptionOff =
    "encryption is not turned on for this account, so the message was not sent (turn it on for the account, or turn "
    "encryption off for this chat)";

class EndToEnd {
public:
    explicit EndToEnd(Conn& conn) : conn_(conn), omemo_(conn), omemo1_(conn, omemo_), pgp_(conn) {}
    EndToEnd(const EndToEnd&) = delete;
    EndToEnd& operator=(const EndToEnd&) = delete;

    OmemoClient& omemo() { return omemo_; }
    Omemo1Client& omemo1() { return omemo1_; }

    // A session is online: both OMEMO generations publish what is due, the original one on a
    // task of its own.
    void setUpOmemo();
    // OMEMO is being turned off: this device leaves the original OMEMO's list, then OMEMO 2's.
    void retireOmemo();
    OpenPgpClient& pgp() { return pgp_; }

    // The schemes to try for the contact, in order; empty: send in the clear. A chat whose mode
    // requires encryption gets an error instead of an empty chain.
    [[nodiscard]] Result<std::vector<Scheme>> encryptChain(std::string_view jid);
    // The first scheme of the chain, or empty.
    std::string encryptWith(std::string_view jid);
    // The chat's mode: "", "on", "omemo", "openpgp" or "off".
    std::string modeOf(std::string_view jid);

    // Headline messages: PEP events from bare JIDs (one from a full JID is dropped).
    void pepEvent(const xmpp::Chat& chat);
    OmemoInfo info(std::string_view jid);
    [[nodiscard]] Result<void> setOmemoTrust(std::string_view jid, std::uint32_t device, std::string_view level,
                                             std::string_view proto);

private:
    Conn& conn_;
    OmemoClient omemo_;
    Omemo1Client omemo1_;
    OpenPgpClient pgp_;
};

// Options for a new Conn with the encryption above on its roads and as its control.
ConnOptions endToEndOptions();

}  // namespace velkin::e2e
