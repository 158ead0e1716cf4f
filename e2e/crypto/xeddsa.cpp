/*
 * Signs and verifies through the Ed25519 equation while callers hold Montgomery keys. Such a
 * public key fixes only u, which fits two Edwards points of opposite sign. Signing negates its
 * scalar where needed to land on sign bit 0; verifying takes the sign from the top bit of the
 * signature before montgomeryToEdwards rebuilds the point. Secret scalars are handled by libsodium
 * and wiped before signing returns, while OpenSSL's big numbers see public values only.
 */
#include "e2e/crypto/xeddsa.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "e2e/crypto/random.h"

namespace velkin::crypto {
namespace {

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// SHA-512 of the parts in order, reduced modulo the group order.
Fixed<32> hashToScalar(std::initializer_list<ByteView> parts) {
    // The parts run together without lengths, so a call may hold only one part of varying size,
    // here the message.
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    for (const ByteView& part : parts) crypto_hash_sha512_update(&state, part.data(), part.size());
    Fixed<64> digest{};
    crypto_hash_sha512_final(&state, digest.data());
    Fixed<32> scalar{};
    crypto_core_ed25519_scalar_reduce(scalar.data(), digest.data());
    sodium_memzero(digest.data(), digest.size());
    return scalar;
}

}  // namespace

Result<Signature64> xeddsaSign(KeyView privateKey, ByteView message) {
    const Fixed<64> random = randomFixed<64>();
    return xeddsaSign(privateKey, message, random);
}

Result<Signature64> xeddsaSign(KeyView privateKey, ByteView message, Nonce64 random) {
    if (sodium_init() < 0) return fail("xeddsa: libsodium failed to start");
    // The X25519 clamping, then the scalar reduced modulo the group order.
    Fixed<64> wide{};
    // The reduction takes 64 bytes; the upper half stays zero, so the clamped key alone is
    // reduced. The base point B has the group order, so a * B is unchanged.
    std::copy(privateKey.begin(), privateKey.end(), wide.begin());
    wide[0] &= 248;
    wide[31] &= 127;
    wide[31] |= 64;
    Fixed<32> a{};
    crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
    sodium_memzero(wide.data(), wide.size());
    Key32 publicPoint{};
    // Clamping again would alter the reduced scalar and give a point that no longer matches the
    // X25519 public key.
    if (crypto_scalarmult_ed25519_base_noclamp(publicPoint.data(), a.data()) != 0) {
        sodium_memzero(a.data(), a.size());
        return fail("xeddsa: unusable private key");
    }
    // Signers always use the point with sign bit 0: the verifier only knows u, not the sign.
    if ((publicPoint[31] & 0x80) != 0) {
        // The scalar -a gives the negated point, which has the same y, so clearing the sign bit
        // replaces a second multiplication. This must come before r and s are computed from a.
        Fixed<32> negated{};
        crypto_core_ed25519_scalar_negate(negated.data(), a.data());
        a = negated;
        sodium_memzero(negated.data(), negated.size());
        publicPoint[31] &= 0x7f;
    }
    static constexpr std::uint8_t prefix[32] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Hashing a and the message keeps r different for different messages even if random repeats;
    // one r under two values of h would reveal a.
    Fixed<32> r = hashToScalar({prefix, a, message, random});
    Signature64 sig{};
    if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()) != 0) {
        // r is zero only with negligible probability; refuse rather than leak the key.
        sodium_memzero(a.data(), a.size());
        sodium_memzero(r.data(), r.size());
        return fail("xeddsa: signing failed");
    }
    const Fixed<32> h = hashToScalar({ByteView(sig.data(), 32), publicPoint, message});
    Fixed<32> ha{};
    crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
    // s = r + h*a is reduced below the group order, so the top bit of the last byte is 0, matching
    // the sign bit chosen above.
    crypto_core_ed25519_scalar_add(sig.data() + 32, ha.data(), r.data());
    sodium_memzero(a.data(), a.size());
    sodium_memzero(r.data(), r.size());
    sodium_memzero(ha.data(), ha.size());
    return sig;
}

// For example, u = 9 gives 8 / 10 = 4 / 5, the y of the Ed25519 base point.
std::optional<Key32> montgomeryToEdwards(KeyView u, bool signBit) {
    // All values here are public, so OpenSSL's variable-time arithmetic is fine.
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p(BN_new()), x(nullptr), one(BN_new()), num(BN_new()), den(BN_new()), y(BN_new());
    if (!ctx || !p || !one || !num || !den || !y) return std::nullopt;
    Key32 masked{};
    std::copy(u.begin(), u.end(), masked.begin());
    masked[31] &= 0x7f;
    x.reset(BN_lebin2bn(masked.data(), static_cast<int>(masked.size()), nullptr));
    if (!x) return std::nullopt;
    // p = 2^255 - 19
    if (BN_set_word(p.get(), 0) != 1 || BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1 ||
        BN_one(one.get()) != 1) {
        return std::nullopt;
    }
    if (BN_mod_sub(num.get(), x.get(), one.get(), p.get(), ctx.get()) != 1 ||
        BN_mod_add(den.get(), x.get(), one.get(), p.get(), ctx.get()) != 1) {
        return std::nullopt;
    }
    if (BN_is_zero(den.get())) return std::nullopt;
    if (BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) == nullptr ||
        BN_mod_mul(y.get(), num.get(), den.get(), p.get(), ctx.get()) != 1) {
        return std::nullopt;
    }
    Key32 out{};
    // Padding to 32 bytes keeps a small y in place, and y < p leaves bit 255 free for the sign.
    if (BN_bn2lebinpad(y.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
        return std::nullopt;
    }
    if (signBit) out[31] |= 0x80;
    return out;
}

bool xeddsaVerify(ByteView montgomeryPublic, ByteView message, ByteView signature) {
    if (montgomeryPublic.size() != 32 || signature.size() != 64) return false;
    if (sodium_init() < 0) return false;
    Signature64 sig{};
    std::copy(signature.begin(), signature.end(), sig.begin());
    const bool signBit = (sig[63] & 0x80) != 0;
    // Clearing follows reading, since s must be canonical: a last byte of 0x8D gives sign 1 and
    // leaves 0x0D.
    sig[63] &= 0x7f;
    const std::optional<Key32> point = montgomeryToEdwards(KeyView(montgomeryPublic.data(), 32), signBit);
    if (!point) return false;
    // libsodium refuses a non-canonical s, an R or A of small order and a non-canonical A, and
    // accepts exactly when s*B - h*A encodes to R.
    return crypto_sign_ed25519_verify_detached(sig.data(), message.data(), message.size(), point->data()) == 0;
}

}  // namespace velkin::crypto
