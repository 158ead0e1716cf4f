/*
 * Makes and maintains a device's OMEMO 2 keys and runs the X3DH agreement on both sides.
 * NewAccount fills an account, Bundle publishes its public half, StartSession consumes such a
 * bundle, and AcceptKeyExchange answers with the matching private keys. Both sides compute the
 * same four Diffie-Hellman values in the same order and lay out the associated data initiator
 * first; changing either on one side only would leave them with different secrets or data.
 * StartSession leaves the account as it was, while a successful AcceptKeyExchange uses up a
 * prekey, so the caller has to save the account afterwards.
 */
#include "e2e/omemo2/account.h"

#include <chrono>

#include "e2e/crypto/random.h"
#include "e2e/omemo2/wire.h"

namespace velkin::omemo2 {
namespace {

std::unexpected<Error> failText(std::string_view text) { return fail(std::string(text)); }

Bytes bytesOf(ByteView b) { return Bytes(b.begin(), b.end()); }

std::uint32_t randomUint32() {
    const Fixed<4> b = crypto::randomFixed<4>();
    // Each byte is widened before its shift, because a plain byte would be promoted to a signed
    // int and 128 or more shifted by 24 would reach the sign bit.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

// Both key forms come from the one seed, so the key that signs and the key that agrees on secrets
// always belong to the same identity.
IdentityKey IdentityKey::fromSeed(const Key32& seed) {
    IdentityKey k;
    k.seed_ = seed;
    k.pair_ = crypto::ed25519FromSeed(seed);
    k.xPriv_ = crypto::ed25519SeedToX25519(seed);
    return k;
}

Key32 NewIdentityKey() { return crypto::randomFixed<32>(); }

Result<Key32> edToX25519(ByteView ed25519Public) {
    const std::optional<Key32> key = crypto::key32(ed25519Public);
    // The size is checked first, so a key of the wrong length and 32 bytes that are no valid point
    // give different errors.
    if (!key) return failText(errIdentitySize);
    auto x = crypto::ed25519PublicToX25519(*key);
    if (!x) return failWrap(std::move(x.error()), "omemo2: bad identity key");
    return x;
}

// The remainder is 0..2147483646 and adding 1 shifts it to 1..2147483647, so 0 is never drawn. A
// random 2147483647, for example, gives 0 + 1 = 1.
std::uint32_t randID() { return randomUint32() % 2147483647u + 1; }

std::string Fingerprint(ByteView key) {
    static constexpr char digits[] = "0123456789abcdef";
    // Compared at every message to each device's recorded one: written straight into place.
    if (key.empty()) return {};
    // Two digits per byte and one blank between groups of 4 bytes: 32 bytes give 64 + 31 / 4 = 71
    // characters. The empty key has to return earlier, as size() - 1 would wrap around. The string
    // starts out all blanks, so the loop only steps over a separator.
    std::string out(key.size() * 2 + (key.size() - 1) / 4, ' ');
    char* at = out.data();
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i > 0 && i % 4 == 0) ++at;
        *at++ = digits[key[i] >> 4];
        *at++ = digits[key[i] & 0x0f];
    }
    return out;
}

Result<Account> NewAccount(const Time& now) {
    Account a;
    a.IK = IdentityKey::fromSeed(NewIdentityKey());
    a.DeviceID = randID();
    // The identity must be set before this, because newSPK signs with it.
    if (auto ok = a.newSPK(now); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = a.TopUp(); !ok) return std::unexpected(std::move(ok.error()));
    return a;
}

// Replaces the current signed prekey without keeping it; RotateSPK is the one that saves the old
// pair. The new one is completed, signature included, before it is assigned.
Result<void> Account::newSPK(const Time& now) {
    SignedPreKey spk;
    spk.Key = DhKey::generate();
    spk.ID = randID();
    spk.Sig = IK.Sign(spk.Key.pub());
    spk.Created = now.utc();
    SPK = std::move(spk);
    return {};
}

Result<void> Account::RotateSPK(const Time& now) {
    // Copied first because newSPK overwrites SPK. OldSPK changes only after that succeeded, and
    // the pair it held until then is dropped, so exchanges naming that one are refused from now
    // on.
    SignedPreKey previous = SPK;
    if (auto ok = newSPK(now); !ok) return ok;
    OldSPK = std::move(previous);
    return {};
}

Result<void> Account::TopUp() {
    while (Prekeys.size() < prekeyCount) {
        const std::uint32_t id = randID();
        // An id already in use is drawn again, so an unused published prekey is never replaced
        // under the same id.
        if (Prekeys.contains(id)) continue;
        Prekeys.emplace(id, DhKey::generate());
    }
    return {};
}

bool Account::NeedsRotation(const Time& now) const {
    // Strictly more than 720 hours: a key exactly 30 days old is not due yet.
    return now.since(SPK.Created) > std::chrono::hours(24 * 30);
}

BundleKeys Account::Bundle() const {
    BundleKeys b;
    b.SPKID = SPK.ID;
    b.SPK = bytesOf(SPK.Key.pub());
    b.SPKSig = bytesOf(SPK.Sig);
    b.IK = bytesOf(IK.Public());
    b.Prekeys.reserve(Prekeys.size());
    for (const auto& [id, key] : Prekeys) b.Prekeys.push_back({id, bytesOf(key.pub())});  // ascending ids
    return b;
}

Result<Session> Account::StartSession(const BundleKeys& bundle) const {
    if (bundle.Prekeys.empty()) return failText(errNoPrekeys);
    const std::optional<Key32> spk = crypto::key32(bundle.SPK);
    const std::optional<Key32> peerIK = crypto::key32(bundle.IK);
    // The size check also guards the next line, which views the signature as exactly 64 bytes.
    if (!spk || !peerIK || bundle.SPKSig.size() != 64) return failText(errBadSignature);
    if (!crypto::ed25519Verify(*peerIK, *spk, std::span<const std::uint8_t, 64>(bundle.SPKSig.data(), 64))) {
        return failText(errBadSignature);
    }
    auto peerIdentityX = edToX25519(*peerIK);
    if (!peerIdentityX) return std::unexpected(std::move(peerIdentityX.error()));
    // A random choice makes it less likely that two initiators with the same bundle pick the same
    // one-time prekey, which the responder accepts only once. The empty bundle was refused above,
    // so the remainder never divides by zero.
    const PreKeyPub& chosen = bundle.Prekeys[randomUint32() % bundle.Prekeys.size()];
    const std::optional<Key32> prekey = crypto::key32(chosen.Pub);
    if (!prekey) return failText(errBadPrekey);

    // The ephemeral key is fresh for each session. The four agreements are identity with signed
    // prekey, ephemeral with identity, ephemeral with signed prekey, and ephemeral with one-time
    // prekey; x3dh takes them in this order.
    const DhKey ek = DhKey::generate();
    auto dh1 = crypto::x25519(IK.dh(), *spk);
    if (!dh1) return std::unexpected(std::move(dh1.error()));
    auto dh2 = ek.dh(*peerIdentityX);
    if (!dh2) return std::unexpected(std::move(dh2.error()));
    auto dh3 = ek.dh(*spk);
    if (!dh3) return std::unexpected(std::move(dh3.error()));
    auto dh4 = ek.dh(*prekey);
    if (!dh4) return std::unexpected(std::move(dh4.error()));
    auto secret = x3dh(*dh1, *dh2, *dh3, *dh4);
    if (!secret) return std::unexpected(std::move(secret.error()));

    Session s;
    std::copy(IK.Public().begin(), IK.Public().end(), s.AD.begin());
    std::copy(peerIK->begin(), peerIK->end(), s.AD.begin() + 32);
    s.RemoteIK = *peerIK;
    s.DHr = *spk;
    // The first ratchet step is taken at once: a new key pair against the peer's signed prekey
    // turns the shared secret into a root key and a sending chain, so this side can encrypt before
    // it has received anything.
    s.DHs = DhKey::generate();
    auto shared = s.DHs.dh(*spk);
    if (!shared) return std::unexpected(std::move(shared.error()));
    auto root = kdfRK(*secret, *shared);
    if (!root) return std::unexpected(std::move(root.error()));
    s.RK = root->rootKey;
    s.CKs = root->chainKey;
    // Holds the two prekey ids and the two public keys from which the other side finds its private
    // keys and computes the same secret.
    s.Kex = PendingKex{chosen.ID, bundle.SPKID, IK.Public(), ek.pub()};
    return s;
}

Result<AcceptedKeyExchange> Account::AcceptKeyExchange(ByteView keyExchange) {
    auto kex = decodeKeyExchange(keyExchange);
    if (!kex) return failText(errMalformed);
    const SignedPreKey* spk = nullptr;
    // An exchange may name the signed prekey from before the last rotation, as the sender can have
    // fetched the bundle earlier. Any other id is refused.
    if (kex->spkId == SPK.ID) {
        spk = &SPK;
    } else if (OldSPK && kex->spkId == OldSPK->ID) {
        spk = &*OldSPK;
    } else {
        return failText(errUnknownSPK);
    }
    const auto prekey = Prekeys.find(kex->pkId);
    if (prekey == Prekeys.end()) return failText(errUnknownPrekey);
    const std::optional<Key32> ek = crypto::key32(kex->ek);
    if (!ek) return failText(errMalformed);
    auto peerIdentityX = edToX25519(kex->ik);
    if (!peerIdentityX) return std::unexpected(std::move(peerIdentityX.error()));

    // The same four agreements as in StartSession, each computed from the opposite private key,
    // which gives the same value. The initiator's identity with our signed prekey comes first.
    auto dh1 = spk->Key.dh(*peerIdentityX);
    if (!dh1) return std::unexpected(std::move(dh1.error()));
    auto dh2 = crypto::x25519(IK.dh(), *ek);
    if (!dh2) return std::unexpected(std::move(dh2.error()));
    auto dh3 = spk->Key.dh(*ek);
    if (!dh3) return std::unexpected(std::move(dh3.error()));
    auto dh4 = prekey->second.dh(*ek);
    if (!dh4) return std::unexpected(std::move(dh4.error()));
    auto secret = x3dh(*dh1, *dh2, *dh3, *dh4);
    if (!secret) return std::unexpected(std::move(secret.error()));

    AcceptedKeyExchange out;
    Session& s = out.session;
    std::copy(kex->ik.begin(), kex->ik.end(), s.AD.begin());  // 32 bytes: edToX25519 checked it
    // The initiator's identity goes first here too, so our own key takes the second half, whereas
    // StartSession puts its own in the first.
    std::copy(IK.Public().begin(), IK.Public().end(), s.AD.begin() + 32);
    std::copy(kex->ik.begin(), kex->ik.end(), s.RemoteIK.begin());
    s.RK = *secret;
    // The initiator took this public key as its DHr, so the responder's ratchet has to start from
    // the same pair.
    s.DHs = spk->Key;
    s.ReceivedE = *ek;
    auto plain = s.Decrypt(encode(kex->message));
    if (!plain) return std::unexpected(std::move(plain.error()));
    out.plaintext = std::move(*plain);
    out.prekeyID = kex->pkId;
    // Erased last, so a forged or damaged exchange that fails to decrypt uses up no prekey.
    // Afterwards the same exchange gives errUnknownPrekey. Nothing is refilled here; that is left
    // to TopUp.
    Prekeys.erase(prekey);
    return out;
}

// Needs no account and changes nothing, so a caller can look at the sender's keys before deciding
// between an existing session and AcceptKeyExchange.
Result<KeyExchangeParts> KeyExchangeInfo(ByteView keyExchange) {
    auto kex = decodeKeyExchange(keyExchange);
    if (!kex) return failText(errMalformed);
    return KeyExchangeParts{std::move(kex->ik), std::move(kex->ek), encode(kex->message)};
}

}  // namespace velkin::omemo2
