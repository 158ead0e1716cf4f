/*
 * Tests the payload functions against each other, against the plain AES-GCM calls and against
 * fixed vectors. Sealing directly with the crypto layer gives the tests inputs that EncryptPayload
 * does not produce, such as other IV lengths or a tag left behind the ciphertext. The refusal
 * tests compare the exact error text, which shows which check stopped the input.
 */
#include "e2e/omemo1/payload.h"

#include <gtest/gtest.h>

#include "e2e/crypto/aes.h"

namespace velkin::omemo1 {
namespace {

// value() throws on bad hex, so a mistyped vector fails the test instead of passing as empty
// input.
Bytes hex(std::string_view text) { return hexDecode(text).value(); }
// Builds both layouts by joining: key and tag, or ciphertext and tag.
Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(Omemo1Payload, RoundTripWithTheTagInTheKeyMaterial) {
    // The empty text matters: its ciphertext is empty, and only the tag is left to authenticate.
    // The long one needs more than one 16-byte block.
    for (std::string_view text : {"", "hi", "a longer message that spans more than one AES block"}) {
        SCOPED_TRACE(text);
        auto p = EncryptPayload(asBytes(text));
        // An assertion, because p is dereferenced from here on.
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->ciphertext.size(), text.size()) << "the tag does not travel with the payload";
        // The key material's second half is exactly the GCM tag of the payload.
        const ByteView key = ByteView(p->keyMaterial).first(16);
        // GCM is deterministic for a given key, IV and text, so sealing again must give the same
        // tag that EncryptPayload moved away.
        const Bytes sealed = crypto::aesGcmSeal(key, p->iv, asBytes(text), {}).value();
        EXPECT_EQ(Bytes(sealed.end() - 16, sealed.end()), Bytes(p->keyMaterial.begin() + 16, p->keyMaterial.end()));
        EXPECT_EQ(asText(DecryptPayload(p->keyMaterial, p->iv, p->ciphertext).value()), text);
        // The 16-byte form carries the tag at the end of the payload instead.
        EXPECT_EQ(asText(DecryptPayload(key, p->iv, sealed).value()), text);
    }
    // Equal plaintexts must not share a key or an IV. A repeated pair of both would break GCM.
    auto a = EncryptPayload(asBytes("same")).value();
    auto b = EncryptPayload(asBytes("same")).value();
    EXPECT_NE(a.keyMaterial, b.keyMaterial);
    EXPECT_NE(a.iv, b.iv);
}

// A payload from an older client with a 16-byte IV, made with python3-cryptography.
TEST(Omemo1Payload, SixteenByteIVFromAnOlderClient) {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes iv = hex("101112131415161718191a1b1c1d1e1f");
    const Bytes ciphertext = hex("adfb9bda129242fab975e3e3cf0f40bb919852bf0e6ace9dc7f2");
    const Bytes tag = hex("b350c44068074b94501f5f46510347d4");
    // The same vector goes through both layouts: 32 bytes of key material with a bare ciphertext,
    // then a 16-byte key with the tag behind the ciphertext.
    EXPECT_EQ(asText(DecryptPayload(cat(key, tag), iv, ciphertext).value()), "hello from an older client");
    EXPECT_EQ(asText(DecryptPayload(key, iv, cat(ciphertext, tag)).value()), "hello from an older client");
}

// Probes both sides of the limits: 1 and 32 are the outermost accepted lengths, 0 and 33 the
// nearest refused ones.
TEST(Omemo1Payload, IVLengths) {
    const Bytes key = hex("feffe9928665731c6d6a8f9467308308");
    struct Case {
        const char* name;
        std::size_t ivSize;
        bool accepted;
    };
    const Case cases[] = {
        {"1 byte", 1, true},      {"8 bytes", 8, true},     {"12 bytes", 12, true},
        {"16 bytes", 16, true},   {"32 bytes", 32, true},   {"empty", 0, false},
        {"33 bytes", 33, false},  {"60 bytes", 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes iv(c.ivSize);
        // Distinct byte values from 0xa0 upwards; even the longest IV, 60 bytes, ends at 0xdb and
        // does not wrap.
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0xa0 + i);
        // Sealed with the general GCM of any IV length, so that only our limit decides.
        const Bytes sealed = crypto::aesGcmSeal(key, iv.empty() ? Bytes(1) : iv, asBytes("body"), {}).value();
        auto plain = DecryptPayload(key, iv, sealed);
        if (c.accepted) {
            ASSERT_TRUE(plain) << plain.error().message();
            EXPECT_EQ(asText(*plain), "body");
        } else {
            ASSERT_FALSE(plain);
            EXPECT_EQ(plain.error().message(), "omemo1: bad payload IV");
        }
    }
}

// GCM test case 6 of McGrew and Viega: a valid 60-byte IV, which we refuse all the same.
TEST(Omemo1Payload, SixtyByteIVIsRefused) {
    const Bytes key = hex("feffe9928665731c6d6a8f9467308308");
    const Bytes iv = hex(
        "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0"
        "de6a57a637b39b");
    // Guards the two-part hex literal against a lost digit pair.
    ASSERT_EQ(iv.size(), 60u);
    const Bytes sealed = crypto::aesGcmSeal(key, iv, asBytes("x"), {}).value();
    // The crypto layer itself opens this message, so the refusal below can only come from the
    // length limit in DecryptPayload.
    ASSERT_EQ(asText(crypto::aesGcmOpen(key, iv, sealed, {}).value()), "x");
    EXPECT_EQ(DecryptPayload(key, iv, sealed).error().message(), "omemo1: bad payload IV");
}

// Each case changes one input of a valid message. Wrong key material lengths have their own text,
// while every change of content ends in the same authentication failure.
TEST(Omemo1Payload, Refusals) {
    const EncryptedPayload p = EncryptPayload(asBytes("secret")).value();
    const Bytes keyMaterial(p.keyMaterial.begin(), p.keyMaterial.end());
    const Bytes iv(p.iv.begin(), p.iv.end());
    // The body "secret" gives six ciphertext bytes, so index 0 exists.
    Bytes flippedText = p.ciphertext;
    flippedText[0] ^= 1;
    Bytes flippedTag = keyMaterial;
    // Byte 31 is the last of the tag, since bytes 0 to 15 are the key and 16 to 31 the tag.
    flippedTag[31] ^= 1;
    Bytes flippedKey = keyMaterial;
    flippedKey[0] ^= 1;
    Bytes otherIV = iv;
    otherIV[11] ^= 1;
    struct Case {
        const char* name;
        Bytes keyMaterial, iv, ciphertext;
        std::string error;
    };
    // The last case gives three bytes where at least a 16-byte tag is needed, so it covers input
    // too short to hold one.
    const Case cases[] = {
        {"24-byte key material", Bytes(keyMaterial.begin(), keyMaterial.begin() + 24), iv, p.ciphertext,
         "omemo1: bad payload key"},
        {"empty key material", {}, iv, p.ciphertext, "omemo1: bad payload key"},
        {"48-byte key material", cat(keyMaterial, Bytes(16)), iv, p.ciphertext, "omemo1: bad payload key"},
        {"changed ciphertext", keyMaterial, iv, flippedText, "omemo1: message authentication failed"},
        {"changed tag", flippedTag, iv, p.ciphertext, "omemo1: message authentication failed"},
        {"changed key", flippedKey, iv, p.ciphertext, "omemo1: message authentication failed"},
        {"other IV", keyMaterial, otherIV, p.ciphertext, "omemo1: message authentication failed"},
        {"16-byte key without a tag after the payload", Bytes(keyMaterial.begin(), keyMaterial.begin() + 16), iv,
         Bytes(p.ciphertext.begin(), p.ciphertext.begin() + 3), "omemo1: message authentication failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = DecryptPayload(c.keyMaterial, c.iv, c.ciphertext);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().message(), c.error);
    }
}

}  // namespace
}  // namespace velkin::omemo1
