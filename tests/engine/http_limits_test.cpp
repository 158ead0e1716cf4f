// The engine's HTTP front under load and abuse, over real HTTP against the binary: bodies that
// stall, bodies over their limit, and that a refused request leaves the data folder as it was.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/hub.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/folder_snapshot.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every request of these tests is built here: the engine's own Host first, then the test's
// headers as given.
std::string engineRequest(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers = {}, std::string_view body = {}) {
    HeaderList all = {{"Host", fmt::format("127.0.0.1:{}", port)}};
    all.insert(all.end(), headers.begin(), headers.end());
    return requestText(method, target, withLaunchToken(port, std::move(all)), body);
}

class EngineHttpLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = ServingEngine::start();
        ASSERT_TRUE(started) << started.error().message();
        engine_ = started->release();
    }
    static void TearDownTestSuite() {
        delete engine_;
        engine_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(engine_);
        before_ = testsupport::folderSnapshot(engine_->dataDir());
    }
    void TearDown() override {
        if (engine_) {
            EXPECT_EQ(testsupport::folderSnapshot(engine_->dataDir()), before_) << "a refused request changed the data folder";
        }
    }

    static std::uint16_t port() { return engine_->port(); }
    static Result<Reply> session() {
        HttpConnection connection(port());
        if (!connection.send(engineRequest(port(), "GET", "/api/session"))) return fail("send failed");
        return connection.read();
    }

    static ServingEngine* engine_;
    std::map<std::string, std::string> before_;
};

ServingEngine* EngineHttpLimits::engine_ = nullptr;

// More clients than the engine has workers, each sending a write's head and part of its body:
// none of them holds a worker, and the engine still answers everyone else.
TEST_F(EngineHttpLimits, StalledBodiesLeaveTheEngineAnswering) {
    std::vector<std::unique_ptr<HttpConnection>> stalled;
    for (int i = 0; i < 300; ++i) {
        auto connection = std::make_unique<HttpConnection>(port());
        ASSERT_TRUE(connection->connected()) << i;
        ASSERT_TRUE(connection->send(engineRequest(port(), "PUT", "/api/settings",
                                                   {{"Content-Type", "application/json"}, {"Content-Length", "1000"}},
                                                   R"({"theme":)")));
        stalled.push_back(std::move(connection));
    }
    auto answer = session();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
}

// A body declared over its route's limit is refused before it is sent: no "100 Continue", the
// route's own answer at once, and the connection ends after it.
TEST_F(EngineHttpLimits, ExpectContinueOverTheLimitIsRefusedAtOnce) {
    struct Row {
        const char* name;
        std::string method;
        std::string target;
        std::string type;
        std::uint64_t length;
        int status;
        std::string body;
    };
    const Row rows[] = {
        {"JSON one byte over 8 MiB", "PUT", "/api/settings", "application/json", (8u << 20) + 1, 400,
         "{\"error\":\"http: request body too large\"}\n"},
        {"pins far over", "POST", "/api/pins", "application/json", 1u << 30, 400,
         "{\"error\":\"http: request body too large\"}\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpConnection connection(port());
        ASSERT_TRUE(connection.send(engineRequest(port(), row.method, row.target,
                                                  {{"Content-Type", row.type},
                                                   {"Content-Length", std::to_string(row.length)},
                                                   {"Expect", "100-continue"}})));
        auto reply = connection.read();
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, row.status);
        EXPECT_EQ(reply->body, row.body);
        EXPECT_EQ(reply->headers.get("Connection"), "close");
        EXPECT_TRUE(connection.closedByPeer(10s));
    }
}

// Heads the engine cannot take are answered, with nothing of the request carried out.
TEST_F(EngineHttpLimits, HeadRefusals) {
    const HeaderList json = {{"Content-Type", "application/json"}};
    auto with = [&](HeaderList more) {
        HeaderList all = json;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::string change = R"({"theme":"dark"})";
    const std::string host = fmt::format("127.0.0.1:{}", port());
    const std::string chunked = engineRequest(port(), "PUT", "/api/settings", with({{"Transfer-Encoding", "chunked"}}));
    struct Row {
        const char* name;
        std::string request;
        int status;
        std::string body;
    };
    const Row rows[] = {
        {"header value of 64 KiB", engineRequest(port(), "PUT", "/api/settings",
                                                 with({{"X-Pad", std::string(64 << 10, 'v')}}), change),
         431, "431 Request Header Fields Too Large"},
        {"header name of 64 KiB", engineRequest(port(), "PUT", "/api/settings",
                                                with({{std::string(64 << 10, 'n'), "1"}}), change),
         431, "431 Request Header Fields Too Large"},
        {"two Host headers", engineRequest(port(), "PUT", "/api/settings", with({{"Host", host}}), change), 400,
         "400 Bad Request: too many Host headers"},
        {"unknown method", engineRequest(port(), "FROB", "/api/settings", json, change), 405, "Method Not Allowed\n"},
        {"lower-case method", engineRequest(port(), "put", "/api/settings", json, change), 405,
         "Method Not Allowed\n"},
        {"lower-case read of the page", engineRequest(port(), "get", "/"), 405, "Method Not Allowed\n"},
        // chunked bodies whose sizes say nothing sound
        {"chunk size that is no number", chunked + "zz\r\n{}\r\n0\r\n\r\n", 400, "400 Bad Request"},
        {"negative chunk size", chunked + "-1\r\n{}\r\n0\r\n\r\n", 400, "400 Bad Request"},
        {"chunk size past 64 bits", chunked + "10000000000000002\r\n{}\r\n0\r\n\r\n", 400, "400 Bad Request"},
        {"chunk shorter than its data", chunked + "2\r\n" + change + "\r\n0\r\n\r\n", 400, "400 Bad Request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpConnection connection(port());
        ASSERT_TRUE(connection.send(row.request));
        auto reply = connection.read();
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, row.status);
        EXPECT_EQ(reply->body, row.body);
        EXPECT_TRUE(connection.closedByPeer(10s));
    }
    auto answer = session();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    // Two over-long fields, one line in the log.
    std::string log = engine_->process().output();
    std::size_t lines = 0;
    for (std::size_t at = log.find("a request header field of 64 KiB or more"); at != std::string::npos;
         at = log.find("a request header field of 64 KiB or more", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// ---- event streams

// Settings whose event frame is large (500 long bot addresses, some 150 KB), so that a
// reader's socket buffers fill after a few dozen saves; `round` makes each save differ.
std::string largeSettings(int round) {
    std::string bots;
    for (int i = 0; i < 500; ++i) {
        std::string name(270, char('a' + round % 26));
        for (int n = i, digits = 0; digits < 6; ++digits, n /= 26) name += char('a' + n % 26);
        bots += fmt::format("{}\"{}@example.org\"", i == 0 ? "" : ",", name);
    }
    return fmt::format(R"({{"bots":[{}]}})", bots);
}

// A page that stops reading its event stream: once it is a whole queue behind, the engine ends
// the stream (after what was queued) with one line in its log, instead of going on without the
// events it could not queue.
TEST(EngineEvents, AReaderThatFallsBehindHasItsStreamEnded) {
    auto started = ServingEngine::start();
    ASSERT_TRUE(started) << started.error().message();
    ServingEngine& engine = **started;
    HttpConnection reader(engine.port(), 120s);
    ASSERT_TRUE(reader.send(engineRequest(engine.port(), "GET", "/api/events")));

    const std::string_view line = "events: a reader fell 256 events behind; its stream is ended so that it reconnects";
    HttpConnection writer(engine.port());
    int published = 0;
    for (int round = 0; round < 600 && engine.process().output().find(line) == std::string::npos; ++round) {
        ASSERT_TRUE(writer.send(engineRequest(engine.port(), "PUT", "/api/settings",
                                              {{"Content-Type", "application/json"}}, largeSettings(round))));
        auto saved = writer.read();
        ASSERT_TRUE(saved) << saved.error().message();
        ASSERT_EQ(saved->status, 200) << saved->body;
        ++published;
    }
    ASSERT_NE(engine.process().output().find(line), std::string::npos) << "the stream was never ended";

    // The whole answer arrives and ends: the snapshot, then events in order up to the cut.
    auto stream = reader.read();
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(stream->status, 200);
    ASSERT_TRUE(stream->body.starts_with("data: {\"data\":")) << stream->body.substr(0, 100);
    EXPECT_TRUE(stream->body.ends_with("\n\n"));
    std::size_t frames = 0;
    for (std::size_t at = stream->body.find("data: "); at != std::string::npos; at = stream->body.find("\n\ndata: ", at + 1))
        ++frames;
    EXPECT_LT(frames, static_cast<std::size_t>(published) + 1) << "the cut-off events did not come";
    std::string log = engine.process().output();
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
}

// ---- descriptors

// "Max open files" of a process: the soft and the hard limit as /proc shows them.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/limits", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// Three session requests in turn, each on a new connection that it leaves closed, each answered
// within 10 s.
void answeredThrice(ServingEngine& engine) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        HttpConnection connection(engine.port(), 10s);
        ASSERT_TRUE(connection.send(engineRequest(engine.port(), "GET", "/api/session", {{"Connection", "close"}})));
        auto reply = connection.read();
        ASSERT_TRUE(reply) << reply.error().message() << "\n" << engine.process().output();
        EXPECT_EQ(reply->status, 200);
    }
}

// An engine whose descriptors run out under idle connections still answers a request: it
// closes the connections that have waited longest for a request head.
TEST(EngineFileLimit, IdleConnectionsMakeRoomForARequest) {
    // Started with the common desktop soft limit, which it raises.
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    rlimit desktop = mine;
    desktop.rlim_cur = std::min<rlim_t>(1024, mine.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
    auto started = ServingEngine::start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    ASSERT_TRUE(started) << started.error().message();
    ServingEngine& engine = **started;
    const pid_t pid = engine.process().pid();
    auto [soft, hard] = openFileLimits(pid);
    ASSERT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard) << "the soft limit is raised to the hard one at start";

    const auto before = testsupport::folderSnapshot(engine.dataDir());
    // Room for a few dozen connections more than the engine has open now.
    const rlim_t cap = leaveOpenFileRoom(pid, 40);
    ASSERT_NE(cap, 0u);

    std::vector<std::unique_ptr<HttpConnection>> idle;
    for (rlim_t i = 0; i < cap + 60; ++i) {
        idle.push_back(std::make_unique<HttpConnection>(engine.port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Well within the 15 s after which the idle ones would go by their head deadline.
    ASSERT_NO_FATAL_FAILURE(answeredThrice(engine));
    EXPECT_NE(engine.process().output().find("longest idle connections"), std::string::npos);
    EXPECT_EQ(testsupport::folderSnapshot(engine.dataDir()), before);
}

// Descriptors that run out under open event streams, none idle: the streams open longest end
// (their pages would come back for a fresh snapshot) and a request is answered.
TEST(EngineFileLimit, OpenStreamsMakeRoomForARequestToo) {
    auto started = ServingEngine::start();
    ASSERT_TRUE(started) << started.error().message();
    ServingEngine& engine = **started;
    const std::string events = fmt::format("http://127.0.0.1:{}/api/events", engine.port());
    {
        // A stream the engine ends while it has descriptors: the debug build's checks need one
        // the first time they meet the code that ends a stream.
        std::vector<std::unique_ptr<accounts_test::EventStream>> many;
        for (std::size_t i = 0; i <= Hub::streamsAtMost; ++i) many.push_back(std::make_unique<accounts_test::EventStream>(events));
        ASSERT_TRUE(accounts_test::eventually([&] { return many.front()->ended(); }));
    }
    std::vector<std::unique_ptr<accounts_test::EventStream>> streams;
    for (int i = 0; i < 8; ++i) streams.push_back(std::make_unique<accounts_test::EventStream>(events));
    // Fewer descriptors than it has open: a few streams must go before anything else comes in.
    ASSERT_NE(leaveOpenFileRoom(engine.process().pid(), -2), 0u);
    ASSERT_NO_FATAL_FAILURE(answeredThrice(engine));
    EXPECT_NE(engine.process().output().find("longest open streams"), std::string::npos) << engine.process().output();
    EXPECT_TRUE(accounts_test::eventually([&] { return streams.front()->ended(); })) << "the oldest stream goes first";
}

// One user opening event streams by the thousand keeps only a few: the engine ends the oldest,
// so its descriptors stay free for everyone else.
TEST(EngineFileLimit, AThousandStreamsLeaveTheEngineAnswering) {
    const OpenFileLimitRaised raised;
    auto started = ServingEngine::start();
    ASSERT_TRUE(started) << started.error().message();
    ServingEngine& engine = **started;
    ASSERT_NE(leaveOpenFileRoom(engine.process().pid(), 200), 0u);

    std::vector<std::unique_ptr<HttpConnection>> streams;
    for (int i = 0; i < 1000; ++i) {
        streams.push_back(std::make_unique<HttpConnection>(engine.port()));
        ASSERT_TRUE(streams.back()->connected()) << i;
        ASSERT_TRUE(streams.back()->send(engineRequest(engine.port(), "GET", "/api/events")));
    }
    HttpConnection connection(engine.port(), 20s);
    ASSERT_TRUE(connection.send(engineRequest(engine.port(), "GET", "/api/session")));
    auto reply = connection.read();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    // The first streams were ended whole.
    auto first = streams.front()->read();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->status, 200);
    EXPECT_TRUE(first->body.starts_with("data: {\"data\":"));
}

}  // namespace
}  // namespace velkin::enginetest
