/*
 * Turns the two message structs into their protobuf wire form and back. The encoders write the
 * version byte and then the fields in ascending number. The readers check the version, let walk
 * split the rest into fields, and collect what they know in a callback, with local flags recording
 * which required fields arrived. Both directions pass public keys through Encode and Decode, so
 * the type byte is handled in one place.
 */
#include "e2e/omemo1/wire.h"

#include <algorithm>

#include "e2e/crypto/protobuf.h"

namespace velkin::omemo1 {
namespace {

using protobuf::bytesType;
using protobuf::Field;
using protobuf::putBytes;
using protobuf::putUint;
using protobuf::varintType;
using protobuf::walk;

// Longer than the version byte, and version 3 in its high half; the low half names the
// oldest version the sender understands, which we do not look at.
bool versionOk(std::span<const std::uint8_t> in) { return in.size() > 1 && (in[0] >> 4) == 3; }

Bytes copyOf(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }

}  // namespace

Bytes Encode(const PublicKey& key) {
    Bytes out;
    out.reserve(33);
    out.push_back(keyTypeByte);
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

std::optional<PublicKey> Decode(std::span<const std::uint8_t> wire) {
    // Only a 33-byte input with the right type byte is shortened. One with another type byte keeps
    // its 33 bytes and fails the size check below.
    if (wire.size() == 33 && wire[0] == keyTypeByte) wire = wire.subspan(1);
    if (wire.size() != 32) return std::nullopt;
    PublicKey key{};
    std::copy(wire.begin(), wire.end(), key.begin());
    return key;
}

Bytes encode(const SignalMessage& m) {
    Bytes out;
    // Upper bounds: 35 is tag, length and a 33-byte key; 12 is two counters of at most 6 bytes
    // each, tag included; 6 is the ciphertext's tag and length.
    out.reserve(1 + 35 + 12 + 6 + m.ciphertext.size());
    out.push_back(versionByte);
    putBytes(out, 1, Encode(m.ratchetKey));
    // Counters are written even when they are 0, which takes two bytes each.
    putUint(out, 2, m.n);
    putUint(out, 3, m.pn);
    putBytes(out, 4, m.ciphertext);
    return out;
}

Bytes encode(const PreKeyMessage& m) {
    Bytes out;
    out.reserve(1 + 6 + 2 * 35 + 6 + m.message.size() + 12);
    out.push_back(versionByte);
    // The flag decides, not the id, so an id of 0 is still written when a prekey was used.
    if (m.hasPreKey) putUint(out, 1, m.preKeyID);
    putBytes(out, 2, Encode(m.baseKey));
    putBytes(out, 3, Encode(m.identityKey));
    putBytes(out, 4, m.message);
    putUint(out, 5, m.registrationID);
    putUint(out, 6, m.signedPreKeyID);
    return out;
}

std::optional<SignalMessage> readSignalMessage(std::span<const std::uint8_t> in) {
    if (!versionOk(in)) return std::nullopt;
    SignalMessage m;
    bool hasKey = false, hasCiphertext = false;
    // The callback always returns true, so ok turns false only when walk itself finds the input
    // malformed.
    const bool ok = walk(in.subspan(1), [&](const Field& f) {
        if (f.number == 1 && f.type == bytesType) {
            // A key of the wrong size does not count, but does not spoil the message either.
            if (auto key = Decode(f.bytes)) {
                m.ratchetKey = *key;
                hasKey = true;
            }
        } else if (f.number == 2 && f.type == varintType) {
            // Keeps the low 32 bits of a longer varint. When a field is repeated, the last one
            // wins.
            m.n = static_cast<std::uint32_t>(f.value);
        } else if (f.number == 3 && f.type == varintType) {
            m.pn = static_cast<std::uint32_t>(f.value);
        } else if (f.number == 4 && f.type == bytesType) {
            m.ciphertext = copyOf(f.bytes);
            hasCiphertext = true;
        }
        return true;
    });
    if (!ok || !hasKey || !hasCiphertext) return std::nullopt;
    return m;
}

std::optional<PreKeyMessage> readPreKeyMessage(std::span<const std::uint8_t> in) {
    if (!versionOk(in)) return std::nullopt;
    PreKeyMessage m;
    bool hasBase = false, hasIdentity = false, hasMessage = false, hasSignedPreKey = false;
    const bool ok = walk(in.subspan(1), [&](const Field& f) {
        // A known field number with the wrong wire type matches neither branch and is skipped like
        // an unknown field.
        if (f.type == varintType) {
            const auto v = static_cast<std::uint32_t>(f.value);
            if (f.number == 1) {
                m.preKeyID = v;
                // Set by the presence of the field, so an id of 0 counts as well.
                m.hasPreKey = true;
            } else if (f.number == 5) {
                m.registrationID = v;
            } else if (f.number == 6) {
                m.signedPreKeyID = v;
                hasSignedPreKey = true;
            }
        } else if (f.type == bytesType) {
            if (f.number == 2) {
                if (auto key = Decode(f.bytes)) {
                    m.baseKey = *key;
                    hasBase = true;
                }
            } else if (f.number == 3) {
                if (auto key = Decode(f.bytes)) {
                    m.identityKey = *key;
                    hasIdentity = true;
                }
            } else if (f.number == 4) {
                m.message = copyOf(f.bytes);
                hasMessage = true;
            }
        }
        return true;
    });
    // The one-time prekey id and the registration id may be missing and then keep their defaults.
    if (!ok || !hasBase || !hasIdentity || !hasMessage || !hasSignedPreKey) return std::nullopt;
    return m;
}

}  // namespace velkin::omemo1
