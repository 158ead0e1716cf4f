#include "core/hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_testing.h"
#include "platform/http/server.h"
#include "platform/log.h"

namespace velkin {
namespace {

// One page with an open event stream, read the way the server's writer would read it.
struct Page {
    TestExchange exchange{"GET", "/api/events"};
    HttpResponse head;

    Page(Hub& hub, std::function<void(JsonWriter&)> snapshot = [](JsonWriter& w) { w.string("state"); }) {
        head = hub.ServeSSE(exchange.request(), snapshot);
    }
    std::vector<std::string> frames() { return exchange.takeStreamed(); }
};

TEST(Hub, SnapshotComesFirstAsTheAnswerBody) {
    Hub hub;
    Page page(hub, [](JsonWriter& w) { w.object([&] { w.member("autoAway", false); }); });
    EXPECT_EQ(page.head.status, 200);
    EXPECT_EQ(page.head.headers.get("Content-Type"), "text/event-stream");
    EXPECT_EQ(page.head.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(page.head.body, "data: {\"data\":{\"autoAway\":false},\"type\":\"snapshot\"}\n\n");
    EXPECT_TRUE(page.frames().empty());
}

TEST(Hub, OneEventReachesEveryStreamAsTheSameBytes) {
    Hub hub;
    Page first(hub), second(hub);
    std::map<std::string, std::string> payload{{"z", "<b>"}, {"a", "x"}};
    hub.Publish("status", payload);

    auto a = first.frames();
    auto b = second.frames();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], "data: {\"data\":{\"a\":\"x\",\"z\":\"\\u003cb\\u003e\"},\"type\":\"status\"}\n\n");
}

TEST(Hub, PublishedJsonTextIsCompactedIntoTheFrame) {
    Hub hub;
    Page page(hub);
    hub.PublishJSON("account", "{ \"id\" : \"a1\",\n \"state\": \"online\" }");
    hub.publisher()("update", "null");
    auto frames = page.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "data: {\"data\":{\"id\":\"a1\",\"state\":\"online\"},\"type\":\"account\"}\n\n");
    EXPECT_EQ(frames[1], "data: {\"data\":null,\"type\":\"update\"}\n\n");
}

TEST(Hub, EventPublishedWhileTheSnapshotIsMadeFollowsIt) {
    Hub hub;
    Page page(hub, [&](JsonWriter& w) {
        hub.Publish("logevent", std::string("during"));
        w.string("snap");
    });
    EXPECT_TRUE(page.head.body.starts_with("data: {\"data\":\"snap\",\"type\":\"snapshot\"}"));
    auto frames = page.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], "data: {\"data\":\"during\",\"type\":\"logevent\"}\n\n");
}

TEST(Hub, AStreamAWholeQueueBehindIsEndedWhileOthersGetAll) {
    LogCapture log;
    Hub hub;
    Page stalled(hub), reading(hub);
    std::vector<std::string> received;
    for (int i = 0; i < 300; ++i) {
        hub.Publish("message", i);
        for (auto& f : reading.frames()) received.push_back(std::move(f));
    }
    // What was queued still goes out, then the stream ends instead of going on with a gap.
    auto kept = stalled.frames();
    ASSERT_EQ(kept.size(), Hub::streamQueue);
    EXPECT_EQ(kept.front(), Hub::frame("message", 0));
    EXPECT_EQ(kept.back(), Hub::frame("message", 255));
    EXPECT_TRUE(stalled.exchange.streamClosed());
    EXPECT_EQ(hub.Count(), 1u);
    EXPECT_EQ(received.size(), 300u);
    EXPECT_FALSE(reading.exchange.streamClosed());

    // One line for the ended stream, however many events it would have missed.
    auto lines = std::ranges::count_if(log.messages(), [](const std::string& line) {
        return line == "events: a reader fell 256 events behind; its stream is ended so that it reconnects";
    });
    EXPECT_EQ(lines, 1);
    hub.Publish("message", 300);
    EXPECT_TRUE(stalled.frames().empty());
}

// A thread holding its frames back: they wait until it lets go, until another thread publishes
// or until a stream subscribes, and every stream still gets every frame in publishing order; a
// second thread cannot hold at the same time.
TEST(Hub, HeldFramesKeepThePublishingOrder) {
    Hub hub;
    Page early(hub);
    auto frames = [](std::initializer_list<int> numbers) {
        std::vector<std::string> out;
        for (int n : numbers) out.push_back(Hub::frame("message", n));
        return out;
    };
    hub.holdOwn();
    hub.Publish("message", 1);
    hub.Publish("message", 2);
    EXPECT_TRUE(early.frames().empty());
    std::thread([&] {
        hub.holdOwn();  // the main thread holds already: this one's frames go at once
        hub.Publish("message", 3);
        hub.releaseOwn();  // holds nothing: lets nobody's frames go
    }).join();
    EXPECT_EQ(early.frames(), frames({1, 2, 3}));
    hub.Publish("message", 4);
    Page late(hub);  // made after 4 was published: its snapshot has it already
    EXPECT_EQ(early.frames(), frames({4}));
    hub.Publish("message", 5);
    EXPECT_TRUE(early.frames().empty());
    hub.releaseOwn();
    EXPECT_EQ(early.frames(), frames({5}));
    EXPECT_EQ(late.frames(), frames({5}));
    hub.Publish("message", 6);  // no longer held
    EXPECT_EQ(early.frames(), frames({6}));
    // At most 64 wait.
    hub.holdOwn();
    for (int i = 0; i < 64; ++i) hub.Publish("message", i);
    EXPECT_EQ(early.frames().size(), 64u);
    hub.releaseOwn();
}

// Held frames fill a stalled reader's queue as far as it goes and end its stream, once, while
// a reader that keeps up gets them all in order.
TEST(Hub, HeldFramesEndAStreamAWholeQueueBehind) {
    LogCapture log;
    Hub hub;
    Page stalled(hub), reading(hub);
    std::vector<std::string> received;
    hub.holdOwn();
    for (int i = 0; i < 300; ++i) {
        hub.Publish("message", i);
        for (auto& f : reading.frames()) received.push_back(std::move(f));
    }
    hub.releaseOwn();
    for (auto& f : reading.frames()) received.push_back(std::move(f));
    auto kept = stalled.frames();
    ASSERT_EQ(kept.size(), Hub::streamQueue);
    EXPECT_EQ(kept.back(), Hub::frame("message", 255));
    EXPECT_TRUE(stalled.exchange.streamClosed());
    ASSERT_EQ(received.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(received[i], Hub::frame("message", i));
    EXPECT_FALSE(reading.exchange.streamClosed());
    EXPECT_EQ(std::ranges::count_if(log.messages(), [](const std::string& line) { return line.starts_with("events: a reader fell"); }), 1);
}

TEST(Hub, CountFollowsStreamsThatEnd) {
    Hub hub;
    EXPECT_EQ(hub.Count(), 0u);
    {
        Page a(hub);
        Page b(hub);
        EXPECT_EQ(hub.Count(), 2u);
        a.exchange.endStream();  // the client went away
        EXPECT_EQ(hub.Count(), 1u);
        hub.Publish("status", 1);
        EXPECT_TRUE(a.frames().empty());
        EXPECT_EQ(b.frames().size(), 1u);
        b.exchange.endStream();
    }
    EXPECT_EQ(hub.Count(), 0u);
}

TEST(Hub, StreamsBeyondTheirBoundEndTheOldest) {
    Hub hub;
    std::vector<std::unique_ptr<Page>> pages;
    for (std::size_t i = 0; i < Hub::streamsAtMost + 3; ++i) pages.push_back(std::make_unique<Page>(hub));
    EXPECT_EQ(hub.Count(), Hub::streamsAtMost);
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i]->exchange.streamClosed(), i < 3) << i;
    // The ones left get every event.
    hub.Publish("status", 1);
    EXPECT_TRUE(pages.front()->frames().empty());
    EXPECT_EQ(pages.back()->frames().size(), 1u);
}

TEST(Hub, ARequestRefusedAStreamByTheServerGets503) {
    Hub hub;
    TestExchange exchange("GET", "/api/events");
    exchange.refuseStreams();
    HttpResponse answer = hub.ServeSSE(exchange.request(), [](JsonWriter& w) { w.null(); });
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "too many open streams\n");
    EXPECT_EQ(hub.Count(), 0u);
}

TEST(Hub, CallerMayEndTheStream) {
    Hub hub;
    TestExchange exchange("GET", "/api/events");
    std::shared_ptr<ResponseStream> stream;
    hub.ServeSSE(exchange.request(), [](JsonWriter& w) { w.null(); }, &stream);
    ASSERT_TRUE(stream);
    EXPECT_EQ(hub.Count(), 1u);
    stream->close();
    EXPECT_TRUE(exchange.streamClosed());
    exchange.endStream();  // what the server does after writing out a closed stream
    EXPECT_EQ(hub.Count(), 0u);
}

TEST(Hub, RequestThatCannotStreamGets500) {
    Hub hub;
    TestExchange exchange("GET", "/api/events");
    ASSERT_TRUE(exchange.request().openStream(4));  // its one stream is taken already
    HttpResponse answer = hub.ServeSSE(exchange.request(), [](JsonWriter& w) { w.null(); });
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "streaming unsupported\n");
    EXPECT_EQ(hub.Count(), 0u);
}

TEST(Hub, StreamOutlivingItsHubEndsQuietly) {
    auto hub = std::make_unique<Hub>();
    Page page(*hub);
    auto publish = hub->publisher();
    hub.reset();
    publish("status", "1");  // kept by code that outlived the App: does nothing
    page.exchange.endStream();
    SUCCEED();
}

TEST(Hub, PublishersOnManyThreadsWithStreamsComingAndGoing) {
    Hub hub;
    Page steady(hub);
    std::atomic<bool> stop = false;
    std::thread churn([&] {
        while (!stop) {
            Page p(hub);
            p.exchange.endStream();
        }
    });
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t) {
        publishers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) hub.Publish("typing", i);
        });
    }
    for (auto& t : publishers) t.join();
    stop = true;
    churn.join();
    EXPECT_EQ(steady.frames().size(), 200u);
    EXPECT_EQ(hub.Count(), 1u);
}

// Over a real socket: the server's pending read notices a client that goes away, and the
// hub forgets that stream.
class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
    }
    ~LoopbackClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
    // Reads until the buffer holds `want`; false after 5 s or at the end of the stream.
    bool readUntil(std::string_view want) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (buffer.find(want) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, std::size_t(n));
        }
        return true;
    }
    std::string buffer;

private:
    int fd_ = -1;
};

bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(Hub, ClientThatGoesAwayOverTcpIsNoticedAndForgotten) {
    Hub hub;
    auto server = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE((*server)->start([&](HttpRequest& request) {
        return hub.ServeSSE(request, [](JsonWriter& w) { w.object([] {}); });
    }));

    // HTTP/1.0, so the stream carries the frames unchunked: exactly the bytes the hub wrote.
    LoopbackClient first((*server)->port()), second((*server)->port());
    for (auto* c : {&first, &second}) {
        ASSERT_TRUE(c->send("GET /api/events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(c->readUntil("data: {\"data\":{},\"type\":\"snapshot\"}\n\n"));
        EXPECT_NE(c->buffer.find("Content-Type: text/event-stream"), std::string::npos);
    }
    ASSERT_TRUE(waitFor([&] { return hub.Count() == 2; }));

    hub.Publish("status", std::string("one"));
    std::string frame = Hub::frame("status", std::string("one"));
    ASSERT_TRUE(first.readUntil(frame));
    ASSERT_TRUE(second.readUntil(frame));
    EXPECT_EQ(first.buffer.substr(first.buffer.find("\r\n\r\n")), second.buffer.substr(second.buffer.find("\r\n\r\n")));

    first.close();
    EXPECT_TRUE(waitFor([&] { return hub.Count() == 1; })) << "the closed stream is still subscribed";
    hub.Publish("status", std::string("two"));
    EXPECT_TRUE(second.readUntil(Hub::frame("status", std::string("two"))));
    (*server)->stop();
    EXPECT_EQ(hub.Count(), 0u);
}

}  // namespace
}  // namespace velkin
