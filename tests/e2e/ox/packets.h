// OpenPGP packet surgery for tests: with a message's session key (sqop hands it out), open its
// integrity-protected data, change what is inside, and seal it again, with or without the
// integrity protection. Only what the tests need: AES session keys, version 1 SEIPD.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/encoding.h"
#include "platform/result.h"

namespace velkin::testsupport::pgp {

enum Tag : int {
    publicKeyEncryptedSessionKey = 1,
    signature = 2,
    onePassSignature = 4,
    compressed = 8,
    symmetricallyEncrypted = 9,  // no integrity protection
    literal = 11,
    integrityProtected = 18,
};

struct Packet {
    int tag = 0;
    Bytes body;  // partial lengths joined
};

[[nodiscard]] Result<std::vector<Packet>> readPackets(std::span<const std::uint8_t> bytes);
Bytes writePackets(const std::vector<Packet>& packets);

// sqop's session key text "9:HEX…" (algorithm 7, 8 or 9: AES-128, -192, -256).
[[nodiscard]] Result<Bytes> parseSessionKey(std::string_view text);

// The packets inside a version 1 SEIPD body, after checking its quick check and MDC.
[[nodiscard]] Result<std::vector<Packet>> openProtected(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> body);
// A fresh SEIPD (with MDC) or SED (without) packet holding the packets.
Packet sealProtected(std::span<const std::uint8_t> key, const std::vector<Packet>& inner);
Packet sealUnprotected(std::span<const std::uint8_t> key, const std::vector<Packet>& inner);

}  // namespace velkin::testsupport::pgp
