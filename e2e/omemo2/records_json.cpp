// The JSON form of the keys and sessions, as the account's OMEMO 2 state file holds them:
// byte strings as padded standard Base64, optional values left out when empty. Reading checks
// every key's length, so a damaged file is refused instead of failing later mid-message.
#include <charconv>

#include "e2e/crypto/account_json.h"
#include "e2e/crypto/json_fields.h"
#include "e2e/omemo2/account.h"

namespace velkin::omemo2 {
namespace {

using crypto::all;
using crypto::fieldFail;
using crypto::putBytes;
using crypto::putOptional;
using crypto::readFixed;
using crypto::readOptional;

}  // namespace

// Only the seed is written. The public key is not stored, as fromJson rebuilds the key pair from
// the seed.
void toJson(JsonWriter& w, const IdentityKey& k) {
    w.object([&] { putBytes(w, "Seed", k.Seed()); });
}

Result<void> fromJson(const JsonObjectReader& in, IdentityKey& k) {
    // Read into a local first, so k keeps its old value when the seed is missing or has the wrong
    // length.
    Key32 seed{};
    if (auto ok = readFixed(in, "Seed", seed); !ok) return ok;
    k = IdentityKey::fromSeed(seed);
    return {};
}

// The signature is stored beside the key, so loading needs no new signing. The key is written by
// its own toJson as a nested object.
void toJson(JsonWriter& w, const SignedPreKey& k) {
    w.object([&] {
        w.member("id", k.ID);
        w.member("key", k.Key);
        putBytes(w, "sig", k.Sig);
        w.member("created", k.Created);
    });
}

// Several fields are read straight into k, so after an error it may be partly filled and must be
// thrown away.
Result<void> fromJson(const JsonObjectReader& in, SignedPreKey& k) {
    return all([&] { return in.read("id", k.ID); },        //
               [&] { return in.read("key", k.Key); },      //
               [&] { return readFixed(in, "sig", k.Sig); },  //
               [&] { return in.read("created", k.Created); });
}

void toJson(JsonWriter& w, const Account& a) { crypto::writeAccount(w, a); }

Result<void> fromJson(const JsonObjectReader& in, Account& a) { return crypto::readAccount(in, a); }

// Skipped keys have to survive a restart: the chain has moved past them and cannot derive them
// again, so without them a late message could not be read.
void toJson(JsonWriter& w, const SkippedKey& k) {
    w.object([&] {
        putBytes(w, "dh", k.DH);
        w.member("n", k.N);
        putBytes(w, "mk", k.MK);
    });
}

Result<void> fromJson(const JsonObjectReader& in, SkippedKey& k) {
    return all([&] { return readFixed(in, "dh", k.DH); },  //
               [&] { return in.read("n", k.N); },          //
               [&] { return readFixed(in, "mk", k.MK); });
}

// The member names are part of the file format, and the reader below must use the same ones.
// Renaming one makes existing state files unreadable.
void toJson(JsonWriter& w, const PendingKex& k) {
    w.object([&] {
        w.member("pk", k.PKID);
        w.member("spk", k.SPKID);
        putBytes(w, "ik", k.IK);
        putBytes(w, "ek", k.EK);
    });
}

Result<void> fromJson(const JsonObjectReader& in, PendingKex& k) {
    return all([&] { return in.read("pk", k.PKID); },     //
               [&] { return in.read("spk", k.SPKID); },   //
               [&] { return readFixed(in, "ik", k.IK); },  //
               [&] { return readFixed(in, "ek", k.EK); });
}

// Both chain keys and all three counters are saved together, because a counter only has meaning
// for the chain key at that position. Optional members show the state: a fresh initiator has dhr
// and cks but no ckr.
void toJson(JsonWriter& w, const Session& s) {
    w.object([&] {
        putBytes(w, "ad", s.AD);
        putBytes(w, "remoteIK", s.RemoteIK);
        putBytes(w, "rk", s.RK);
        w.member("dhs", s.DHs);
        putOptional(w, "dhr", s.DHr);
        putOptional(w, "cks", s.CKs);
        putOptional(w, "ckr", s.CKr);
        w.member("ns", s.Ns);
        w.member("nr", s.Nr);
        w.member("pn", s.PN);
        w.member("skipped", s.Skipped, Omit::whenEmpty);
        // Gone once a message has been decrypted, as Session::Decrypt resets Kex.
        if (s.Kex) w.member("kex", *s.Kex);
        putOptional(w, "receivedEK", s.ReceivedE);
    });
}

// Lengths are checked field by field first, then the rules that span several fields. On an error s
// may be partly filled, so callers must not use it.
Result<void> fromJson(const JsonObjectReader& in, Session& s) {
    auto ok = all([&] { return readFixed(in, "ad", s.AD); },                  //
                  [&] { return readFixed(in, "remoteIK", s.RemoteIK); },      //
                  [&] { return readFixed(in, "rk", s.RK); },                  //
                  [&] { return in.read("dhs", s.DHs); },                      //
                  [&] { return readOptional(in, "dhr", s.DHr); },             //
                  [&] { return readOptional(in, "cks", s.CKs); },             //
                  [&] { return readOptional(in, "ckr", s.CKr); },             //
                  [&] { return in.read("ns", s.Ns); },                        //
                  [&] { return in.read("nr", s.Nr); },                        //
                  [&] { return in.read("pn", s.PN); },                        //
                  [&] { return in.read("skipped", s.Skipped); },              //
                  [&] { return in.read("kex", s.Kex); },                      //
                  [&] { return readOptional(in, "receivedEK", s.ReceivedE); });
    if (!ok) return ok;
    // Applies the same limit as Session::skip. The oldest keys are at the front, so with 1003
    // entries the first 3 are dropped and the newest 1000 stay.
    if (s.Skipped.size() > maxSkippedKeys) {
        s.Skipped.erase(s.Skipped.begin(),
                        s.Skipped.begin() + static_cast<std::ptrdiff_t>(s.Skipped.size() - maxSkippedKeys));
    }
    // Session::skip reads DHr whenever CKr is set, so this combination would read an empty
    // optional. The reverse is normal: a fresh initiator knows the other side's key before it has
    // a receiving chain.
    if (s.CKr && !s.DHr) return fail("json: a receiving chain without the other side's ratchet key");
    return {};
}

}  // namespace velkin::omemo2
