// Incoming messages from the socket to the event stream: a peer floods one engine account with
// 10,000 chat messages through a throwaway Prosody, and the page's event stream (read over
// HTTP) counts the "message" events. Prints messages per second, the engine's CPU time per
// message, and the same flood read by a bare stream client that sends the same delivery
// receipts back, as the limit Prosody and the loopback set. Run it from a Release build:
// messages_flood [count].
#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "accounts/conn.h"
#include "api/events.h"
#include "core/app.h"
#include "platform/http/server.h"
#include "tests/support/prosody_client.h"
#include "tests/support/prosody_fixture.h"
#include "xmpp/client.h"

using namespace std::chrono_literals;
using namespace velkin;

namespace {

using Steady = std::chrono::steady_clock;

double threadCPU() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCPU() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::unique_ptr<xmpp::Client> client(const testsupport::ProsodyFixture& server, const std::string& user) {
    auto c = xmpp::Client::NewClient(testsupport::fixtureClientOptions(server, user, user + "-pw", "flood"));
    if (!c) {
        fmt::print(stderr, "{}: {}\n", user, c.error().message());
        return nullptr;
    }
    return std::move(*c);
}

// The page's event stream, counting "message" frames of the account as they arrive.
class MessageCounter {
public:
    explicit MessageCounter(std::string url) : url_(std::move(url)) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~MessageCounter() {
        thread_.request_stop();
        thread_.join();
    }
    std::size_t count() const { return count_.load(); }
    Steady::time_point last() const { return Steady::time_point(Steady::duration(last_.load())); }
    double cpu() const { return cpu_.load(); }
    bool connected() const { return connected_.load(); }

private:
    static std::size_t onData(char* data, std::size_t size, std::size_t n, void* self) {
        static_cast<MessageCounter*>(self)->take(std::string_view(data, size * n));
        return size * n;
    }
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* me = static_cast<MessageCounter*>(self);
        me->cpu_.store(threadCPU());
        return me->stop_.stop_requested() ? 1 : 0;
    }
    void take(std::string_view bytes) {
        connected_.store(true);
        buffer_.append(bytes);
        std::size_t start = 0;
        for (std::size_t end; (end = buffer_.find("\n\n", start)) != std::string::npos; start = end + 2) {
            const std::string_view frame(buffer_.data() + start, end - start);
            if (frame.ends_with(R"(,"type":"message"})")) {
                count_.fetch_add(1);
                last_.store(Steady::now().time_since_epoch().count());
            }
        }
        buffer_.erase(0, start);
        cpu_.store(threadCPU());
    }
    void run(std::stop_token stop) {
        stop_ = stop;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &MessageCounter::onData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &MessageCounter::onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }

    std::string url_;
    std::stop_token stop_;
    std::string buffer_;
    std::atomic<std::size_t> count_{0};
    std::atomic<Steady::rep> last_{0};
    std::atomic<double> cpu_{0};
    std::atomic<bool> connected_{false};
    std::jthread thread_;
};

std::string floodStanza(const std::string& to, std::size_t i) {
    return fmt::format(
        "<message to='{}' type='chat' id='flood{}'><body>flood message number {} with a little text</body>"
        "<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/></message>",
        to, i, i);
}

// Reads whatever the peer is sent (receipts), so neither side's buffers fill; ends when the
// peer's stream closes.
class Drain {
public:
    explicit Drain(xmpp::Client& peer) {
        thread_ = std::jthread([this, &peer] {
            while (peer.Recv()) cpu_.store(threadCPU());
            cpu_.store(threadCPU());
        });
    }
    double cpu() const { return cpu_.load(); }

private:
    std::atomic<double> cpu_{0};
    std::jthread thread_;
};

struct Flood {
    double seconds = 0;
    double senderCPU = 0;
};

// Sends the flood from a thread of its own, so its CPU time can be told apart. The sender keeps
// at most `window` messages ahead of what the receiver has taken: with an unbounded backlog
// Prosody's own output buffering grows superlinearly and the figure would measure the server.
Flood flood(xmpp::Client& peer, const std::string& to, std::size_t n, const std::function<std::size_t()>& received,
            std::size_t window = 500) {
    Flood f;
    std::jthread sender([&] {
        const auto t0 = Steady::now();
        for (std::size_t i = 0; i < n; ++i) {
            while (i >= window && i - window >= received()) std::this_thread::sleep_for(100us);
            if (!peer.SendOrg(floodStanza(to, i))) break;
        }
        f.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
        f.senderCPU = threadCPU();
    });
    sender.join();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 10'000;
    if (argc > 1) {
        const std::string_view a = argv[1];
        if (std::from_chars(a.data(), a.data() + a.size(), n).ec != std::errc() || n == 0 || n > 1'000'000) {
            fmt::print(stderr, "usage: messages_flood [count 1..1000000]\n");
            return 2;
        }
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto started = testsupport::ProsodyFixture::start(
        {.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}, {"dave", "dave-pw"}}});
    if (!started) {
        fmt::print(stderr, "prosody: {}\n", started.error().message());
        return 1;
    }
    auto& server = **started;
    auto dir = testsupport::TempDir::create("velkin-flood-");
    if (!dir) return 1;

    // The limit: the same flood read by a bare stream client.
    double rawRate = 0;
    {
        auto carol = client(server, "carol");
        auto dave = client(server, "dave");
        if (!carol || !dave) return 1;
        std::atomic<std::size_t> got{0};
        std::atomic<Steady::rep> last{0};
        std::jthread reader([&] {
            while (auto s = dave->Recv()) {
                if (const auto* chat = std::get_if<xmpp::Chat>(&*s)) {
                    (void)dave->SendOrg(fmt::format(
                        "<message to='{}' type='chat' id='r{}'><received xmlns='urn:xmpp:receipts' id='{}'/></message>",
                        chat->Remote, got.load(), chat->ID));
                    got.fetch_add(1);
                    last.store(Steady::now().time_since_epoch().count());
                }
            }
        });
        auto drain = std::make_unique<Drain>(*carol);
        const auto t0 = Steady::now();
        flood(*carol, dave->JID(), n, [&] { return got.load(); });
        const auto deadline = Steady::now() + 120s;
        while (got.load() < n && Steady::now() < deadline) std::this_thread::sleep_for(1ms);
        rawRate = double(got.load()) /
                  std::chrono::duration<double>(Steady::time_point(Steady::duration(last.load())) - t0).count();
        (void)dave->Close();
        (void)carol->Close();
        drain.reset();
    }

    auto store = OpenStoreAt(dir->path(), memSecrets());
    if (!store) return 1;
    auto app = App::NewApp(std::move(*store), dir->path(), Native::yes, ServerMode::no, Directory());
    auto listening = HttpServer::listen("127.0.0.1:0");
    if (!listening) return 1;
    auto http = std::move(*listening);
    if (!http->start([&](HttpRequest& r) { return serveEvents(*app, r); })) return 1;
    MessageCounter counter("http://" + http->address() + "/api/events");

    Account a;
    a.ID = "a1";
    a.Label = "alice";
    a.JID = server.jid("alice");
    a.Password = "alice-pw";
    a.Server = server.host() + ":" + std::to_string(server.c2sPort());
    a.CACert = readFile(server.caPath()).value_or("");
    a.Enabled = true;
    if (!app->store().UpsertAccount(a)) return 1;
    app->ApplyAccount(*app->store().Account("a1"));
    const auto deadline = Steady::now() + 30s;
    while ((app->conn("a1")->stateNow() != ConnState::online || !counter.connected()) && Steady::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    if (app->conn("a1")->stateNow() != ConnState::online) {
        fmt::print(stderr, "the account did not come online\n");
        return 1;
    }
    std::this_thread::sleep_for(500ms);  // the session's start-up requests settle

    auto bob = client(server, "bob");
    if (!bob) return 1;
    auto drain = std::make_unique<Drain>(*bob);
    const double cpu0 = processCPU();
    const double reader0 = counter.cpu();
    const auto t0 = Steady::now();
    const Flood sent = flood(*bob, server.jid("alice"), n, [&] { return counter.count(); });
    // Done when every message is in, or when the stream has been quiet for 15 s.
    auto quietSince = Steady::now();
    std::size_t seen = 0;
    while (counter.count() < n && Steady::now() - quietSince < 15s) {
        if (counter.count() != seen) {
            seen = counter.count();
            quietSince = Steady::now();
        }
        std::this_thread::sleep_for(1ms);
    }
    const double cpu1 = processCPU();
    const std::size_t got = counter.count();
    const double seconds = std::chrono::duration<double>(counter.last() - t0).count();
    const double engineCPU = (cpu1 - cpu0) - sent.senderCPU - drain->cpu() - (counter.cpu() - reader0);

    const double rate = double(got) / seconds;
    fmt::print("messages_flood: {} messages sent by the peer in {:.3f} s\n", n, sent.seconds);
    fmt::print("  socket to event stream: {} of {} message events in {:.3f} s = {:.0f} messages/s\n", got, n, seconds,
               rate);
    fmt::print("  engine CPU: {:.1f} us per message ({:.3f} s in all, peer and stream reader left out)\n",
               engineCPU / double(got ? got : 1) * 1e6, engineCPU);
    fmt::print("  limit (a bare stream client reading the same flood): {:.0f} messages/s; engine/limit = {:.2f}\n",
               rawRate, rawRate > 0 ? rate / rawRate : 0.0);

    (void)bob->Close();
    drain.reset();
    for (auto& c : app->connections()) c->Stop();
    http->stop();
    app.reset();
    curl_global_cleanup();
    return got == n ? 0 : 1;
}
