// Hashes, MACs, the sealing cipher and the password hash, as thin calls over OpenSSL
// (SHA-2, HMAC), libsodium (XChaCha20-Poly1305) and libargon2 (Argon2id with lanes).
// Library failures come back as error values; nothing here throws.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/encoding.h"
#include "platform/result.h"

namespace velkin {

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 sha256(std::span<const std::uint8_t> data);

// SHA-256 over data that arrives in pieces (a download written to disk as it comes).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::span<const std::uint8_t> data);
    Digest256 finish();

private:
    void* ctx_;
};

// Plain Ed25519 (RFC 8032: no pre-hashing, no context) over a 32-byte public key.
[[nodiscard]] bool ed25519Verify(std::span<const std::uint8_t, 32> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature);
// HMAC-SHA256 with a key of any length (the one-shot libsodium call takes 32-byte keys only).
Digest256 hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// SipHash-2-4 under a 16-byte key: a 64-bit hash of text that whoever picks the text can't
// aim at a chosen value without the key.
using ShortHashKey = std::array<std::uint8_t, 16>;
ShortHashKey randomShortHashKey();
std::uint64_t shortHash(const ShortHashKey& key, std::string_view text);

// XChaCha20-Poly1305 (IETF): 32-byte key, 24-byte nonce, the 16-byte tag after the ciphertext.
inline constexpr std::size_t xchachaKeySize = 32;
inline constexpr std::size_t xchachaNonceSize = 24;
inline constexpr std::size_t xchachaTagSize = 16;
using XChaChaKey = std::array<std::uint8_t, xchachaKeySize>;

// Appends ciphertext and tag (plaintext.size() + 16 bytes) to out.
[[nodiscard]] Result<void> xchachaSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
                                       Bytes& out);
// "chacha20poly1305: message authentication failed" when the tag does not verify.
[[nodiscard]] Result<Bytes> xchachaOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad);

// Seals under a nonce drawn here from the system's random source: nonce ‖ ciphertext ‖ tag,
// plaintext.size() + 40 bytes. Callers keep the result whole and give it to openSealed.
[[nodiscard]] Bytes sealWithRandomNonce(const XChaChaKey& key, std::span<const std::uint8_t> plaintext,
                                        std::span<const std::uint8_t> ad);
// Opens nonce ‖ ciphertext ‖ tag. Anything shorter than a nonce and a tag, a wrong key, a
// wrong ad or a changed byte gives "chacha20poly1305: message authentication failed".
[[nodiscard]] Result<Bytes> openSealed(const XChaChaKey& key, std::span<const std::uint8_t> sealed,
                                       std::span<const std::uint8_t> ad);

// Argon2id version 1.3 with no secret and no associated data.
struct Argon2Params {
    std::uint32_t passes = 0;
    std::uint32_t memoryKiB = 0;
    std::uint32_t lanes = 0;
};
// Parameters the library refuses (memory under 8 KiB per lane, zero passes, ...) give
// "argon2: memory cost is too small" and the like.
[[nodiscard]] Result<Bytes> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       const Argon2Params& params, std::size_t outLen);

// Equality in time independent of where the inputs differ.
[[nodiscard]] bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace velkin
