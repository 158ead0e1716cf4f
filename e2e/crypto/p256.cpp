/*
 * Handles P-256 keys through OpenSSL: import, generation, encoding, key agreement and ES256
 * signatures. Private keys from generate, fromDer and fromScalar pass through adopt, which takes
 * ownership, refuses other curves and stores the public point beside the key. Peer keys come in
 * through P256PublicKey::fromPoint, which checks the point before an object exists. Signatures
 * cross the interface as 64 bytes, r then s, while OpenSSL works with DER, so signing and
 * verifying convert between the two.
 */
#include "e2e/crypto/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace velkin::crypto {
namespace {

constexpr const char* curveName = "prime256v1";

// Copies of a key object share one EVP_PKEY, which is freed when the last of them goes.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;

bool onP256(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return false;
    std::array<char, 64> name{};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(), &len) != 1) return false;
    return std::string_view(name.data(), len) == curveName;
}

// The uncompressed public point of an EC key, whatever form it was read in.
Result<P256Point> pointOf(EVP_PKEY* key) {
    // A key that was read with a compressed point would otherwise encode as 33 bytes instead of 65
    // and fail the length check below. The setting stays on the key object itself.
    if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
        return fail("p256: the public point can't be read");
    }
    P256Point point{};
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len) != 1 ||
        len != point.size() || point[0] != 0x04) {
        return fail("p256: the public point can't be read");
    }
    return point;
}

}  // namespace

Result<P256PublicKey> P256PublicKey::fromPoint(ByteView point) {
    // The size is tested first, so an empty view never has its first byte read.
    if (point.size() != p256PointSize || point[0] != 0x04) return fail("p256: not an uncompressed point");
    // The parameters point into the caller's bytes and copy nothing, so point must stay alive
    // until the import below is done. The casts are there because OpenSSL's constructors take
    // non-const pointers.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curveName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    // Import itself refuses most points off the curve; the public check below catches the rest.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || raw == nullptr) {
        return fail("p256: the point is not on the curve");
    }
    // Owned before the check runs, so a refused point frees its key on the early return.
    auto key = own(raw);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return fail("p256: the point is not on the curve");
    P256PublicKey out;
    out.key_ = std::move(key);
    std::copy(point.begin(), point.end(), out.point_.begin());
    return out;
}

bool P256PublicKey::verifyEs256(ByteView message, ByteView signature) const {
    // A default-constructed object has no key and verifies nothing.
    if (signature.size() != 64 || !key_) return false;
    Sig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over both numbers only when it succeeds. On failure they still belong
    // to this function and are freed here, where a null is harmless; after success freeing them
    // would be a double free.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // A null pointer asks OpenSSL to allocate the DER buffer, which is why it is released with
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLen <= 0) return false;
    MdCtx md(EVP_MD_CTX_new());
    // Only 1 means a valid signature: 0 is a mismatch and a negative value an error, and both give
    // false.
    const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                    EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLen), message.data(), message.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// Takes ownership of raw on every path, so callers must not free it, and accepts null so that they
// can pass on an OpenSSL result unchecked.
Result<P256Key> P256Key::adopt(EVP_PKEY* raw) {
    if (raw == nullptr) return fail("p256: not a P-256 key");
    auto key = own(raw);
    if (!onP256(key.get())) return fail("p256: not a P-256 key");
    VELKIN_TRY(point, pointOf(key.get()));
    P256Key out;
    out.key_ = std::move(key);
    out.point_ = point;
    return out;
}

Result<P256Key> P256Key::generate() {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName);
    if (raw == nullptr) return fail("p256: key generation failed");
    // A new key takes the same route as an imported one because adopt also fills in the public
    // point.
    return adopt(raw);
}

Result<P256Key> P256Key::fromDer(ByteView der) {
    if (der.empty()) return fail("p256: not a P-256 key");
    // SEC 1 first (the type is named, so nothing is guessed), then PKCS#8 of any key type,
    // which adopt() then refuses unless it is EC on P-256.
    const unsigned char* p = der.data();
    if (EVP_PKEY* sec1 = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()))) return adopt(sec1);
    // The first attempt may have moved the pointer, so the second parse starts again from the
    // beginning.
    p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr) return fail("p256: not a P-256 key");
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    // The new key does not depend on the parsed structure, which can go before adopt sees the
    // result, null included.
    PKCS8_PRIV_KEY_INFO_free(info);
    return adopt(key);
}

Result<P256Key> P256Key::fromScalar(ByteView scalar) {
    if (scalar.size() != 32) return fail("p256: a private scalar has 32 bytes");
    // SEC 1's ECPrivateKey without the public point (version 1, the scalar, the curve's OID):
    // OpenSSL computes the point when it reads one.
    static constexpr std::array<std::uint8_t, 7> head = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
    static constexpr std::array<std::uint8_t, 12> curve = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                                           0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    // The three pieces make 7 + 32 + 12 = 51 bytes. The length bytes in the header are constants,
    // so the layout holds only for a scalar of exactly 32 bytes, as checked above.
    Bytes der(head.begin(), head.end());
    der.insert(der.end(), scalar.begin(), scalar.end());
    der.insert(der.end(), curve.begin(), curve.end());
    auto key = fromDer(der);
    OPENSSL_cleanse(der.data(), der.size());
    return key;
}

Result<Bytes> P256Key::pkcs8() const {
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
    unsigned char* data = nullptr;
    std::size_t len = 0;
    // OpenSSL can return a context that holds no encoder for the requested format, so the count is
    // checked as well as the pointer.
    const bool ok = ctx != nullptr && OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok || data == nullptr) return fail("p256: the key can't be encoded");
    Bytes out(data, data + len);
    // OpenSSL's buffer holds the unencrypted private key, so it is wiped as it is freed. The
    // returned copy is just as secret and is the caller's to handle.
    OPENSSL_clear_free(data, len);
    return out;
}

Result<Fixed<32>> P256Key::ecdh(const P256PublicKey& peer) const {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    Fixed<32> secret{};
    // Passed in as the room available and set to the number of bytes written. The secret is the
    // bare x coordinate of the shared point, 32 bytes with no key derivation applied.
    std::size_t len = secret.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.handle()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
        return fail("p256: key agreement failed");
    }
    return secret;
}

Result<Fixed<64>> P256Key::signEs256(ByteView message) const {
    MdCtx md(EVP_MD_CTX_new());
    // A DER signature on this curve has at most 72 bytes: 2 for the outer header and twice 2 + 33
    // for the numbers, each of which may need a leading zero. The buffer therefore always has
    // room.
    std::array<std::uint8_t, 80> der{};
    std::size_t derLen = der.size();
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), der.data(), &derLen, message.data(), message.size()) != 1) {
        return fail("p256: signing failed");
    }
    const unsigned char* p = der.data();
    Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    if (!sig) return fail("p256: signing failed");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // The two numbers are borrowed from sig, so they must not be freed and are valid only while it
    // lives.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    Fixed<64> out{};
    // Each half has a fixed width, so a short number is padded with zeros on the left. An r of 31
    // bytes gets one zero in front; without it the value would be shifted and verifyEs256 would
    // read a different number.
    if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
        return fail("p256: signing failed");
    }
    return out;
}

}  // namespace velkin::crypto
