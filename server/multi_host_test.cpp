/*
 * Runs a MultiHost inside the test process and checks how it limits sign-in tries, which client
 * address it counts them against, and how sessions, their Apps and their event streams end.
 * Requests are built as TestExchange objects and handed straight to the host's methods, with no
 * listener in between. The cookie that signIn gets from a login is what sessionOf and the stream
 * tests send back. Idle times and failure ages follow the fake clock and move when a test advances
 * it, while work done by other threads is awaited with short real sleeps.
 */
#include "server/multi_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "core/app.h"
#include "core/app_conn.h"
#include "platform/http/http_testing.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;

// A host on a temp folder whose credential check takes "pw" for every address, so sessions are
// made without a server; the users' connections then fail, which nothing here looks at.
class MultiHostTest : public ::testing::Test {
protected:
    // The host keeps a pointer to clock_ and works in dir_, so it is closed before either of them
    // goes.
    void TearDown() override { host_.reset(); }

    // Each call builds a new host on the same folder and replaces the one before, so a reference
    // from an earlier call must not be used afterwards.
    MultiHost& host(std::chrono::hours ttl = 24h, bool trustProxy = false, std::vector<std::string> proxies = {}) {
        MultiConfig config;
        config.Dir = dir_.path().string();
        config.Domains = {"example.org"};
        config.XMPPServers = {{"example.org", "127.0.0.1:1"}};
        config.SessionTTL = ttl;
        config.TrustProxy = trustProxy;
        MultiHostOptions options;
        options.clock = &clock_;
        // Only the password counts; the other two arguments are ignored, which lets a test sign in
        // under whatever address it likes within the domain.
        options.verify = [](std::string_view, std::string_view password, std::string_view) -> Result<void> {
            if (password != "pw") return fail("not authorized");
            return {};
        };
        options.trustedProxies = std::move(proxies);
        auto made = MultiHost::New(std::move(config), std::move(options));
        EXPECT_TRUE(made) << made.error().message();
        host_ = std::move(*made);
        return *host_;
    }

    // Signs the address in; the session cookie ("sk_session=…"), or empty when refused.
    std::string signIn(const std::string& jid, HttpResponse* answer = nullptr) {
        // The password sent is the one the check accepts, so a refusal seen through this helper
        // has some other cause, such as a store that can't be saved.
        TestExchange exchange("POST", "/api/login", {{"Content-Type", "application/json"}},
                              boost::json::serialize(boost::json::object{{"jid", jid}, {"password", "pw"}}));
        HttpResponse response = host_->login(exchange.request());
        if (answer) *answer = response;
        std::string set(response.headers.get("Set-Cookie"));
        // Cuts the attributes off: "sk_session=abc; Path=/" becomes "sk_session=abc", ready to be
        // sent as a Cookie header. Without a Set-Cookie header the string is empty, find gives
        // npos and the result is "".
        return set.substr(0, set.find(';'));
    }
    // Asks as a browser's request would, so it is no passive look: a live session has its idle
    // time started again, and an expired one is ended by the asking. Tests that measure idle time
    // must count each call.
    std::shared_ptr<UserSession> sessionOf(const std::string& cookie) {
        TestExchange exchange("GET", "/api/session", {{"Cookie", cookie}});
        return host_->cookie(exchange.request());
    }

    FakeClock clock_;
    velkin::testing::TempDir dir_;
    std::shared_ptr<MultiHost> host_;
};

TEST_F(MultiHostTest, AHostedIssuerMustBeValidAndItsProfilesReadable) {
    MultiConfig config;
    config.Dir = dir_.path().string();
    config.IdentityIssuer = "http://id.example";
    // The config is passed as a copy, so the same object can be corrected below and used for the
    // second attempt.
    auto refused = MultiHost::New(config, MultiHostOptions{.clock = &clock_, .verify = {}, .trustedProxies = {}, .hostedSignIn = {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid Tarnu issuer");

    // The issuer has to be acceptable now, or its error would hide the one about the profile file.
    config.IdentityIssuer = "https://id.example";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before New reads it. The JSON is complete by itself; the word after it is what makes the
    // file bad.
    std::ofstream(dir_.path() / "profiles.json") << "{\"version\":1,\"profiles\":[]} trailing";
    auto damaged = MultiHost::New(config, MultiHostOptions{.clock = &clock_, .verify = {}, .trustedProxies = {}, .hostedSignIn = {}});
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "profile index has trailing or oversized data");
}

TEST_F(MultiHostTest, TheFifthFailureBlocksUntilTheOldestIsTenMinutesOld) {
    MultiHost& h = host();
    const std::vector<std::string> keys{"ip:192.0.2.1", "u:alice@example.org"};
    // With this one at 0 s and the loop's at 10, 20 and 30 s, both keys have four failures, one
    // short of the limit.
    h.fail(keys);
    for (int i = 0; i < 3; ++i) {
        clock_.advance(10s);
        h.fail(keys);
    }
    EXPECT_FALSE(h.tooMany(keys));
    clock_.advance(10s);
    // The fifth failure, at 40 s, is given to the user's key alone, so the address stays at four
    // and the two can be told apart.
    h.fail({"u:alice@example.org"});
    EXPECT_TRUE(h.tooMany({"u:alice@example.org"}));
    // One blocked key in the list is enough, even beside an address that never failed.
    EXPECT_TRUE(h.tooMany({"ip:192.0.2.9", "u:alice@example.org"}));
    EXPECT_FALSE(h.tooMany({"ip:192.0.2.1"}));
    // The first failure was 40 s before the fifth.
    clock_.advance(600s - 41s);
    // Now 40 + 559 = 599 s after the first failure: all five still count.
    EXPECT_TRUE(h.tooMany({"u:alice@example.org"}));
    clock_.advance(1s);
    // At exactly 600 s the first failure no longer counts, which leaves four.
    EXPECT_FALSE(h.tooMany({"u:alice@example.org"}));
}

TEST_F(MultiHostTest, TriesCountFromTheirStartAndOnlyASuccessTakesOneBack) {
    MultiHost& h = host();
    // A try is charged to all its keys together, so a client can be stopped by its address or by
    // the account it aims at.
    const std::vector<std::string> keys{"ip:192.0.2.1", "u:alice@example.org"};
    // Five tries still being checked: a sixth is refused before it reaches the server.
    std::vector<Time> begun;
    for (int i = 0; i < 5; ++i) {
        auto tried = h.beginTry(keys);
        ASSERT_TRUE(tried) << i;
        // The time that beginTry returns is the receipt for the try: tryPassed needs it to know
        // which entry to take back.
        begun.push_back(*tried);
    }
    EXPECT_FALSE(h.beginTry(keys));
    // The address is new but the account has its five; on the next line the account is new but the
    // address has its five.
    EXPECT_FALSE(h.beginTry({"ip:192.0.2.77", "u:alice@example.org"}));
    EXPECT_FALSE(h.beginTry({"ip:192.0.2.1", "u:bob@example.org"}));
    // One succeeds: its place is free again, the four others stay as failures.
    h.tryPassed(keys, begun.front());
    // This succeeds only if the three refused tries above were not recorded: five less one leaves
    // four, and this makes five again.
    auto again = h.beginTry(keys);
    ASSERT_TRUE(again);
    // Nothing advances the clock in this test, so the tries can share one time. A tryPassed that
    // removed every equal entry would leave room here; it has to remove just one.
    EXPECT_FALSE(h.beginTry(keys));
    h.tryPassed(keys, *again);
    EXPECT_TRUE(h.beginTry(keys));
    // The try begun on the line before was never passed, so it fills the fifth place and the keys
    // count as blocked.
    EXPECT_TRUE(h.tooMany(keys));
}

TEST_F(MultiHostTest, TheFailureTableStaysBounded) {
    MultiHost& h = host();
    // Keys whose failures have aged out go on their next check and at every reap.
    h.fail({"u:old@example.org", "u:other@example.org"});
    clock_.advance(601s);
    EXPECT_FALSE(h.tooMany({"u:old@example.org"}));
    // The check dropped only the key it was asked about; the other is just as old but stays until
    // the reap.
    EXPECT_EQ(h.failureKeys(), 1u);
    h.reap();
    EXPECT_EQ(h.failureKeys(), 0u);

    // A client blocked now stays blocked however many names are tried after it.
    for (int i = 0; i < 5; ++i) h.fail({"ip:198.51.100.7"});
    // The loop spans 10,000 × 1 ms = 10 s, far less than the ten minutes a failure lasts, so
    // ageing can't keep the table small here. The client's address fails again with each name,
    // which keeps its key in use throughout.
    for (int i = 0; i < 10'000; ++i) {
        clock_.advance(1ms);
        h.fail({"ip:198.51.100.7", "u:name" + std::to_string(i) + "@example.org"});
        ASSERT_LE(h.failureKeys(), MultiHost::failureKeyCap);
    }
    EXPECT_TRUE(h.tooMany({"ip:198.51.100.7"}));
    // The newest names are kept; the oldest made room for them.
    h.fail({"u:name9999@example.org"});
    h.fail({"u:name9999@example.org"});
    h.fail({"u:name9999@example.org"});
    h.fail({"u:name9999@example.org"});
    EXPECT_TRUE(h.tooMany({"u:name9999@example.org"}));
    EXPECT_FALSE(h.tooMany({"u:name0@example.org"}));
}

TEST_F(MultiHostTest, TheClientAddressComesFromATrustedProxyOnly) {
    struct Case {
        const char* name;
        bool trustProxy;
        const char* peer;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string want;
    };
    // A header counts only when the peer itself is a proxy, by loopback or by configuration. Of
    // several entries the last one is taken, since that is what the nearest proxy added; whatever
    // stands before it may have been written by the client. If that last entry is empty, the
    // peer's own address is used.
    const std::vector<Case> cases = {
        {"direct, no header", false, "192.0.2.5:4000", {}, "192.0.2.5"},
        {"direct, a header of its own", false, "192.0.2.5:4000", {{"X-Forwarded-For", "10.0.0.1"}}, "192.0.2.5"},
        {"behind a proxy, the peer no proxy", true, "192.0.2.5:4000", {{"X-Forwarded-For", "10.0.0.1"}}, "192.0.2.5"},
        {"a loopback proxy", true, "127.0.0.1:4000", {{"X-Forwarded-For", "10.0.0.1"}}, "10.0.0.1"},
        {"the entry the proxy added", true, "127.0.0.1:4000", {{"X-Forwarded-For", "10.9.9.9, 10.0.0.1 "}}, "10.0.0.1"},
        {"the last header", true, "[::1]:4000", {{"X-Forwarded-For", "10.9.9.9"}, {"X-Forwarded-For", "10.0.0.2"}},
         "10.0.0.2"},
        {"a configured proxy", true, "203.0.113.4:4000", {{"X-Forwarded-For", "10.0.0.3"}}, "10.0.0.3"},
        {"a proxy without the header", true, "127.0.0.1:4000", {}, "127.0.0.1"},
        {"an empty entry", true, "127.0.0.1:4000", {{"X-Forwarded-For", "10.0.0.1, "}}, "127.0.0.1"},
        {"a peer that can't be split", true, "nonsense", {{"X-Forwarded-For", "10.0.0.1"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The configured proxy is the same for all cases, so what differs is the switch, the peer
        // and the headers.
        MultiHost& h = host(24h, c.trustProxy, {"203.0.113.4"});
        TestExchange exchange(TestRequest{.method = "GET", .target = "/", .headers = c.headers, .body = {},
                                          .remoteAddress = c.peer, .tls = false});
        EXPECT_EQ(h.clientIP(exchange.request()), c.want);
    }
}

TEST_F(MultiHostTest, SessionsEndAfterTheirIdleTimeAndTheLastOneClosesTheApp) {
    MultiHost& h = host(0h);  // 0 means 24 hours
    // The two spellings differ in case only and must lead to one user with one App.
    std::string first = signIn("Alice@Example.org");
    std::string second = signIn("alice@example.org");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    auto one = sessionOf(first);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->app, sessionOf(second)->app);
    EXPECT_EQ(one->userKey, jabberUserKey("alice@example.org"));
    EXPECT_EQ(h.openApps(), 1u);

    // Exactly the idle time is still in time, and refreshes the session.
    clock_.advance(24h);
    EXPECT_TRUE(sessionOf(first));
    EXPECT_TRUE(h.App(TestExchange("GET", "/api/uploads", {{"Cookie", first}}).request()));
    // The first session was refreshed a second ago, while the second was last asked for at the
    // start and has now been idle for 24 h and 1 s.
    clock_.advance(1s);
    // The other session was idle too long: the request that names it ends it.
    EXPECT_FALSE(sessionOf(second));
    EXPECT_TRUE(sessionOf(first));
    // One of the two sessions is left, and that is enough to keep the App open.
    EXPECT_EQ(h.openApps(), 1u);

    // Nobody asks again: the reaper ends it within a minute of its expiry.
    clock_.advance(24h + 1s);
    // The reaper has to be waiting on the fake clock before the next advance; a wait that begins
    // after it would start from the later time and miss the step.
    ASSERT_TRUE(clock_.awaitWaiters(1));
    clock_.advance(MultiHost::reapEvery);
    // The reaper works in its own thread, so its result is polled in real time, for about 10 s at
    // most.
    for (int i = 0; i < 1000 && h.openApps() != 0; ++i) std::this_thread::sleep_for(10ms);
    // The pointer taken at the start keeps the session object alive after the host has dropped it,
    // so its end can still be read.
    EXPECT_TRUE(one->done->fired());
    EXPECT_TRUE(one->app->closed());
    EXPECT_EQ(h.openApps(), 0u);
    EXPECT_FALSE(sessionOf(first));
}

TEST_F(MultiHostTest, AFirstSignInWhoseStoreCannotBeSavedLeavesNothing) {
    MultiHost& h = host();
    // A folder where the store writes its new file makes every save fail.
    auto folder = dir_.path() / "users" / jabberUserKey("bob@example.org");
    // The inner folder keeps config.json.tmp from being empty, so it can't be cleared away by a
    // plain remove either.
    std::filesystem::create_directories(folder / "config.json.tmp" / "blocker");
    HttpResponse answer;
    EXPECT_EQ(signIn("bob@example.org", &answer), "");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "{\"error\":\"Couldn't start your session.\"}\n");
    EXPECT_EQ(h.openApps(), 0u);

    // With the obstacle gone the same address signs in normally, which shows that the failed
    // attempt left no half-made session or App in the way.
    std::filesystem::remove_all(folder / "config.json.tmp");
    std::string cookie = signIn("bob@example.org");
    EXPECT_FALSE(cookie.empty());
    EXPECT_EQ(h.openApps(), 1u);
}

TEST_F(MultiHostTest, AStreamBoundToAnEndedSessionClosesAtOnce) {
    MultiHost& h = host();
    std::string cookie = signIn("carol@example.org");
    TestExchange before("GET", "/api/events", {{"Cookie", cookie}});
    auto open = before.request().openStream(4);
    h.bindStream(before.request(), open);
    EXPECT_FALSE(before.streamClosed());

    TestExchange out("POST", "/api/logout", {{"Cookie", cookie}});
    HttpResponse answer = h.logout(out.request());
    // Max-Age=0 with the same name and path makes the browser drop its cookie.
    EXPECT_EQ(answer.headers.get("Set-Cookie"), "sk_session=; Path=/; Max-Age=0; HttpOnly");
    EXPECT_TRUE(before.streamClosed());

    // Stands for a page whose event request arrives with the old cookie after the logout. The
    // closing of the session's streams is over by then, so bindStream has to close this one itself
    // or it would stay open.
    TestExchange after("GET", "/api/events", {{"Cookie", cookie}});
    auto late = after.request().openStream(4);
    h.bindStream(after.request(), late);
    EXPECT_TRUE(after.streamClosed());
    EXPECT_EQ(h.openApps(), 0u);
}

// A second browser signing in while the user's connection is still coming up leaves that
// connection alone; one with a changed password starts it again.
TEST_F(MultiHostTest, ASessionKeepsAFewStreamsAndEndsTheOldestFirst) {
    MultiHost& h = host();
    std::string cookie = signIn("dave@example.org");
    std::string other = signIn("erin@example.org");
    std::vector<std::unique_ptr<TestExchange>> pages;
    std::vector<std::shared_ptr<ResponseStream>> held;  // as the App's hub holds them
    // Opens one event stream for a cookie. The index in pages is the order of opening, which the
    // checks below rely on.
    auto open = [&](const std::string& who) {
        pages.push_back(std::make_unique<TestExchange>("GET", "/api/events",
                                                       std::vector<std::pair<std::string, std::string>>{{"Cookie", who}}));
        held.push_back(pages.back()->request().openStream(4));
        h.bindStream(pages.back()->request(), held.back());
    };
    ASSERT_FALSE(cookie.empty());
    ASSERT_FALSE(other.empty());
    open(other);
    // Two more than the limit, so the two oldest of this session, pages 1 and 2, must be closed.
    // Page 0 is older still but belongs to the other session, and the limit is per session.
    for (std::size_t i = 0; i < SessionEnd::streamsAtMost + 2; ++i) open(cookie);
    EXPECT_FALSE(pages[0]->streamClosed()) << "another session's stream";
    for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_EQ(pages[i]->streamClosed(), i <= 2) << i;
    // A stream that ended by itself leaves its place to the next.
    pages.back()->endStream();
    open(cookie);
    EXPECT_FALSE(pages[3]->streamClosed());
}

TEST_F(MultiHostTest, ASecondSignInKeepsAConnectionThatIsComingUp) {
    // A server that takes the connection and never says a word: it stays "connecting".
    testing::SilentListener silent;
    ASSERT_TRUE(silent.listening());

    // Builds its own host because the fixture's has a fixed server address and refuses every
    // password but one.
    MultiConfig config;
    config.Dir = dir_.path().string();
    config.Domains = {"example.org"};
    config.XMPPServers = {{"example.org", silent.address()}};
    MultiHostOptions options;
    options.clock = &clock_;
    // Takes any password, so that "pw2" below counts as a changed password and not as a wrong one.
    options.verify = [](std::string_view, std::string_view, std::string_view) -> Result<void> { return {}; };
    auto made = MultiHost::New(std::move(config), std::move(options));
    ASSERT_TRUE(made);
    host_ = std::move(*made);

    auto signInWith = [&](const std::string& password) {
        TestExchange exchange("POST", "/api/login", {{"Content-Type", "application/json"}},
                              boost::json::serialize(boost::json::object{{"jid", "ada@example.org"}, {"password", password}}));
        HttpResponse response = host_->login(exchange.request());
        EXPECT_EQ(response.status, 200) << response.body;
        std::string set(response.headers.get("Set-Cookie"));
        return sessionOf(set.substr(0, set.find(';')));
    };
    auto first = signInWith("pw");
    ASSERT_TRUE(first);
    auto connection = first->app->conn("main");
    ASSERT_TRUE(connection);
    // The connection is brought up by another thread; this gives it about 2 s to reach the state
    // that the test is about.
    for (int i = 0; i < 200 && connection->stateNow() != ConnState::connecting; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(connection->stateNow(), ConnState::connecting);

    auto second = signInWith("pw");
    EXPECT_EQ(second->app, first->app);
    EXPECT_EQ(first->app->conn("main"), connection);

    auto changed = signInWith("pw2");
    // The old connection is still held here, so a new one can't happen to get the same address and
    // the comparison is reliable.
    EXPECT_NE(changed->app->conn("main"), connection);
    // The silent listener is local to this test and is gone before TearDown runs, so the host is
    // closed here while its connection still has a peer.
    host_.reset();
}

}  // namespace
}  // namespace velkin
