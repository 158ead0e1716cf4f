/*
 * Pins the byte layout of both message kinds and what the readers accept or refuse. Inputs are put
 * together by hand from tags, lengths and values with cat and keyField, so the readers are tested
 * against bytes that the encoders did not produce. The round-trip tests then join the two
 * directions. Malformed input is also passed to the checked decoders from session.h, which must
 * turn an empty result into one fixed error message.
 */
#include "e2e/omemo1/wire.h"

#include <gtest/gtest.h>

#include <numeric>

#include "e2e/omemo1/session.h"
#include "platform/encoding.h"

namespace velkin::omemo1 {
namespace {


// Consecutive byte values make a shifted or truncated key show up in a comparison, which a key of
// equal bytes would not.
PublicKey counting(std::uint8_t from) {
    PublicKey k{};
    std::iota(k.begin(), k.end(), from);
    return k;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes the length as a single byte, which is a valid varint only for keys shorter than 128
// bytes.
Bytes keyField(std::uint8_t tag, const Bytes& key) { return cat({{tag, static_cast<std::uint8_t>(key.size())}, key}); }

TEST(Omemo1Wire, SignalMessageLayout) {
    const PublicKey k = counting(1);
    const Bytes ciphertext(16, 0xcc);
    const Bytes encoded = encode(SignalMessage{k, 0, 0, ciphertext});
    // 0x0A is field 1 as bytes, 0x21 its length of 33, and 0x05 the key type byte. Then come 0x10
    // and 0x18, the tags of the two counters, each with a written 0, and 0x22 with length 0x10 for
    // the 16 ciphertext bytes.
    const Bytes expected = cat({{0x33, 0x0A, 0x21, 0x05}, Bytes(k.begin(), k.end()),
                                {0x10, 0x00, 0x18, 0x00, 0x22, 0x10}, ciphertext});
    EXPECT_EQ(hexEncode(encoded), hexEncode(expected));

    // Numbers past one varint byte, read back exactly.
    const Bytes big = encode(SignalMessage{k, 300, 0xFFFFFFFF, {1, 2, 3}});
    auto back = readSignalMessage(big);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ratchetKey, k);
    EXPECT_EQ(back->n, 300u);
    EXPECT_EQ(back->pn, 0xFFFFFFFFu);
    EXPECT_EQ(back->ciphertext, Bytes({1, 2, 3}));
}

// What other clients may send, and what the plain-message decoder makes of it.
TEST(Omemo1Wire, SignalMessageDecoding) {
    const PublicKey k = counting(1);
    const Bytes bareKey(k.begin(), k.end());
    const Bytes wireKey = Encode(k);
    // Message number 5 and previous-chain number 2.
    const Bytes counters = {0x10, 0x05, 0x18, 0x02};
    const Bytes ct = {0x22, 0x02, 0xaa, 0xbb};
    struct Case {
        const char* name;
        Bytes in;
        bool ok;
        // Matches the number in counters, so only the cases that leave it out or replace it have
        // to give their own.
        std::uint32_t n = 5;
    };
    // The unknown fields use number 9, so their tags run from 0x48 to 0x4F with the wire type in
    // the low three bits; types 0, 1, 2 and 5 can be skipped and the others spoil the message. The
    // tag 0x12 is the message number sent as bytes, which is ignored, so n stays 5. Nine 0xff
    // bytes fill 63 bits of a varint, so a tenth byte of 1 is the largest that fits in 64; n then
    // keeps the low 32 bits, 0xFFFFFFFF.
    const Case cases[] = {
        {"version 0x33", cat({{0x33}, keyField(0x0A, wireKey), counters, ct}), true},
        {"version 0x32", cat({{0x32}, keyField(0x0A, wireKey), counters, ct}), true},
        {"version 0x3F", cat({{0x3F}, keyField(0x0A, wireKey), counters, ct}), true},
        {"version 0x23", cat({{0x23}, keyField(0x0A, wireKey), counters, ct}), false},
        {"version 0x43", cat({{0x43}, keyField(0x0A, wireKey), counters, ct}), false},
        {"version byte only", {0x33}, false},
        {"empty", {}, false},
        {"bare 32-byte key", cat({{0x33}, keyField(0x0A, bareKey), counters, ct}), true},
        {"31-byte key", cat({{0x33}, keyField(0x0A, Bytes(bareKey.begin(), bareKey.end() - 1)), counters, ct}), false},
        {"33 bytes with another type byte", cat({{0x33}, keyField(0x0A, cat({{0x06}, bareKey})), counters, ct}), false},
        {"a bad key before a good one", cat({{0x33}, keyField(0x0A, Bytes(5)), keyField(0x0A, wireKey), counters, ct}),
         true},
        {"no key", cat({{0x33}, counters, ct}), false},
        {"no ciphertext", cat({{0x33}, keyField(0x0A, wireKey), counters}), false},
        {"counters absent are 0", cat({{0x33}, keyField(0x0A, wireKey), ct}), true, 0},
        {"fields in another order", cat({{0x33}, ct, counters, keyField(0x0A, wireKey)}), true},
        {"unknown varint field", cat({{0x33}, keyField(0x0A, wireKey), {0x48, 0x96, 0x01}, counters, ct}), true},
        {"unknown 64-bit field", cat({{0x33}, keyField(0x0A, wireKey), {0x49, 1, 2, 3, 4, 5, 6, 7, 8}, counters, ct}),
         true},
        {"unknown bytes field", cat({{0x33}, keyField(0x0A, wireKey), {0x4A, 0x02, 9, 9}, counters, ct}), true},
        {"unknown 32-bit field", cat({{0x33}, keyField(0x0A, wireKey), {0x4D, 1, 2, 3, 4}, counters, ct}), true},
        {"a known field with another wire type", cat({{0x33}, keyField(0x0A, wireKey), {0x12, 0x01, 0x07}, counters, ct}),
         true},
        {"wire type 3", cat({{0x33}, keyField(0x0A, wireKey), {0x4B}, counters, ct}), false},
        {"wire type 4", cat({{0x33}, keyField(0x0A, wireKey), {0x4C}, counters, ct}), false},
        {"wire type 6", cat({{0x33}, keyField(0x0A, wireKey), {0x4E}, counters, ct}), false},
        {"wire type 7", cat({{0x33}, keyField(0x0A, wireKey), {0x4F}, counters, ct}), false},
        {"truncated 32-bit field", cat({{0x33}, keyField(0x0A, wireKey), counters, ct, {0x4D, 1, 2}}), false},
        {"length beyond the end", cat({{0x33}, keyField(0x0A, wireKey), counters, {0x22, 0x05, 0xaa}}), false},
        {"varint cut short", cat({{0x33}, keyField(0x0A, wireKey), ct, {0x10, 0x80}}), false},
        {"ten-byte varint", cat({{0x33}, keyField(0x0A, wireKey), ct, {0x10}, Bytes(9, 0xff), {0x01}}), true, 0xFFFFFFFF},
        {"tenth byte above 1", cat({{0x33}, keyField(0x0A, wireKey), ct, {0x10}, Bytes(9, 0xff), {0x02}}), false},
        {"eleven-byte varint", cat({{0x33}, keyField(0x0A, wireKey), ct, {0x10}, Bytes(10, 0x80), {0x00}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = readSignalMessage(c.in);
        ASSERT_EQ(m.has_value(), c.ok);
        // The checked decoder gets the same input, so the two cannot drift apart on what counts as
        // malformed.
        auto checked = decodeSignalMessage(c.in);
        if (!c.ok) {
            EXPECT_EQ(checked.error().message(), "omemo1: malformed message");
            // There is no message to look at in a refused case, so the field checks below are
            // skipped.
            continue;
        }
        EXPECT_EQ(m->ratchetKey, k);
        EXPECT_EQ(m->n, c.n);
        EXPECT_EQ(m->ciphertext, Bytes({0xaa, 0xbb}));
    }
    // A later ciphertext field replaces an earlier one.
    auto twice = readSignalMessage(cat({{0x33}, keyField(0x0A, wireKey), ct, {0x22, 0x01, 0x01}}));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->ciphertext, Bytes({0x01}));
}

TEST(Omemo1Wire, PreKeyMessageRoundTrip) {
    PreKeyMessage m;
    m.preKeyID = 77;
    m.hasPreKey = true;
    m.signedPreKeyID = 16777214;
    m.baseKey = counting(1);
    m.identityKey = counting(100);
    m.registrationID = 4242;
    // The embedded message has no MAC here. That does not matter, because parsing the outer
    // message copies these bytes without looking into them.
    m.message = encode(SignalMessage{counting(7), 1, 0, Bytes(16)});
    const Bytes encoded = encode(m);
    EXPECT_EQ(encoded[0], 0x33);
    // 0x08 is the tag of field 1 as a varint, 0x4d is 77, and 0x12 opens the base key field.
    EXPECT_EQ(hexEncode(Bytes(encoded.begin() + 1, encoded.begin() + 4)), "084d12");  // field 1 = 77, then field 2
    auto back = ParsePreKeyMessage(encoded);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->preKeyID, 77u);
    EXPECT_TRUE(back->hasPreKey);
    EXPECT_EQ(back->signedPreKeyID, 16777214u);
    EXPECT_EQ(back->baseKey, m.baseKey);
    EXPECT_EQ(back->identityKey, m.identityKey);
    EXPECT_EQ(back->registrationID, 4242u);
    EXPECT_EQ(back->message, m.message);

    // Without a one-time prekey there is no field 1 at all, and the flag reads back false.
    m.hasPreKey = false;
    m.preKeyID = 0;
    const Bytes without = encode(m);
    // The base key field now follows the version byte directly.
    EXPECT_EQ(without[1], 0x12);
    auto parsed = ParsePreKeyMessage(without);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->hasPreKey);
    EXPECT_EQ(parsed->preKeyID, 0u);
    // A prekey id of 0 that is present still counts as used.
    auto zero = ParsePreKeyMessage(cat({{0x33, 0x08, 0x00}, Bytes(without.begin() + 1, without.end())}));
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->hasPreKey);
}

TEST(Omemo1Wire, PreKeyMessageRequiredFields) {
    // The tags in this test are 0x12 base key, 0x1A identity key, 0x22 embedded message, 0x28
    // registration id and 0x30 signed prekey id.
    const Bytes base = keyField(0x12, Encode(counting(1)));
    const Bytes identity = keyField(0x1A, Encode(counting(2)));
    // Three bytes that are not a valid ratchet message; the outer parser must still accept them,
    // since it only copies them.
    const Bytes inner = {0x22, 0x03, 0x33, 0x01, 0x02};
    const Bytes reg = {0x28, 0x07};
    const Bytes spk = {0x30, 0x09};
    struct Case {
        const char* name;
        Bytes in;
        bool ok;
    };
    // Starts from a complete message and leaves out or damages one part at a time. The last case
    // adds 0x3B, field 7 with wire type 3, after all the required fields: a bad wire type at the
    // end still spoils the whole message.
    const Case cases[] = {
        {"all", cat({{0x33}, base, identity, inner, reg, spk}), true},
        {"version 0x3F", cat({{0x3F}, base, identity, inner, reg, spk}), true},
        {"version 0x23", cat({{0x23}, base, identity, inner, reg, spk}), false},
        {"registration id is optional", cat({{0x33}, base, identity, inner, spk}), true},
        {"bare identity key", cat({{0x33}, base, keyField(0x1A, Bytes(32, 2)), inner, spk}), true},
        {"no base key", cat({{0x33}, identity, inner, reg, spk}), false},
        {"base key of 31 bytes", cat({{0x33}, keyField(0x12, Bytes(31, 1)), identity, inner, reg, spk}), false},
        {"no identity key", cat({{0x33}, base, inner, reg, spk}), false},
        {"no embedded message", cat({{0x33}, base, identity, reg, spk}), false},
        {"no signed prekey id", cat({{0x33}, base, identity, inner, reg}), false},
        {"wire type 3", cat({{0x33}, base, identity, inner, reg, spk, {0x3B}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = ParsePreKeyMessage(c.in);
        EXPECT_EQ(m.has_value(), c.ok);
        // Accepted cases must all give the same id and embedded bytes, whatever optional part was
        // left out.
        if (!m) {
            EXPECT_EQ(m.error().message(), "omemo1: malformed message");
        } else {
            EXPECT_EQ(m->signedPreKeyID, 9u);
            EXPECT_EQ(m->message, Bytes({0x33, 0x01, 0x02}));
        }
    }
}

TEST(Omemo1Wire, PublicKeyForms) {
    // The key's own first byte is 0, so the bare form further down is recognised by its length of
    // 32, not by a type byte.
    const PublicKey k = counting(0);
    const Bytes wire = Encode(k);
    ASSERT_EQ(wire.size(), 33u);
    EXPECT_EQ(wire[0], 0x05);
    EXPECT_EQ(Decode(wire), k);
    EXPECT_EQ(Decode(Bytes(k.begin(), k.end())), k);
    Bytes otherType = wire;
    otherType[0] = 0x06;
    // Covers empty input, one byte short of a bare key, the right length with the wrong type byte,
    // and a correct type byte with one byte too many.
    for (const Bytes& bad : {Bytes{}, Bytes(31), otherType, Bytes(34, 5)}) {
        EXPECT_EQ(Decode(bad), std::nullopt) << bad.size();
    }
}

}  // namespace
}  // namespace velkin::omemo1
