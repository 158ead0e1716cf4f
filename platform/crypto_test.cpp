/*
 * Checks the crypto wrappers against fixed published results, and by changing inputs that must
 * then be refused. The sealing tests start from one known key, nonce and associated data, prove
 * that the good record opens, and then alter one input at a time, so a refusal can be put down to
 * that change. The random-nonce test has no fixed output to compare, so it relies on the length,
 * on differing nonces and on opening what was sealed.
 */
#include "platform/crypto.h"

#include <algorithm>
#include <span>
#include <string_view>

#include <gtest/gtest.h>

namespace velkin {
namespace {

// The decoded value is taken without a check, so text must be well-formed hex; the tests pass
// literals.
Bytes hex(std::string_view text) { return *hexDecode(text); }

TEST(Crypto, DigestsMatchPublishedVectors) {
    // The expected digest is that of three bytes, so asBytes has to leave out the literal's
    // closing NUL.
    EXPECT_EQ(hexEncode(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 case 2: a 4-byte key, which the one-shot libsodium MAC could not take.
    EXPECT_EQ(hexEncode(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, XChaChaMatchesTheDraftVectorAndRefusesTampering) {
    const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
    const std::string_view plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    // xchachaSeal appends, so sealed must start empty for the whole-buffer comparison below. The
    // 114 bytes of text give 130 bytes, the last row of hex being the 16-byte tag.
    Bytes sealed;
    ASSERT_TRUE(xchachaSeal(key, nonce, asBytes(plain), ad, sealed));
    EXPECT_EQ(hexEncode(sealed),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
              "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
              "21f9664c97637da9768812f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49");

    auto opened = xchachaOpen(key, nonce, sealed, ad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(asText(*opened), plain);

    Bytes flipped = sealed;
    flipped[3] ^= 1;
    const Bytes otherAd = hex("50");
    for (const auto& [what, data, extra] : {std::tuple{"ciphertext", flipped, ad}, std::tuple{"ad", sealed, otherAd}}) {
        SCOPED_TRACE(what);
        auto bad = xchachaOpen(key, nonce, data, extra);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "chacha20poly1305: message authentication failed");
    }
    // Five bytes can't hold even the 16-byte tag, so this has to fail before any length is worked
    // out as size minus tag.
    EXPECT_FALSE(xchachaOpen(key, nonce, Bytes(5), ad));
    // The key parameter is a span of any length, so a 31-byte key compiles and has to be refused
    // at run time.
    EXPECT_FALSE(xchachaSeal(Bytes(31), nonce, asBytes(plain), ad, sealed));
}

// The decoded bytes must fit in the 32-byte key, since the copy has no bound of its own; fewer
// bytes would leave zeros at the end.
XChaChaKey keyOf(std::string_view hexText) {
    const Bytes bytes = hex(hexText);
    XChaChaKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// The draft vector laid out as the history store has always written its records: the nonce
// in front of ciphertext and tag.
TEST(Crypto, OpenSealedReadsNonceCiphertextAndTagAndRefusesEveryChange) {
    const XChaChaKey key = keyOf("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes stored = hex(
        "404142434445464748494a4b4c4d4e4f5051525354555657"
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
        "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");
    auto opened = openSealed(key, stored, ad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(asText(*opened),
              "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
              "sunscreen would be it.");

    auto flip = [&](std::size_t at) {
        Bytes changed = stored;
        changed[at] ^= 1;
        return changed;
    };
    XChaChaKey otherKey = key;
    otherKey[0] ^= 1;
    struct Case {
        const char* name;
        Bytes sealed;
        Bytes ad;
        XChaChaKey key;
    };
    // A record needs at least 24 + 16 = 40 bytes, so the first three rows (0, 24 and 39 bytes) are
    // too short. Cutting the last of the 154 bytes leaves 153, long enough to be tried but with
    // the tag shifted by one. The flips at 27 and 153 hit the fourth ciphertext byte and the last
    // byte of the tag.
    const Case cases[] = {
        {"empty", Bytes(), ad, key},
        {"nonce only", Bytes(stored.begin(), stored.begin() + xchachaNonceSize), ad, key},
        {"one byte short of nonce and tag",
         Bytes(stored.begin(), stored.begin() + xchachaNonceSize + xchachaTagSize - 1), ad, key},
        {"last byte cut", Bytes(stored.begin(), stored.end() - 1), ad, key},
        {"nonce changed", flip(0), ad, key},
        {"ciphertext changed", flip(xchachaNonceSize + 3), ad, key},
        {"tag changed", flip(stored.size() - 1), ad, key},
        {"other ad", stored, hex("50"), key},
        {"other key", stored, ad, otherKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = openSealed(c.key, c.sealed, c.ad);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "chacha20poly1305: message authentication failed");
    }
}

TEST(Crypto, SealWithRandomNonceDrawsAFreshNonceInFront) {
    const XChaChaKey key = keyOf("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const std::string_view plain = "a record";
    const Bytes first = sealWithRandomNonce(key, asBytes(plain), asBytes("file.log"));
    const Bytes second = sealWithRandomNonce(key, asBytes(plain), asBytes("file.log"));
    ASSERT_EQ(first.size(), xchachaNonceSize + plain.size() + xchachaTagSize);
    // Two 192-bit random nonces agree by chance far too rarely to upset this.
    EXPECT_NE(Bytes(first.begin(), first.begin() + xchachaNonceSize),
              Bytes(second.begin(), second.begin() + xchachaNonceSize));
    // The nonce in front is the one the ciphertext was sealed under.
    const std::span<const std::uint8_t> whole(first);
    // Splitting by hand and calling xchachaOpen checks the layout without openSealed, which could
    // share a mistake with the sealing side.
    auto split = xchachaOpen(key, whole.first(xchachaNonceSize), whole.subspan(xchachaNonceSize), asBytes("file.log"));
    ASSERT_TRUE(split);
    EXPECT_EQ(asText(*split), plain);
    auto opened = openSealed(key, second, asBytes("file.log"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(asText(*opened), plain);
}

TEST(Crypto, Argon2idUsesItsLanesAndReportsRefusedParameters) {
    // The reference implementation's own test vector (t=2, 64 MiB, one lane).
    auto one = argon2id(asBytes("password"), asBytes("somesalt"), {.passes = 2, .memoryKiB = 65536, .lanes = 1}, 32);
    ASSERT_TRUE(one);
    EXPECT_EQ(hexEncode(*one), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");

    // These two calls differ only in lanes, so equal results would mean that the lane count is
    // ignored. 64 KiB is enough for four lanes, which need 32.
    auto four = argon2id(asBytes("password"), asBytes("somesalt"), {.passes = 2, .memoryKiB = 64, .lanes = 4}, 32);
    auto single = argon2id(asBytes("password"), asBytes("somesalt"), {.passes = 2, .memoryKiB = 64, .lanes = 1}, 32);
    ASSERT_TRUE(four && single);
    EXPECT_NE(*four, *single);

    // Sixteen lanes need 16 × 8 = 128 KiB, so 8 KiB is refused.
    auto refused = argon2id(asBytes("p"), asBytes("somesalt"), {.passes = 1, .memoryKiB = 8, .lanes = 16}, 32);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "argon2: memory cost is too small");
    // Memory is ample here, which leaves zero passes as the cause of the refusal.
    EXPECT_FALSE(argon2id(asBytes("p"), asBytes("somesalt"), {.passes = 0, .memoryKiB = 64, .lanes = 1}, 32));
}

}  // namespace
}  // namespace velkin
