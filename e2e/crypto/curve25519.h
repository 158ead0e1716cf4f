// X25519 key agreement and Ed25519 signatures over libsodium, with the conversions OMEMO needs
// between the two forms of one identity key. Keys and signatures have fixed sizes in the types,
// so a caller holding bytes from the wire must check their length before it gets here.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "e2e/crypto/hash.h"
#include "platform/result.h"

namespace velkin::crypto {

using Key32 = Fixed<32>;
using Signature64 = Fixed<64>;
using KeyView = std::span<const std::uint8_t, 32>;

// The first 32 bytes of bytes as a key, when there are exactly 32 of them.
std::optional<Key32> key32(ByteView bytes);

// A fresh X25519 private key (32 random bytes; clamping happens inside every use).
Key32 newX25519PrivateKey();
// The public key of a private key. Fails only for scalars whose product is the identity,
// which no clamped scalar gives; kept as an error so that stored garbage is not a crash.
[[nodiscard]] Result<Key32> x25519PublicKey(KeyView privateKey);
// The shared secret; "x25519: bad input point: low order point" when it comes out all zero.
[[nodiscard]] Result<Key32> x25519(KeyView privateKey, KeyView peerPublicKey);

struct Ed25519KeyPair {
    Key32 publicKey{};
    Fixed<64> secretKey{};  // libsodium's form: seed followed by the public key
};
Ed25519KeyPair ed25519FromSeed(KeyView seed);
// Plain Ed25519 (RFC 8032, no pre-hash, no context).
Signature64 ed25519Sign(const Ed25519KeyPair& key, ByteView message);
[[nodiscard]] bool ed25519Verify(KeyView publicKey, ByteView message, std::span<const std::uint8_t, 64> signature);

// The Montgomery form of an Ed25519 public key; fails for points that are not on the curve or
// of small order, with "invalid point".
[[nodiscard]] Result<Key32> ed25519PublicToX25519(KeyView publicKey);
// The X25519 private key that belongs to an Ed25519 seed: the first half of SHA-512(seed).
Key32 ed25519SeedToX25519(KeyView seed);

}  // namespace velkin::crypto
