// The three protobuf messages carried inside each <key> element, written by hand: decoding
// keeps the last occurrence of a field, skips unknown fields, and refuses bad wire types,
// overlong varints and missing required fields; encoding writes every field but an absent
// ciphertext. This file needs nothing but the standard library, so the fuzzer (built with a
// different compiler) can take it on its own.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velkin {
using Bytes = std::vector<std::uint8_t>;  // the same alias as platform/encoding.h
}

namespace velkin::omemo2 {

// OMEMOMessage: one step of the ratchet.
struct RatchetMessage {
    std::uint32_t n = 0;   // number in the sending chain
    std::uint32_t pn = 0;  // length of the previous sending chain
    Bytes dhPub;           // the sender's ratchet public key
    std::optional<Bytes> ciphertext;
};

// OMEMOAuthenticatedMessage: a truncated MAC over an encoded OMEMOMessage.
struct AuthMessage {
    Bytes mac;
    Bytes message;  // the encoded OMEMOMessage, exactly as sent (the MAC covers these bytes)
};

// OMEMOKeyExchange: the X3DH header in front of the first messages of a session.
struct KeyExchangeMessage {
    std::uint32_t pkId = 0;
    std::uint32_t spkId = 0;
    Bytes ik;  // the initiator's Ed25519 identity key
    Bytes ek;  // the initiator's ephemeral X25519 key
    AuthMessage message;
};

Bytes encode(const RatchetMessage& m);
Bytes encode(const AuthMessage& m);
Bytes encode(const KeyExchangeMessage& m);

// Empty when the input is malformed; the results own copies of their byte fields.
std::optional<RatchetMessage> decodeRatchetMessage(std::span<const std::uint8_t> in);
std::optional<AuthMessage> decodeAuthMessage(std::span<const std::uint8_t> in);
std::optional<KeyExchangeMessage> decodeKeyExchange(std::span<const std::uint8_t> in);

}  // namespace velkin::omemo2
