/*
 * Joins random bytes into ids and writes keys as grouped hex; signature checks go straight to the
 * crypto layer.
 */
#include "e2e/omemo1/keys.h"

#include "e2e/crypto/random.h"
#include "e2e/crypto/xeddsa.h"

namespace velkin::omemo1 {


bool Verify(ByteView publicKey, ByteView message, ByteView signature) {
    return crypto::xeddsaVerify(publicKey, message, signature);
}

std::uint32_t randID() {
    const Fixed<4> b = crypto::randomFixed<4>();
    // Big-endian: bytes 0, 0, 1, 0 make 256, which gives id 257.
    return randIDFrom((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]);
}

std::string Fingerprint(ByteView key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Enough for two digits per byte and the blanks: 32 bytes reserve 72 and fill 71.
    out.reserve(key.size() * 2 + key.size() / 4);
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i > 0 && i % 4 == 0) out.push_back(' ');
        out.push_back(digits[key[i] >> 4]);
        out.push_back(digits[key[i] & 0x0f]);
    }
    return out;
}

}  // namespace velkin::omemo1
