// OpenPGP for XMPP: the account's key pair with its "xmpp:" user id, the binary forms keys are
// published and stored in, and the signed and encrypted signcrypt element, both ways.
// Pure: every call works in memory on a fresh RNP context of its own and keeps nothing.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding.h"
#include "platform/result.h"
#include "platform/time.h"
#include "xmpp/namespaces.h"

namespace velkin::ox {

inline constexpr std::string_view ns = xmpp::ns::openpgp;
// The largest decrypted body Decrypt accepts.
inline constexpr size_t maxBody = 4 * 1024 * 1024;

// One OpenPGP key (primary key, subkeys, user ids) in its binary transferable form: with the
// secret parts for the own key pair, public only for a contact's key. Made by NewKey and
// ReadKey, which also note what the other calls need to know without parsing it again.
class Key {
public:
    bool hasSecret() const { return !secret_.empty(); }
    // The primary key's fingerprint, 40 upper-case hex digits.
    const std::string& fingerprint() const { return fingerprint_; }
    // Fingerprints of the primary key and of every subkey.
    const std::vector<std::string>& keyFingerprints() const { return keyFingerprints_; }
    // The user ids whose self-signatures hold.
    const std::vector<std::string>& userIds() const { return userIds_; }
    const Bytes& publicData() const { return public_; }
    const Bytes& secretData() const { return secret_; }  // empty without the secret parts

private:
    friend struct KeyAccess;
    Bytes public_;
    Bytes secret_;
    std::string fingerprint_;
    std::vector<std::string> keyFingerprints_;
    std::vector<std::string> userIds_;
};

// "xmpp:" and the JID in lower case.
std::string UserID(std::string_view jid);
// Whether one of the key's valid user ids is exactly userId.
bool HasUserID(const Key& key, std::string_view userId);

// A fresh EdDSA (Ed25519) primary key for signing with a Curve25519 subkey for encryption,
// version 4, never expiring, unprotected, carrying UserID(jid).
[[nodiscard]] Result<Key> NewKey(std::string_view jid);

std::string Fingerprint(const Key& key);
// "ABCD EF01 …": groups of four for display only.
std::string Pretty(std::string_view fingerprint);

// The binary (not armoured) transferable public key.
Bytes PublicBytes(const Key& key);
// The binary transferable secret key, its private material unprotected.
[[nodiscard]] Result<Bytes> SecretBytes(const Key& key);
// The one key the binary data holds (public or secret); "ox: expected exactly one key" when
// it holds none or several.
[[nodiscard]] Result<Key> ReadKey(std::span<const std::uint8_t> data);

// Whether the key has a key usable for encryption at the given time.
bool Usable(const Key& key, Time at = Time::now());

// What a successful Decrypt gives.
struct Signcrypted {
    std::string payload;          // inner XML of payload, unchanged
    std::vector<std::string> to;  // the recipients named, lower case, in order
    Time time;                    // the element's time stamp
    std::string signer;           // fingerprint of the sender's key that signed it
};

// The signcrypt element naming the recipients, stamped with the given time (UTC, whole
// seconds), padded with rpad and carrying the payload XML as it is.
std::string signcrypt(std::span<const std::string> to, std::string_view payload,
                      Time now = Time::now());

// The Base64 of the OpenPGP message that carries signcrypt({recipientJid}, payload),
// encrypted to every recipient key and signed by own (which needs its secret parts).
// Callers put the own key among the recipients so their other devices can read it too.
[[nodiscard]] Result<std::string> Encrypt(const Key& own, std::span<const Key> recipients,
                                          std::string_view recipientJid,
                                          std::string_view payload);

// Reads a message made by Encrypt or a peer: it must be encrypted with integrity protection
// and signed by one of senderKeys, and decrypt to at most maxBody bytes.
[[nodiscard]] Result<Signcrypted> Decrypt(std::string_view text, const Key& own,
                                          std::span<const Key> senderKeys);

// Reads a decrypted signcrypt element; signer goes into the result as it is.
[[nodiscard]] Result<Signcrypted> parseSigncrypt(std::string_view element,
                                                 std::string_view signer);

// 24 to 143 random bytes as unpadded standard Base64.
std::string rpad();
// The text with & < > ' " replaced by their entities.
std::string xmlEsc(std::string_view text);

}  // namespace velkin::ox
