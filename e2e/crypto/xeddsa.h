// XEdDSA: Ed25519-compatible signatures made and checked with X25519 keys, as the older
// generation of OMEMO signs its prekeys with the X25519 identity key. Signing runs over
// libsodium's edwards25519 scalar and point operations; checking maps the Montgomery key to
// its Edwards point (the field inversion libsodium does not expose comes from OpenSSL) and
// then runs libsodium's strict Ed25519 verification.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "e2e/crypto/curve25519.h"

namespace velkin::crypto {

using Nonce64 = std::span<const std::uint8_t, 64>;

// A signature by the X25519 private key over message, with 64 fresh random bytes mixed into
// the nonce. The signing point always has sign bit 0, so the signature's top bit is 0.
[[nodiscard]] Result<Signature64> xeddsaSign(KeyView privateKey, ByteView message);
// The same with the caller's 64 random bytes; deterministic, for known-answer tests.
[[nodiscard]] Result<Signature64> xeddsaSign(KeyView privateKey, ByteView message, Nonce64 random);

// Checks a signature against a Montgomery public key. The top bit of the signature's last byte
// is the sign bit of the Edwards point, so signatures from clients that put it there verify.
// False for any wrong length, bad point, non-canonical scalar or mismatch; never an error.
[[nodiscard]] bool xeddsaVerify(ByteView montgomeryPublic, ByteView message, ByteView signature);

// The Edwards encoding of the point whose Montgomery u-coordinate is given (the top bit of u
// ignored), with the given sign bit: y = (u - 1) / (u + 1). Empty when u + 1 is 0.
std::optional<Key32> montgomeryToEdwards(KeyView u, bool signBit);

}  // namespace velkin::crypto
