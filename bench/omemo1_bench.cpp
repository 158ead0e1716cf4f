// Legacy OMEMO core: encrypting one message for 1 and for 10 established sessions, decrypting
// on a fresh session and on one that holds five chains with 2000 skipped keys each (every
// decryption works on a copy of the session, so this is its worst case), a whole key exchange,
// and XEdDSA signing and checking.
#include <benchmark/benchmark.h>

#include "e2e/crypto/xeddsa.h"
#include "e2e/omemo1/account.h"
#include "e2e/omemo1/payload.h"

namespace velkin::omemo1 {
namespace {

// Times the session code through in-process account pairs, so no network or storage is involved.
// The session benchmarks start from new accounts: one side opens a session from the other's
// bundle, and its first message is accepted as a prekey message. Setup calls unwrap their results
// or abort, so a broken exchange ends the run instead of producing figures. The signature
// benchmarks use only a generated key and the sample text.
const Time created = Time::date(2026, 3, 1, 12, 0, 0);
const std::string message = "Are we still on for lunch at 12:30? I booked the usual place.";

struct Pair {
    Session mine, theirs;
};

// Builds both ends of one session. The initiator's first message creates the peer's session, and
// the peer's reply is then decrypted, so traffic has passed in both directions before anything is
// timed.
Pair established() {
    Account sender = NewAccount(created).value();
    Account peer = NewAccount(created).value();
    Pair p;
    p.mine = sender.StartSession(peer.Bundle()).value();
    p.theirs = peer.Accept(ParsePreKeyMessage(p.mine.Encrypt(Bytes(32)).value().message).value()).value().session;
    if (!p.mine.Decrypt(p.theirs.Encrypt(Bytes(32)).value().message)) std::abort();
    return p;
}

void EncryptForSessions(benchmark::State& state) {
    std::vector<Session> sessions;
    for (int i = 0; i < state.range(0); ++i) sessions.push_back(established().mine);
    for (auto _ : state) {
        auto payload = EncryptPayload(asBytes(message)).value();
        for (Session& s : sessions) {
            auto key = s.Encrypt(payload.keyMaterial).value();
            benchmark::DoNotOptimize(key);
        }
        benchmark::DoNotOptimize(payload);
    }
    // One item is one message, not one key: with 10 sessions an iteration encrypts ten keys but
    // counts once.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncryptForSessions)->Arg(1)->Arg(10)->ArgName("sessions");

// Decrypting one message; with full=1 the receiver holds 5 chains of 2000 skipped keys.
void Decrypt(benchmark::State& state) {
    Pair p = established();
    if (state.range(0) != 0) {
        for (int chain = 0; chain < 5; ++chain) {
            std::vector<Bytes> sent;
            // Makes 2001 messages, of which only the last is decrypted, so the receiver has to
            // keep keys for the 2000 before it.
            for (int i = 0; i <= 2000; ++i) sent.push_back(p.mine.Encrypt(Bytes(32)).value().message);
            if (!p.theirs.Decrypt(sent.back())) std::abort();
            // The answer turns the ratchet, so the next round's messages start a new chain instead
            // of lengthening this one.
            if (!p.mine.Decrypt(p.theirs.Encrypt(Bytes(32)).value().message)) std::abort();
        }
    }
    std::vector<Bytes> batch;
    for (auto _ : state) {
        state.PauseTiming();
        if (batch.empty()) {
            for (int i = 0; i < 256; ++i) batch.push_back(p.mine.Encrypt(Bytes(32)).value().message);
            // Messages are taken from the back, so reversing delivers them in sending order and
            // the timed decryptions skip no further keys.
            std::reverse(batch.begin(), batch.end());
        }
        Bytes m = std::move(batch.back());
        batch.pop_back();
        state.ResumeTiming();
        auto plain = p.theirs.Decrypt(m);
        benchmark::DoNotOptimize(plain);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Decrypt)->Arg(0)->Arg(1)->ArgName("full");

void KeyExchange(benchmark::State& state) {
    const Account alice = NewAccount(created).value();
    Account bob = NewAccount(created).value();
    const BundleKeys bundle = bob.Bundle();
    // Accepting uses up a one-time prekey. This copy lets it be put back, so the one bundle serves
    // every iteration.
    const auto prekeys = bob.Prekeys;
    for (auto _ : state) {
        Session a = alice.StartSession(bundle).value();
        auto accepted = bob.Accept(ParsePreKeyMessage(a.Encrypt(Bytes(32)).value().message).value()).value();
        benchmark::DoNotOptimize(accepted);
        bob.Prekeys.emplace(accepted.prekeyID, prekeys.at(accepted.prekeyID));  // same bundle next time
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(KeyExchange);

void XEdDSASign(benchmark::State& state) {
    const DhKey key = DhKey::generate();
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(asBytes(message)).value());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(XEdDSASign);

void XEdDSAVerify(benchmark::State& state) {
    const DhKey key = DhKey::generate();
    // Signed once before the loop, so only the check is timed.
    const auto sig = key.sign(asBytes(message)).value();
    for (auto _ : state) benchmark::DoNotOptimize(Verify(key.pub(), asBytes(message), sig));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(XEdDSAVerify);

}  // namespace
}  // namespace velkin::omemo1
