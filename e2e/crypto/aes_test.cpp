/*
 * Holds the AES functions to published known answers, then to inputs they must refuse. Vectors are
 * written as hex and turned into bytes by two small helpers; each result is compared whole, and
 * what was encrypted is also decrypted again. The CBC calls share one context per thread, so
 * running them in turn also covers its reuse with a change of direction.
 */
#include "e2e/crypto/aes.h"

#include <gtest/gtest.h>

namespace velkin::crypto {
namespace {

// Malformed hex makes value() throw, so a typing error in a vector fails the test.
Bytes hex(std::string_view text) { return hexDecode(text).value(); }

// Turns hex into an array for the fixed-size key and IV parameters. A wrong length fails the test,
// and the copy takes the smaller size so it stays within both buffers.
template <std::size_t N>
Fixed<N> fixed(std::string_view text) {
    Bytes b = hex(text);
    Fixed<N> out{};
    EXPECT_EQ(b.size(), N);
    std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
    return out;
}

// NIST SP 800-38A F.2.5 / F.2.6.
TEST(Aes, Cbc256Nist) {
    const auto key = fixed<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = fixed<16>("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher =
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461"
        "b2eb05e2c39be9fcda6c19078c6a9d1b";
    EXPECT_EQ(hexEncode(aes256CbcEncrypt(key, iv, plain).value()), cipher);
    EXPECT_EQ(aes256CbcDecrypt(key, iv, hex(cipher)).value(), plain);
    // Padding is the caller's business: partial blocks are refused both ways, empty is fine.
    EXPECT_EQ(aes256CbcEncrypt(key, iv, Bytes(15)).error().message(), "aes: input is not a whole number of blocks");
    EXPECT_EQ(aes256CbcDecrypt(key, iv, Bytes(17)).error().message(), "aes: input is not a whole number of blocks");
    // Zero is a whole number of blocks, and without padding the output is empty too.
    EXPECT_TRUE(aes256CbcEncrypt(key, iv, {}).value().empty());
}

// McGrew-Viega GCM test cases 2, 5 (64-bit IV), 13 and 14, plus an IV length other than 12 both ways.
TEST(Aes, GcmKnownAnswers) {
    struct Case {
        const char* name;
        // All hex. The sealed text is the ciphertext with the 16-byte tag after it, so case 13,
        // with no plaintext, is a tag alone.
        std::string key, iv, plain, ad, sealed;
    };
    const Case cases[] = {
        {"2", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
         "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
        {"5 short IV", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbad",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de"
         "657ba637b39",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1ebac0f0"
         "7c23f4598"
         "3612d2e79e3b0785561be14aaca2fccb"},
        {"13 empty", std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sealed = aesGcmSeal(hex(c.key), hex(c.iv), hex(c.plain), hex(c.ad));
        ASSERT_TRUE(sealed) << sealed.error().message();
        EXPECT_EQ(hexEncode(*sealed), c.sealed);
        EXPECT_EQ(aesGcmOpen(hex(c.key), hex(c.iv), *sealed, hex(c.ad)).value(), hex(c.plain));
    }
}

TEST(Aes, GcmRefusals) {
    const Bytes key(32, 7);
    const Bytes iv(16, 1);  // older clients' 16-byte IV
    // 5 bytes of text and the 16-byte tag make 21 bytes.
    const Bytes sealed = aesGcmSeal(key, iv, hex("0102030405"), hex("aa")).value();
    EXPECT_EQ(aesGcmOpen(key, iv, sealed, hex("aa")).value(), hex("0102030405"));
    struct Case {
        const char* name;
        Bytes key, iv, sealed, ad;
    };
    Bytes flipped = sealed;
    // The first byte belongs to the ciphertext and the last one to the tag, so the two copies
    // damage different parts.
    flipped[0] ^= 1;
    Bytes badTag = sealed;
    badTag.back() ^= 0x80;
    // The other IV has the same byte value and differs only in length, 12 against 16, which is
    // enough to change the result. The 15-byte input is refused by its size before any decryption.
    const Case cases[] = {
        {"changed ciphertext", key, iv, flipped, hex("aa")},
        {"changed tag", key, iv, badTag, hex("aa")},
        {"other additional data", key, iv, sealed, hex("ab")},
        {"other IV", key, Bytes(12, 1), sealed, hex("aa")},
        {"shorter than a tag", key, iv, Bytes(15), hex("aa")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = aesGcmOpen(c.key, c.iv, c.sealed, c.ad);
        ASSERT_FALSE(opened);
        // One message for every cause, so a caller can't tell which part was wrong.
        EXPECT_EQ(opened.error().message(), "cipher: message authentication failed");
    }
    // 24 bytes would be an AES-192 key, which is not supported here.
    EXPECT_EQ(aesGcmSeal(Bytes(24), iv, {}, {}).error().message(), "cipher: the key must be 16 or 32 bytes");
    EXPECT_EQ(aesGcmSeal(key, {}, {}, {}).error().message(), "cipher: bad IV length");
}

}  // namespace
}  // namespace velkin::crypto
