// The JSON form of the legacy keys and sessions, as the account's legacy state file holds
// them: byte strings as padded standard Base64, optional values left out when empty. Reading
// checks every key's length, so a damaged file is refused instead of failing mid-message.
#include <charconv>

#include "e2e/crypto/account_json.h"
#include "e2e/crypto/json_fields.h"
#include "e2e/omemo1/account.h"

namespace velkin::omemo1 {
namespace {

using crypto::all;
using crypto::fieldFail;
using crypto::putBytes;
using crypto::putOptional;
using crypto::readFixed;
using crypto::readOptional;

// Drops items from the front, so the vector must be ordered oldest first. With 7 items and a limit
// of 5 the first two go; at or below the limit nothing changes.
template <class T>
void keepNewest(std::vector<T>& items, std::size_t limit) {
    if (items.size() > limit) items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(items.size() - limit));
}

}  // namespace

void toJson(JsonWriter& w, const SignedPreKey& k) {
    w.object([&] {
        w.member("id", k.ID);
        w.member("key", k.Key);
        // The signature is raw bytes and goes through putBytes, which pairs with readFixed in the
        // reader below.
        putBytes(w, "sig", k.Sig);
        w.member("created", k.Created);
    });
}

// The names must match those written above. readFixed refuses a signature of any other length than
// the field's own.
Result<void> fromJson(const JsonObjectReader& in, SignedPreKey& k) {
    return all([&] { return in.read("id", k.ID); },          //
               [&] { return in.read("key", k.Key); },        //
               [&] { return readFixed(in, "sig", k.Sig); },  //
               [&] { return in.read("created", k.Created); });
}

// The account's fields are written by the shared crypto code, so a change of their layout there
// also changes this file format.
void toJson(JsonWriter& w, const Account& a) { crypto::writeAccount(w, a); }

Result<void> fromJson(const JsonObjectReader& in, Account& a) { return crypto::readAccount(in, a); }

void toJson(JsonWriter& w, const SkippedKey& k) {
    w.object([&] {
        w.member("n", k.N);
        putBytes(w, "mk", k.MK);
    });
}

// The seed must have its full length, or the skipped message it belongs to could not be decrypted
// later.
Result<void> fromJson(const JsonObjectReader& in, SkippedKey& k) {
    return all([&] { return in.read("n", k.N); },  //
               [&] { return readFixed(in, "mk", k.MK); });
}

void toJson(JsonWriter& w, const RecvChain& c) {
    w.object([&] {
        putBytes(w, "dh", c.DH);
        putBytes(w, "ck", c.CK);
        w.member("n", c.N);
        // Left out when empty, so the reader has to accept a chain without this member.
        w.member("skipped", c.Skipped, Omit::whenEmpty);
    });
}

// Entries keep their order in the array, which is what makes the trimming below drop the oldest
// skipped keys.
Result<void> fromJson(const JsonObjectReader& in, RecvChain& c) {
    auto ok = all([&] { return readFixed(in, "dh", c.DH); },  //
                  [&] { return readFixed(in, "ck", c.CK); },  //
                  [&] { return in.read("n", c.N); },          //
                  [&] { return in.read("skipped", c.Skipped); });
    // Decrypting enforces the same limit, but a file may hold more. Trimming here means a session
    // in memory starts within it; a failed read is left untrimmed, as its result is an error
    // anyway.
    if (ok) keepNewest(c.Skipped, maxSkippedKeys);
    return ok;
}

// "pk" is written even when "hasPk" is false. The flag, not a zero id, tells whether a one-time
// prekey was used.
void toJson(JsonWriter& w, const PendingKex& p) {
    w.object([&] {
        w.member("pk", p.PKID);
        w.member("hasPk", p.HasPK);
        w.member("spk", p.SPKID);
        putBytes(w, "base", p.Base);
    });
}

Result<void> fromJson(const JsonObjectReader& in, PendingKex& p) {
    return all([&] { return in.read("pk", p.PKID); },       //
               [&] { return in.read("hasPk", p.HasPK); },   //
               [&] { return in.read("spk", p.SPKID); },     //
               [&] { return readFixed(in, "base", p.Base); });
}

// Three members depend on the state: "cks" needs a sending chain, "pending" an unanswered key
// exchange and "base" a session that has a remote base key.
void toJson(JsonWriter& w, const Session& s) {
    w.object([&] {
        putBytes(w, "localIK", s.LocalIK);
        putBytes(w, "remoteIK", s.RemoteIK);
        w.member("localReg", s.LocalReg);
        putBytes(w, "rk", s.RK);
        w.member("dhs", s.DHs);
        putOptional(w, "cks", s.CKs);
        w.member("ns", s.Ns);
        w.member("pn", s.PN);
        w.member("chains", s.Chains, Omit::whenEmpty);
        if (s.Pending) w.member("pending", *s.Pending);
        putOptional(w, "base", s.Base);
    });
}

// The fixed-length keys are required, while the members the writer may leave out are also optional
// here. A new member has to be added to both functions, or it is lost on the next save.
Result<void> fromJson(const JsonObjectReader& in, Session& s) {
    auto ok = all([&] { return readFixed(in, "localIK", s.LocalIK); },    //
                  [&] { return readFixed(in, "remoteIK", s.RemoteIK); },  //
                  [&] { return in.read("localReg", s.LocalReg); },        //
                  [&] { return readFixed(in, "rk", s.RK); },              //
                  [&] { return in.read("dhs", s.DHs); },                  //
                  [&] { return readOptional(in, "cks", s.CKs); },         //
                  [&] { return in.read("ns", s.Ns); },                    //
                  [&] { return in.read("pn", s.PN); },                    //
                  [&] { return in.read("chains", s.Chains); },            //
                  [&] { return in.read("pending", s.Pending); },          //
                  [&] { return readOptional(in, "base", s.Base); });
    // Chains are stored oldest first, so with 6 in the file the first one is dropped and the
    // newest five stay.
    if (ok) keepNewest(s.Chains, maxChains);
    return ok;
}

}  // namespace velkin::omemo1
