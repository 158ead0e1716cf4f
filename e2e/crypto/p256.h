// ECDH and ES256 on the NIST curve P-256 over OpenSSL, for web push: the application server's
// signing key, the browsers' public points and the one-use keys of each message. Public keys
// travel as the 65-byte uncompressed point (0x04, x, y); a point is taken only when it lies
// on the curve.
#pragma once
#include <cstdint>
#include <memory>

#include "e2e/crypto/hash.h"
#include "platform/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace velkin::crypto {

inline constexpr std::size_t p256PointSize = 65;
using P256Point = Fixed<p256PointSize>;

// A public point that passed the curve check.
class P256PublicKey {
public:
    // "p256: not an uncompressed point" for the wrong length or lead byte, "p256: the point
    // is not on the curve" otherwise.
    [[nodiscard]] static Result<P256PublicKey> fromPoint(ByteView point);

    const P256Point& point() const { return point_; }
    // A signature as r and s of 32 big-endian bytes each over SHA-256 of message.
    [[nodiscard]] bool verifyEs256(ByteView message, ByteView signature) const;

    EVP_PKEY* handle() const { return key_.get(); }

private:
    std::shared_ptr<EVP_PKEY> key_;
    P256Point point_{};
};

// A private key (with its public point).
class P256Key {
public:
    // A fresh key from the secure random source.
    [[nodiscard]] static Result<P256Key> generate();
    // From a private key's DER: a SEC 1 EC private key (RFC 5915) or a PKCS#8 key. Keys that
    // are not EC keys on P-256 fail with "p256: not a P-256 key".
    [[nodiscard]] static Result<P256Key> fromDer(ByteView der);
    // From the 32-byte private scalar (big-endian), as published test vectors give keys.
    [[nodiscard]] static Result<P256Key> fromScalar(ByteView scalar);

    // The key as PKCS#8 PrivateKeyInfo DER.
    [[nodiscard]] Result<Bytes> pkcs8() const;
    const P256Point& point() const { return point_; }

    // The x coordinate of the shared point with a peer's key.
    [[nodiscard]] Result<Fixed<32>> ecdh(const P256PublicKey& peer) const;
    // ECDSA over SHA-256 of message, as r and s of 32 big-endian bytes each (the JWS form).
    [[nodiscard]] Result<Fixed<64>> signEs256(ByteView message) const;

private:
    [[nodiscard]] static Result<P256Key> adopt(EVP_PKEY* key);

    std::shared_ptr<EVP_PKEY> key_;
    P256Point point_{};
};

}  // namespace velkin::crypto
