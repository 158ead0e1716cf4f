/*
 * Makes and renews a device's legacy OMEMO keys and runs the X3DH agreement from both ends.
 * StartSession turns a fetched bundle into a session that can send at once and notes in Pending
 * which keys it used; Accept takes those key ids and the base key on the other side, derives the
 * same secret and decrypts the first message with it. The two must combine the same key pairs in
 * the same order.
 */
#include "e2e/omemo1/account.h"

#include <chrono>

#include "e2e/crypto/random.h"

namespace velkin::omemo1 {
namespace {

Bytes bytesOf(ByteView b) { return Bytes(b.begin(), b.end()); }

// What the signed prekey's signature covers: its public key in wire form.
Bytes signedPart(const Key32& spk) { return Encode(spk); }

}  // namespace

Result<Account> NewAccount(const Time& now) {
    Account a;
    a.IK = DhKey::generate();
    a.DeviceID = randID();
    // The identity key has to exist by now, because newSPK signs with it.
    if (auto ok = a.newSPK(now); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = a.TopUp(); !ok) return std::unexpected(std::move(ok.error()));
    return a;
}

Result<void> Account::newSPK(const Time& now) {
    SignedPreKey spk;
    spk.Key = DhKey::generate();
    spk.ID = randID();
    auto sig = IK.sign(signedPart(spk.Key.pub()));
    if (!sig) return std::unexpected(std::move(sig.error()));
    spk.Sig = *sig;
    spk.Created = now.utc();
    // SPK is assigned last, so a failed signature leaves the previous one in place.
    SPK = std::move(spk);
    return {};
}

Result<void> Account::RotateSPK(const Time& now) {
    // A copy is needed because newSPK overwrites SPK. OldSPK is replaced only after success, so a
    // failure doesn't cost the older key either.
    SignedPreKey previous = SPK;
    if (auto ok = newSPK(now); !ok) {
        SPK = std::move(previous);
        return ok;
    }
    OldSPK = std::move(previous);
    return {};
}

bool Account::NeedsRotation(const Time& now) const {
    return now.since(SPK.Created) > std::chrono::hours(24 * 30);
}

Result<void> Account::TopUp() {
    while (Prekeys.size() < prekeyCount) {
        const std::uint32_t id = randID();
        // A random id that is already taken is drawn again, so an existing prekey is never
        // replaced.
        if (Prekeys.contains(id)) continue;
        Prekeys.emplace(id, DhKey::generate());
    }
    return {};
}

// Copies out public halves only. OldSPK is left out: new sessions start against the current signed
// prekey, while Accept still honours the old one.
BundleKeys Account::Bundle() const {
    BundleKeys b;
    b.SPKID = SPK.ID;
    b.SPK = bytesOf(SPK.Key.pub());
    b.SPKSig = bytesOf(SPK.Sig);
    b.IK = bytesOf(IK.pub());
    b.Prekeys.reserve(Prekeys.size());
    for (const auto& [id, key] : Prekeys) b.Prekeys.push_back({id, key.pub()});  // the map keeps ids ascending
    return b;
}

Result<Session> Account::StartSession(std::uint32_t spkID, ByteView spkBytes, ByteView spkSig, ByteView remoteIKBytes,
                                      const std::vector<PreKeyPub>& prekeys) const {
    const std::optional<Key32> remoteIK = crypto::key32(remoteIKBytes);
    const std::optional<Key32> spk = crypto::key32(spkBytes);
    if (!remoteIK || !spk) return failText(errIncompleteBundle);
    // Checked before any key agreement, so a signed prekey that this identity key did not sign
    // never gets into a session.
    if (!Verify(*remoteIK, signedPart(*spk), spkSig)) return failText(errBadSignature);

    const DhKey base = DhKey::generate();
    // The responder computes the same values from the opposite halves: dh1 pairs our identity with
    // their signed prekey, dh2 our base key with their identity, dh3 our base key with their
    // signed prekey. Changing the order on one side alone gives different secrets.
    auto dh1 = IK.dh(*spk);
    if (!dh1) return std::unexpected(std::move(dh1.error()));
    auto dh2 = base.dh(*remoteIK);
    if (!dh2) return std::unexpected(std::move(dh2.error()));
    auto dh3 = base.dh(*spk);
    if (!dh3) return std::unexpected(std::move(dh3.error()));
    PendingKex pending{0, false, spkID, base.pub()};
    Result<Key32> secret;
    if (prekeys.empty()) {
        secret = x3dhSecret({*dh1, *dh2, *dh3});
    } else {
        // One random byte picks the prekey: the other clients of this generation do the same,
        // and which of the published keys is used is no secret.
        const PreKeyPub& chosen = prekeys[crypto::randomFixed<1>()[0] % prekeys.size()];
        auto dh4 = base.dh(chosen.Pub);
        if (!dh4) return std::unexpected(std::move(dh4.error()));
        pending.PKID = chosen.ID;
        pending.HasPK = true;
        secret = x3dhSecret({*dh1, *dh2, *dh3, *dh4});
    }
    if (!secret) return std::unexpected(std::move(secret.error()));

    Session s;
    s.LocalIK = IK.pub();
    s.RemoteIK = *remoteIK;
    s.LocalReg = DeviceID;
    // A fresh ratchet key against the signed prekey gives the first root and sending chain, so no
    // reply is needed before sending.
    s.DHs = DhKey::generate();
    auto shared = s.DHs.dh(*spk);
    if (!shared) return std::unexpected(std::move(shared.error()));
    auto root = kdfRK(*secret, *shared);
    if (!root) return std::unexpected(std::move(root.error()));
    s.RK = root->rootKey;
    s.CKs = root->chainKey;
    s.Pending = pending;
    return s;
}

Result<Accepted> Account::Accept(std::uint32_t prekeyID, bool prekeyUsed, std::uint32_t spkID, const Key32& remoteBase,
                                 const Key32& remoteIK, std::uint32_t /*registrationID*/, ByteView message) {
    const SignedPreKey* spk = nullptr;
    if (spkID == SPK.ID) {
        spk = &SPK;
    } else if (OldSPK && spkID == OldSPK->ID) {
        spk = &*OldSPK;
    } else {
        return failText(errUnknownSPK);
    }
    // The end iterator stands for "no one-time prekey" through the rest of the method.
    auto prekey = Prekeys.end();
    if (prekeyUsed) {
        prekey = Prekeys.find(prekeyID);
        if (prekey == Prekeys.end()) return failText(errPrekeyGone);
    }
    auto dh1 = spk->Key.dh(remoteIK);
    if (!dh1) return std::unexpected(std::move(dh1.error()));
    auto dh2 = IK.dh(remoteBase);
    if (!dh2) return std::unexpected(std::move(dh2.error()));
    auto dh3 = spk->Key.dh(remoteBase);
    if (!dh3) return std::unexpected(std::move(dh3.error()));
    Result<Key32> secret;
    if (prekey == Prekeys.end()) {
        secret = x3dhSecret({*dh1, *dh2, *dh3});
    } else {
        auto dh4 = prekey->second.dh(remoteBase);
        if (!dh4) return std::unexpected(std::move(dh4.error()));
        secret = x3dhSecret({*dh1, *dh2, *dh3, *dh4});
    }
    if (!secret) return std::unexpected(std::move(secret.error()));

    Accepted out;
    Session& s = out.session;
    s.LocalIK = IK.pub();
    s.RemoteIK = remoteIK;
    s.LocalReg = DeviceID;
    // The responder starts from the bare secret with the signed prekey as its ratchet key, the
    // counterpart of the dh with *spk that StartSession mixes in.
    s.RK = *secret;
    s.DHs = spk->Key;
    s.Base = remoteBase;
    auto plain = s.Decrypt(message);
    if (!plain) return std::unexpected(std::move(plain.error()));
    out.plaintext = std::move(*plain);
    if (prekey != Prekeys.end()) {
        // The id is read before erase invalidates the iterator. Erasing only after a successful
        // decrypt keeps a damaged message from using up the prekey; a later exchange naming the
        // same id gets errPrekeyGone.
        out.prekeyID = prekey->first;
        Prekeys.erase(prekey);
    }
    return out;
}

}  // namespace velkin::omemo1
