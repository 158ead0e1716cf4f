// OMEMO 2 core: encrypting one message for 1 and for 10 established sessions (one payload,
// one ratchet step per device) and a whole key exchange (initiator's X3DH and first message,
// responder's X3DH and decryption), printed beside python3-twomemo doing the same work in the
// same run (bench/omemo2_twomemo_bench.py through /usr/bin/python3).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "e2e/omemo2/account.h"

namespace velkin::omemo2 {
namespace {

// Runs the registered benchmarks in this process, then a Python script doing the same work, and
// prints the two rates side by side. The benchmarks reach the table through the recorder, which
// files each rate under its full benchmark name; the script's figures arrive as a JSON object on
// its standard output. The script starts only after the benchmarks have finished, so the two don't
// compete for the processor. Without usable Python figures the comparison is dropped, but the run
// still succeeds.
const Time created = Time::date(2026, 3, 1, 12, 0, 0);
const std::string message = "Are we still on for lunch at 12:30? I booked the usual place.";

// n sessions past their key exchange, seen from the sending side.
std::vector<Session> establishedSessions(int n) {
    Account sender = NewAccount(created).value();
    std::vector<Session> out;
    for (int i = 0; i < n; ++i) {
        Account peer = NewAccount(created).value();
        Session mine = sender.StartSession(peer.Bundle()).value();
        Session theirs = peer.AcceptKeyExchange(mine.Encrypt(EmptyKey).value().message).value().session;
        // Reading the peer's answer takes this side past the key exchange, so the timed messages
        // are ordinary ones. The peer itself is dropped at the end of each round.
        if (!mine.Decrypt(theirs.Encrypt(EmptyKey).value().message)) std::abort();
        out.push_back(std::move(mine));
    }
    return out;
}

void EncryptForSessions(benchmark::State& state) {
    std::vector<Session> sessions = establishedSessions(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The text is encrypted once per message; each session then encrypts only the short key
        // and tag, so the cost per added device is one ratchet step.
        auto payload = EncryptPayload(asBytes(message)).value();
        for (Session& s : sessions) {
            auto key = s.Encrypt(payload.keyAndTag).value();
            benchmark::DoNotOptimize(key);
        }
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncryptForSessions)->Arg(1)->Arg(10)->ArgName("sessions");

void KeyExchange(benchmark::State& state) {
    const Account alice = NewAccount(created).value();
    Account bob = NewAccount(created).value();
    const BundleKeys bundle = bob.Bundle();
    // Kept so that the prekey used up by each accept can be restored, which keeps the fixed bundle
    // usable in the next iteration.
    const auto prekeys = bob.Prekeys;
    for (auto _ : state) {
        Session a = alice.StartSession(bundle).value();
        auto first = a.Encrypt(EmptyKey).value();
        auto accepted = bob.AcceptKeyExchange(first.message).value();
        benchmark::DoNotOptimize(accepted);
        bob.Prekeys.emplace(accepted.prekeyID, prekeys.at(accepted.prekeyID));  // same bundle next time
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(KeyExchange);

// Keeps each run's items per second for the comparison.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> perSecond;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            // The library derives this counter from SetItemsProcessed. A later run with the same
            // name replaces the earlier figure.
            if (it != r.counters.end()) perSecond[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

std::optional<boost::json::object> pythonFigures() {
    const std::string command =
        fmt::format("/usr/bin/python3 '{}/bench/omemo2_twomemo_bench.py'", VELKIN_SOURCE_DIR);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // The output has been read to its end by now, so the script can't be stuck on a full pipe. A
    // non-zero status, such as the shell's when the interpreter is missing, discards whatever was
    // printed.
    if (pclose(pipe) != 0) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(out, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
}

}  // namespace
}  // namespace velkin::omemo2

int main(int argc, char** argv) {
    using namespace velkin::omemo2;
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    auto python = pythonFigures();
    if (!python) {
        std::printf("\npython3-twomemo figures unavailable (is python3-twomemo installed?)\n");
        return 0;
    }
    struct Row {
        const char* label;
        // Must equal the registered name, argument included: Arg(10) with ArgName("sessions")
        // gives "EncryptForSessions/sessions:10". A name that doesn't match loses its row without
        // a message.
        const char* ours;
        const char* theirs;
    };
    const Row rows[] = {
        {"encrypt, 1 session", "EncryptForSessions/sessions:1", "encrypt_1"},
        {"encrypt, 10 sessions", "EncryptForSessions/sessions:10", "encrypt_10"},
        {"key exchange", "KeyExchange", "key_exchange"},
    };
    std::printf("\n%-22s %14s %18s %8s\n", "per second", "velkin", "python3-twomemo", "ratio");
    for (const Row& r : rows) {
        auto ours = recorder.perSecond.find(r.ours);
        const auto* theirs = python->if_contains(r.theirs);
        // A benchmark left out by a command-line filter, or a figure the script doesn't give as a
        // number, skips just that row.
        if (ours == recorder.perSecond.end() || theirs == nullptr || !theirs->is_number()) continue;
        const double t = theirs->to_number<double>();
        // The ratio is ours over theirs: 50000 against 1000 per second prints 50.0x. A zero rate
        // from the script prints 0.0x instead of dividing by it.
        std::printf("%-22s %14.0f %18.0f %7.1fx\n", r.label, ours->second, t, t > 0 ? ours->second / t : 0.0);
    }
    return 0;
}
