// AES for the end-to-end cores over OpenSSL: CBC without padding (callers pad the way their
// protocol says) and GCM with any IV length, as older clients send IVs other than 12 bytes.
#pragma once
#include <cstdint>
#include <span>

#include "e2e/crypto/hash.h"
#include "platform/encoding.h"
#include "platform/result.h"

namespace velkin::crypto {

inline constexpr std::size_t aesBlockSize = 16;
inline constexpr std::size_t gcmTagSize = 16;

// AES-256-CBC over whole blocks only; anything else is "aes: input is not a whole number of blocks".
[[nodiscard]] Result<Bytes> aes256CbcEncrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                               ByteView plaintext);
[[nodiscard]] Result<Bytes> aes256CbcDecrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                               ByteView ciphertext);

// AES-GCM with a 16- or 32-byte key (AES-128 or AES-256) and a non-empty IV of any length.
// Seal gives the ciphertext followed by the 16-byte tag; open takes the same and fails with
// "cipher: message authentication failed" when the tag does not match.
[[nodiscard]] Result<Bytes> aesGcmSeal(ByteView key, ByteView iv, ByteView plaintext, ByteView additionalData);
// The same into `out`, which holds exactly the plaintext's size and the tag's: for large texts
// sealed again and again into one buffer.
[[nodiscard]] Result<void> aesGcmSealTo(ByteView key, ByteView iv, ByteView plaintext, ByteView additionalData,
                                        std::span<std::uint8_t> out);
[[nodiscard]] Result<Bytes> aesGcmOpen(ByteView key, ByteView iv, ByteView sealed, ByteView additionalData);

}  // namespace velkin::crypto
