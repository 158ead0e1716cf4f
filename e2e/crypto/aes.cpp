#include "e2e/crypto/aes.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace velkin::crypto {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr int maxChunk = std::numeric_limits<int>::max() - 64;

// The ciphers fetched once: OpenSSL 3 looks an algorithm up by name at every use of the old
// EVP_aes_*() handles, which costs more than a short message.
// Kept for the process's life; a failed fetch (a broken installation) fails each use below.
const EVP_CIPHER* fetchedCipher(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }
const EVP_CIPHER* aes256cbc() {
    static const EVP_CIPHER* c = fetchedCipher("AES-256-CBC");
    return c;
}
const EVP_CIPHER* aes128gcm() {
    static const EVP_CIPHER* c = fetchedCipher("AES-128-GCM");
    return c;
}
const EVP_CIPHER* aes256gcm() {
    static const EVP_CIPHER* c = fetchedCipher("AES-256-GCM");
    return c;
}

Result<Bytes> cbc(bool encrypt, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                  ByteView in) {
    if (in.size() % aesBlockSize != 0) return fail("aes: input is not a whole number of blocks");
    if (in.size() > static_cast<std::size_t>(maxChunk)) return fail("aes: input too large");
    // One context per thread, set up for the cipher once and given a new key and IV for each
    // use: naming the cipher again resets the context and its provider state, which costs
    // more than a message key's three blocks. Every OMEMO ratchet step comes through here.
    thread_local CipherCtx ctx(EVP_CIPHER_CTX_new());
    thread_local bool cipherSet = false;
    if (!ctx) return fail("aes: out of memory");
    // (Padding is turned off once, with the cipher: a new key and IV keep the setting.)
    if (EVP_CipherInit_ex(ctx.get(), cipherSet ? nullptr : aes256cbc(), nullptr, key.data(), iv.data(),
                          encrypt ? 1 : 0) != 1 ||
        (!cipherSet && EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)) {
        cipherSet = false;
        return fail("aes: cipher set-up failed");
    }
    cipherSet = true;
    // A block to spare, so a context that padded after all could not write past the end; the
    // size check below then refuses its output.
    Bytes out(in.size() + aesBlockSize);
    int len = 0;
    int tail = 0;
    if (!in.empty() &&
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1) {
        return fail("aes: cipher failed");
    }
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return fail("aes: cipher failed");
    if (static_cast<std::size_t>(len + tail) != in.size()) {
        cipherSet = false;
        return fail("aes: cipher failed");
    }
    out.resize(in.size());
    return out;
}

const EVP_CIPHER* gcmFor(ByteView key) {
    if (key.size() == 16) return aes128gcm();
    if (key.size() == 32) return aes256gcm();
    return nullptr;
}

Result<CipherCtx> gcmStart(bool encrypt, ByteView key, ByteView iv, ByteView additionalData) {
    const EVP_CIPHER* cipher = gcmFor(key);
    if (cipher == nullptr) return fail("cipher: the key must be 16 or 32 bytes");
    if (iv.empty() || iv.size() > 1024) return fail("cipher: bad IV length");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("cipher: out of memory");
    int len = 0;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
        return fail("cipher: set-up failed");
    }
    if (additionalData.size() > static_cast<std::size_t>(maxChunk)) return fail("cipher: input too large");
    if (!additionalData.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, additionalData.data(),
                                                    static_cast<int>(additionalData.size())) != 1) {
        return fail("cipher: set-up failed");
    }
    return ctx;
}

}  // namespace

Result<Bytes> aes256CbcEncrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                               ByteView plaintext) {
    return cbc(true, key, iv, plaintext);
}

Result<Bytes> aes256CbcDecrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                               ByteView ciphertext) {
    return cbc(false, key, iv, ciphertext);
}

Result<void> aesGcmSealTo(ByteView key, ByteView iv, ByteView plaintext, ByteView additionalData,
                          std::span<std::uint8_t> out) {
    if (plaintext.size() > static_cast<std::size_t>(maxChunk)) return fail("cipher: input too large");
    if (out.size() != plaintext.size() + gcmTagSize) return fail("cipher: wrong output size");
    auto ctx = gcmStart(true, key, iv, additionalData);
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    int len = 0;
    int tail = 0;
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx->get(), out.data(), &len, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1) {
        return fail("cipher: encryption failed");
    }
    if (EVP_EncryptFinal_ex(ctx->get(), out.data() + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagSize),
                            out.data() + plaintext.size()) != 1) {
        return fail("cipher: encryption failed");
    }
    return {};
}

Result<Bytes> aesGcmSeal(ByteView key, ByteView iv, ByteView plaintext, ByteView additionalData) {
    Bytes out(plaintext.size() + gcmTagSize);
    VELKIN_TRY_VOID(aesGcmSealTo(key, iv, plaintext, additionalData, out));
    return out;
}

Result<Bytes> aesGcmOpen(ByteView key, ByteView iv, ByteView sealed, ByteView additionalData) {
    if (sealed.size() < gcmTagSize) return fail("cipher: message authentication failed");
    const std::size_t textSize = sealed.size() - gcmTagSize;
    if (textSize > static_cast<std::size_t>(maxChunk)) return fail("cipher: input too large");
    auto ctx = gcmStart(false, key, iv, additionalData);
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    Bytes out(textSize);
    int len = 0;
    int tail = 0;
    if (textSize > 0 &&
        EVP_DecryptUpdate(ctx->get(), out.data(), &len, sealed.data(), static_cast<int>(textSize)) != 1) {
        return fail("cipher: message authentication failed");
    }
    Fixed<gcmTagSize> tag{};
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(textSize), sealed.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx->get(), out.data() + len, &tail) != 1) {
        return fail("cipher: message authentication failed");
    }
    return out;
}

}  // namespace velkin::crypto
