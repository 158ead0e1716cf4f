#include "e2e/crypto/hash.h"

#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/log.h"

namespace velkin::crypto {
namespace {

// OpenSSL fails these calls only on allocation failure or a broken installation; a hash that
// silently returned garbage would be far worse than stopping.
[[noreturn]] void fatal(const char* what) {
    logf("crypto: {} failed", what);
    std::abort();
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

template <std::size_t N>
Fixed<N> digest(const EVP_MD* md, ByteView data) {
    Fixed<N> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) fatal("digest");
    return out;
}

// The digests fetched once: OpenSSL 3 looks an algorithm up by name at every use of the old
// EVP_sha256() handles, which costs more than hashing a short input.
const EVP_MD* fetchedDigest(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) fatal("fetching a digest");
    return md;
}
const EVP_MD* sha256Digest() {
    static const EVP_MD* md = fetchedDigest("SHA2-256");
    return md;
}
const EVP_MD* sha512Digest() {
    static const EVP_MD* md = fetchedDigest("SHA2-512");
    return md;
}

}  // namespace

// One SHA-256 and one constant-time compare for the whole engine: the platform's.
Fixed<32> sha256(ByteView data) { return velkin::sha256(data); }
Fixed<64> sha512(ByteView data) { return digest<64>(sha512Digest(), data); }

Fixed<32> hmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
    // The inner and outer hashes by hand (RFC 2104) over the fetched digest and one context
    // per thread: the one-shot HMAC call looks the MAC and the digest up by name every time,
    // and a fresh context per call costs as much as the hashing; a chain step is two of these.
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) fatal("HMAC");
    Fixed<32> out{};
    unsigned int len = 0;
    Fixed<64> block{};
    if (key.size() > block.size()) {
        Fixed<32> hashed = sha256(key);
        std::copy(hashed.begin(), hashed.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    Fixed<64> pad{};
    const EVP_MD* md = sha256Digest();
    for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    Fixed<32> inner{};
    bool ok = EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) == 1;
    for (const ByteView& part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) == 1;
    for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(inner.data(), inner.size());
    if (!ok) fatal("HMAC");
    return out;
}

Result<Bytes> hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
    // RFC 5869 over the HMAC above: OpenSSL's KDF object parses its parameters and fetches the
    // digest by name at each derivation, which cost more than the few hashes it needs.
    if (length == 0 || length > 255 * 32) return fail("hkdf: bad output length");
    const Fixed<32> zeroSalt{};
    if (salt.empty()) salt = zeroSalt;
    Fixed<32> prk = hmacSha256(salt, inputKey);
    Bytes out(length);
    Fixed<32> t{};
    std::size_t done = 0;
    for (std::uint8_t counter = 1; done < length; ++counter) {
        const std::uint8_t c[1] = {counter};
        t = counter == 1 ? hmacSha256(prk, {info, c}) : hmacSha256(prk, {t, info, c});
        const std::size_t n = std::min(t.size(), length - done);
        std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
    }
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(t.data(), t.size());
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) { return velkin::constantTimeEqual(a, b); }

}  // namespace velkin::crypto
