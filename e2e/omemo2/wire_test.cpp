/*
 * Pins the wire format byte by byte, with hex literals as the reference, so encoder and decoder
 * can't drift together unnoticed. Each message type is encoded, decoded and compared, and tables
 * of hand-written inputs then cover the decoder's rules on repeated, unknown, oversized and
 * truncated fields. A last test checks that decoded fields don't depend on the input buffer.
 */
#include "e2e/omemo2/wire.h"

#include <gtest/gtest.h>

#include "platform/encoding.h"

namespace velkin::omemo2 {
namespace {

Bytes hex(std::string_view text) { return hexDecode(text).value(); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Filler bytes that differ from each other, so swapped fields show up in a comparison.
const Bytes dh32(32, 0xd1);
const Bytes ct16(16, 0xc7);

TEST(Wire, RatchetMessageEncoding) {
    RatchetMessage m{1, 0, dh32, ct16};
    const Bytes encoded = encode(m);
    // A field key is the number times 8 plus the wire type: 08 and 10 are varints in fields 1 and
    // 2, 1a is 3 * 8 + 2 (bytes in field 3) and 22 is bytes in field 4. The lengths 20 and 10 are
    // hex for 32 and 16.
    EXPECT_EQ(encoded, cat({hex("080110001a20"), dh32, hex("2210"), ct16}));
    // 6 bytes up to the ratchet key, 32 for it, 2 of key and length, and 16 of ciphertext.
    EXPECT_EQ(encoded.size(), 56u);

    // Zero and empty fields are still written; only an absent ciphertext is left out.
    EXPECT_EQ(encode(RatchetMessage{0, 0, {}, std::nullopt}), hex("080010001a00"));
    EXPECT_EQ(encode(RatchetMessage{0, 0, {}, Bytes{}}), hex("080010001a002200"));
    // Varints are little-endian groups of seven bits.
    EXPECT_EQ(encode(RatchetMessage{300, 0xffffffff, {}, std::nullopt}), hex("08ac0210ffffffff0f1a00"));

    auto back = decodeRatchetMessage(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->n, 1u);
    EXPECT_EQ(back->pn, 0u);
    EXPECT_EQ(back->dhPub, dh32);
    EXPECT_EQ(back->ciphertext, ct16);
}

TEST(Wire, RatchetMessageDecoding) {
    struct Case {
        const char* name;
        Bytes in;
        bool ok;
        // The expected values are only compared for accepted inputs, so refused cases leave them
        // at their defaults.
        std::uint32_t n = 0;
        bool hasCiphertext = false;
    };
    // Most literals are split to set off the field under test. In 8080808010, four empty groups
    // cover 28 bits and the last adds 16 * 2^28 = 2^32, one past the limit for n. Nine varint
    // bytes carry 63 bits, so a tenth may only be 0 or 1. Ending in 01 the varint is well formed
    // but too large for n, ending in 02 it overflows, and both are refused.
    const Case cases[] = {
        {"no ciphertext", hex("080510021a0101"), true, 5, false},
        {"no dh_pub", hex("08051002220101"), false},
        {"no n", hex("10021a0101"), false},
        {"no pn", hex("08051a0101"), false},
        {"last occurrence wins", hex("080510021a0101" "0807"), true, 7, false},
        {"n of 2^32 is absent", hex("0880808080101002" "1a0101"), false},
        {"a later n in range counts again", hex("0880808080101002" "1a0101" "0809"), true, 9, false},
        {"an earlier good n does not save a later big one", hex("08091002" "1a0101" "088080808010"), false},
        {"unknown varint, 64-bit and 32-bit fields are skipped",
         hex("2801" "310102030405060708" "3d01020304" "080110021a0101" "22021122"), true, 1, true},
        {"unknown bytes field skipped", hex("3a03abcdef080110021a0101"), true, 1, false},
        {"a known field with another wire type is ignored", hex("0a0101080310021a0101"), true, 3, false},
        {"dh_pub as a varint does not count", hex("080110021801"), false},
        {"wire type 3 is malformed", hex("080110021a0101" "3b"), false},
        {"wire type 4 is malformed", hex("080110021a0101" "0c"), false},
        {"wire types 6 and 7 are malformed", hex("080110021a0101" "0e"), false},
        {"wire type 7", hex("0f080110021a0101"), false},
        {"64-bit field cut short", hex("080110021a0101" "310102"), false},
        {"32-bit field cut short", hex("080110021a0101" "3d0102"), false},
        {"length past the end", hex("080110021a05010203"), false},
        {"truncated varint", hex("080110021a0101" "0880"), false},
        {"truncated key", hex("080110021a0101" "80"), false},
        {"ten-byte varint with top bit", hex("08ffffffffffffffffff01" "10021a0101"), false},
        {"ten-byte varint overflowing", hex("08ffffffffffffffffff02" "10021a0101"), false},
        {"eleven-byte varint", hex("08808080808080808080" "8000" "10021a0101"), false},
        {"ten-byte varint of zero", hex("0880808080808080808000" "10021a0101"), true, 0, false},
        {"empty input", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = decodeRatchetMessage(c.in);
        // ASSERT stops the test here, so the fields below are read only from a result that exists.
        ASSERT_EQ(m.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(m->n, c.n);
        EXPECT_EQ(m->ciphertext.has_value(), c.hasCiphertext);
    }
}

TEST(Wire, AuthMessage) {
    const Bytes inner = encode(RatchetMessage{2, 1, dh32, ct16});
    const AuthMessage m{Bytes(16, 0xaa), inner};
    const Bytes encoded = encode(m);
    // Field 1 as bytes, with length 16: the MAC comes first.
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 2), hex("0a10"));
    auto back = decodeAuthMessage(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->mac, m.mac);
    // The inner message comes back as the same bytes and isn't decoded, which a receiver needs
    // because the MAC is computed over them.
    EXPECT_EQ(back->message, inner);

    EXPECT_FALSE(decodeAuthMessage(hex("0a0101")));          // no message
    EXPECT_FALSE(decodeAuthMessage(hex("120101")));          // no mac
    EXPECT_TRUE(decodeAuthMessage(hex("0a00" "1200")));      // present though empty
    EXPECT_FALSE(decodeAuthMessage(hex("0a01011201")));      // cut short
}

TEST(Wire, KeyExchange) {
    KeyExchangeMessage m;
    // The largest id below 2^31, which takes a five-byte varint.
    m.pkId = 0x7fffffff;
    m.spkId = 1;
    m.ik = Bytes(32, 0x11);
    m.ek = Bytes(32, 0x22);
    m.message = AuthMessage{Bytes(16, 0xaa), encode(RatchetMessage{0, 0, dh32, ct16})};
    const Bytes encoded = encode(m);
    auto back = decodeKeyExchange(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pkId, m.pkId);
    EXPECT_EQ(back->spkId, 1u);
    EXPECT_EQ(back->ik, m.ik);
    EXPECT_EQ(back->ek, m.ek);
    // AuthMessage has no equality operator, so the two are compared through their encodings.
    EXPECT_EQ(encode(back->message), encode(m.message));

    // Holds everything but the two ids, with one-byte keys, because the decoder doesn't check key
    // lengths. The message takes 18 + 58 = 76 bytes, below 128, so a single byte can serve as its
    // length.
    const Bytes tail = cat({hex("1a0111" "220122" "2a"), Bytes{static_cast<std::uint8_t>(encode(m.message).size())},
                            encode(m.message)});
    struct Case {
        const char* name;
        Bytes in;
        bool ok;
        std::uint32_t pkId = 0;
    };
    // 8580808010 is 5 + 2^32, which is cut to 5. In 2a020a01 the inner message announces one byte
    // of MAC and ends there; in 2a03120100 it has a message but no MAC.
    const Case cases[] = {
        {"ids are taken modulo 2^32", cat({hex("0885808080101001"), tail}), true, 5},
        {"no pk_id", cat({hex("1001"), tail}), false},
        {"no spk_id", cat({hex("0801"), tail}), false},
        {"no message", hex("080110011a0111220122"), false},
        // The inner message is decoded where it is met; a bad one ends the walk even if a good one follows.
        {"a bad inner message", cat({hex("08011001" "2a020a01"), tail}), false},
        {"an inner message without mac", cat({hex("080110011a0111220122" "2a03120100")}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = decodeKeyExchange(c.in);
        ASSERT_EQ(k.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(k->pkId, c.pkId);
        }
    }
}

// The results own their bytes: changing the input afterwards changes nothing.
TEST(Wire, DecodedFieldsAreCopies) {
    Bytes in = encode(RatchetMessage{1, 0, dh32, ct16});
    auto m = decodeRatchetMessage(in);
    // The buffer is overwritten in place and stays allocated, so a result that still pointed into
    // it would read zeros and fail the comparison.
    std::fill(in.begin(), in.end(), 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dhPub, dh32);
    EXPECT_EQ(m->ciphertext, ct16);
}

}  // namespace
}  // namespace velkin::omemo2
