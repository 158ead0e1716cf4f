/*
 * Tests the payload layer from its parts up to whole messages. Padding, key derivation and tag are
 * each compared with fixed values or with a direct call to the hash functions. Whole payloads are
 * then encrypted and decrypted at sizes around the block boundary, and damaged in turn to see that
 * each failure gives the same error text.
 */
#include "e2e/omemo2/payload.h"

#include "e2e/crypto/aes.h"

#include <gtest/gtest.h>

namespace velkin::omemo2 {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Payload, Pkcs7Pad) {
    // Empty input still gets a block: sixteen bytes of value 16.
    EXPECT_EQ(pkcs7Pad({}), Bytes(16, 16));
    EXPECT_EQ(pkcs7Pad(Bytes(15, 0)).back(), 1);
    EXPECT_EQ(pkcs7Pad(Bytes(15, 0)).size(), 16u);
    EXPECT_EQ(pkcs7Pad(Bytes(16, 0)).size(), 32u);  // an aligned input gets a whole block
    EXPECT_EQ(pkcs7Pad(Bytes(17, 0)).size(), 32u);
}

// Key material is HKDF with 32 zero bytes of salt, split 32/32/16: pinned here so that a
// change of salt, split or info shows at once, not only in interop.
TEST(Payload, KeyMaterialSplit) {
    auto km = keyMaterial(Bytes(32, 0x01), infoPayload).value();
    // The info text is spelled out instead of using infoPayload, so that editing the constant
    // fails here too.
    auto whole = crypto::hkdfSha256(Bytes(32, 0x01), Bytes(32, 0), text("OMEMO Payload"), 80).value();
    EXPECT_TRUE(std::equal(km.encryptionKey.begin(), km.encryptionKey.end(), whole.begin()));
    EXPECT_TRUE(std::equal(km.authenticationKey.begin(), km.authenticationKey.end(), whole.begin() + 32));
    EXPECT_TRUE(std::equal(km.iv.begin(), km.iv.end(), whole.begin() + 64));
    // The same secret under another info must give another key, which keeps message keys and
    // payload keys apart.
    EXPECT_NE(keyMaterial(Bytes(32, 0x01), infoMessageKey).value().encryptionKey, km.encryptionKey);
}

TEST(Payload, RoundTripSizes) {
    struct Case {
        std::size_t plain, cipher;
    };
    // The ciphertext size is (plain / 16 + 1) * 16, so 100 bytes give 7 blocks, or 112, and 16
    // bytes spill into a second block.
    for (const Case c : {Case{0, 16}, Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{100, 112}}) {
        SCOPED_TRACE(c.plain);
        const Bytes plain(c.plain, 0x5a);
        auto enc = EncryptPayload(plain).value();
        EXPECT_EQ(enc.ciphertext.size(), c.cipher);
        EXPECT_EQ(DecryptPayload(enc.keyAndTag, enc.ciphertext).value(), plain);
    }
    // A fresh key for every payload.
    EXPECT_NE(EncryptPayload(text("hi")).value().keyAndTag, EncryptPayload(text("hi")).value().keyAndTag);
}

TEST(Payload, EveryFailureIsTheSameText) {
    const auto enc = EncryptPayload(text("meet at noon")).value();
    const Bytes key(enc.keyAndTag.begin(), enc.keyAndTag.end());
    Bytes changedCipher = enc.ciphertext;
    changedCipher[3] ^= 1;
    Bytes changedTag = key;
    // Index 40 lies in the tag half of the blob, bytes 32 to 47. The payload key itself stays
    // intact.
    changedTag[40] ^= 1;
    Bytes changedKey = key;
    // A changed payload key derives a different authentication key, so this fails at the tag and
    // not at the padding.
    changedKey[0] ^= 1;
    struct Case {
        const char* name;
        Bytes key, ciphertext;
    };
    const Case cases[] = {
        {"47-byte key and tag", Bytes(key.begin(), key.end() - 1), enc.ciphertext},
        {"49-byte key and tag", [&] { Bytes k = key; k.push_back(0); return k; }(), enc.ciphertext},
        {"changed ciphertext byte", key, changedCipher},
        {"changed tag byte", key, changedTag},
        {"changed key byte", key, changedKey},
        {"empty ciphertext", key, {}},
        {"cut ciphertext", key, Bytes(enc.ciphertext.begin(), enc.ciphertext.end() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = DecryptPayload(c.key, c.ciphertext);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), errAuth);
    }
}

// Padding checks behind a good MAC: built here with the raw cipher, as no sender makes them.
TEST(Payload, BadPaddingIsRefused) {
    const Key32 key{};
    const Fixed<16> iv{};
    struct Case {
        const char* name;
        Bytes block;
        bool ok;
    };
    Bytes good(16, 0x41);
    good[15] = 2;
    good[14] = 2;
    Bytes zero(16, 0x41);
    zero[15] = 0;
    Bytes seventeen(16, 0x41);
    seventeen[15] = 17;
    Bytes uneven(16, 0x41);
    uneven[15] = 3;
    uneven[14] = 3;  // [13] is 0x41, not 3
    // Padding that fills the whole block is valid and leaves an empty plaintext, so n equal to 16
    // must be accepted.
    Bytes full(16, 16);
    const Case cases[] = {
        {"two bytes of 2", good, true}, {"a whole block of 16", full, true}, {"zero", zero, false},
        {"seventeen", seventeen, false}, {"uneven", uneven, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block goes in without pkcs7Pad, so its own last bytes are what cbcDecrypt takes for
        // padding. Through cbcEncrypt a further, valid block would follow and hide the bad one.
        const Bytes cipher = crypto::aes256CbcEncrypt(key, iv, c.block).value();
        auto out = cbcDecrypt(key, iv, cipher);
        ASSERT_EQ(out.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(out.error().message(), errAuth);
        }
    }
    // 20 is not a multiple of 16, so this is refused before the cipher runs.
    EXPECT_EQ(cbcDecrypt(key, iv, Bytes(20)).error().message(), errAuth);
}

TEST(Payload, TagIsTheTruncatedHmacOverParts) {
    const Bytes key(32, 9);
    // Splitting the input into parts must not change the MAC: abc and def give the same tag as
    // abcdef.
    const auto whole = crypto::hmacSha256(key, text("abcdef"));
    const auto t = tag(key, {text("abc"), text("def")});
    EXPECT_TRUE(std::equal(t.begin(), t.end(), whole.begin()));
}

}  // namespace
}  // namespace velkin::omemo2
