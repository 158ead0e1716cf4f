/*
 * Wraps libsodium's Curve25519 calls in fixed-size keys; the functions that can fail turn its
 * nonzero return into an error or false. Functions that call libsodium run ensureSodium first, so
 * callers need no setup step. An identity starts as one Ed25519 seed: ed25519FromSeed makes the
 * signing pair from it, while ed25519SeedToX25519 and ed25519PublicToX25519 give the two halves of
 * the matching key agreement pair.
 */
#include "e2e/crypto/curve25519.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "platform/id.h"
#include "platform/log.h"

namespace velkin::crypto {
namespace {

// libsodium picks its fastest implementations in sodium_init; every entry point makes sure it ran.
void ensureSodium() {
    // A function-local static is initialised once even when threads race to get here. sodium_init
    // returns 1 when it already ran, so only a negative result is fatal.
    static const bool ready = [] {
        if (sodium_init() < 0) {
            logf("crypto: libsodium failed to start");
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace

std::optional<Key32> key32(ByteView bytes) {
    if (bytes.size() != 32) return std::nullopt;
    Key32 key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

Key32 newX25519PrivateKey() {
    Key32 key{};
    velkin::randomBytes(key);
    return key;
}

Result<Key32> x25519PublicKey(KeyView privateKey) {
    ensureSodium();
    Key32 out{};
    if (crypto_scalarmult_curve25519_base(out.data(), privateKey.data()) != 0) {
        return fail("x25519: bad private key");
    }
    return out;
}

Result<Key32> x25519(KeyView privateKey, KeyView peerPublicKey) {
    ensureSodium();
    Key32 out{};
    if (crypto_scalarmult_curve25519(out.data(), privateKey.data(), peerPublicKey.data()) != 0) {
        return fail("x25519: bad input point: low order point");
    }
    return out;
}

Ed25519KeyPair ed25519FromSeed(KeyView seed) {
    ensureSodium();
    Ed25519KeyPair pair;
    crypto_sign_ed25519_seed_keypair(pair.publicKey.data(), pair.secretKey.data(), seed.data());
    return pair;
}

Signature64 ed25519Sign(const Ed25519KeyPair& key, ByteView message) {
    ensureSodium();
    Signature64 sig{};
    // The length output is null because a detached signature has 64 bytes whatever the message.
    crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), key.secretKey.data());
    return sig;
}

bool ed25519Verify(KeyView publicKey, ByteView message, std::span<const std::uint8_t, 64> signature) {
    ensureSodium();
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                               publicKey.data()) == 0;
}

Result<Key32> ed25519PublicToX25519(KeyView publicKey) {
    ensureSodium();
    Key32 out{};
    if (crypto_sign_ed25519_pk_to_curve25519(out.data(), publicKey.data()) != 0) return fail("invalid point");
    return out;
}

Key32 ed25519SeedToX25519(KeyView seed) {
    const Fixed<64> hashed = sha512(seed);
    Key32 out{};
    // Ed25519 takes its own secret scalar from these same 32 bytes, which is why the two forms
    // match.
    std::copy_n(hashed.begin(), 32, out.begin());
    return out;
}

}  // namespace velkin::crypto
