/*
 * Turns the three nested messages into protobuf bytes and back. The encoders append fields in
 * ascending order. The decoders give walk a callback that picks out fields by number and wire
 * type, notes which required ones were seen and lets the others pass. The result is empty if the
 * walk fails or a required field wasn't seen, so a caller never gets a half-filled message.
 */
#include "e2e/omemo2/wire.h"

#include <limits>

#include "e2e/crypto/protobuf.h"

namespace velkin::omemo2 {
namespace {

using protobuf::bytesType;
using protobuf::Field;
using protobuf::putBytes;
using protobuf::putUint;
using protobuf::varintSize;
using protobuf::varintType;
using protobuf::walk;

Bytes copyOf(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }

// The first value that no longer fits in 32 bits; a varint can carry up to 64.
constexpr std::uint64_t uint32Limit = std::uint64_t{1} << 32;

}  // namespace

Bytes encode(const RatchetMessage& m) {
    Bytes out;
    // An upper estimate that avoids regrowing: 16 bytes for keys and lengths plus the data, and 6
    // for the ciphertext's key and length. A 32-byte key and 16 bytes of ciphertext reserve 16 +
    // 32 + 22 = 70 and use 56.
    out.reserve(6 + 2 * varintSize(std::numeric_limits<std::uint32_t>::max()) + m.dhPub.size() +
                (m.ciphertext ? m.ciphertext->size() + 6 : 0));
    putUint(out, 1, m.n);
    putUint(out, 2, m.pn);
    putBytes(out, 3, m.dhPub);
    if (m.ciphertext) putBytes(out, 4, *m.ciphertext);
    return out;
}

Bytes encode(const AuthMessage& m) {
    Bytes out;
    out.reserve(m.mac.size() + m.message.size() + 12);
    putBytes(out, 1, m.mac);
    putBytes(out, 2, m.message);
    return out;
}

Bytes encode(const KeyExchangeMessage& m) {
    // Encoded first because its length has to be written in front of it.
    const Bytes inner = encode(m.message);
    Bytes out;
    out.reserve(inner.size() + m.ik.size() + m.ek.size() + 32);
    putUint(out, 1, m.pkId);
    putUint(out, 2, m.spkId);
    putBytes(out, 3, m.ik);
    putBytes(out, 4, m.ek);
    putBytes(out, 5, inner);
    return out;
}

std::optional<RatchetMessage> decodeRatchetMessage(std::span<const std::uint8_t> in) {
    RatchetMessage m;
    // n and pn are present only when their last occurrence fits in 32 bits.
    bool hasN = false, hasPn = false, hasDh = false;
    // Returning true moves on to the next field, so an unmatched field is simply passed over.
    const bool ok = walk(in, [&](const Field& f) {
        if (f.number == 1 && f.type == varintType) {
            // The flag is assigned, not only set, so the last occurrence decides: n = 9 followed
            // by n = 2^32 leaves it false and the message is refused.
            hasN = f.value < uint32Limit;
            m.n = static_cast<std::uint32_t>(f.value);
        } else if (f.number == 2 && f.type == varintType) {
            hasPn = f.value < uint32Limit;
            m.pn = static_cast<std::uint32_t>(f.value);
        } else if (f.number == 3 && f.type == bytesType) {
            m.dhPub = copyOf(f.bytes);
            hasDh = true;
        } else if (f.number == 4 && f.type == bytesType) {
            m.ciphertext = copyOf(f.bytes);
        }
        return true;
    });
    if (!ok || !hasN || !hasPn || !hasDh) return std::nullopt;
    return m;
}

std::optional<AuthMessage> decodeAuthMessage(std::span<const std::uint8_t> in) {
    AuthMessage m;
    // Flags record presence, because a field of length zero counts as present and can't be told
    // from an absent one by its size.
    bool hasMac = false, hasMessage = false;
    const bool ok = walk(in, [&](const Field& f) {
        if (f.number == 1 && f.type == bytesType) {
            m.mac = copyOf(f.bytes);
            hasMac = true;
        } else if (f.number == 2 && f.type == bytesType) {
            m.message = copyOf(f.bytes);
            hasMessage = true;
        }
        return true;
    });
    if (!ok || !hasMac || !hasMessage) return std::nullopt;
    return m;
}

std::optional<KeyExchangeMessage> decodeKeyExchange(std::span<const std::uint8_t> in) {
    KeyExchangeMessage m;
    bool hasPk = false, hasSpk = false, hasIk = false, hasEk = false, hasMessage = false;
    const bool ok = walk(in, [&](const Field& f) {
        if (f.number == 1 && f.type == varintType) {
            // Unlike n and pn, the ids are cut to their low 32 bits: 2^32 + 5 reads as 5.
            m.pkId = static_cast<std::uint32_t>(f.value);
            hasPk = true;
        } else if (f.number == 2 && f.type == varintType) {
            m.spkId = static_cast<std::uint32_t>(f.value);
            hasSpk = true;
        } else if (f.number == 3 && f.type == bytesType) {
            m.ik = copyOf(f.bytes);
            hasIk = true;
        } else if (f.number == 4 && f.type == bytesType) {
            m.ek = copyOf(f.bytes);
            hasEk = true;
        } else if (f.number == 5 && f.type == bytesType) {
            // The nested message is decoded on the spot. Returning false ends the walk and makes
            // it report failure, so a later good occurrence can't make up for a bad one.
            auto inner = decodeAuthMessage(f.bytes);
            if (!inner) return false;
            m.message = std::move(*inner);
            hasMessage = true;
        }
        return true;
    });
    if (!ok || !hasPk || !hasSpk || !hasIk || !hasEk || !hasMessage) return std::nullopt;
    return m;
}

}  // namespace velkin::omemo2
