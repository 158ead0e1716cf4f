// This device's OMEMO 2 keys (identity, signed prekey with the one before it, one-time
// prekeys) and the X3DH key agreement that starts a session from either side. Plain records
// and functions: no I/O and no locking; the caller keeps them in the account's state file.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/omemo2/session.h"
#include "platform/time.h"

namespace velkin::omemo2 {

inline constexpr std::string_view errNoPrekeys = "omemo2: the bundle has no prekeys";
inline constexpr std::string_view errBadSignature = "omemo2: the signed prekey is not signed by the identity key";
inline constexpr std::string_view errBadPrekey = "omemo2: a prekey in the bundle is malformed";
inline constexpr std::string_view errUnknownSPK = "omemo2: the key exchange uses a signed prekey we don't have";
inline constexpr std::string_view errUnknownPrekey =
    "omemo2: the key exchange uses a prekey we don't have (or that was used already)";
inline constexpr std::string_view errIdentitySize = "omemo2: identity key is not 32 bytes";

inline constexpr std::size_t prekeyCount = 100;
inline constexpr std::size_t lowPrekeys = 50;

// An Ed25519 identity from its seed; the X25519 form serves the key agreement.
class IdentityKey {
public:
    IdentityKey() = default;
    static IdentityKey fromSeed(const Key32& seed);

    const Key32& Seed() const { return seed_; }
    const Key32& Public() const { return pair_.publicKey; }
    crypto::Signature64 Sign(ByteView message) const { return crypto::ed25519Sign(pair_, message); }
    const Key32& dh() const { return xPriv_; }  // the X25519 private key

private:
    Key32 seed_{};
    crypto::Ed25519KeyPair pair_;
    Key32 xPriv_{};
};

// A new identity seed: 32 random bytes.
Key32 NewIdentityKey();
// The X25519 form of a peer's Ed25519 identity key: "omemo2: bad identity key: invalid point"
// for bytes that are no point of the curve.
[[nodiscard]] Result<Key32> edToX25519(ByteView ed25519Public);

struct SignedPreKey {
    std::uint32_t ID = 0;
    DhKey Key;
    crypto::Signature64 Sig{};  // by the identity key over the public key of Key
    Time Created;
};

// One prekey as published or fetched; Pub is as received, checked where it is used.
struct PreKeyPub {
    std::uint32_t ID = 0;
    Bytes Pub;
};

// The public bundle of a device, as produced by Bundle or read from the server.
struct BundleKeys {
    std::uint32_t SPKID = 0;
    Bytes SPK;
    Bytes SPKSig;
    Bytes IK;  // Ed25519
    std::vector<PreKeyPub> Prekeys;
};

// A session started by the other side, with the first message it carried.
struct AcceptedKeyExchange {
    Session session;
    Bytes plaintext;
    std::uint32_t prekeyID = 0;
};

struct Account {
    std::uint32_t DeviceID = 0;
    IdentityKey IK;
    SignedPreKey SPK;
    std::optional<SignedPreKey> OldSPK;
    std::map<std::uint32_t, DhKey> Prekeys;

    [[nodiscard]] Result<void> newSPK(const Time& now);
    // Keeps exactly one old signed prekey, so exchanges made against it still succeed.
    [[nodiscard]] Result<void> RotateSPK(const Time& now);
    // Refills the one-time prekeys to 100.
    [[nodiscard]] Result<void> TopUp();
    bool LowOnPrekeys() const { return Prekeys.size() < lowPrekeys; }
    bool NeedsRotation(const Time& now) const;
    BundleKeys Bundle() const;

    // X3DH as initiator against a fetched bundle; no session on any failure.
    [[nodiscard]] Result<Session> StartSession(const BundleKeys& bundle) const;
    // X3DH as responder. The prekey is removed only once the contained message decrypted.
    [[nodiscard]] Result<AcceptedKeyExchange> AcceptKeyExchange(ByteView keyExchange);
};

// A new device: random identity and device id, a signed prekey made at now, 100 prekeys.
[[nodiscard]] Result<Account> NewAccount(const Time& now);

// A random id in 1..2147483647.
std::uint32_t randID();

// Lower-case hex in groups of 8 digits separated by one blank.
std::string Fingerprint(ByteView key);

struct KeyExchangeParts {
    Bytes ik;
    Bytes ek;
    Bytes authMessage;  // re-encoded on its own, for decrypting with an existing session
};
[[nodiscard]] Result<KeyExchangeParts> KeyExchangeInfo(ByteView keyExchange);

void toJson(JsonWriter& w, const IdentityKey& k);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, IdentityKey& k);
void toJson(JsonWriter& w, const SignedPreKey& k);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, SignedPreKey& k);
void toJson(JsonWriter& w, const Account& a);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Account& a);

}  // namespace velkin::omemo2
