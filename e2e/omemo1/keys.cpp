#include "e2e/omemo1/keys.h"

#include "e2e/crypto/random.h"
#include "e2e/crypto/xeddsa.h"

namespace velkin::omemo1 {

DhKey DhKey::generate() {
    // A clamped scalar never gives the identity, so a fresh key always has a public key.
    for (;;) {
        auto key = fromPrivate(crypto::newX25519PrivateKey());
        if (key) return *key;
    }
}

Result<DhKey> DhKey::fromPrivate(const Key32& priv) {
    auto pub = crypto::x25519PublicKey(priv);
    if (!pub) return std::unexpected(std::move(pub.error()));
    DhKey k;
    k.priv_ = priv;
    k.pub_ = *pub;
    return k;
}

Result<crypto::Signature64> DhKey::sign(ByteView message) const { return crypto::xeddsaSign(priv_, message); }

bool Verify(ByteView publicKey, ByteView message, ByteView signature) {
    return crypto::xeddsaVerify(publicKey, message, signature);
}

std::uint32_t randID() {
    const Fixed<4> b = crypto::randomFixed<4>();
    return randIDFrom((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]);
}

std::string Fingerprint(ByteView key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(key.size() * 2 + key.size() / 4);
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i > 0 && i % 4 == 0) out.push_back(' ');
        out.push_back(digits[key[i] >> 4]);
        out.push_back(digits[key[i] & 0x0f]);
    }
    return out;
}

}  // namespace velkin::omemo1
