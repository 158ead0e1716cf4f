// Publishing one live event to 1, 10 and 100 open event streams.
//  - InMemory: the hub and the streams' queues alone (streams drained between bursts, as the
//    server's writers do): what a publisher pays, which must stay small since receive threads
//    publish while holding their connection's lock. "per_subscriber" is the time of one
//    Publish divided by the number of streams; with one stream it is mostly the encoding,
//    which happens once per event whatever the number of streams.
//  - Loopback: the whole road through the HTTP server to clients reading real sockets on
//    127.0.0.1; each burst of 200 events is awaited on every client before the next.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/hub.h"
#include "platform/http/http_testing.h"
#include "platform/http/server.h"

namespace velkin {
namespace {

// A "message" event's payload of typical size.
struct MessageEvent {
    std::string account = "a1b2c3d4e5f60718", jid = "alice@example.org";
    std::string id = "1772356830123-abc", from = "Alice", fromJid = "alice@example.org/phone";
    std::string body = "Hello there, are we still on for lunch at 12:30? I booked the usual place & table.";
    Time ts = Time::date(2026, 3, 1, 10, 20, 30, 123456789, 3600);
    std::string uid = "3f2a9c04b1d7e865";
    int unread = 3;
};

void toJson(JsonWriter& w, const MessageEvent& m) {
    w.object([&] {
        w.member("account", m.account);
        w.member("jid", m.jid);
        w.key("msg");
        w.object([&] {
            w.member("id", m.id);
            w.member("from", m.from);
            w.member("fromJid", m.fromJid);
            w.member("body", m.body);
            w.member("ts", m.ts);
            w.member("uid", m.uid);
        });
        w.member("unread", m.unread);
    });
}

constexpr int burst = 200;  // below the 256 a stream may queue, so nothing is dropped

// The part of every Publish that does not depend on the number of streams.
void EncodeOnly(benchmark::State& state) {
    MessageEvent event;
    for (auto _ : state) benchmark::DoNotOptimize(Hub::frame("message", event));
}
BENCHMARK(EncodeOnly);

void InMemory(benchmark::State& state) {
    const auto streams = static_cast<std::size_t>(state.range(0));
    Hub hub;
    std::vector<std::unique_ptr<TestExchange>> pages;
    for (std::size_t i = 0; i < streams; ++i) {
        pages.push_back(std::make_unique<TestExchange>("GET", "/api/events"));
        hub.ServeSSE(pages.back()->request(), [](JsonWriter& w) { w.null(); });
    }
    MessageEvent event;
    int sinceDrain = 0;
    for (auto _ : state) {
        hub.Publish("message", event);
        if (++sinceDrain == burst) {
            state.PauseTiming();
            for (auto& p : pages) benchmark::DoNotOptimize(p->takeStreamed());
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    for (auto& p : pages) p->endStream();
    double published = double(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(published * double(streams), benchmark::Counter::kIsRate);
    state.counters["per_subscriber"] =
        benchmark::Counter(published * double(streams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(InMemory)->Arg(1)->Arg(10)->Arg(100);

// One client of the event stream, counting the frames that reach it on its own thread.
class Reader {
public:
    Reader(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        std::string_view request = "GET /api/events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~Reader() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint64_t frames() const { return frames_.load(); }

private:
    void run() {
        char chunk[65536];
        char last = 0;
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            // A frame ends with a blank line; count "\n\n" pairs, also across reads.
            std::uint64_t ends = 0;
            for (ssize_t i = 0; i < n; ++i) {
                if (chunk[i] == '\n' && last == '\n') ++ends;
                last = chunk[i];
            }
            frames_.fetch_add(ends);
        }
    }
    int fd_ = -1;
    std::thread thread_;
    std::atomic<std::uint64_t> frames_{0};
};

void Loopback(benchmark::State& state) {
    const auto streams = static_cast<std::size_t>(state.range(0));
    Hub hub;
    auto server = HttpServer::listen("127.0.0.1:0");
    if (!server || !(*server)->start([&](HttpRequest& r) { return hub.ServeSSE(r, [](JsonWriter& w) { w.null(); }); })) {
        state.SkipWithError("no loopback server");
        return;
    }
    std::vector<std::unique_ptr<Reader>> readers;
    for (std::size_t i = 0; i < streams; ++i) readers.push_back(std::make_unique<Reader>((*server)->port()));
    // False when a client has not seen n frames within 30 s (a frame lost: the run is void).
    auto allAt = [&](std::uint64_t n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            bool done = true;
            for (auto& r : readers) done = done && r->frames() >= n;
            if (done) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
    };
    // The snapshot frame is the first "\n\n" (the head ends in "\r\n\r\n").
    if (!allAt(1)) state.SkipWithError("a client got no snapshot");
    MessageEvent event;
    std::uint64_t expected = 1;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) hub.Publish("message", event);
        expected += burst;
        if (!allAt(expected)) {
            state.SkipWithError("a client missed frames");
            break;
        }
    }
    readers.clear();
    (*server)->stop();
    double delivered = double(state.iterations()) * burst * double(streams);
    state.counters["frames/s"] = benchmark::Counter(delivered, benchmark::Counter::kIsRate);
    state.counters["per_subscriber"] =
        benchmark::Counter(delivered, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Loopback)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkin
