#include "e2e/crypto/xeddsa.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <numeric>

#include "e2e/crypto/random.h"

namespace velkin::crypto {
namespace {

Bytes hex(std::string_view text) { return hexDecode(text).value(); }
Key32 k32(std::string_view text) { return key32(hex(text)).value(); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Fixed<64> countingNonce() {
    Fixed<64> n{};
    std::iota(n.begin(), n.end(), 0);
    return n;
}

// An Ed25519 signature by a key whose Edwards point has sign bit 1, with that bit carried in the
// top bit of the signature, the way older clients publish their signed prekeys. Made once with
// python3-xeddsa from a seed of our own.
TEST(XEdDSA, KnownSignatureWithTheTopBitSet) {
    const Bytes u = hex("dd3bd2880861ef6e01e909b224fc30cf22064e725cfe7f3e437845a1f775aa4a");
    const Bytes message = hex("052043a9e24cbd17e13b5f459fb8065f2c186ff9f01de45ab1100b33870aa6dd83");
    const Bytes sig = hex(
        "e7ecb889c8b51447407e006830f56a402ed9404f199891c50eb40ae9049e67a3d3d6601ad29a9ab4b99a26ce5ec8f4c4"
        "64632bea188c0b7bd4858dc11ded578d");
    ASSERT_NE(sig[63] & 0x80, 0);
    EXPECT_TRUE(xeddsaVerify(u, message, sig));

    // The same bytes against the point with the other sign, and every single-bit change, fail.
    Bytes otherSign = sig;
    otherSign[63] &= 0x7f;
    EXPECT_FALSE(xeddsaVerify(u, message, otherSign));
    for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{62}}) {
        Bytes bad = sig;
        bad[i] ^= 0x01;
        EXPECT_FALSE(xeddsaVerify(u, message, bad)) << "byte " << i;
    }
    Bytes otherMessage = message;
    otherMessage[1] ^= 0x01;
    EXPECT_FALSE(xeddsaVerify(u, otherMessage, sig));
    Bytes otherKey = u;
    otherKey[0] ^= 0x01;
    EXPECT_FALSE(xeddsaVerify(otherKey, message, sig));
}

// Signatures from python3-xeddsa (made after it forces sign bit 0 on the key, as XEdDSA
// requires) with the random bytes 0, 1, ..., 63: one key whose Edwards point already has sign
// bit 0 and one that must be negated. We verify both. With the same random bytes our signature
// of the negated key is byte for byte the reference's; for the other key the reference mixes
// the clamped key unreduced into the nonce where we use the reduced scalar, which changes R
// and s but nothing a verifier can see.
TEST(XEdDSA, ReferenceSignaturesWithAFixedNonce) {
    struct Case {
        const char* name;
        std::string priv, sig;
        bool sameBytes;
    };
    const Case cases[] = {
        {"sign bit 0", "c8a9d5a91091ad851c668b0736c1c9a02936c0d3ad62670858088047ba057475",
         "962906e2c3412513a23cd5ddff3eaa91d5268fe2af6e0d82c612636883b0be4b0a5917e4ad9614b2cf8a60c540de7981"
         "9451be62e8fbf8ef36c7276416889a04",
         false},
        {"negated", "a0e1c494d03d2e3660758a64db604c4eca8a05f7372583bb4e94b34900ad336d",
         "2dd2a17686f68c085d28429376cd1c2d2ebe37d2d3f7417ac8842c330b5e33b488a5e42374c04377f685652e7a4ccc8f"
         "a0079c687eb71d1c885dab9108d2b60d",
         true},
    };
    const Fixed<64> nonce = countingNonce();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Key32 priv = k32(c.priv);
        const Key32 pub = x25519PublicKey(priv).value();
        EXPECT_TRUE(xeddsaVerify(pub, text("velkin"), hex(c.sig)));
        auto sig = xeddsaSign(priv, text("velkin"), nonce);
        ASSERT_TRUE(sig) << sig.error().message();
        if (c.sameBytes) {
            EXPECT_EQ(hexEncode(*sig), c.sig);
        }
        EXPECT_TRUE(xeddsaVerify(pub, text("velkin"), *sig));
        EXPECT_EQ(xeddsaSign(priv, text("velkin"), nonce).value(), *sig) << "deterministic for a fixed nonce";
    }
}

TEST(XEdDSA, SignAndVerifyWithFreshKeys) {
    int negated = 0;
    for (int i = 0; i < 40; ++i) {
        const Key32 priv = newX25519PrivateKey();
        const Key32 pub = x25519PublicKey(priv).value();
        Bytes message = randomBytes(static_cast<std::size_t>(i));
        auto sig = xeddsaSign(priv, message);
        ASSERT_TRUE(sig);
        EXPECT_EQ((*sig)[63] & 0x80, 0) << "the signing point always has sign bit 0";
        EXPECT_TRUE(xeddsaVerify(pub, message, *sig));
        message.push_back(1);
        EXPECT_FALSE(xeddsaVerify(pub, message, *sig));
        // Against the point of the other sign the same signature fails.
        Signature64 flipped = *sig;
        flipped[63] |= 0x80;
        message.pop_back();
        EXPECT_FALSE(xeddsaVerify(pub, message, flipped));
        // Count the keys whose plain Edwards point has sign bit 1: both branches of signing must run.
        Fixed<64> wide{};
        std::copy(priv.begin(), priv.end(), wide.begin());
        wide[0] &= 248;
        wide[31] = static_cast<std::uint8_t>((wide[31] & 127) | 64);
        Key32 a{};
        crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
        Key32 point{};
        ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(point.data(), a.data()), 0);
        negated += (point[31] & 0x80) != 0;
    }
    EXPECT_GT(negated, 0);
    EXPECT_LT(negated, 40);
}

TEST(XEdDSA, VerifyRefusals) {
    const Key32 priv = k32("c8a9d5a91091ad851c668b0736c1c9a02936c0d3ad62670858088047ba057475");
    const Key32 pub = x25519PublicKey(priv).value();
    const Fixed<64> nonce = countingNonce();
    const Signature64 sig = xeddsaSign(priv, text("m"), nonce).value();
    ASSERT_TRUE(xeddsaVerify(pub, text("m"), sig));

    // s + L: the same value modulo the group order, but not canonical.
    static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    Bytes plusOrder(sig.begin(), sig.end());
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = plusOrder[32 + i] + order[i] + carry;
        plusOrder[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    ASSERT_EQ(plusOrder[63] & 0x80, 0);

    Bytes minusOne(32, 0xff);  // p - 1 = 2^255 - 20, so u + 1 = 0
    minusOne[0] = 0xec;
    minusOne[31] = 0x7f;

    struct Case {
        const char* name;
        Bytes pub, sig;
    };
    const Case cases[] = {
        {"short key", Bytes(pub.begin(), pub.end() - 1), Bytes(sig.begin(), sig.end())},
        {"33-byte key", [&] {
             Bytes b{0x05};
             b.insert(b.end(), pub.begin(), pub.end());
             return b;
         }(),
         Bytes(sig.begin(), sig.end())},
        {"short signature", Bytes(pub.begin(), pub.end()), Bytes(sig.begin(), sig.end() - 1)},
        {"non-canonical s", Bytes(pub.begin(), pub.end()), plusOrder},
        {"u + 1 is zero", minusOne, Bytes(sig.begin(), sig.end())},
        {"all-zero signature", Bytes(pub.begin(), pub.end()), Bytes(64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(xeddsaVerify(c.pub, text("m"), c.sig));
    }
    EXPECT_EQ(montgomeryToEdwards(KeyView(minusOne.data(), 32), false), std::nullopt);
}

// The map from u back to the Edwards point inverts libsodium's own conversion.
TEST(XEdDSA, MontgomeryToEdwardsInvertsLibsodium) {
    for (int i = 0; i < 20; ++i) {
        const Ed25519KeyPair pair = ed25519FromSeed(randomFixed<32>());
        const Key32 u = ed25519PublicToX25519(pair.publicKey).value();
        const bool sign = (pair.publicKey[31] & 0x80) != 0;
        EXPECT_EQ(montgomeryToEdwards(u, sign), pair.publicKey);
        // The top bit of u is not part of the coordinate.
        Key32 high = u;
        high[31] |= 0x80;
        EXPECT_EQ(montgomeryToEdwards(high, sign), pair.publicKey);
    }
}

}  // namespace
}  // namespace velkin::crypto
