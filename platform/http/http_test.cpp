/*
 * Exercises request parsing, header rules, body limits, response helpers and response streams
 * without a socket. The request and stream tests build a TestExchange, drive the HttpRequest or
 * stream it hands out as a handler would, and read the outcome back through the exchange. In the
 * stream tests the test plays both sides: it produces through the stream, while takeStreamed acts
 * as the writer that drains the queue and endStream as the client that goes away. Two of them need
 * a second thread, because write blocks while the queue is full.
 */
#include "platform/http/http.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/exchange.h"
#include "platform/http/http_testing.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;

TEST(HttpRequest, DecodesTargetAndQuery) {
    // One target covers the decoding rules together. %2F turns into a slash in path() but stays
    // escaped in rawPath(), and "+" in the query becomes a blank. With q given twice, get returns
    // the first value and values returns both. "flag" and "empty=" both read as "", so has is the
    // way to tell them from a missing key.
    TestExchange exchange("GET", "/api/a%20b/c%2Fd?kind=file&q=caf%C3%A9+au+lait&q=2&flag&empty=&x=%7C|{}");
    HttpRequest& request = exchange.request();
    EXPECT_EQ(request.path(), "/api/a b/c/d");
    EXPECT_EQ(request.rawPath(), "/api/a%20b/c%2Fd");
    EXPECT_EQ(request.query().get("kind"), "file");
    EXPECT_EQ(request.query().get("q"), "caf\xC3\xA9 au lait");
    EXPECT_EQ(request.query().values("q").size(), 2u);
    EXPECT_TRUE(request.query().has("flag"));
    EXPECT_EQ(request.query().get("flag"), "");
    EXPECT_TRUE(request.query().has("empty"));
    EXPECT_FALSE(request.query().has("missing"));
    // Scripts send '|' and braces unescaped; they still arrive.
    EXPECT_EQ(request.query().get("x"), "||{}");
}

TEST(HttpRequest, AbsoluteFormTarget) {
    // A target may carry scheme and host; these must not end up in the path, or no route would
    // match it.
    TestExchange exchange("GET", "http://localhost:8686/api/session?x=1");
    EXPECT_EQ(exchange.request().path(), "/api/session");
    EXPECT_EQ(exchange.request().query().get("x"), "1");
}

TEST(HttpRequest, HeadersIgnoreCase) {
    TestExchange exchange("GET", "/", {{"content-TYPE", "application/json"}, {"X-Multi", "a"}, {"x-multi", "b"}});
    const HttpRequest& request = exchange.request();
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.headers().values("X-MULTI").size(), 2u);
    EXPECT_EQ(request.header("Absent"), "");

    // add keeps both lines although their names differ in case, while set replaces all of them, so
    // two cookies become one.
    Headers headers;
    headers.add("Set-Cookie", "a=1");
    headers.add("set-cookie", "b=2");
    headers.set("SET-COOKIE", "c=3");
    EXPECT_EQ(headers.values("Set-Cookie").size(), 1u);
    EXPECT_EQ(headers.get("set-cookie"), "c=3");
    // A value cannot smuggle a second header line into the answer.
    headers.set("X-Evil", "a\r\nInjected: yes");
    // CR and LF each become one blank, hence two blanks before "Injected".
    EXPECT_EQ(headers.get("X-Evil"), "a  Injected: yes");
}

TEST(HttpRequest, BodyLimit) {
    struct Case {
        const char* name;
        std::size_t bodySize;
        std::uint64_t limit;
        bool tooLarge;
    };
    // The limit is inclusive: 10 bytes pass a limit of 10 and 11 do not. Zero is a real limit that
    // admits just an empty body; it does not mean unlimited.
    const Case cases[] = {
        {"empty", 0, 10, false},
        {"under", 9, 10, false},
        {"exactly the limit", 10, 10, false},
        {"one over", 11, 10, true},
        {"far over", 100000, 10, true},
        {"zero limit, empty body", 0, 0, false},
        {"zero limit, one byte", 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestExchange exchange("POST", "/", {}, std::string(c.bodySize, 'x'));
        exchange.request().limitBody(c.limit);
        exchange.request().limitBody(c.limit + 1000);  // the smaller cap stays
        auto body = exchange.request().readAllBody();
        if (c.tooLarge) {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error().message(), "http: request body too large");
            EXPECT_TRUE(body.error().is(ErrorCode::tooLarge));
            // Going over the limit must also reach the link's closeAfterReply, which the exchange
            // records; a body within the limit must leave it unset.
            EXPECT_TRUE(exchange.closeAfterReply());
            // The error sticks.
            char byte;
            EXPECT_FALSE(exchange.request().readBody({&byte, 1}));
        } else {
            // The message after << is evaluated just when the assertion fails, so error() is not
            // called on a good result.
            ASSERT_TRUE(body) << body.error().message();
            EXPECT_EQ(body->size(), c.bodySize);
            EXPECT_FALSE(exchange.closeAfterReply());
        }
    }
}

TEST(HttpRequest, BodyOverLimitHandsOverTheBytesWithinIt) {
    TestExchange exchange("POST", "/", {}, "0123456789ABC");
    exchange.request().limitBody(10);
    // The buffer is larger than the 13-byte body, so it is the limit that cuts the first read to
    // 10 bytes. The error comes with the next read, after the permitted bytes have been handed
    // over.
    char buffer[64];
    auto first = exchange.request().readBody(buffer);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string_view(buffer, *first), "0123456789");
    auto second = exchange.request().readBody(buffer);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "http: request body too large");
}

TEST(HttpResponse, Helpers) {
    HttpResponse error = HttpResponse::error(415, "json only");
    EXPECT_EQ(error.body, "json only\n");
    EXPECT_EQ(error.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(error.headers.get("X-Content-Type-Options"), "nosniff");
    HttpResponse json = HttpResponse::json(400, "{\"error\":\"EOF\"}\n");
    EXPECT_EQ(json.headers.get("Content-Type"), "application/json");
    HttpResponse redirect = HttpResponse::redirect(301, "/a?x=<1>");
    EXPECT_EQ(redirect.headers.get("Location"), "/a?x=<1>");
    // The target goes into Location as given but is HTML-escaped inside the body, where a raw
    // "<1>" would be read as markup.
    EXPECT_EQ(redirect.body, "<a href=\"/a?x=&lt;1&gt;\">Moved Permanently</a>.\n");
}

TEST(HttpRequest, ResponseHeadersFillWhatTheAnswerLeavesOpen) {
    TestExchange exchange("GET", "/");
    exchange.request().responseHeaders().set("X-Content-Type-Options", "nosniff");
    exchange.request().responseHeaders().set("Cache-Control", "no-store");
    HttpResponse response = HttpResponse::text(200, "hi");
    // Cache-Control is set on both sides to show which wins: the response's own value stays, and
    // just the header it lacks is filled in.
    response.headers.set("Cache-Control", "no-cache");
    detail::applyResponseHeaders(exchange.request().responseHeaders(), response);
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-cache");
}

TEST(ResponseStream, OfferDropsWhenFullAndNeverWaits) {
    TestExchange exchange("GET", "/api/events");
    auto stream = exchange.request().openStream(3);
    ASSERT_TRUE(stream);
    EXPECT_FALSE(exchange.request().openStream(3)) << "one stream per request";
    EXPECT_TRUE(stream->offer("a"));
    EXPECT_TRUE(stream->offer("b"));
    EXPECT_TRUE(stream->offer("c"));
    // The fourth item is refused and dropped, not kept for later: the next take gives a, b and c,
    // and "e" then finds an empty queue.
    EXPECT_FALSE(stream->offer("d"));
    EXPECT_EQ(exchange.takeStreamed(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(stream->offer("e"));
    EXPECT_EQ(exchange.takeStreamed(), (std::vector<std::string>{"e"}));
    // Several at once: as many as fit are queued, in order, and false says one did not.
    const std::string several[] = {"f", "g", "h", "i"};
    // A batch is not all or nothing. Of four items three fit, so f, g and h are queued although
    // the call returns false; a caller that repeats the whole batch would send those twice.
    EXPECT_FALSE(stream->offer(several));
    EXPECT_EQ(exchange.takeStreamed(), (std::vector<std::string>{"f", "g", "h"}));
    EXPECT_TRUE(stream->offer(std::span(several).first(2)));
    EXPECT_EQ(exchange.takeStreamed(), (std::vector<std::string>{"f", "g"}));
}

TEST(ResponseStream, WriteWaitsForRoom) {
    TestExchange exchange("GET", "/");
    auto stream = exchange.request().openStream(1);
    ASSERT_TRUE(stream->write("first"));
    std::atomic<bool> secondQueued{false};
    std::thread producer([&] {
        EXPECT_TRUE(stream->write("second"));
        secondQueued = true;
    });
    // The pause gives the producer time to reach the blocked write. If the thread starts late the
    // check below still holds, so slow machines cause no false failure.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(secondQueued);
    // Taking "first" frees the single slot and lets the producer go on. It has to happen before
    // join, which would otherwise wait forever.
    EXPECT_EQ(exchange.takeStreamed(), (std::vector<std::string>{"first"}));
    producer.join();
    EXPECT_TRUE(secondQueued);
    EXPECT_EQ(exchange.takeStreamed(), (std::vector<std::string>{"second"}));
}

TEST(ResponseStream, EndReleasesWaitersAndRunsCallbacksOnce) {
    TestExchange exchange("GET", "/");
    auto stream = exchange.request().openStream(1);
    int ended = 0;
    stream->onEnd([&] { ++ended; });
    ASSERT_TRUE(stream->write("fills the queue"));
    // The queue holds its one item, so this write blocks until endStream wakes it. It must then
    // return false, because its text was not queued.
    std::thread producer([&] { EXPECT_FALSE(stream->write("never queued")); });
    std::this_thread::sleep_for(50ms);
    exchange.endStream();
    producer.join();
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(stream->ended());
    EXPECT_FALSE(stream->offer("late"));
    // Ending twice is allowed, and callbacks that already ran are not run again. TestExchange's
    // destructor relies on this, since it ends the stream once more.
    exchange.endStream();
    EXPECT_EQ(ended, 1);
    // A callback added after the end runs at once.
    stream->onEnd([&] { ++ended; });
    EXPECT_EQ(ended, 2);
}

TEST(ResponseStream, DroppingTheLastReferenceClosesIt) {
    TestExchange exchange("GET", "/");
    {
        // The inner scope drops the test's reference to the stream. The exchange keeps the
        // underlying core, so the closed state and the head can still be read afterwards.
        auto stream = exchange.request().openStream(4);
        stream->offer("x");
        stream->begin(HttpResponse::text(200, ""));
    }
    EXPECT_TRUE(exchange.streamClosed());
    ASSERT_TRUE(exchange.begunHead());
    EXPECT_EQ(exchange.begunHead()->status, 200);
}

}  // namespace
}  // namespace velkin
