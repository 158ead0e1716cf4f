// An X25519 key pair as both OMEMO generations keep them: only the private half is stored, the
// public half is derived once. Its JSON form is the private key as Base64 under "priv".
#pragma once
#include "e2e/crypto/curve25519.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"

namespace velkin::crypto {

class DhKey {
public:
    DhKey() = default;
    static DhKey generate();
    // Fails for a private key whose public key would be unusable.
    [[nodiscard]] static Result<DhKey> fromPrivate(const Key32& priv);

    const Key32& Priv() const { return priv_; }
    const Key32& pub() const { return pub_; }
    [[nodiscard]] Result<Key32> dh(const Key32& peerPublic) const { return x25519(priv_, peerPublic); }
    // XEdDSA over message (the legacy generation signs with its X25519 identity key).
    [[nodiscard]] Result<Signature64> sign(ByteView message) const;

private:
    Key32 priv_{};
    Key32 pub_{};
};

void toJson(JsonWriter& w, const DhKey& k);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, DhKey& k);

}  // namespace velkin::crypto
