// The two binary message kinds of legacy OMEMO, written by hand: the plain ratchet message
// (version byte, ratchet key, counters, ciphertext; the caller adds the 8-byte MAC) and the
// key-exchange message that wraps one. Public keys travel as 0x05 followed by the 32 key
// bytes; a bare 32 bytes is read too, as some clients send that. Decoders are lenient the way
// the deployed clients are (only the high half of the version byte is checked, unknown fields
// are skipped) and refuse bad wire types, overlong varints and missing required fields.
// Only the standard library is used, so the fuzzer (built with a different compiler) can take
// this file on its own.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velkin {
using Bytes = std::vector<std::uint8_t>;  // the same alias as platform/encoding.h
}

namespace velkin::omemo1 {

using PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t keyTypeByte = 0x05;
inline constexpr std::uint8_t versionByte = 0x33;  // version 3 in both halves
inline constexpr std::size_t macSize = 8;

// The 33-byte wire form of a public key.
Bytes Encode(const PublicKey& key);
// 33 bytes starting with 0x05, or a bare 32; anything else is empty.
std::optional<PublicKey> Decode(std::span<const std::uint8_t> wire);

// signalMessage without its MAC.
struct SignalMessage {
    PublicKey ratchetKey{};
    std::uint32_t n = 0;   // number of this message in the sender's chain
    std::uint32_t pn = 0;  // the sender's previous-chain number (read, never used)
    Bytes ciphertext;
};

// PreKeyMessage.
struct PreKeyMessage {
    std::uint32_t preKeyID = 0;
    bool hasPreKey = false;  // field 1 is written only when a one-time prekey was used
    std::uint32_t signedPreKeyID = 0;
    PublicKey baseKey{};
    PublicKey identityKey{};
    std::uint32_t registrationID = 0;  // the sender's device id; optional on reading
    Bytes message;                     // a complete signalMessage, MAC included
};

Bytes encode(const SignalMessage& m);
Bytes encode(const PreKeyMessage& m);

// Empty when the input is malformed.
std::optional<SignalMessage> readSignalMessage(std::span<const std::uint8_t> withoutMac);
std::optional<PreKeyMessage> readPreKeyMessage(std::span<const std::uint8_t> in);

}  // namespace velkin::omemo1
