// Sending one OMEMO 2 message through the engine: OmemoClient::buildEncrypted to the 10
// devices of one contact (device lists cached, every session past its key exchange and
// trusted, 3000 texts in the replay cache, so the state file has the size it has in use), the
// state file's durable save included, as the send road runs it: that is the headline, in wall
// and CPU time and in bytes written per send beside the bytes of the sessions it changed,
// against the goal for a send with its save. Beside it: one replaceFile of a file of that size in the same folder; the
// build without the save (encryptUnsaved); and python3-omemo's SessionManager.encrypt
// over python3-twomemo for the same shape (bench/omemo_send_sessionmanager_bench.py through
// /usr/bin/python3), all printed as the median of three runs. Apart from these, two parts of
// the build are measured on their own to show where its time goes: the state file's text made
// and sealed, and the payload with its ten ratchet steps.
//
// The connection is made but never started: everything a message needs is put in place
// before, so nothing goes to a server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "accounts/conn.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "core/secrets.h"
#include "core/store.h"
#include "e2e/crypto/aes.h"
#include "e2e/crypto/random.h"
#include "e2e/omemo2/account.h"
#include "e2e/omemo2/payload.h"
#include "e2e/omemo_client.h"
#include "e2e/omemo_state.h"
#include "e2e/state_file.h"
#include "messages/send_stanza.h"
#include "platform/files.h"

namespace velkin {
namespace {

constexpr int contactDevices = 10;
constexpr int cachedTexts = 3000;
const std::string contact = "bob@example.org";
const std::string message = "Are we still on for lunch at 12:30? I booked the usual place.";

[[noreturn]] void failed(std::string_view what, const Error& error) {
    std::fprintf(stderr, "omemo_send_bench: %.*s: %s\n", int(what.size()), what.data(), error.message().c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> r, std::string_view what) {
    if (!r) failed(what, r.error());
    return std::move(*r);
}

void must(Result<void> r, std::string_view what) {
    if (!r) failed(what, r.error());
}

// An App over a temporary folder with one account, OMEMO on, whose connection is never
// started; the contact's devices with sessions past their key exchange and trusted.
struct SendFixture {
    testing_support::TempFolder dir;
    std::unique_ptr<App> app;
    std::unique_ptr<Conn> conn;
    std::unique_ptr<e2e::OmemoClient> client;
    std::shared_ptr<e2e::OmemoState> state;
    std::vector<std::uint32_t> peerIDs;
    std::vector<omemo2::Session> spare;  // copies of the sessions, for the ratchet steps alone
    std::uint32_t self = 0;
    std::string content;  // what the send road hands to encryption for a plain text
    std::uintmax_t fileSize = 0;

    SendFixture() {
        auto secrets = memSecrets(SecretsLasting::yes);  // the file is sealed, as with a keychain
        auto store = must(OpenStoreAt(dir.path(), secrets), "opening the store");
        Account account;
        account.ID = "bench";
        account.Label = "Bench";
        account.JID = "alice@example.org";
        account.OMEMO = true;
        must(store->UpsertAccount(account), "saving the account");
        app = App::NewApp(std::move(store), dir.path(), Native::yes, ServerMode::no, Directory());
        conn = std::make_unique<Conn>(*app, account);
        client = std::make_unique<e2e::OmemoClient>(*conn);
        state = must(client->state(), "opening the OMEMO state");

        const Time now = conn->clock().now().utc();
        std::vector<omemo2::Session> sessions;
        {
            auto lock = state->lock();
            self = state->account().DeviceID;
            for (int i = 0; i < contactDevices; ++i) {
                omemo2::Account peer = must(omemo2::NewAccount(now), "making a device");
                omemo2::Session mine = must(state->account().StartSession(peer.Bundle()), "starting a session");
                auto first = must(mine.Encrypt(omemo2::EmptyKey), "the first message");
                omemo2::Session theirs = must(peer.AcceptKeyExchange(first.message), "accepting it").session;
                // Their answer takes this side past the key exchange.
                (void)must(mine.Decrypt(must(theirs.Encrypt(omemo2::EmptyKey), "their answer").message),
                           "reading their answer");
                peerIDs.push_back(peer.DeviceID);
                sessions.push_back(std::move(mine));
            }
            for (int i = 0; i < contactDevices; ++i) {
                state->file().Sessions[e2e::deviceKey(contact, peerIDs[i])] = sessions[i];
            }
            for (int i = 0; i < cachedTexts; ++i) {
                const std::string element = fmt::format("<header sid='{}'/><payload>{}</payload>", i, i * 7919);
                state->file().Seen[e2e::seenKey(element)] =
                    e2e::SeenMsg{.Body = fmt::format("{} (message {} of the day)", message, i),
                                 .TS = now.add(-std::chrono::seconds(cachedTexts - i)),
                                 .JID = contact,
                                 .SID = peerIDs[i % contactDevices]};
            }
        }
        for (int i = 0; i < contactDevices; ++i) {
            if (!state->trustDevice(contact, peerIDs[i], sessions[i].RemoteIK).trusted) {
                failed("trusting a device", Error("not trusted"));
            }
        }
        {
            auto lock = state->lock();
            must(state->save(), "saving the state");
        }
        fileSize = std::filesystem::file_size(state->path());
        spare = std::move(sessions);
        content = encContent(message, Markdown::no, withRequests(""));
        freshLists();

        // Every device gets a key, none of them a key exchange.
        const std::string element = must(client->buildEncrypted(contact, content, e2e::WithPayload::yes), "a message");
        std::size_t keys = 0;
        for (std::size_t at = element.find("<key "); at != std::string::npos; at = element.find("<key ", at + 1)) ++keys;
        if (keys != contactDevices || element.find("kex=") != std::string::npos) {
            failed("the first message", Error(fmt::format("{} keys, key exchange: {}", keys,
                                                          element.find("kex=") != std::string::npos)));
        }
    }

    // The device lists as the server gave them just now (cached ten minutes): the contact's
    // ten devices and this device alone on the own account.
    void freshLists() {
        std::vector<std::uint32_t> ids = peerIDs;
        std::sort(ids.begin(), ids.end());
        const Time now = conn->clock().now();
        client->setDevices(contact, e2e::DeviceInfo{.IDs = ids, .Label = {}, .At = now});
        client->setDevices(conn->ownBare(), e2e::DeviceInfo{.IDs = {self}, .Label = {}, .At = now});
    }

    ~SendFixture() {
        client.reset();
        state.reset();
        conn.reset();
        app.reset();
    }
};

SendFixture& fixture() {
    static SendFixture f;
    return f;
}

// (1) one message to the ten devices, the state file saved.
void BuildEncrypted(benchmark::State& s) {
    SendFixture& f = fixture();
    f.freshLists();
    for (auto _ : s) {
        auto element = f.client->buildEncrypted(contact, f.content, e2e::WithPayload::yes);
        if (!element) {
            s.SkipWithError(element.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(element);
    }
    s.SetItemsProcessed(s.iterations());
}

// (2) one replaceFile of as many bytes as the state file, beside it.
void ReplaceFile(benchmark::State& s) {
    SendFixture& f = fixture();
    const std::string data = must(readFile(f.state->path()), "reading the state file");
    const std::filesystem::path path = f.state->path().parent_path() / "replace-bench.json";
    for (auto _ : s) {
        if (auto written = replaceFile(path, data); !written) {
            s.SkipWithError(written.error().message().c_str());
            break;
        }
    }
    s.SetItemsProcessed(s.iterations());
    s.counters["bytes"] = double(data.size());
}

// (3) the same message without the save after it: the sessions move on in memory only.
void EncryptUnsaved(benchmark::State& s) {
    SendFixture& f = fixture();
    f.freshLists();
    for (auto _ : s) {
        auto element = f.client->encryptUnsaved(*f.state, contact, f.content, e2e::WithPayload::yes);
        if (!element) {
            s.SkipWithError(element.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(element);
    }
    s.SetItemsProcessed(s.iterations());
}

// The rest of the save: the state file's text made as save() makes it (into a buffer kept
// between runs) and sealed as a sealed state is (a key of the same size), without writing it.
void StateText(benchmark::State& s) {
    SendFixture& f = fixture();
    const crypto::Key32 key = crypto::randomFixed<32>();
    std::string text;
    Bytes sealed;
    for (auto _ : s) {
        auto lock = f.state->lock();
        JsonWriter w(std::move(text));
        w.value(f.state->file());
        text = w.take();
        sealed.resize(text.size() + crypto::gcmTagSize);
        const auto nonce = crypto::randomFixed<12>();
        auto done = crypto::aesGcmSealTo(key, nonce, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                         {}, sealed);
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(sealed);
    }
    s.SetItemsProcessed(s.iterations());
}

// Of (3): the payload sealed once and its key encrypted by each of the ten sessions.
void RatchetSteps(benchmark::State& s) {
    SendFixture& f = fixture();
    const std::string text = f.content + std::string(150, 'x');  // about the envelope's size
    for (auto _ : s) {
        auto payload = omemo2::EncryptPayload({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        if (!payload) {
            s.SkipWithError(payload.error().message().c_str());
            break;
        }
        for (omemo2::Session& session : f.spare) {
            auto key = session.Encrypt(payload->keyAndTag);
            benchmark::DoNotOptimize(key);
        }
        benchmark::DoNotOptimize(payload);
    }
    s.SetItemsProcessed(s.iterations());
}

// Both are timed by the clock on the wall (a save waits for the disk) and their CPU time kept
// beside it; three runs each, the median reported.
// The unsaved sends come after the state's text is measured: each keeps its text in the cache
// of read texts, which only a save trims, so after them the text is many times its size in use.
BENCHMARK(BuildEncrypted)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(ReplaceFile)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(StateText)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(EncryptUnsaved)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(RatchetSteps)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

struct Median {
    double wallMicros = 0;
    double cpuMicros = 0;
};

// Keeps each benchmark's median for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so a run sent to a file reads plainly.
    Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, Median> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Bytes this process has handed to write() so far.
std::uint64_t bytesWritten() {
    std::ifstream in("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (in >> name >> value)
        if (name == "wchar:") return value;
    return 0;
}

struct SaveBytes {
    double perSend = 0;  // written to disk per send, the save's temporary file included
    std::size_t changed = 0;  // the text of the ten sessions a send moves on
    std::uintmax_t file = 0;  // the state file's size after them
};

// What one send writes, over a few sends, beside what it changes.
SaveBytes saveBytes(SendFixture& f) {
    f.freshLists();
    constexpr int sends = 20;
    const std::uint64_t before = bytesWritten();
    for (int i = 0; i < sends; ++i) {
        if (!f.client->buildEncrypted(contact, f.content, e2e::WithPayload::yes)) return {};
    }
    SaveBytes out;
    out.perSend = static_cast<double>(bytesWritten() - before) / sends;
    out.file = std::filesystem::file_size(f.state->path());
    auto lock = f.state->lock();
    for (std::uint32_t id : f.peerIDs) {
        JsonWriter w;
        w.value(f.state->file().Sessions.at(e2e::deviceKey(contact, id)));
        out.changed += w.text().size();
    }
    return out;
}

std::optional<boost::json::object> pythonFigures() {
    const std::string command =
        fmt::format("/usr/bin/python3 '{}/bench/omemo_send_sessionmanager_bench.py'", VELKIN_SOURCE_DIR);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (pclose(pipe) != 0) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(out, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
}

std::optional<double> number(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_number<double>();
}

}  // namespace
}  // namespace velkin

int main(int argc, char** argv) {
    using namespace velkin;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    auto build = recorder.medians.find("BuildEncrypted");
    auto write = recorder.medians.find("ReplaceFile");
    if (build == recorder.medians.end() || write == recorder.medians.end()) return 0;
    const SendFixture& f = fixture();
    const Median b = build->second, w = write->second;
    auto textRun = recorder.medians.find("StateText");
    const Median made = textRun == recorder.medians.end() ? Median{} : textRun->second;
    auto unsavedRun = recorder.medians.find("EncryptUnsaved");
    const Median unsaved = unsavedRun == recorder.medians.end() ? Median{} : unsavedRun->second;
    auto perSecond = [](double micros) { return micros > 0 ? 1e6 / micros : 0.0; };

    const SaveBytes written = saveBytes(fixture());
    constexpr double goalCPU = 200;  // µs per send to ten devices, its durable save included
    std::printf("\nOne OMEMO 2 message to %d established, trusted devices of one contact; state file %ju bytes "
                "(%s, %d cached texts) in %s. Median of three runs each.\n",
                contactDevices, f.fileSize, f.state->sealed() ? "sealed" : "in the clear", cachedTexts,
                f.state->path().parent_path().c_str());
    std::printf("\nWhat a send costs, its durable save included: %.1f µs CPU, %.1f µs wall, %.0f bytes written "
                "with the state file at %ju bytes (the %d sessions it moves on: %zu bytes; %.0fx); goal at most %.0f "
                "µs CPU: %s\n",
                b.cpuMicros, b.wallMicros, written.perSend, written.file, contactDevices, written.changed,
                written.changed > 0 ? written.perSend / static_cast<double>(written.changed) : 0.0, goalCPU,
                b.cpuMicros <= goalCPU ? "met" : "missed");
    std::printf("%-48s %12s %12s %12s\n", "", "per second", "µs (wall)", "µs (CPU)");
    std::printf("%-48s %12.0f %12.1f %12.1f\n", "(1) buildEncrypted, save included", perSecond(b.wallMicros),
                b.wallMicros, b.cpuMicros);
    std::printf("%-48s %12.0f %12.1f %12.1f\n", "(2) replaceFile of the same size", perSecond(w.wallMicros),
                w.wallMicros, w.cpuMicros);
    std::printf("%-48s %12.0f %12.1f %12.1f\n", "(2b) the state's text made and sealed", perSecond(made.cpuMicros),
                made.wallMicros, made.cpuMicros);
    std::printf("%-48s %12.0f %12.1f %12.1f\n", "(3) buildEncrypted without the save", perSecond(unsaved.cpuMicros),
                unsaved.wallMicros, unsaved.cpuMicros);

    auto python = pythonFigures();
    std::optional<double> theirs, theirsCPU;
    if (python) {
        theirs = number(*python, "encrypt_10_devices");
        theirsCPU = number(*python, "encrypt_10_devices_cpu");
    }
    if (theirs) {
        std::printf("%-48s %12.0f %12.1f %12.1f\n", "(4) python3-omemo SessionManager.encrypt", *theirs,
                    perSecond(*theirs), theirsCPU ? perSecond(*theirsCPU) : 0.0);
    } else {
        std::printf("(4) python3-omemo figures unavailable (are python3-omemo and python3-twomemo installed?)\n");
    }

    auto steps = recorder.medians.find("RatchetSteps");
    if (steps != recorder.medians.end()) {
        auto share = [&](double micros) { return unsaved.cpuMicros > 0 ? 100 * micros / unsaved.cpuMicros : 0.0; };
        std::printf("\nWhere (3) goes, CPU per message (measured on its own, as a share of (3))\n");
        std::printf("  the payload and its 10 ratchet steps           %12.1f µs %6.0f%%\n", steps->second.cpuMicros,
                    share(steps->second.cpuMicros));
    }

    std::printf("\nGoals\n");
    std::printf("  (1) CPU per send, save included: %8.1f µs   (goal: at most %.0f µs)\n", b.cpuMicros, goalCPU);
    std::printf("  (1) bytes written per send:      %8.0f      (%.0fx the %zu bytes of the sessions it changes)\n",
                written.perSend, written.changed > 0 ? written.perSend / static_cast<double>(written.changed) : 0.0,
                written.changed);
    std::printf("  (3) CPU per message, unsaved: %8.1f µs   (goal: at most 50 µs; the cryptography alone)\n",
                unsaved.cpuMicros);
    if (theirs && theirsCPU) {
        std::printf("  (3) vs (4), CPU per message: %7.1fx     (goal: at least 50x)\n",
                    unsaved.cpuMicros > 0 ? perSecond(*theirsCPU) / unsaved.cpuMicros : 0.0);
    }
    std::printf("  (1) vs (2), per second:      %7.2fx     (goal: at least 0.5x: the state write, not the crypto, is "
                "the limit)\n",
                b.wallMicros > 0 ? w.wallMicros / b.wallMicros : 0.0);
    return 0;
}
