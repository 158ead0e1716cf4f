// The message body of legacy OMEMO: encrypted once for all devices with AES-128-GCM under a
// fresh key, without associated data. The tag does not travel with the payload but with the
// key: key and tag together (32 bytes) are what each device's session encrypts.
#pragma once
#include "e2e/omemo1/keys.h"

namespace velkin::omemo1 {

inline constexpr std::size_t payloadKeySize = 16;
inline constexpr std::size_t payloadIVSize = 12;
inline constexpr std::size_t maxPayloadIVSize = 32;

struct EncryptedPayload {
    Fixed<32> keyMaterial{};  // the 16-byte key, then the 16-byte tag
    Fixed<payloadIVSize> iv{};
    Bytes ciphertext;  // without the tag
};
[[nodiscard]] Result<EncryptedPayload> EncryptPayload(ByteView plaintext);

// Key material of 32 bytes (key and tag) or of 16 (key only, the tag at the end of the
// ciphertext, as some older clients send it); an IV of 1 to 32 bytes, since not every client
// uses 12.
[[nodiscard]] Result<Bytes> DecryptPayload(ByteView keyMaterial, ByteView iv, ByteView ciphertext);

}  // namespace velkin::omemo1
