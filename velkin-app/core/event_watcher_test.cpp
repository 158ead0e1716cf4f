/*
 * Plays scripted event streams from a local HTTP server to watchServer and checks which reactions
 * run, in what order, and which cookie each connection brought. The server's handler, the
 * watcher's thread and the test's own thread share the connection count, the cookies, the list of
 * reactions and the stop flag, so these are locked or atomic. The test waits for a third
 * connection, sets the flag, joins the watcher and only then compares.
 */
#include "velkin-app/core/event_watcher.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/server.h"

namespace velkin::shell {
namespace {

// A stand-in event stream: each connection gets the frames of the next script entry, then ends.
class StandInStream {
public:
    // Port 0 lets the system pick a free port, so base() can be built only once the server is
    // listening.
    explicit StandInStream(std::vector<std::vector<std::string>> connections) : connections_(std::move(connections)) {
        server_ = std::move(*HttpServer::listen("127.0.0.1:0"));
        auto started = server_->start([this](HttpRequest& request) {
            std::vector<std::string> frames;
            {
                // Cookie and count change under one lock, so cookies_[i] belongs to connection i.
                // A connection past the script's end gets no frames but is still counted.
                std::lock_guard lock(mu_);
                cookies_.emplace_back(request.header("Cookie"));
                if (next_ < connections_.size()) frames = connections_[next_];
                ++next_;
            }
            auto stream = request.openStream(64);
            HttpResponse head;
            head.headers.set("Content-Type", "text/event-stream");
            stream->begin(head);
            for (auto& frame : frames) stream->write(std::move(frame));
            stream->close();
            return head;
        });
        EXPECT_TRUE(started);
    }
    // Stopped in the destructor's body, before the members go: they are destroyed in reverse
    // order, so cookies_ and mu_, which the handler uses, would go before server_.
    ~StandInStream() { server_->stop(); }
    std::string base() const { return "http://" + server_->address(); }
    std::size_t connections() const {
        std::lock_guard lock(mu_);
        return next_;
    }
    std::vector<std::string> cookies() const {
        std::lock_guard lock(mu_);
        return cookies_;
    }

private:
    std::vector<std::vector<std::string>> connections_;
    std::unique_ptr<HttpServer> server_;
    mutable std::mutex mu_;
    std::size_t next_ = 0;
    std::vector<std::string> cookies_;
};

std::string frame(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

TEST(EventWatcher, DispatchesKnownEventsSkipsBadOnesAndReconnectsWithTheHeadersOfTheirTime) {
    // The first connection gives six reactions; the broken record, the unknown type and the
    // comment give none. 9 MiB is over the 8 MiB limit, so the seventh reaction must be the second
    // connection's "dock off", not the "open" behind the long line.
    StandInStream stand({
        {frame(R"({"type":"snapshot","data":{"settings":{"dockContacts":true}}})"), "data: {broken\n\n",
         frame(R"({"type":"message","data":{}})"), ": a comment\n\n", frame(R"({"type":"dock","data":{"on":false}})"),
         frame(R"({"type":"ui-focus","data":{"which":"contacts"}})"), "data: {\"type\":\"ui-open\"}\r\n\r\n",
         frame(R"({"type":"ui-ready"})"), frame(R"({"type":"link-render","data":{"id":"r1","url":"https://example.org/"}})"),
         // an over-long line ends this connection: what follows it is never read
         "data: " + std::string(9u << 20, 'x') + "\n\n", frame(R"({"type":"ui-open"})")},
        {frame(R"({"type":"snapshot","data":{"settings":{"dockContacts":false}}})")},
    });
    std::mutex mu;
    std::vector<std::string> seen;
    auto note = [&](std::string what) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(what));
    };
    std::atomic<bool> stop{false};
    EventReactions reactions{
        .uiOpen = [&] { note("open"); },
        .dock = [&](bool on) { note(on ? "dock on" : "dock off"); },
        .uiReady = [&] { note("ready"); },
        .uiFocus = [&](const std::string& which) { note("focus " + which); },
        .render = [&](const std::string& id, const std::string& url) { note("render " + id + " " + url); },
    };
    // the cookie of each connection is the one of its time: a restarted engine may bring a new one
    std::atomic<int> asked{0};
    auto headers = [&] {
        Headers cookie;
        cookie.set("Cookie", asked++ == 0 ? "velkin-1=token" : "velkin-1=renewed");
        return cookie;
    };
    std::thread watcher([&] { watchServer(stand.base(), headers, reactions, stop, std::chrono::milliseconds(50)); });
    // Waits at most 200 * 20 ms = 4 s. The watcher connects again only after a stream has ended,
    // so a third connection means the second one's event has been handled.
    for (int i = 0; i < 200 && stand.connections() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before the join: the watcher reconnects until it sees the flag, so the join would
    // otherwise not return.
    stop = true;
    watcher.join();

    std::lock_guard lock(mu);
    // Guards the begin() + 7 below, which would run past the end of a shorter list.
    ASSERT_GE(seen.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 7),
              (std::vector<std::string>{"dock on", "dock off", "focus contacts", "open", "ready",
                                        "render r1 https://example.org/", "dock off"}));
    auto cookies = stand.cookies();
    ASSERT_GE(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], "velkin-1=token");
    EXPECT_EQ(cookies[1], "velkin-1=renewed");
}

}  // namespace
}  // namespace velkin::shell
