/*
 * Derives an encryption key, a MAC key and an IV from one secret, and encrypts and authenticates
 * bytes with them. EncryptPayload draws a random key, derives the three values from it, encrypts,
 * tags the ciphertext, and returns key and tag as one 48-byte blob beside the ciphertext.
 * DecryptPayload takes both back and checks the tag before it decrypts. Nothing is kept between
 * calls.
 */
#include "e2e/omemo2/payload.h"

#include <algorithm>

#include "e2e/crypto/aes.h"
#include "e2e/crypto/random.h"

namespace velkin::omemo2 {

// The IV comes from the same secret as the keys, so a secret must serve one message only: using it
// twice would repeat both key and IV.
Result<KeyMaterial> keyMaterial(ByteView secret, std::string_view info) {
    const Fixed<32> salt{};
    auto out = crypto::hkdfSha256(secret, salt, asBytes(info), 80);
    if (!out) return std::unexpected(std::move(out.error()));
    KeyMaterial km;
    std::copy_n(out->begin(), 32, km.encryptionKey.begin());
    std::copy_n(out->begin() + 32, 32, km.authenticationKey.begin());
    std::copy_n(out->begin() + 64, 16, km.iv.begin());
    return km;
}

Bytes pkcs7Pad(ByteView in) {
    // n runs from 1 to 16 and is never 0: 15 bytes gain a single 1, 16 bytes gain sixteen 16s. The
    // last byte therefore always says how much to strip.
    const std::size_t n = 16 - in.size() % 16;
    Bytes out;
    out.reserve(in.size() + n);
    out.assign(in.begin(), in.end());
    out.insert(out.end(), n, static_cast<std::uint8_t>(n));
    return out;
}

Result<Bytes> cbcEncrypt(const Key32& key, const Fixed<16>& iv, ByteView plaintext) {
    return crypto::aes256CbcEncrypt(key, iv, pkcs7Pad(plaintext));
}

Result<Bytes> cbcDecrypt(const Key32& key, const Fixed<16>& iv, ByteView ciphertext) {
    // Ruling out empty input here also means there is a last byte to read below.
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) return fail(std::string(errAuth));
    auto plain = crypto::aes256CbcDecrypt(key, iv, ciphertext);
    if (!plain) return fail(std::string(errAuth));
    const std::uint8_t n = plain->back();
    if (n < 1 || n > 16) return fail(std::string(errAuth));
    // Look at every padding byte whatever the first mismatch, as the MAC has already passed.
    std::uint8_t diff = 0;
    for (std::size_t i = plain->size() - n; i < plain->size(); ++i) diff |= static_cast<std::uint8_t>((*plain)[i] ^ n);
    if (diff != 0) return fail(std::string(errAuth));
    plain->resize(plain->size() - n);
    return plain;
}

Fixed<tagSize> tag(ByteView key, std::initializer_list<ByteView> parts) {
    const Fixed<32> mac = crypto::hmacSha256(key, parts);
    Fixed<tagSize> out{};
    std::copy_n(mac.begin(), tagSize, out.begin());
    return out;
}

Result<EncryptedPayload> EncryptPayload(ByteView plaintext) {
    const Key32 payloadKey = crypto::randomFixed<32>();
    auto km = keyMaterial(payloadKey, infoPayload);
    if (!km) return std::unexpected(std::move(km.error()));
    auto ciphertext = cbcEncrypt(km->encryptionKey, km->iv, plaintext);
    if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
    EncryptedPayload out;
    const Fixed<tagSize> t = tag(km->authenticationKey, {*ciphertext});
    std::copy(payloadKey.begin(), payloadKey.end(), out.keyAndTag.begin());
    std::copy(t.begin(), t.end(), out.keyAndTag.begin() + 32);
    out.ciphertext = std::move(*ciphertext);
    return out;
}

Result<Bytes> DecryptPayload(ByteView keyAndTag, ByteView ciphertext) {
    // Must come before the slices at 32, which need at least that many bytes.
    if (keyAndTag.size() != keyBlobSize) return fail(std::string(errAuth));
    auto km = keyMaterial(keyAndTag.first(32), infoPayload);
    if (!km) return fail(std::string(errAuth));
    const Fixed<tagSize> expected = tag(km->authenticationKey, {ciphertext});
    // The tag is compared before any decryption, so padding is looked at only for ciphertext that
    // matches the key.
    if (!crypto::constantTimeEqual(expected, keyAndTag.subspan(32))) return fail(std::string(errAuth));
    return cbcDecrypt(km->encryptionKey, km->iv, ciphertext);
}

}  // namespace velkin::omemo2
