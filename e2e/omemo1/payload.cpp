/*
 * Encrypts a body under a fresh key and moves the GCM tag from the sealed bytes into the key
 * material. Decryption puts the tag back behind the ciphertext before opening it. Neither function
 * keeps state.
 */
#include "e2e/omemo1/payload.h"

#include <algorithm>

#include "e2e/crypto/aes.h"
#include "e2e/crypto/random.h"

namespace velkin::omemo1 {

Result<EncryptedPayload> EncryptPayload(ByteView plaintext) {
    const Fixed<payloadKeySize> key = crypto::randomFixed<payloadKeySize>();
    EncryptedPayload out;
    out.iv = crypto::randomFixed<payloadIVSize>();
    auto sealed = crypto::aesGcmSeal(key, out.iv, plaintext, {});
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // The sealed bytes end in the tag. It has to be copied out before the erase below, which
    // invalidates tagStart.
    const auto tagStart = sealed->end() - static_cast<std::ptrdiff_t>(crypto::gcmTagSize);
    std::copy(key.begin(), key.end(), out.keyMaterial.begin());
    std::copy(tagStart, sealed->end(), out.keyMaterial.begin() + payloadKeySize);
    sealed->erase(tagStart, sealed->end());
    out.ciphertext = std::move(*sealed);
    return out;
}

Result<Bytes> DecryptPayload(ByteView keyMaterial, ByteView iv, ByteView ciphertext) {
    // Checked first because first(payloadKeySize) below needs 16 bytes; a length between the two,
    // such as 24, is refused.
    if (keyMaterial.size() != payloadKeySize && keyMaterial.size() != payloadKeySize + crypto::gcmTagSize) {
        return failText(errBadPayloadKey);
    }
    if (iv.empty() || iv.size() > maxPayloadIVSize) return failText(errBadPayloadIV);
    Bytes sealed(ciphertext.begin(), ciphertext.end());
    // With a 16-byte key nothing is added: the ciphertext must already end in its tag.
    if (keyMaterial.size() > payloadKeySize) sealed.insert(sealed.end(), keyMaterial.begin() + payloadKeySize, keyMaterial.end());
    auto plain = crypto::aesGcmOpen(keyMaterial.first(payloadKeySize), iv, sealed, {});
    if (!plain) return failText(errAuth);
    return plain;
}

}  // namespace velkin::omemo1
