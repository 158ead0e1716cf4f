// Figures of the message history on this machine, plain and sealed, with the engine's own
// cache size: append latency with 8 writers, Load(2000) on large files (cold after the page
// cache is dropped, beside reading just the last 2000 records' bytes cold), search over 10^5
// and 10^6 messages in 50 conversations (against SQLite's trigram full-text index on the same
// messages and memmem over their text on every core, with the index's memory and its bound), and append
// latency while searches run. Dropping the page cache needs root; otherwise the files are let
// go one by one.
//   history_bench            the full run (a few minutes, some GB of disk under $TMPDIR)
//   history_bench --quick    a tenth of the sizes, to see that it works
//   history_bench load ...   only some parts: key, append, load, startup, memory, search
// "startup" starts velkin-server over 30 open chats of 20,000 stored messages each, from its
// exec to its first snapshot over HTTP, and the engine's App in this process to its first
// snapshot, beside the same 30 loads one after another; "memory" gives the resident size of
// the engine's process idle with -demo (beside it on an empty data folder) and the heap an open
// chat takes (beside the engine's on an empty store, the same messages held in lists alone, and
// the goal) with velkin-server's resident memory per chat over the same folder beside it, also
// once a message has arrived in each chat, for files of 2,000, 20,000 and 200,000 messages,
// with what the duplicate check on the arriving message costs. The search part leads each size
// with the first search after a start: velkin-server's over HTTP and this process's after
// opening the store, each with its process's resident memory beside the bound (the cache
// setting and 64 MB).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef VELKIN_BENCH_SQLITE
#include <sqlite3.h>
#endif

#include "accounts/conn.h"
#include "accounts/conversations.h"
#include "bench/engine_child.h"
#include "core/app.h"
#include "core/secrets.h"
#include "core/store.h"
#include "history/compact_keys.h"
#include "history/history.h"
#include "history/search.h"
#include "platform/utf8.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long rssMiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
    }
    std::fclose(f);
    return kb / 1024;
}

const char* const commonWords[] = {
    "the", "and", "you", "that", "was", "for", "are", "with", "his", "they", "this", "have", "from", "one", "had",
    "word", "but", "not", "what", "all", "were", "when", "your", "can", "said", "there", "use", "each", "which",
    "she", "how", "their", "will", "other", "about", "out", "many", "then", "them", "these", "some", "her", "would",
    "make", "like", "him", "into", "time", "has", "look", "two", "more", "write", "see", "number", "way", "could",
    "people", "than", "first", "water", "been", "call", "who", "oil", "its", "now", "find", "long", "down", "day",
    "did", "get", "come", "made", "may", "part", "lunch", "meeting", "tomorrow", "build", "server", "deploy",
    "weekend", "train", "ticket", "photo", "Berlin", "Paris", "release", "review", "bug", "fixed", "ready",
};

// Messages as a chat produces them: bodies of 80 to 400 bytes, "coffee" in about 5% of them,
// "machine" in 2%, "zebra" in 0.1%; a patch after 5% of them and an archive copy of 2%.
struct Generator {
    std::mt19937_64 rng{1234};
    std::string body() {
        const std::size_t want = 80 + rng() % 320;
        std::string b;
        while (b.size() < want) {
            const auto r = rng() % 1000;
            if (r < 10) {
                b += "coffee ";
            } else if (r < 14) {
                b += "machine ";
            } else if (r == 500 && rng() % 4 == 0) {
                b += "zebra ";
            } else {
                b += commonWords[rng() % std::size(commonWords)];
                b += ' ';
            }
        }
        return b;
    }
};

struct Conv {
    std::string jid;
};

void fillConversation(History& h, Generator& g, const std::string& jid, std::size_t count, std::int64_t base) {
    for (std::size_t i = 0; i < count; ++i) {
        Msg m;
        m.Body = g.body();
        const bool out = g.rng() % 2 == 0;
        m.Out = out;
        m.From = out ? "Me" : "Peer";
        m.FromJID = out ? "me@example.org/velkin" : jid + "/phone";
        m.TS = Time::unixMilli(base + static_cast<std::int64_t>(i) * 60000 + static_cast<std::int64_t>(g.rng() % 1000));
        m.ID = fmt::format("{:x}-{}", g.rng(), i);
        m.MID = fmt::format("{:x}", g.rng());
        m.UID = fmt::format("{:016x}", g.rng());
        h.Append("acct1", jid, "chat", "Peer", m);
        const auto r = g.rng() % 100;
        if (r < 5) {
            h.AppendPatch("acct1", jid, "chat", "Peer",
                          MsgPatch{.UID = m.UID, .Body = m.Body, .Edited = false, .Deleted = false,
                                   .Reactions = {{"\xF0\x9F\x91\x8D", {"peer@example.org"}}}, .Status = "seen"});
        } else if (r < 7) {
            h.Append("acct1", jid, "chat", "Peer", m);  // the archive's copy
        }
    }
}

// The engine's own cache size: a larger one would hide the re-reads it makes.
const std::size_t engineCache = HistoryOptions{}.cacheBytes;

HistoryOptions options(std::size_t cacheBytes = engineCache) {
    HistoryOptions o;
    o.credentials = std::make_shared<MemoryCredentials>();
    o.cacheBytes = cacheBytes;
    return o;
}

constexpr std::string_view pass = "benchmark passphrase";

std::unique_ptr<History> openStore(const fs::path& dir, bool sealed, std::size_t cacheBytes = engineCache) {
    auto h = History::OpenHistory(dir, Remembering::notAllowed, options(cacheBytes));
    if (!h->Status().configured) {
        if (!(sealed ? h->Setup(pass, Remembering::notAllowed) : h->SetupPlain())) std::abort();
    } else if (sealed && !h->Unlock(pass)) {
        std::abort();
    }
    return h;
}

const char* mode(bool sealed) { return sealed ? "sealed" : "plain "; }

// Takes the folder's files out of the page cache, so the next read is cold: the whole cache
// dropped when this runs as root, otherwise each file let go with posix_fadvise (which drops
// only pages nobody else maps). Says which it did.
const char* dropCache(const fs::path& dir) {
    ::sync();
    if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
        const bool done = std::fputs("1", f) >= 0;
        if (std::fclose(f) == 0 && done) return "page cache dropped";
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::fdatasync(fd);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    return "files let go with posix_fadvise";
}

void argon2Figure() {
    testing::TempDir dir;
    auto h = History::OpenHistory(dir.path(), Remembering::notAllowed, options());
    const auto start = Clock::now();
    if (!h->Setup(pass, Remembering::notAllowed)) std::abort();
    std::printf("key derivation   Argon2id 3 passes, 64 MiB, 4 lanes: %.0f ms per setup or unlock\n", msSince(start));
}

// 8 writers, each on its own conversation, all through the one lock.
std::vector<double> appendLatencies(History& h, int threads, int perThread, std::atomic<bool>* stop = nullptr) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Generator g;
            g.rng.seed(static_cast<unsigned>(t) * 7 + 1);
            const std::string jid = fmt::format("writer{}@example.org", t);
            for (int i = 0; i < perThread && !(stop && stop->load()); ++i) {
                Msg m;
                m.Body = g.body();
                m.From = "Peer";
                m.FromJID = jid + "/x";
                m.TS = Time::now();
                m.ID = fmt::format("{:x}", g.rng());
                m.UID = fmt::format("{:016x}", g.rng());
                const auto start = Clock::now();
                h.Append("acct1", jid, "chat", "Peer", m);
                lat[static_cast<std::size_t>(t)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    pool.clear();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    return all;
}

void appendFigures(bool quick) {
    for (bool sealed : {false, true}) {
        testing::TempDir dir;
        auto h = openStore(dir.path(), sealed);
        const int per = quick ? 500 : 2500;
        const auto start = Clock::now();
        auto lat = appendLatencies(*h, 8, per);
        const double total = msSince(start);
        std::printf("append %s     8 threads x %d: p50 %.1f us, p99 %.1f us, max %.0f us; %.0f appends/s\n",
                    mode(sealed), per, percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 1.0),
                    static_cast<double>(lat.size()) / total * 1000);
    }
}

// The anchor for Load(2000): the bytes of the file's last 2000 records read with one pread
// after the page cache was dropped. Where they begin is found beforehand by walking the frame
// headers (a 4-byte big-endian length before each record), not timed.
double tailReadMs(const fs::path& dir, std::size_t records) {
    fs::path file;
    for (const auto& e : fs::directory_iterator(dir / "history")) {
        if (e.path().extension() == ".log") file = e.path();
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<off_t> starts;
    const off_t size = static_cast<off_t>(fs::file_size(file));
    for (off_t pos = 0; pos + 4 <= size;) {
        unsigned char h[4];
        if (::pread(fd, h, 4, pos) != 4) break;
        starts.push_back(pos);
        pos += 4 + ((off_t(h[0]) << 24) | (off_t(h[1]) << 16) | (off_t(h[2]) << 8) | off_t(h[3]));
    }
    const off_t from = starts.size() > records ? starts[starts.size() - records] : 0;
    (void)dropCache(dir);
    std::string buf(static_cast<std::size_t>(size - from), '\0');
    const auto start = Clock::now();
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), from);
    const double ms = msSince(start);
    ::close(fd);
    return n < 0 ? 0 : ms;
}

void loadFigures(bool quick) {
    for (bool sealed : {false, true}) {
        for (std::size_t size : {std::size_t(2000), std::size_t(20000), std::size_t(200000)}) {
            if (quick) size /= 10;
            testing::TempDir dir;
            {
                auto h = openStore(dir.path(), sealed);
                Generator g;
                fillConversation(*h, g, "peer@example.org", size, 1700000000000);
            }
            std::uintmax_t bytes = 0;
            for (const auto& e : fs::directory_iterator(dir.path() / "history")) {
                if (e.path().extension() == ".log") bytes += e.file_size();
            }
            // Cold and first loads: the median of three, each by a store of its own.
            const char* how = "";
            std::vector<double> colds;
            std::vector<double> firsts;
            std::vector<double> tails;
            std::unique_ptr<History> h;
            for (int i = 0; i < 3; ++i) {
                how = dropCache(dir.path());
                h = openStore(dir.path(), sealed);
                auto start = Clock::now();
                (void)h->Load("acct1", "peer@example.org", 2000);
                colds.push_back(msSince(start));
                auto again = openStore(dir.path(), sealed);
                start = Clock::now();
                (void)again->Load("acct1", "peer@example.org", 2000);
                firsts.push_back(msSince(start));
                tails.push_back(tailReadMs(dir.path(), 2000));
            }
            const double cold = percentile(colds, 0.5);
            const double firstWarm = percentile(firsts, 0.5);
            const double tail = percentile(tails, 0.5);
            auto msgs = h->Load("acct1", "peer@example.org", 2000);
            auto start = Clock::now();
            std::vector<double> warm;
            for (int i = 0; i < 20; ++i) {
                start = Clock::now();
                msgs = h->Load("acct1", "peer@example.org", 2000);
                warm.push_back(msSince(start));
            }
            // The same call with no room in the cache: it reads the file (its end) every time.
            auto uncached = openStore(dir.path(), sealed, 1);
            std::vector<double> every;
            for (int i = 0; i < 3; ++i) {
                start = Clock::now();
                (void)uncached->Load("acct1", "peer@example.org", 2000);
                every.push_back(msSince(start));
            }
            std::printf("Load(2000) %s %6zu messages (%5.1f MB): cold %7.1f ms (%s; reading the last 2000 records' "
                        "bytes cold: %5.2f ms, %.1fx its time), first load with the file in the page cache %7.1f ms, "
                        "then %5.2f ms (reading the file's end each time: %7.1f ms, %.0fx)\n",
                        mode(sealed), size, static_cast<double>(bytes) / 1e6, cold, how, tail, cold / tail, firstWarm,
                        percentile(warm, 0.5), percentile(every, 0.5), percentile(every, 0.5) / percentile(warm, 0.5));
        }
    }
}

// ---- start-up and memory ----

// The heap in use, in bytes: what the App holds, without the pages malloc keeps for later.
// The heap's bytes in use: those of its arenas and those of the large blocks malloc maps on
// their own (from 128 KiB at first), such as a big set's vector.
std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A data folder with one account (not enabled: nothing connects) whose `chats` tabs each have
// a plain history file of `perChat` messages; without the tabs, only the files.
enum class Tabs { open, none };
struct StartupFolder {
    testing::TempDir dir;
    std::vector<std::string> jids;
    StartupFolder(std::size_t chats, std::size_t perChat, Tabs tabs = Tabs::open) {
        auto store = OpenStoreAt(dir.path(), memSecrets());
        if (!store) std::abort();
        if (!(*store)->UpsertAccount(Account{.ID = "acct1", .JID = "me@example.org"})) std::abort();
        Settings settings = (*store)->Settings();
        settings.Tabs.emplace();
        for (std::size_t c = 0; c < chats; ++c) {
            jids.push_back(fmt::format("peer{}@example.org", c));
            if (tabs == Tabs::open) settings.Tabs->push_back(TabRef{.Account = "acct1", .JID = jids.back(), .Kind = "chat"});
        }
        if (!(*store)->SetSettings(settings)) std::abort();
        auto h = openStore(dir.path(), false);
        Generator g;
        for (std::size_t c = 0; c < chats; ++c) {
            fillConversation(*h, g, jids[c], perChat, 1700000000000 + static_cast<std::int64_t>(c) * 7);
        }
    }
};

// The real engine over a data folder, as a user starts it: from its exec to its first snapshot
// over HTTP, and its resident memory then (and a second later, once it has settled).
struct Process {
    std::unique_ptr<bench::EngineChild> engine;  // still running, for what is asked of it next
    std::string error;                           // why it did not come up
    double toSnapshotMs = 0;
    std::size_t snapshotBytes = 0;
    long rssKiB = 0;
    long settledKiB = 0;
};

Process startEngine(const fs::path& dir) {
    Process out;
    out.engine = bench::EngineChild::start(bench::serverBinary(), dir, {}, out.error);
    if (!out.engine) return out;
    auto snapshot = out.engine->firstSnapshot();
    if (!snapshot) {
        out.error = "no snapshot: " + out.engine->log();
        out.engine.reset();
        return out;
    }
    out.toSnapshotMs = msSince(out.engine->spawnedAt());
    out.snapshotBytes = *snapshot;
    out.rssKiB = bench::statusKiB(out.engine->pid(), "VmRSS");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    out.settledKiB = bench::statusKiB(out.engine->pid(), "VmRSS");
    return out;
}

struct Started {
    double ms = 0;
    double madeMs = 0;    // the App made (its stores opened)
    double startMs = 0;   // its accounts started: their tabs opened, each loading its messages
    double snapshotMs = 0;
    std::size_t snapshotBytes = 0;
    std::size_t heapGrowth = 0;
};

// The engine's start-up over the folder: the App made, its accounts started (their tabs
// opened, each loading its stored messages) and the first snapshot written; the chats of
// openLater are opened by the user once it runs, and the chats of arrivals see a message
// arrive (the delivery's question whether the history already holds it), before that snapshot.
Started startApp(const fs::path& dir, const std::vector<std::string>& openLater = {},
                 const std::vector<std::string>& arrivals = {}) {
    Started out;
    const std::size_t heapBefore = heapInUse();
    const auto start = Clock::now();
    auto store = OpenStoreAt(dir, memSecrets());
    if (!store) std::abort();
    auto app = App::NewApp(std::move(*store), dir, Native::no, ServerMode::no, Directory());
    out.madeMs = msSince(start);
    app->StartAll();
    if (!openLater.empty()) {
        auto conn = app->liveConn("acct1");
        if (!conn) std::abort();
        for (const std::string& jid : openLater) (*conn)->conversations().open(jid);
    }
    for (const std::string& jid : arrivals) {
        Msg arrived;
        arrived.ID = "arrived-1";
        arrived.FromJID = jid + "/phone";
        arrived.Body = "hello";
        arrived.TS = Time::now();
        (void)app->hist->Knows("acct1", jid, arrived);
    }
    out.startMs = msSince(start) - out.madeMs;
    const std::string snapshot = app->Snapshot();
    out.ms = msSince(start);
    out.snapshotMs = out.ms - out.madeMs - out.startMs;
    out.snapshotBytes = snapshot.size();
    out.heapGrowth = heapInUse() - std::min(heapInUse(), heapBefore) - snapshot.capacity();
    app->Close();
    return out;
}

// The anchor: the same conversations loaded one after another by a store of their own.
double loadsOneAfterAnother(const StartupFolder& folder) {
    auto h = openStore(folder.dir.path(), false);
    const auto start = Clock::now();
    for (const std::string& jid : folder.jids) (void)h->Load("acct1", jid, 2000);
    return msSince(start);
}

// What start-up asks of the store: the same conversations read side by side.
double loadsSideBySide(const StartupFolder& folder) {
    auto h = openStore(folder.dir.path(), false);
    const auto start = Clock::now();
    (void)h->LoadMany("acct1", folder.jids, 2000);
    return msSince(start);
}

void startupFigures(bool quick) {
    const std::size_t perChat = quick ? 2000 : 20000;
    StartupFolder folder(30, perChat);
    for (const bool cold : {true, false}) {
        const char* how = cold ? dropCache(folder.dir.path()) : "files in the page cache";
        const Started started = startApp(folder.dir.path());
        if (cold) (void)dropCache(folder.dir.path());
        const double anchor = loadsOneAfterAnother(folder);
        if (cold) (void)dropCache(folder.dir.path());
        const double sideBySide = loadsSideBySide(folder);
        if (cold) (void)dropCache(folder.dir.path());
        const Process process = startEngine(folder.dir.path());
        std::printf("start-up, 30 open chats x %zu messages, to the first snapshot (%s):\n", perChat, how);
        if (process.engine) {
            std::printf("  velkin-server from exec to its first snapshot over HTTP: %7.1f ms (%.2f MB read), %.2fx the "
                        "30 loads one after another\n",
                        process.toSnapshotMs, static_cast<double>(process.snapshotBytes) / 1e6,
                        process.toSnapshotMs / anchor);
        } else {
            std::printf("  velkin-server did not come up: %s\n", process.error.c_str());
        }
        std::printf("  the App in this process: %7.1f ms (App %.1f, accounts %.1f of which the store's LoadMany alone "
                    "takes %.1f, snapshot %.1f), snapshot %.2f MB, %.2fx the 30 loads\n",
                    started.ms, started.madeMs, started.startMs, sideBySide, started.snapshotMs,
                    static_cast<double>(started.snapshotBytes) / 1e6, started.ms / anchor);
        std::printf("  the 30 Load(2000) one after another (the anchor): %7.1f ms\n", anchor);
    }
}

// The engine's own process: resident memory once it has settled, with -demo and on an empty
// data folder (the anchor). It is the velkin-server of this build; -1 when there is none, -2
// when it did not stay up.
long serverRssKiB(const std::vector<std::string>& args, const fs::path& dataDir) {
    const fs::path server = bench::serverBinary();
    if (!fs::exists(server)) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("JABBER_DATA_DIR", dataDir.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(server.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(server.c_str(), argv.data());
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    long kb = -2;
    if (FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
        }
        std::fclose(f);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return kb;
}

// The heap the open chats' messages take by themselves: the same loads as start-up's, put into
// conversation lists, with the store closed.
struct ListHeap {
    double perChat = 0;
    double perMessage = 0;
};
ListHeap messagesInLists(const StartupFolder& folder) {
    std::vector<MsgList> lists;
    lists.reserve(folder.jids.size());
    const std::size_t before = heapInUse();
    {
        auto h = openStore(folder.dir.path(), false);
        std::vector<std::vector<Msg>> loaded = h->LoadMany("acct1", folder.jids, 2000);
        h.reset();
        for (auto& msgs : loaded) lists.push_back(msgList(std::move(msgs)));
    }
    std::size_t count = 0;
    for (const auto& list : lists) count += list.size();
    const double grown = static_cast<double>(heapInUse() - std::min(heapInUse(), before));
    // The store and the loaded vectors are gone by now: what grew is the lists and their strings.
    return {grown / static_cast<double>(lists.size()), count ? grown / static_cast<double>(count) : 0};
}

// What the duplicate check costs on a chat's file of this many messages, plain and sealed (the
// engine's cache, the file not read whole): the first question (which reads the file to make
// the ids' fingerprints), a new id (the usual answer, beside which the others are given), and a
// real duplicate of the newest message (found among the newest records, read backwards) and of
// the oldest (the whole file looked through, as for the one new id in about 2^fingerprintBits
// whose fingerprint matches a stored one). Medians of five.
void duplicateCheckFigures(std::size_t perChat) {
    for (const bool sealed : {false, true}) {
        testing::TempDir dir;
        const std::string jid = "peer@example.org";
        auto h = openStore(dir.path(), sealed);
        Generator g;
        fillConversation(*h, g, jid, perChat, 1700000000000);
        const std::vector<Msg> all = h->All("acct1", jid);
        const Msg oldest = all.front();
        const Msg newest = all.back();
        h = openStore(dir.path(), sealed);
        auto timed = [&](const Msg& m, bool known) {
            std::vector<double> us;
            for (int i = 0; i < 5; ++i) {
                const auto start = Clock::now();
                if (h->Knows("acct1", jid, m) != known) std::abort();
                us.push_back(msSince(start) * 1000);
            }
            std::sort(us.begin(), us.end());
            return us[2];
        };
        Msg fresh;
        fresh.ID = "never-seen";
        fresh.FromJID = jid + "/phone";
        fresh.TS = Time::now();
        const auto start = Clock::now();
        (void)h->Knows("acct1", jid, fresh);
        const double firstMs = msSince(start);
        const double freshUs = timed(fresh, false);
        const double newestUs = timed(newest, true);
        const double oldestUs = timed(oldest, true);
        std::printf("  duplicate check on a file of %zu messages (%s): first question %.1f ms (reads the file once); a "
                    "new id %.2f us; a duplicate of the newest message %.1f us (%.0fx), of the oldest %.2f ms (%.0fx; "
                    "the same for the one new id in about %u whose fingerprint matches a stored one)\n",
                    perChat, mode(sealed), firstMs, freshUs, newestUs, newestUs / freshUs, oldestUs / 1000,
                    oldestUs / freshUs, 1u << CompactKeys::fingerprintBits);
    }
}

void memoryFigures(bool quick) {
    testing::TempDir empty;
    testing::TempDir demoData;
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    const long demo = serverRssKiB({"-demo", "-open", "none", "-addr", fmt::format("127.0.0.1:{}", port)}, demoData.path());
    const long bare =
        serverRssKiB({"-open", "none", "-share-addr", "off", "-addr", fmt::format("127.0.0.1:{}", port + 1)}, empty.path());
    if (demo == -1 || bare == -1) {
        std::printf("memory: no velkin-server in this build folder (build it)\n");
    } else if (demo < 0 || bare < 0) {
        std::printf("memory: velkin-server did not stay up (is port %d or %d taken?)\n", port, port + 1);
    } else {
        std::printf("memory, idle with -demo: %.1f MB resident (the engine on an empty data folder: %.1f MB; %.2fx)\n",
                    static_cast<double>(demo) / 1024, static_cast<double>(bare) / 1024,
                    static_cast<double>(demo) / static_cast<double>(bare));
    }
#ifdef VELKIN_BUILD_TYPE
    const char* build = VELKIN_BUILD_TYPE;
#else
    const char* build = "unknown";
#endif
    constexpr double goalMB = 1.5;
    std::printf("memory per open chat: %s build, 30 chats open at start-up, each holding the newest 2000 of its "
                "stored messages (bodies of 80 to 400 bytes); heap in use (mallinfo2) after the first snapshot, less "
                "the engine's on an empty store, and velkin-server's RSS over the same folder a second after its "
                "first snapshot, less its own on an empty store; sizeof(Msg) %zu bytes; goal %.1f MB\n",
                build, sizeof(Msg), goalMB);
    // What the user's process holds beside the heap: velkin-server's resident memory over each
    // folder once it has settled after its first snapshot, less its own over the empty folder.
    StartupFolder emptyFolder(0, 0);
    Process emptyEngine = startEngine(emptyFolder.dir.path());
    const long emptyKiB = emptyEngine.engine ? emptyEngine.settledKiB : 0;
    if (!emptyEngine.engine) std::printf("  velkin-server did not come up: %s\n", emptyEngine.error.c_str());
    emptyEngine.engine.reset();  // not running beside what is measured next
    // The largest files in 3 chats only, to keep the folder's size and the time to write it sane.
    const std::pair<std::size_t, std::size_t> sizes[] = {{2000, 30}, {20000, 30}, {200000, 3}};
    for (auto [perChat, chats] : sizes) {
        if (quick) perChat /= 10;
        const bool allLines = chats == 30;
        StartupFolder folder(chats, perChat);
        StartupFolder none(0, 0);
        const Started base = startApp(none.dir.path());
        const auto count = static_cast<double>(chats);
        const double held = static_cast<double>(std::min(perChat, std::size_t(2000)));
        const std::string inChats = allLines ? "" : fmt::format(" ({} chats)", chats);
        const Started started = startApp(folder.dir.path());
        const double grown = static_cast<double>(started.heapGrowth - std::min(started.heapGrowth, base.heapGrowth));
        const double perOpen = grown / count / 1e6;
        const ListHeap lists = messagesInLists(folder);
        std::printf("  its file holding %6zu messages%s: %.2f MB of heap per chat, %.0f bytes per message held "
                    "(the engine on an empty store: %.2f MB; the same messages alone in %zu lists: %.2f MB per "
                    "chat, %.0f bytes per message); %.2fx the goal\n",
                    perChat, inChats.c_str(), perOpen, grown / count / held, static_cast<double>(base.heapGrowth) / 1e6,
                    chats, lists.perChat / 1e6, lists.perMessage, perOpen / goalMB);
        if (emptyKiB > 0) {
            const Process process = startEngine(folder.dir.path());
            if (process.engine) {
                const double perChatRss =
                    static_cast<double>(std::max(0L, process.settledKiB - emptyKiB)) * 1024 / count / 1e6;
                std::printf("  its file holding %6zu messages%s, velkin-server's RSS: %.1f MB once settled (%.1f MB on "
                            "an empty store), %.2f MB per chat beside the heap's %.2f MB; %.2fx the goal\n",
                            perChat, inChats.c_str(), static_cast<double>(process.settledKiB) * 1024 / 1e6,
                            static_cast<double>(emptyKiB) * 1024 / 1e6, perChatRss, perOpen, perChatRss / goalMB);
            } else {
                std::printf("  velkin-server did not come up: %s\n", process.error.c_str());
            }
        }
        if (allLines) {
            // The same chats opened by the user after start-up (each loading on its own).
            StartupFolder closed(chats, perChat, Tabs::none);
            const Started later = startApp(closed.dir.path(), closed.jids);
            const double laterPerOpen =
                static_cast<double>(later.heapGrowth - std::min(later.heapGrowth, base.heapGrowth)) / count / 1e6;
            std::printf("  its file holding %6zu messages, the chat opened after start-up: %.2f MB of heap per chat; "
                        "%.2fx the goal\n",
                        perChat, laterPerOpen, laterPerOpen / goalMB);
        }
        // A message arriving in each: its duplicate check reads the chat's file once, and keeps
        // a short fingerprint of each id of its newest messages.
        const Started arrived = startApp(folder.dir.path(), {}, folder.jids);
        const double arrivedPerOpen =
            static_cast<double>(arrived.heapGrowth - std::min(arrived.heapGrowth, base.heapGrowth)) / count / 1e6;
        std::printf("  its file holding %6zu messages%s, after a message arrives in each chat: %.2f MB of heap per "
                    "chat (%.3f MB more than before it); %.2fx the goal\n",
                    perChat, inChats.c_str(), arrivedPerOpen, arrivedPerOpen - perOpen, arrivedPerOpen / goalMB);
        if (perChat == (quick ? 2000u : 20000u)) duplicateCheckFigures(perChat);
    }
}

struct Query {
    const char* text;
    const char* what;
};
const Query queries[] = {
    {"zebra", "rare word"},
    {"coffee", "common word"},
    {"Coffee MACHINE", "two words"},
    {"the coffee", "two words"},
    {"machine ready", "two words"},
    {"zebra photo", "two words"},
    {"the", "very common"},
    {"xylophone", "no match"},
};

#ifdef VELKIN_BENCH_SQLITE
// The peer: SQLite's full-text index over the same messages with the trigram tokenizer (so it
// matches substrings, as our search does), answering the newest 2000 matches in insertion
// order (rowid, which it keeps indexed).
struct Sqlite {
    sqlite3* db = nullptr;
    explicit Sqlite(const fs::path& file) {
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE VIRTUAL TABLE m USING fts5(body, sender, ts UNINDEXED, tokenize='trigram')", nullptr,
                     nullptr, nullptr);
    }
    ~Sqlite() { sqlite3_close(db); }
    void fill(History& h, const std::vector<std::string>& jids) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO m(body, sender, ts) VALUES(?, ?, ?)", -1, &ins, nullptr);
        for (const auto& jid : jids) {
            for (const Msg& m : h.All("acct1", jid)) {
                sqlite3_bind_text(ins, 1, m.Body.data(), static_cast<int>(m.Body.size()), SQLITE_STATIC);
                sqlite3_bind_text(ins, 2, m.From.data(), static_cast<int>(m.From.size()), SQLITE_STATIC);
                sqlite3_bind_int64(ins, 3, m.TS.unixNano());
                sqlite3_step(ins);
                sqlite3_reset(ins);
            }
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    std::size_t search(const std::vector<std::string>& terms) {
        std::string match;
        for (const auto& t : terms) match += (match.empty() ? "\"" : " \"") + t + "\"";
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT ts FROM m WHERE m MATCH ? ORDER BY rowid DESC LIMIT 2000", -1, &q, nullptr);
        sqlite3_bind_text(q, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        std::size_t n = 0;
        while (sqlite3_step(q) == SQLITE_ROW) ++n;
        sqlite3_finalize(q);
        return n;
    }
};
#endif

// The scan limit: every message's lower-cased body and sender, a line each, one text per
// conversation, searched with memmem for the longest term (the others tried where it occurs)
// on one thread per core, counting every match.
struct TextScan {
    std::vector<std::string> texts;
    explicit TextScan(History& h, const std::vector<std::string>& jids) {
        for (const auto& jid : jids) {
            std::string& t = texts.emplace_back();
            for (const Msg& m : h.All("acct1", jid)) {
                if (!matchAll({}, m)) continue;
                t += toLower(m.Body);
                t += ' ';
                t += toLower(m.From);
                t += ' ';
                t += toLower(m.Real());
                t += '\n';
            }
        }
    }
    std::size_t search(std::vector<std::string> terms) const {
        std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> total{0};
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                std::size_t n = 0;
                for (std::size_t i; (i = next++) < texts.size();) {
                    const std::string& text = texts[i];
                    const char* at = text.data();
                    const char* const end = text.data() + text.size();
                    while (const void* hit =
                               memmem(at, static_cast<std::size_t>(end - at), terms[0].data(), terms[0].size())) {
                        const char* p = static_cast<const char*>(hit);
                        const char* from = p;
                        while (from > text.data() && from[-1] != '\n') --from;
                        const char* to =
                            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                        if (to == nullptr) to = end;
                        const std::string_view line(from, static_cast<std::size_t>(to - from));
                        bool all = true;
                        for (const auto& term : terms) all = all && line.find(term) != std::string_view::npos;
                        n += all ? 1 : 0;
                        at = to;
                    }
                }
                total += n;
            });
        }
        pool.clear();
        return total;
    }
};

// The median time of seven runs of work, in ms.
template <class Work>
double medianOf7(Work&& work) {
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(msSince(start));
    }
    return percentile(times, 0.5);
}

// What the first search after a start may take, and the bound on the process's memory: the
// history's cache setting and 64 MB more.
constexpr double firstSearchGoalMs = 500;
std::size_t rssBoundMiB() { return (engineCache + 64'000'000) >> 20; }

// From here VmHWM counts anew.
void resetPeakRss() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// The first search of velkin-server started over the folder (unlocked first when sealed),
// over HTTP as the page asks it, with the process's resident memory beside the bound.
void engineFirstSearch(const fs::path& dir, bool sealed) {
    Process process = startEngine(dir);
    if (!process.engine) {
        std::printf("  velkin-server did not come up: %s\n", process.error.c_str());
        return;
    }
    std::string unlocked;
    if (sealed) {
        const auto start = Clock::now();
        auto done = process.engine->request("POST", "/api/history/unlock", fmt::format("{{\"pass\":\"{}\"}}", pass));
        if (!done || done->status != 200) {
            std::printf("  velkin-server did not unlock the history: %s\n", done ? done->body.c_str() : "no answer");
            return;
        }
        unlocked = fmt::format(", unlocked in {:.0f} ms before it", msSince(start));
    }
    const auto start = Clock::now();
    auto found = process.engine->request("POST", "/api/search", R"({"q":"coffee"})");
    const double ms = msSince(start);
    if (!found || found->status != 200) {
        std::printf("  velkin-server's search did not answer 200: %s\n", found ? found->body.c_str() : "no answer");
        return;
    }
    std::size_t hits = 0;
    for (auto at = found->body.find("{\"account\":"); at != std::string::npos; at = found->body.find("{\"account\":", at + 1))
        ++hits;
    const long peak = bench::statusKiB(process.engine->pid(), "VmHWM") >> 10;
    std::printf("  velkin-server's first search after its start (POST /api/search, %zu hits; %.0f ms from exec to its "
                "first snapshot%s): %.0f ms (goal <= %.0f ms: %s); its RSS at most %ld MiB, %ld MiB after, %ld MiB "
                "once started (bound %zu MiB: %s)\n",
                hits, process.toSnapshotMs, unlocked.c_str(), ms, firstSearchGoalMs,
                ms <= firstSearchGoalMs ? "met" : "missed", peak,
                bench::statusKiB(process.engine->pid(), "VmRSS") >> 10, process.settledKiB >> 10, rssBoundMiB(),
                static_cast<std::size_t>(peak) <= rssBoundMiB() ? "within" : "over");
}

void searchFigures(bool quick) {
#ifdef VELKIN_BUILD_TYPE
    const char* build = VELKIN_BUILD_TYPE;
#else
    const char* build = "unknown";
#endif
    std::printf("search: %u cores, the engine's cache of %zu MiB, %s build, median of 7 warm runs; anchors from the "
                "same run: SQLite FTS5 (trigram, newest 2000 by rowid) and memmem over the lower-cased text on %u "
                "threads (every match)\n",
                std::thread::hardware_concurrency(), engineCache >> 20, build, std::thread::hardware_concurrency());
    for (std::size_t perConv : {std::size_t(2000), std::size_t(20000)}) {
        if (quick) perConv /= 10;
        for (bool sealed : {false, true}) {
            testing::TempDir dir;
            std::vector<std::string> jids;
            for (int c = 0; c < 50; ++c) jids.push_back(fmt::format("peer{}@example.org", c));
            auto start = Clock::now();
            {
                auto h = openStore(dir.path(), sealed);
                Generator g;
                for (std::size_t c = 0; c < jids.size(); ++c) {
                    fillConversation(*h, g, jids[c], perConv, 1700000000000 + static_cast<std::int64_t>(c) * 7);
                }
            }
            const double filled = msSince(start);
            const std::size_t total = perConv * jids.size();
            std::printf("search %s %7zu messages in 50 conversations (written in %.1f s)\n", mode(sealed), total,
                        filled / 1000);

            engineFirstSearch(dir.path(), sealed);

            ::malloc_trim(0);  // what filling the store left behind is not the search's
            auto h = openStore(dir.path(), sealed);
            const long rssBefore = rssMiB();
            resetPeakRss();
            start = Clock::now();
            auto first = h->SearchAll(searchTerms("coffee"), savedHitLimit);
            const double firstMs = msSince(start);
            const long peak = bench::statusKiB(::getpid(), "VmHWM") >> 10;
            std::printf("  first search after opening the store in this process: %.0f ms (%zu hits; goal <= %.0f ms: "
                        "%s); RSS at most %ld MiB during it, %ld MiB after, %ld MiB before (bound: the cache setting "
                        "of %zu MiB + 64 MB = %zu MiB: %s); the index holds %.1f MB (%.0f bytes a message)\n",
                        firstMs, first.size(), firstSearchGoalMs, firstMs <= firstSearchGoalMs ? "met" : "missed", peak,
                        rssMiB(), rssBefore, engineCache >> 20, rssBoundMiB(),
                        static_cast<std::size_t>(peak) <= rssBoundMiB() ? "within" : "over",
                        static_cast<double>(h->SearchIndexBytes()) / 1e6,
                        static_cast<double>(h->SearchIndexBytes()) / static_cast<double>(total));
            const TextScan scan(*h, jids);
#ifdef VELKIN_BENCH_SQLITE
            testing::TempDir sqlDir;
            Sqlite peer(sqlDir / "fts.db");
            peer.fill(*h, jids);
#endif
            std::vector<double> twoTerm, twoTermFts;
            for (const Query& q : queries) {
                const auto terms = searchTerms(q.text);
                std::size_t hits = 0;
                const double ours = medianOf7([&] { hits = h->SearchAll(terms, savedHitLimit).size(); });
                std::size_t scanHits = 0;
                const double scanned = medianOf7([&] { scanHits = scan.search(terms); });
                std::printf("  %-16s %-12s %5zu hits: %6.2f ms; memmem %6.2f ms (%zu), ours %.2fx its time", q.text,
                            q.what, hits, ours, scanned, scanHits, ours / scanned);
                if (terms.size() == 2) twoTerm.push_back(ours);
#ifdef VELKIN_BENCH_SQLITE
                std::size_t ftsHits = 0;
                const double fts = medianOf7([&] { ftsHits = peer.search(terms); });
                std::printf("; SQLite FTS5 %6.2f ms (%zu), ours %.2fx its time", fts, ftsHits, ours / fts);
                if (terms.size() == 2) twoTermFts.push_back(fts);
#endif
                std::printf("\n");
            }
            const double median = percentile(twoTerm, 0.5);
            std::printf("  two-term queries: median %.2f ms (the index %.1f MB of the %zu MiB bound)", median,
                        static_cast<double>(h->SearchIndexBytes()) / 1e6, engineCache >> 20);
            if (!twoTermFts.empty()) {
                const double ftsMedian = percentile(twoTermFts, 0.5);
                std::printf(", SQLite FTS5 %.2f ms, ratio %.2f", ftsMedian, median / ftsMedian);
                std::printf(" (goal: <= 5 ms and <= 0.5x FTS5: %s)",
                            median <= 5 && median <= 0.5 * ftsMedian ? "met" : "missed");
            }
            std::printf("\n");

            // Appends while one thread searches without pause.
            std::atomic<bool> stop{false};
            std::atomic<int> searches{0};
            std::jthread searcher([&] {
                const auto terms = searchTerms("coffee machine");
                while (!stop) {
                    (void)h->SearchAll(terms, savedHitLimit);
                    ++searches;
                }
            });
            auto lat = appendLatencies(*h, 8, quick ? 100 : 400);
            stop = true;
            searcher.join();
            std::printf("  append while searching: p50 %.1f us, p99 %.0f us, max %.0f us (%d searches meanwhile)\n",
                        percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 1.0), searches.load());
            const double after = medianOf7([&] { (void)h->SearchAll(searchTerms("coffee machine"), savedHitLimit); });
            std::printf("  after those appends: \"coffee machine\" %.2f ms, the index holds %.1f MB\n", after,
                        static_cast<double>(h->SearchIndexBytes()) / 1e6);
        }
    }
}

}  // namespace
}  // namespace velkin

int main(int argc, char** argv) {
    bool quick = false;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            only.emplace_back(argv[i]);  // key, append, load, search
        }
    }
    auto want = [&](const char* part) { return only.empty() || std::find(only.begin(), only.end(), part) != only.end(); };
    std::printf("history figures on %u cores%s, the engine's cache of %zu MiB\n", std::thread::hardware_concurrency(),
                quick ? " (quick sizes)" : "", velkin::engineCache >> 20);
    if (want("key")) velkin::argon2Figure();
    if (want("append")) velkin::appendFigures(quick);
    if (want("load")) velkin::loadFigures(quick);
    if (want("startup")) velkin::startupFigures(quick);
    if (want("memory")) velkin::memoryFigures(quick);
    if (want("search")) velkin::searchFigures(quick);
    return 0;
}
