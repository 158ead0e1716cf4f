/*
 * Wraps OpenSSL, libsodium and Argon2 behind functions that take byte spans: hashing, signature
 * checks, authenticated encryption, password key derivation and a short keyed hash. Wrong sizes
 * and failed authentication come back as errors, while a library that cannot start ends the
 * process. The sealing pair builds on the lower-level one by storing a random nonce in front of
 * the ciphertext, which openSealed splits off again.
 */
#include "platform/crypto.h"

#include "platform/id.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

namespace velkin {
namespace {

// Called before the libsodium work in several functions here; call_once lets threads that arrive
// together wait for a single initialisation.
void sodiumReady() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init fails only when the system's random source is unusable, and then no key
        // may be made at all.
        if (sodium_init() < 0) std::abort();
    });
}

}  // namespace

Digest256 sha256(std::span<const std::uint8_t> data) {
    Digest256 out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    // A constructor has no result to report an error with, so a context that cannot be set up ends
    // the process.
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Finalises the context and does not start it again, so one stream gives one digest: no update or
// second finish may follow.
Digest256 Sha256Stream::finish() {
    Digest256 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
    return out;
}

bool ed25519Verify(std::span<const std::uint8_t, 32> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature) {
    sodiumReady();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

Digest256 hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Digest256 out{};
    unsigned int len = 0;
    // HMAC takes the key length as an int, so the key must be short enough to fit one.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

// Appends to out and leaves what it already holds. With a 24-byte nonce in out and 10 bytes of
// plaintext, out grows to 24 + 10 + 16 = 50 and the ciphertext starts at 24. The input spans must
// not point into out, because the resize may move its memory.
Result<void> xchachaSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad, Bytes& out) {
    if (key.size() != xchachaKeySize) return fail("chacha20poly1305: bad key length");
    if (nonce.size() != xchachaNonceSize) return fail("chacha20poly1305: bad nonce length");
    sodiumReady();
    std::size_t start = out.size();
    out.resize(start + plaintext.size() + xchachaTagSize);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + start, &written, plaintext.data(), plaintext.size(),
                                               ad.data(), ad.size(), nullptr, nonce.data(), key.data());
    out.resize(start + static_cast<std::size_t>(written));
    return {};
}

Result<Bytes> xchachaOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad) {
    if (key.size() != xchachaKeySize) return fail("chacha20poly1305: bad key length");
    if (nonce.size() != xchachaNonceSize) return fail("chacha20poly1305: bad nonce length");
    // Anything shorter than the tag would make the subtraction below wrap round. It gets the same
    // message as a wrong tag.
    if (sealed.size() < xchachaTagSize) return fail("chacha20poly1305: message authentication failed");
    sodiumReady();
    Bytes out(sealed.size() - xchachaTagSize);
    unsigned long long written = 0;
    // The tag covers the ciphertext and ad, so a change to either, or another key or nonce, ends
    // here and no plaintext is returned.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                   ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
        return fail("chacha20poly1305: message authentication failed");
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

Bytes sealWithRandomNonce(const XChaChaKey& key, std::span<const std::uint8_t> plaintext,
                          std::span<const std::uint8_t> ad) {
    Bytes out(xchachaNonceSize);
    randomBytes(out);
    // The nonce is copied because xchachaSeal grows out, and a span into it could be left pointing
    // at freed memory.
    const Bytes nonce = out;
    // A key of the right size cannot be refused.
    (void)xchachaSeal(key, nonce, plaintext, ad, out);
    return out;
}

Result<Bytes> openSealed(const XChaChaKey& key, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad) {
    // The smallest valid input is 24 + 16 = 40 bytes, an empty plaintext. The check also has to
    // come before first and subspan, which require that many bytes.
    if (sealed.size() < xchachaNonceSize + xchachaTagSize) return fail("chacha20poly1305: message authentication failed");
    return xchachaOpen(key, sealed.first(xchachaNonceSize), sealed.subspan(xchachaNonceSize), ad);
}

Result<Bytes> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       const Argon2Params& params, std::size_t outLen) {
    Bytes out(outLen);
    int rc = argon2id_hash_raw(params.passes, params.memoryKiB, params.lanes, password.data(), password.size(),
                               salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) {
        std::string text = argon2_error_message(rc);
        // The library's text starts a sentence of its own; its first letter is lowered to read on
        // after the prefix.
        if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        return fail("argon2: " + text);
    }
    return out;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Different lengths return at once, so only the contents are compared in constant time, not
    // the length.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velkin

namespace velkin {

// Every call makes a new key, and hashes can be compared only when they were made with the same
// one.
ShortHashKey randomShortHashKey() {
    sodiumReady();
    ShortHashKey key{};
    randombytes_buf(key.data(), key.size());
    return key;
}

std::uint64_t shortHash(const ShortHashKey& key, std::string_view text) {
    static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
    std::array<unsigned char, 8> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
    std::uint64_t value = 0;
    // Reads the bytes as little-endian whatever the machine's own order: out[7] ends up highest,
    // so a 1 in out[0] and zeros elsewhere give 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | out[static_cast<std::size_t>(i)];
    return value;
}

}  // namespace velkin
