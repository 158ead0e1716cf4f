/*
 * Runs the Double Ratchet for one session. Encrypt takes the next key from the sending chain, and
 * Decrypt finds or derives the key for a message's number and ratchet key. A ratchet key not seen
 * before makes messageKey save the rest of the old receiving chain and then call dhRatchet, which
 * replaces both chains. Encrypt keeps wrapping its output in a key exchange while Kex is set, and
 * the first successful Decrypt clears it.
 */
#include "e2e/omemo2/session.h"

#include <algorithm>

#include "e2e/omemo2/wire.h"

namespace velkin::omemo2 {
namespace {

constexpr std::string_view infoRootChain = "OMEMO Root Chain";
constexpr std::string_view infoX3dh = "OMEMO X3DH";

std::unexpected<Error> failText(std::string_view text) { return fail(std::string(text)); }

Bytes bytesOf(ByteView b) { return Bytes(b.begin(), b.end()); }

}  // namespace

// The root key goes in as the HKDF salt and the agreement as the input secret. Swapping the two
// would still run but give keys the other side does not have.
Result<RootStep> kdfRK(const Key32& rootKey, const Key32& dhOutput) {
    auto out = crypto::hkdfSha256(dhOutput, rootKey, asBytes(infoRootChain), 64);
    if (!out) return std::unexpected(std::move(out.error()));
    RootStep step;
    std::copy_n(out->begin(), 32, step.rootKey.begin());
    std::copy_n(out->begin() + 32, 32, step.chainKey.begin());
    return step;
}

ChainStep kdfCK(const Key32& chainKey) {
    static constexpr std::uint8_t messageByte[] = {0x01};
    static constexpr std::uint8_t chainByte[] = {0x02};
    // The order follows the fields of ChainStep: the next chain key from 0x02 first, then the
    // message key from 0x01.
    return {crypto::hmacSha256(chainKey, chainByte), crypto::hmacSha256(chainKey, messageByte)};
}

Result<Key32> x3dh(const Key32& dh1, const Key32& dh2, const Key32& dh3, const Key32& dh4) {
    Fixed<32 * 5> input{};
    // 160 bytes: 32 of 0xFF, then the four agreements at offsets 32, 64, 96 and 128. Both sides
    // must pass them in the same order or their secrets differ.
    std::fill_n(input.begin(), 32, 0xFF);
    std::copy(dh1.begin(), dh1.end(), input.begin() + 32);
    std::copy(dh2.begin(), dh2.end(), input.begin() + 64);
    std::copy(dh3.begin(), dh3.end(), input.begin() + 96);
    std::copy(dh4.begin(), dh4.end(), input.begin() + 128);
    const Fixed<32> salt{};
    auto out = crypto::hkdfSha256(input, salt, asBytes(infoX3dh), 32);
    if (!out) return std::unexpected(std::move(out.error()));
    Key32 secret{};
    std::copy_n(out->begin(), 32, secret.begin());
    return secret;
}

Result<Session::Encrypted> Session::Encrypt(ByteView plaintext) {
    if (!CKs) return failText(errNoSendingChain);
    const ChainStep step = kdfCK(*CKs);
    auto km = keyMaterial(step.messageKey, infoMessageKey);
    if (!km) return std::unexpected(std::move(km.error()));
    auto ciphertext = cbcEncrypt(km->encryptionKey, km->iv, plaintext);
    if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
    RatchetMessage message;
    message.n = Ns;
    message.pn = PN;
    message.dhPub = bytesOf(DHs.pub());
    message.ciphertext = std::move(*ciphertext);
    AuthMessage auth;
    auth.message = encode(message);
    // The MAC covers both identity keys and the exact encoded bytes, so header fields such as n
    // and dhPub cannot be changed unnoticed.
    const Fixed<tagSize> mac = tag(km->authenticationKey, {AD, auth.message});
    auth.mac = bytesOf(mac);
    // The chain moves on only after every step that can fail, so an error uses up no message
    // number.
    CKs = step.chainKey;
    ++Ns;
    if (Kex) {
        KeyExchangeMessage kex;
        kex.pkId = Kex->PKID;
        kex.spkId = Kex->SPKID;
        kex.ik = bytesOf(Kex->IK);
        kex.ek = bytesOf(Kex->EK);
        kex.message = std::move(auth);
        return Encrypted{encode(kex), true};
    }
    return Encrypted{encode(auth), false};
}

Result<Bytes> Session::Decrypt(ByteView authMessage) {
    auto auth = decodeAuthMessage(authMessage);
    if (!auth) return failText(errMalformed);
    auto message = decodeRatchetMessage(auth->message);
    if (!message) return failText(errMalformed);
    const std::optional<Key32> dh = crypto::key32(message->dhPub);
    if (!dh || !message->ciphertext) return failText(errMalformed);

    // messageKey moves chains and drops skipped keys before the MAC can be checked, so it has to
    // work on a copy.
    Session copy = *this;
    auto mk = copy.messageKey(message->n, message->pn, *dh);
    if (!mk) return std::unexpected(std::move(mk.error()));
    auto km = keyMaterial(*mk, infoMessageKey);
    if (!km) return std::unexpected(std::move(km.error()));
    // Computed over the bytes as received and not over a new encoding, which might differ from
    // what the sender signed.
    const Fixed<tagSize> expected = tag(km->authenticationKey, {copy.AD, auth->message});
    if (!crypto::constantTimeEqual(expected, auth->mac)) return failText(errAuth);
    auto plain = cbcDecrypt(km->encryptionKey, km->iv, *message->ciphertext);
    if (!plain) return std::unexpected(std::move(plain.error()));
    copy.Kex.reset();  // the other side has answered: no more key exchanges to repeat
    *this = std::move(copy);
    return plain;
}

// Returns the key for message n of the chain that belongs to dh, and moves the session past it.
// Skipped keys are searched first, because a late message may belong to a chain that has since
// been replaced.
Result<Key32> Session::messageKey(std::uint32_t n, std::uint32_t pn, const Key32& dh) {
    const auto found = std::find_if(Skipped.begin(), Skipped.end(),
                                    [&](const SkippedKey& k) { return k.N == n && k.DH == dh; });
    if (found != Skipped.end()) {
        const Key32 mk = found->MK;
        Skipped.erase(found);
        return mk;
    }
    if (!DHr || *DHr != dh) {
        // Must run before dhRatchet, which overwrites CKr, DHr and Nr. With Nr at 3 and pn at 5,
        // it saves keys 3 and 4 of the old chain for messages still on their way.
        if (auto ok = skip(pn); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = dhRatchet(dh); !ok) return std::unexpected(std::move(ok.error()));
    }
    // The chain is past n and the list above had no key for it, so it was used or pushed out by
    // the limit.
    if (n < Nr) return failText(errKeyUsed);
    if (auto ok = skip(n); !ok) return std::unexpected(std::move(ok.error()));
    const ChainStep step = kdfCK(*CKr);
    CKr = step.chainKey;
    ++Nr;
    return step.messageKey;
}

Result<void> Session::skip(std::uint32_t until) {
    if (!CKr) return {};
    // Compared as signed: a previous-chain length below what was already received skips nothing.
    if (static_cast<std::int64_t>(until) - static_cast<std::int64_t>(Nr) > maxSkip) return failText(errTooFarAhead);
    // With Nr at 2 and until at 5 this stores keys 2, 3 and 4 and stops with Nr at 5, ready for
    // message 5 itself.
    while (Nr < until) {
        const ChainStep step = kdfCK(*CKr);
        Skipped.push_back({*DHr, Nr, step.messageKey});
        CKr = step.chainKey;
        ++Nr;
    }
    if (Skipped.size() > maxSkippedKeys) {
        Skipped.erase(Skipped.begin(), Skipped.begin() + static_cast<std::ptrdiff_t>(Skipped.size() - maxSkippedKeys));
    }
    return {};
}

Result<void> Session::dhRatchet(const Key32& dh) {
    // The length of the ending sending chain must be kept before Ns is reset. It goes out as pn,
    // so the other side knows how many keys to save.
    PN = Ns;
    Ns = 0;
    Nr = 0;
    DHr = dh;
    // The first agreement uses the old own key, the one the other side had when it made dh, and
    // gives the receiving chain. A failure from here on leaves the fields half changed, which
    // Decrypt's copy absorbs.
    auto shared = DHs.dh(dh);
    if (!shared) return std::unexpected(std::move(shared.error()));
    auto receiving = kdfRK(RK, *shared);
    if (!receiving) return std::unexpected(std::move(receiving.error()));
    RK = receiving->rootKey;
    CKr = receiving->chainKey;
    // The new own key pair feeds the second agreement, which gives the sending chain. Its public
    // half goes out with the next message and makes the other side ratchet in turn.
    DHs = DhKey::generate();
    auto shared2 = DHs.dh(dh);
    if (!shared2) return std::unexpected(std::move(shared2.error()));
    auto sending = kdfRK(RK, *shared2);
    if (!sending) return std::unexpected(std::move(sending.error()));
    RK = sending->rootKey;
    CKs = sending->chainKey;
    return {};
}

}  // namespace velkin::omemo2
