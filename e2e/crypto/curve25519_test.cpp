/*
 * Checks the curve wrappers against published vectors and against each other. Inputs are hex
 * literals turned into keys by k32, and results are compared as lowercase hex, so a mismatch
 * prints in the same form as the vector. The X25519 tests cover single products, a long chain, a
 * full exchange and refused points. The Ed25519 tests cover signing with altered inputs, then the
 * conversion that lets one seed serve both schemes.
 */
#include "e2e/crypto/curve25519.h"

#include <gtest/gtest.h>

namespace velkin::crypto {
namespace {

Bytes hex(std::string_view text) { return hexDecode(text).value(); }
// Needs exactly 64 hex digits: any other length makes key32 return nullopt, and value() then
// throws and fails the test.
Key32 k32(std::string_view text) { return key32(hex(text)).value(); }

// RFC 7748 section 5.2: the two single products.
TEST(X25519, Rfc7748Products) {
    struct Case {
        std::string scalar, u, out;
    };
    // The inputs are raw on purpose. The first scalar starts with a5 and ends with c4, which
    // clamping turns into a0 and 44 inside the call. The second u ends with 93, whose top bit
    // X25519 ignores, so it counts as 13. A wrapper that skipped either rule would miss these
    // outputs.
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scalar);
        EXPECT_EQ(hexEncode(x25519(k32(c.scalar), k32(c.u)).value()), c.out);
    }
}

// RFC 7748 section 5.2, iterated: k, u = X25519(k, u), k. The million-step value would take
// a minute under the sanitizers; the thousand-step one already catches any drift.
TEST(X25519, Rfc7748Iterated) {
    // The number 9 in little-endian order, the u coordinate of the base point, serves as both the
    // first scalar and the first point.
    Key32 k = k32("0900000000000000000000000000000000000000000000000000000000000000");
    Key32 u = k;
    for (int i = 1; i <= 1000; ++i) {
        // The product must be taken before u is overwritten, since it needs the old pair. After
        // the first round u is 9 and k is the 422c... value. The clamping stays inside the call,
        // so k moves into u with its bits unchanged.
        Key32 next = x25519(k, u).value();
        u = k;
        k = next;
        if (i == 1) {
            // Checking the first round separately tells a wrong single product from an error that
            // only builds up over the chain.
            EXPECT_EQ(hexEncode(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hexEncode(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1: both public keys and the shared secret from either side.
TEST(X25519, Rfc7748DiffieHellman) {
    const Key32 alice = k32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key32 bob = k32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const Key32 alicePub = x25519PublicKey(alice).value();
    const Key32 bobPub = x25519PublicKey(bob).value();
    EXPECT_EQ(hexEncode(alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexEncode(bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both must reach the
    // same published secret.
    EXPECT_EQ(hexEncode(x25519(alice, bobPub).value()), shared);
    EXPECT_EQ(hexEncode(x25519(bob, alicePub).value()), shared);
}

TEST(X25519, LowOrderPointsAreRefused) {
    // A random key is enough here: a clamped scalar is a multiple of 8, and the order of each
    // point below divides 8, so the product is all zero whatever the key.
    const Key32 priv = newX25519PrivateKey();
    for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                              "0100000000000000000000000000000000000000000000000000000000000000",
                              "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        SCOPED_TRACE(point);
        auto shared = x25519(priv, k32(point));
        // ASSERT rather than EXPECT, because error() may only be read on a result that failed.
        ASSERT_FALSE(shared);
        EXPECT_EQ(shared.error().message(), "x25519: bad input point: low order point");
    }
}

// RFC 8032 section 7.1: tests 1-3 and SHA(abc).
TEST(Ed25519, Rfc8032) {
    struct Case {
        const char* name;
        std::string seed, pub, message, sig;
    };
    // Case 1 signs an empty message. The message of the last case is the 64-byte SHA-512 digest of
    // abc, signed like any other bytes and not as a pre-hashed variant.
    const Case cases[] = {
        {"1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
         "5141438e7a100b"},
        {"2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
         "b00d291612bb0c00"},
        {"3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
         "c027beceea1ec40a"},
        {"SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
         "2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
         "d9bef1177331a704"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ed25519KeyPair pair = ed25519FromSeed(k32(c.seed));
        EXPECT_EQ(hexEncode(pair.publicKey), c.pub);
        const Bytes message = hex(c.message);
        const Signature64 sig = ed25519Sign(pair, message);
        EXPECT_EQ(hexEncode(sig), c.sig);
        EXPECT_TRUE(ed25519Verify(pair.publicKey, message, sig));
        Signature64 bad = sig;
        // Byte 10 lies in the first half of the signature, and flipping a single bit there must be
        // enough to make it fail.
        bad[10] ^= 1;
        EXPECT_FALSE(ed25519Verify(pair.publicKey, message, bad));
        Bytes otherMessage = message;
        // A trailing zero byte counts as part of the message: in case 1 this sets a one-byte
        // message against a signature over none.
        otherMessage.push_back(0);
        EXPECT_FALSE(ed25519Verify(pair.publicKey, otherMessage, sig));
    }
}

// One identity key serves both ways: the X25519 key made from the seed belongs to the
// Montgomery form of the Ed25519 public key, so either side of a DH sees the same secret.
TEST(Ed25519, ConversionToX25519) {
    const Ed25519KeyPair identity = ed25519FromSeed(k32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    const Key32 xPriv = ed25519SeedToX25519(k32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    const Key32 xPub = ed25519PublicToX25519(identity.publicKey).value();
    // The left side multiplies the base point by the converted private key and the right side
    // converts the Ed25519 public key, so equality shows that both routes end at one point.
    EXPECT_EQ(x25519PublicKey(xPriv).value(), xPub);
    const Key32 other = newX25519PrivateKey();
    // The peer knows only the converted public key, yet must reach the secret that the converted
    // private key gives.
    EXPECT_EQ(x25519(xPriv, x25519PublicKey(other).value()).value(), x25519(other, xPub).value());
    // A y coordinate with no point on the curve, and the small-order identity point.
    for (const char* bad : {"0200000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ed25519PublicToX25519(k32(bad)).error().message(), "invalid point");
    }
}

}  // namespace
}  // namespace velkin::crypto
