/*
 * Checks the hashes, HMAC, HKDF and the comparison against published answers and at their limits.
 * Small builders make the byte strings that the RFCs describe by pattern, and results are compared
 * as hex. HKDF is built on HMAC and HMAC on SHA-256, so when several tests fail, the lowest of
 * these layers is the one to look at first.
 */
#include "e2e/crypto/hash.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace velkin::crypto {
namespace {

Bytes hex(std::string_view text) { return hexDecode(text).value(); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
// The last value must stay within a byte for the run to match the RFC text: counting(0xb0, 80)
// ends exactly at 0xff.
Bytes counting(std::uint8_t from, std::size_t n) {
    Bytes out(n);
    std::iota(out.begin(), out.end(), from);
    return out;
}
template <std::size_t N>
std::string hexOf(const Fixed<N>& v) { return hexEncode(v); }

TEST(Hash, Sha2KnownAnswers) {
    EXPECT_EQ(hexOf(sha256(text("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexOf(sha512(text("abc"))),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    // Empty input is valid and has a digest of its own; the empty view passed here carries no data
    // pointer.
    EXPECT_EQ(hexOf(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 4231 test cases 1-7 (case 5 is compared on its published 128-bit prefix).
TEST(Hash, HmacSha256Rfc4231) {
    struct Case {
        const char* name;
        Bytes key, data;
        std::string mac;
    };
    // The keys cover both ways of filling HMAC's 64-byte block: the 4-byte key is padded with
    // zeros, while the 131-byte keys are first hashed down to 32 bytes and then padded.
    const Case cases[] = {
        {"1", repeat(0x0b, 20), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2 short key", text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", counting(1, 25), repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5 truncated", repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6 key longer than a block", repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7 long key and data", repeat(0xaa, 131),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
              "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is cut to the length of the expected text, so case 5 compares 32 hex digits,
        // or 16 bytes, and the others all 64.
        EXPECT_EQ(hexOf(hmacSha256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
        // The multi-part form must give the same MAC however the data is cut.
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, c.data.size() / 2, c.data.size()}) {
            const ByteView all(c.data);
            EXPECT_EQ(hexOf(hmacSha256(c.key, {all.first(cut), all.subspan(cut)})).substr(0, c.mac.size()), c.mac)
                << "cut at " << cut;
        }
    }
}

// RFC 5869 appendix A.1-A.3 (SHA-256).
TEST(Hash, HkdfSha256Rfc5869) {
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        std::size_t length;
        std::string okm;
    };
    // The lengths make the expand loop stop inside a block: 42 bytes take one full block of 32 and
    // 10 bytes of a second, and 82 take two full blocks and 18 bytes of a third. The 80-byte salt
    // of A.2 is the HMAC key of the extract step and longer than its block, so it is hashed first.
    const Case cases[] = {
        {"A.1 basic", repeat(0x0b, 22), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2 long inputs", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32756"
         "00c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3 no salt, no info", repeat(0x0b, 22), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto okm = hkdfSha256(c.ikm, c.salt, c.info, c.length);
        ASSERT_TRUE(okm) << okm.error().message();
        EXPECT_EQ(hexEncode(*okm), c.okm);
    }
    // No salt and 32 zero bytes of salt are the same thing.
    EXPECT_EQ(hkdfSha256(repeat(0x0b, 22), {}, {}, 42).value(), hkdfSha256(repeat(0x0b, 22), Bytes(32), {}, 42).value());
    // The block counter is a single byte starting at 1, so 255 blocks, or 8160 bytes, are the most
    // it can number. Zero and 8161 must fail, while 8160 itself must still work.
    EXPECT_FALSE(hkdfSha256(repeat(1, 32), {}, {}, 0));
    EXPECT_FALSE(hkdfSha256(repeat(1, 32), {}, {}, 255 * 32 + 1));
    EXPECT_TRUE(hkdfSha256(repeat(1, 32), {}, {}, 255 * 32));
}

TEST(Hash, ConstantTimeEqual) {
    // These check only the answer, not the timing: equal, both empty, a difference in the last
    // byte, a prefix, and one side empty.
    EXPECT_TRUE(constantTimeEqual(text("abc"), text("abc")));
    EXPECT_TRUE(constantTimeEqual({}, {}));
    EXPECT_FALSE(constantTimeEqual(text("abc"), text("abd")));
    EXPECT_FALSE(constantTimeEqual(text("abc"), text("ab")));
    EXPECT_FALSE(constantTimeEqual(text("a"), {}));
}

}  // namespace
}  // namespace velkin::crypto
