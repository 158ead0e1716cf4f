// Hashes, MACs and key derivation for the end-to-end cores: SHA-2, HMAC-SHA-256, HKDF-SHA-256
// (RFC 5869) over OpenSSL, and a comparison whose time does not depend on where inputs differ.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/encoding.h"
#include "platform/result.h"

namespace velkin::crypto {

using ByteView = std::span<const std::uint8_t>;
template <std::size_t N>
using Fixed = std::array<std::uint8_t, N>;

Fixed<32> sha256(ByteView data);
Fixed<64> sha512(ByteView data);

// HMAC-SHA-256 over the concatenation of parts, with a key of any length.
Fixed<32> hmacSha256(ByteView key, std::initializer_list<ByteView> parts);
inline Fixed<32> hmacSha256(ByteView key, ByteView data) { return hmacSha256(key, {data}); }

// HKDF-SHA-256 extract-and-expand. An empty salt is the RFC's "not provided" (32 zero bytes);
// length is at most 255 * 32 bytes.
[[nodiscard]] Result<Bytes> hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

// False for different lengths; otherwise compares every byte.
[[nodiscard]] bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace velkin::crypto
