// What reading a chat for the AI costs beside reading it from the history alone: a 90-day
// window of a saved chat of 100,000 messages, through History::Since, then through the window
// merge with the 2,000 messages an open chat holds in memory and the transcript lines, on the
// same data in the same run. Google Benchmark prints the figures; the goal is at most 1.5
// times Since alone.
#include <benchmark/benchmark.h>

#include <random>

#include <fmt/format.h>

#include "ai/summary.h"
#include "history/history.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

constexpr std::size_t chatSize = 100'000;
constexpr std::size_t inMemory = 2'000;
const std::string account = "acct1";
const std::string peer = "peer@example.org";

struct SavedChat {
    testing::TempDir dir;
    std::unique_ptr<History> history;
    std::vector<Msg> memory;  // the newest messages, as an open chat holds them
    Time from, to;

    SavedChat() {
        HistoryOptions options;
        options.credentials = std::make_shared<MemoryCredentials>();
        history = History::OpenHistory(dir.path(), Remembering::notAllowed, options);
        if (!history->SetupPlain()) std::abort();
        std::mt19937_64 rng(7);
        // One message every two minutes: 100,000 span some 139 days, so 90 days hold about 65%.
        const Time start = Time::unix(1'700'000'000);
        for (std::size_t i = 0; i < chatSize; ++i) {
            Msg m;
            m.Out = rng() % 2 == 0;
            m.From = m.Out ? "Me" : "Peer";
            m.FromJID = m.Out ? "me@example.org/velkin" : peer + "/phone";
            m.Body = std::string(40 + rng() % 200, static_cast<char>('a' + rng() % 26));
            m.TS = start.add(std::chrono::minutes(2 * static_cast<std::int64_t>(i)));
            m.UID = fmt::format("{:016x}", rng());
            if (rng() % 20 == 0) m.setFeed("ci");
            history->Append(account, peer, "chat", "Peer", m);
            if (i >= chatSize - inMemory) memory.push_back(m);
        }
        to = start.add(std::chrono::minutes(2 * static_cast<std::int64_t>(chatSize)));
        from = to.add(-std::chrono::hours(24 * 90));
    }
};

SavedChat& chat() {
    static SavedChat saved;
    return saved;
}

void HistorySinceAlone(benchmark::State& state) {
    auto& c = chat();
    for (auto _ : state) {
        auto saved = c.history->Since(account, peer, c.from);
        benchmark::DoNotOptimize(saved);
    }
}
BENCHMARK(HistorySinceAlone)->Unit(benchmark::kMillisecond);

void WindowAlone(benchmark::State& state) {
    auto& c = chat();
    for (auto _ : state) {
        auto window = mergeWindow(c.memory, c.history->Since(account, peer, c.from), c.from, c.to);
        benchmark::DoNotOptimize(window);
    }
}
BENCHMARK(WindowAlone)->Unit(benchmark::kMillisecond);

void WindowAndTranscriptLines(benchmark::State& state) {
    auto& c = chat();
    std::size_t lines = 0;
    for (auto _ : state) {
        auto window = mergeWindow(c.memory, c.history->Since(account, peer, c.from), c.from, c.to);
        auto transcript = summaryLines(window, false);
        lines = transcript.size();
        benchmark::DoNotOptimize(transcript);
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(WindowAndTranscriptLines)->Unit(benchmark::kMillisecond);

// The lines alone, from a window made once: what the transcript adds to the merge.
void TranscriptLinesAlone(benchmark::State& state) {
    auto& c = chat();
    const auto window = mergeWindow(c.memory, c.history->Since(account, peer, c.from), c.from, c.to);
    for (auto _ : state) {
        auto transcript = summaryLines(window, false);
        benchmark::DoNotOptimize(transcript);
    }
}
BENCHMARK(TranscriptLinesAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkin
