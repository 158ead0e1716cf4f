// The libcurl exchange against stand-ins on 127.0.0.1: where it connects, what it refuses, and
// the waits it bounds.
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/http_stand_in.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::HttpStandIn;
using testing::StandInReply;
using testing::StandInRequest;
using testing::standInAnswer;

// Appends to body and doesn't clear it, so a test that reuses one string sees the bytes of all its
// exchanges together.
HttpClientResult collect(const HttpClientRequest& request, std::string& body) {
    HttpClientSink sink;
    sink.data = [&](std::string_view b) {
        body.append(b);
        return true;
    };
    return httpExchange(request, sink);
}

// Names under .invalid never resolve, so an answer at all shows that connectTo was used in place
// of a look-up.
TEST(HttpExchange, ConnectsWhereToldAndIgnoresEnvironmentProxies) {
    HttpStandIn site([](const StandInRequest& r) { return standInAnswer(200, "from " + r.header("Host")); });
    HttpStandIn envProxy([](const StandInRequest&) { return standInAnswer(200, "proxied"); });
    ::setenv("http_proxy", envProxy.url("").c_str(), 1);
    ::setenv("HTTP_PROXY", envProxy.url("").c_str(), 1);
    HttpClientRequest request;
    request.url = "http://pinned.invalid:8080/x";
    request.connectTo = "127.0.0.1:" + std::to_string(site.port());
    std::string body;
    auto result = collect(request, body);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    // The variables are unset before this line because a failing ASSERT leaves the test at once
    // and would let them leak into later ones.
    ASSERT_FALSE(result.error) << result.error->message();
    EXPECT_EQ(result.head.status, 200);
    // The Host header still carries the address's own name and port, not the ones connected to.
    EXPECT_EQ(body, "from pinned.invalid:8080");
    EXPECT_EQ(envProxy.connectionCount(), 0);
}

// The hook must run exactly once, and its message must come back word for word instead of curl's
// connection error.
TEST(HttpExchange, RefusedSocketFailsWithTheHooksError) {
    HttpStandIn site([](const StandInRequest&) { return standInAnswer(200, "x"); });
    HttpClientRequest request;
    request.url = site.url();
    int calls = 0;
    request.checkSocket = [&](const sockaddr* address, socklen_t) -> std::optional<Error> {
        ++calls;
        EXPECT_EQ(address->sa_family, AF_INET);
        return Error("not there");
    };
    std::string body;
    auto result = collect(request, body);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "not there");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(site.connectionCount(), 0);
}

// Two separate limits: the wait for the head, which onProgress measures, and the time for the
// whole exchange, which curl enforces.
TEST(HttpExchange, HeaderWaitAndTotalTime) {
    HttpStandIn site([](const StandInRequest& r) -> StandInReply {
        if (r.target() == "/late") return {standInAnswer(200, "late").bytes, 3s};
        // Promises 10 bytes but supplies 3, so curl goes on waiting for the other 7 until the
        // total time cuts it off.
        return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0ms, std::string::npos, 3s};
    });
    HttpClientRequest late;
    late.url = site.url("/late");
    // Well under the 3 s of the late answer, because onProgress may notice the limit only on a
    // later tick.
    late.headerTimeout = 1500ms;
    std::string body;
    auto waited = collect(late, body);
    ASSERT_TRUE(waited.error);
    EXPECT_EQ(waited.error->message(), "timeout awaiting response headers");
    EXPECT_FALSE(waited.gotHead);

    HttpClientRequest stalled;
    stalled.url = site.url("/stalled");
    stalled.totalTimeout = 500ms;
    auto cut = collect(stalled, body);
    // The time-out strikes in the body, so the result has both a head and an error.
    EXPECT_TRUE(cut.gotHead);
    ASSERT_TRUE(cut.error);
    EXPECT_TRUE(cut.error->is(ErrorCode::timeout)) << cut.error->message();
    // Bytes delivered before the cut stay with the caller; the late exchange added none to the
    // shared string.
    EXPECT_EQ(body, "abc");
}

// A caller whose own caller has gone ends the exchange; nothing else does meanwhile.
TEST(HttpExchange, CancelledEndsTheWait) {
    HttpStandIn site([](const StandInRequest&) -> StandInReply { return {standInAnswer(200, "late").bytes, 8s}; });
    HttpClientRequest request;
    request.url = site.url("/slow");
    const auto start = std::chrono::steady_clock::now();
    int asked = 0;
    // Says no for the first 500 ms and yes from then on. No time-outs are set, so only this hook
    // can end the wait before the 8 s answer.
    request.cancelled = [&] {
        ++asked;
        return std::chrono::steady_clock::now() - start > 500ms;
    };
    std::string body;
    auto result = collect(request, body);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "canceled");
    EXPECT_TRUE(result.error->is(ErrorCode::canceled));
    // More than one question shows that the hook is polled during the wait and that a "no" lets
    // the exchange go on.
    EXPECT_GT(asked, 1);
    EXPECT_TRUE(body.empty());
}

TEST(ParseAddress, AsCurlReadsIt) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: does not parse
        uint16_t port;
        bool user;
    };
    // The numeric hosts are all one address: 2130706433 is 127 * 2^24 + 1, 0177 is octal for 127,
    // and in 0x7f.1 the last part fills the remaining three bytes. Rows with an empty host parse
    // but lose the host that curl would make up.
    const Case cases[] = {
        {"https://Example.com/a", "Example.com", 443, false},
        {"http://example.com:8080/", "example.com", 8080, false},
        {"http://[::1]:81/", "::1", 81, false},
        {"http://2130706433/", "127.0.0.1", 80, false},
        {"http://0177.0.0.1/", "127.0.0.1", 80, false},
        {"http://0x7f.1/", "127.0.0.1", 80, false},
        {"https://u:p@example.com/", "example.com", 443, true},
        {"https:///path", "", 443, false},
        {"https:/path", "", 443, false},
        {"https://exa mple.com/", nullptr, 0, false},
        {"example.com/path", nullptr, 0, false},
    };
    for (const auto& c : cases) {
        // Names the row in any failure message, as all rows share the same checks.
        SCOPED_TRACE(c.url);
        auto parsed = parseAddress(c.url);
        if (c.host == nullptr) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->hasUser, c.user);
    }
    // The base's directory is /x/, so ".." leads to the root, and the base's query is dropped.
    EXPECT_EQ(resolveReference("https://a.example/x/y?z", "../b"), "https://a.example/b");
    // A reference that starts with "//" keeps only the base's scheme.
    EXPECT_EQ(resolveReference("https://a.example/x", "//c.example/d"), "https://c.example/d");
}

}  // namespace
}  // namespace velkin
