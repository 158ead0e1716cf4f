/*
 * Builds DhKey values through fromPrivate alone, so a generated key and one read from JSON both
 * get a public half computed from their private half and never one taken from outside.
 */
#include "e2e/crypto/dh_key.h"

#include "e2e/crypto/json_fields.h"
#include "e2e/crypto/xeddsa.h"

namespace velkin::crypto {

DhKey DhKey::generate() {
    // A clamped scalar never gives the identity, so a fresh key always has a public key.
    for (;;) {
        auto key = fromPrivate(newX25519PrivateKey());
        if (key) return *key;
    }
}

Result<DhKey> DhKey::fromPrivate(const Key32& priv) {
    auto pub = x25519PublicKey(priv);
    if (!pub) return std::unexpected(std::move(pub.error()));
    DhKey k;
    k.priv_ = priv;
    k.pub_ = *pub;
    return k;
}

Result<Signature64> DhKey::sign(ByteView message) const { return xeddsaSign(priv_, message); }

void toJson(JsonWriter& w, const DhKey& k) {
    w.object([&] { putBytes(w, "priv", k.Priv()); });
}

Result<void> fromJson(const JsonObjectReader& in, DhKey& k) {
    Key32 priv{};
    if (auto ok = readFixed(in, "priv", priv); !ok) return ok;
    auto key = DhKey::fromPrivate(priv);
    if (!key) return fieldFail(in, "priv", key.error().message());
    // Assigned only after both steps succeeded, so a failed read leaves the caller's key as it
    // was.
    k = *key;
    return {};
}

}  // namespace velkin::crypto
