// This device's legacy OMEMO keys (X25519 identity, signed prekey with the one before it,
// one-time prekeys) and the X3DH key agreement that starts a session from either side. Plain
// records and functions: no I/O and no locking; the caller keeps them in the account's state
// file and holds its lock around every call.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "e2e/omemo1/session.h"
#include "platform/time.h"

namespace velkin::omemo1 {

inline constexpr std::size_t prekeyCount = 100;
inline constexpr std::size_t lowPrekeys = 50;

struct SignedPreKey {
    std::uint32_t ID = 0;
    DhKey Key;
    crypto::Signature64 Sig{};  // XEdDSA by the identity key over 0x05 and the public key
    Time Created;               // in UTC
};

// One prekey of a bundle; the caller has decoded it from its wire form.
struct PreKeyPub {
    std::uint32_t ID = 0;
    Key32 Pub{};
};

// A device's public bundle, as Bundle makes it or the caller read it; SPK and IK are the bare
// 32-byte keys when complete.
struct BundleKeys {
    std::uint32_t SPKID = 0;
    Bytes SPK;
    Bytes SPKSig;
    Bytes IK;
    std::vector<PreKeyPub> Prekeys;  // Bundle sorts them by id
};

// A session started by the other side, with the first message it carried.
struct Accepted {
    Session session;
    Bytes plaintext;
    std::uint32_t prekeyID = 0;  // the one-time prekey consumed, 0 when none was used
};

struct Account {
    std::uint32_t DeviceID = 0;
    DhKey IK;
    SignedPreKey SPK;
    std::optional<SignedPreKey> OldSPK;
    std::map<std::uint32_t, DhKey> Prekeys;

    // A new signed prekey made at now; it replaces SPK.
    [[nodiscard]] Result<void> newSPK(const Time& now);
    // Keeps the current signed prekey as OldSPK (dropping any older one) so that exchanges
    // made against it still work; on failure nothing changes.
    [[nodiscard]] Result<void> RotateSPK(const Time& now);
    bool NeedsRotation(const Time& now) const;
    // Refills the one-time prekeys to exactly 100.
    [[nodiscard]] Result<void> TopUp();
    bool LowOnPrekeys() const { return Prekeys.size() < lowPrekeys; }
    Key32 IdentityPublic() const { return IK.pub(); }
    BundleKeys Bundle() const;

    // X3DH as initiator against a fetched bundle; a bundle without one-time prekeys is fine.
    [[nodiscard]] Result<Session> StartSession(std::uint32_t spkID, ByteView spk, ByteView spkSig, ByteView remoteIK,
                                 const std::vector<PreKeyPub>& prekeys) const;
    [[nodiscard]] Result<Session> StartSession(const BundleKeys& bundle) const {
        return StartSession(bundle.SPKID, bundle.SPK, bundle.SPKSig, bundle.IK, bundle.Prekeys);
    }
    // X3DH as responder on a received key exchange. Nothing changes unless the embedded
    // message decrypts; then the one-time prekey it used is deleted. The registration id is
    // taken for completeness and not used.
    [[nodiscard]] Result<Accepted> Accept(std::uint32_t prekeyID, bool prekeyUsed, std::uint32_t spkID, const Key32& remoteBase,
                            const Key32& remoteIK, std::uint32_t registrationID, ByteView message);
    [[nodiscard]] Result<Accepted> Accept(const PreKeyMessage& m) {
        return Accept(m.preKeyID, m.hasPreKey, m.signedPreKeyID, m.baseKey, m.identityKey, m.registrationID,
                      m.message);
    }
};

// A new device: identity key, device id, a signed prekey made at now, 100 one-time prekeys.
[[nodiscard]] Result<Account> NewAccount(const Time& now);

void toJson(JsonWriter& w, const SignedPreKey& k);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, SignedPreKey& k);
void toJson(JsonWriter& w, const Account& a);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Account& a);

}  // namespace velkin::omemo1
