/*
 * Runs key agreement, ES256 and key parsing against published vectors and then against freshly
 * generated keys. Vectors pass through url64 into scalars and points, and agreement results are
 * turned back into text for comparison. ECDSA signatures normally differ from run to run, so the
 * ones made here are checked by verifying them with the matching public key rather than against
 * fixed bytes. Refused points and DER are matched by their exact error text, so rewording a
 * message breaks these tests.
 */
#include "e2e/crypto/p256.h"

#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "platform/encoding.h"

namespace velkin::crypto {
namespace {

Bytes url64(std::string_view text) { return base64Decode(text, Base64::urlRaw).value(); }
std::string url64(ByteView bytes) { return base64Encode(bytes, Base64::urlRaw); }

// RFC 8291 Appendix A: the application server's and the user agent's keys and their secret.
constexpr std::string_view senderPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view senderPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr std::string_view receiverPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr std::string_view receiverPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view sharedSecret = "kydD4mZQSNBmr2aP4CEHJLHH37OPDQrcIijpW027lXo";

TEST(P256, KnownKeysAgreeOnTheirSecret) {
    const auto sender = P256Key::fromScalar(url64(senderPrivate)).value();
    const auto receiver = P256Key::fromScalar(url64(receiverPrivate)).value();
    // Only the scalars were given, so these checks show that fromScalar derives the public point
    // itself.
    EXPECT_EQ(url64(sender.point()), senderPublic);
    EXPECT_EQ(url64(receiver.point()), receiverPublic);
    const auto receiverKey = P256PublicKey::fromPoint(url64(receiverPublic)).value();
    const auto senderKey = P256PublicKey::fromPoint(url64(senderPublic)).value();
    EXPECT_EQ(url64(sender.ecdh(receiverKey).value()), sharedSecret);
    EXPECT_EQ(url64(receiver.ecdh(senderKey).value()), sharedSecret);
}

// RFC 7515 Appendix A.3: an ES256 signature made elsewhere, in the r‖s form.
TEST(P256, VerifiesAPublishedEs256Signature) {
    // The vector gives x and y apart; behind the lead byte they make 1 + 32 + 32 = 65 bytes, as
    // fromPoint requires.
    Bytes point{0x04};
    for (auto part : {"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}) {
        const Bytes b = url64(part);
        point.insert(point.end(), b.begin(), b.end());
    }
    const auto key = P256PublicKey::fromPoint(point).value();
    // The signature covers this encoded text, header, dot and payload, so it must not be decoded
    // before hashing.
    const std::string input =
        "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    const Bytes signature =
        url64("DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q");
    EXPECT_TRUE(key.verifyEs256(asBytes(input), signature));
    EXPECT_FALSE(key.verifyEs256(asBytes(input + "x"), signature));
    // The private half of the same example signs what the public half accepts.
    const auto signer = P256Key::fromScalar(url64("jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI")).value();
    EXPECT_EQ(signer.point(), key.point());
    const auto mine = signer.signEs256(asBytes(input)).value();
    EXPECT_TRUE(key.verifyEs256(asBytes(input), mine));
}

TEST(P256, GeneratedKeyRoundTripsThroughPkcs8) {
    const auto key = P256Key::generate().value();
    const Bytes der = key.pkcs8().value();
    const auto again = P256Key::fromDer(der).value();
    EXPECT_EQ(again.point(), key.point());
    // The verifier is built from the first key's point and the signer from the re-read DER, so a
    // private scalar damaged on the way would show here.
    const auto own = P256PublicKey::fromPoint(key.point()).value();
    const auto signature = again.signEs256(asBytes("hello")).value();
    EXPECT_TRUE(own.verifyEs256(asBytes("hello"), signature));
    EXPECT_NE(P256Key::generate().value().point(), key.point());
}

TEST(P256, RefusesPointsThatAreNotOnTheCurve) {
    Bytes good = url64(receiverPublic);
    Bytes offCurve = good;
    // Byte 0 is the lead, 1 to 32 hold x and 33 to 64 hold y, so this flips the lowest bit of y
    // while length and lead stay valid.
    offCurve[64] ^= 0x01;
    Bytes compressedLead = good;
    compressedLead[0] = 0x02;
    const Bytes zeros(65, 0);
    // Passes the format check but fails y² = x³ - 3x + b, because b is not zero.
    Bytes infinityLike(65, 0);
    infinityLike[0] = 0x04;
    struct Case {
        const char* name;
        Bytes point;
        const char* error;
    } cases[] = {
        {"64 bytes", Bytes(good.begin() + 1, good.end()), "p256: not an uncompressed point"},
        {"66 bytes", [&] { Bytes b = good; b.push_back(0); return b; }(), "p256: not an uncompressed point"},
        {"compressed lead byte", compressedLead, "p256: not an uncompressed point"},
        {"all zero", zeros, "p256: not an uncompressed point"},
        {"x and y zero", infinityLike, "p256: the point is not on the curve"},
        {"y changed", offCurve, "p256: the point is not on the curve"},
    };
    for (const auto& c : cases) {
        auto key = P256PublicKey::fromPoint(c.point);
        ASSERT_FALSE(key) << c.name;
        EXPECT_EQ(key.error().message(), c.error) << c.name;
    }
    EXPECT_TRUE(P256PublicKey::fromPoint(good));
}

// Gives DER for keys that P256Key refuses to hold. The encoder allocates the buffer because data
// starts out null, so it is copied and then released with OPENSSL_free; the key stays with the
// caller.
Bytes pkcs8Of(EVP_PKEY* key) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
    unsigned char* data = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
    OSSL_ENCODER_CTX_free(ctx);
    Bytes out(data, data + len);
    OPENSSL_free(data);
    return out;
}

TEST(P256, ReadsOnlyP256PrivateKeys) {
    EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    EVP_PKEY* ed25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // Both are well-formed PKCS#8, so they must be refused for their curve or key type, not for
    // broken encoding.
    const Bytes otherCurve = pkcs8Of(p384);
    const Bytes otherType = pkcs8Of(ed25519);
    EVP_PKEY_free(p384);
    EVP_PKEY_free(ed25519);
    const auto key = P256Key::generate().value();
    Bytes cut = key.pkcs8().value();
    cut.resize(cut.size() / 2);
    for (const Bytes& der : {otherCurve, otherType, cut, Bytes{}, Bytes{0x30, 0x00}}) {
        auto read = P256Key::fromDer(der);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "p256: not a P-256 key");
    }
    // Nonzero but one byte short, so the length alone must cause the refusal.
    EXPECT_FALSE(P256Key::fromScalar(Bytes(31, 1)));
    EXPECT_FALSE(P256Key::fromScalar(Bytes(32, 0)));  // zero is no private key
}

}  // namespace
}  // namespace velkin::crypto
