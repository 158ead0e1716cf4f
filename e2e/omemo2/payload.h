// The symmetric layer shared by the ratchet and the message payload: key material from HKDF,
// AES-256-CBC with PKCS#7 padding, and HMAC-SHA-256 cut to 16 bytes. Every padding, tag or
// length failure is the one text errAuth, so a peer cannot tell which check failed.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "e2e/crypto/hash.h"
#include "platform/encoding.h"
#include "platform/result.h"

namespace velkin::omemo2 {

using crypto::ByteView;
using crypto::Fixed;
using Key32 = Fixed<32>;

inline constexpr std::string_view errMalformed = "omemo2: malformed message";
inline constexpr std::string_view errAuth = "omemo2: message authentication failed";

inline constexpr std::string_view infoMessageKey = "OMEMO Message Key Material";
inline constexpr std::string_view infoPayload = "OMEMO Payload";

inline constexpr std::size_t keyBlobSize = 48;  // payload key (32) followed by its tag (16)
inline constexpr std::size_t tagSize = 16;

// The key blob of a message without payload.
inline constexpr Fixed<keyBlobSize> EmptyKey{};

struct KeyMaterial {
    Key32 encryptionKey{};
    Key32 authenticationKey{};
    Fixed<16> iv{};
};
// HKDF-SHA-256 of secret with 32 zero bytes of salt and the given info, 80 bytes split 32/32/16.
[[nodiscard]] Result<KeyMaterial> keyMaterial(ByteView secret, std::string_view info);

Bytes pkcs7Pad(ByteView in);
[[nodiscard]] Result<Bytes> cbcEncrypt(const Key32& key, const Fixed<16>& iv, ByteView plaintext);
// errAuth for an empty or ragged ciphertext and for bad padding.
[[nodiscard]] Result<Bytes> cbcDecrypt(const Key32& key, const Fixed<16>& iv, ByteView ciphertext);

// HMAC-SHA-256 over the parts in order, first 16 bytes.
Fixed<tagSize> tag(ByteView key, std::initializer_list<ByteView> parts);

struct EncryptedPayload {
    Fixed<keyBlobSize> keyAndTag{};
    Bytes ciphertext;
};
// A fresh payload key per message, so the text is encrypted once for all devices.
[[nodiscard]] Result<EncryptedPayload> EncryptPayload(ByteView plaintext);
[[nodiscard]] Result<Bytes> DecryptPayload(ByteView keyAndTag, ByteView ciphertext);

}  // namespace velkin::omemo2
