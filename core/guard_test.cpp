/*
 * Runs the guard in memory and checks its answer to one request at a time: passed to the router,
 * or refused with an exact status and body. Most tests are tables whose rows go through runCases,
 * which builds a new router and guard for each row, so no count or state carries over between
 * rows. The guard works on a Routed by reference, so that object has to outlive the guard and stay
 * where it was built. Many rows would fail two checks at once, and the body they expect shows
 * which check has to come first. The end of the file tests the launch tickets, on a clock moved by
 * hand, and the body rules without a guard.
 */
#include "core/guard.h"

#include "core/launch_token.h"

#include <gtest/gtest.h>

#include "platform/http/http_testing.h"
#include "platform/http/router.h"

namespace velkin {
namespace {

// A Host whose caller is signed in or not; the App it hands out is never looked into.
class FakeHost final : public Host {
public:
    FakeHost(bool signedIn, bool server) : signedIn_(signedIn), server_(server) {}
    // The guard needs just to tell null from not null here: null leads to the 401 "login
    // required", and a pointer lets the request go on to the router.
    std::shared_ptr<velkin::App> App(const HttpRequest&) override {
        if (!signedIn_) return nullptr;
        // The aliasing constructor of shared_ptr: the result shares ownership of the int in token_
        // but points to it as if it were an App. No App is built or destroyed, and the pointer is
        // not null. Reading through it would be undefined behavior, so a guard that began to use
        // the App would need a real one here.
        return std::shared_ptr<velkin::App>(token_, reinterpret_cast<velkin::App*>(token_.get()));
    }
    bool Server() const override { return server_; }
    boost::json::object Session(const HttpRequest&) override { return {}; }

private:
    bool signedIn_;
    bool server_;
    // Gives App a real address to hand out and a count to share. Were this null, App would return
    // null too, and a signed-in caller would look signed out.
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A router whose routes all lead to one handler that counts its calls. The handler holds the
// address of this object, so a Routed must not be copied or moved once built: the routes of the
// copy would still count in the old one.
struct Routed {
    Router router;
    // How often a request got through to a handler. A 405 of the router itself leaves it at 0,
    // since no handler runs for it.
    int reached = 0;
    Routed() {
        auto mark = [this](HttpRequest&) {
            ++reached;
            return HttpResponse::text(200, "routed");
        };
        // The tests rely on this route to take reads of any path without a closer route:
        // "/js/app.js", "/apis" and "/avatars/0123" reach it, and so does GET "/api/thing", which
        // has just POST and DELETE of its own. HEAD requests are answered by it too. Without it
        // the rows that expect 200 on a read would get an error from the router and say nothing
        // about the guard.
        router.handle("GET /", mark);
        router.handle("POST /api/thing", mark);
        // POST and DELETE are the two writes "/api/thing" takes, which leaves PATCH, OPTIONS and
        // TRACE to show the 405.
        router.handle("DELETE /api/thing", mark);
        router.handle("POST /api/uploads", mark);
        router.handle("POST /api/files/send", mark);
        router.handle("POST /api/login", mark);
        router.handle("GET /f/{owner}/{id}/{file}", mark);
    }
};

// One row of a table: a request and the answer it must get. The body is compared byte for byte on
// a refusal, line end included, and ignored when the status is 200.
struct Case {
    const char* name;
    std::string method;
    std::string target;
    HeaderList headers;
    int status;          // 200: passed to the router
    std::string body;    // of a refusal
};

// Sends each row through a guard of its own. The callback gets the row's Routed and must wire the
// config to that one, or the count checked below would belong to another router.
void runCases(const std::vector<Case>& cases, const std::function<GuardConfig(Routed&)>& configure) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the guard so that it is destroyed after it: the config keeps a plain
        // pointer to the router, and the handlers point back to this object.
        Routed routed;
        HttpHandler guarded = guard(configure(routed));
        TestExchange exchange(c.method, c.target, c.headers);
        HttpResponse response = exchange.run(guarded);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(routed.reached, 1);
        } else {
            // A refusal has to stop the request, not just change its answer: a guard that ran the
            // handler first and then replied 403 would fail here.
            EXPECT_EQ(routed.reached, 0);
            EXPECT_EQ(response.body, c.body);
            // The 401 answers are left out because they are JSON or HTML; the other refusals, 403,
            // 405 and 415, are plain text and must carry "nosniff", so that a browser doesn't
            // guess another type for them.
            if (c.status != 401) {
                EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
                EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
            }
        }
    }
}

// The base the other configs start from: scheme "http", no launch token, no hosted sign-in. Tests
// that need one of these set it on the result. The config refers to the given Routed and doesn't
// own it.
GuardConfig configOf(HostCheck check, Routed& routed, std::shared_ptr<Host> host) {
    GuardConfig config;
    config.hostCheck = std::move(check);
    config.router = routed.router.handler();
    // With the table at hand the guard can tell a method the path doesn't take from a body of the
    // wrong type. PATCH "/api/thing" without a Content-Type is 405 for that reason, where POST to
    // the same path is 415.
    config.routes = &routed.router;
    config.host = std::move(host);
    return config;
}

// Desktop mode on port 9000 with a caller who counts as signed in, so the sign-in step lets
// everything by and a refusal must come from another check. Requests need a Host such as
// "localhost:9000" to get past the first step.
GuardConfig desktop(Routed& routed) {
    return configOf(desktopHostCheck("9000"), routed, std::make_shared<FakeHost>(true, false));
}

// Builds a header list that starts with the Host header. Rows for other body types use this one
// directly and name their own Content-Type.
HeaderList at(std::string host, HeaderList more = {}) {
    more.insert(more.begin(), {"Host", std::move(host)});
    return more;
}

const HeaderList json = {{"Content-Type", "application/json"}};
// Adds the JSON type after the caller's headers. The given headers must not hold a Content-Type
// already, or the request would carry two.
HeaderList withJson(std::string host, HeaderList more = {}) {
    HeaderList all = at(std::move(host), std::move(more));
    all.insert(all.end(), json.begin(), json.end());
    return all;
}

// Several rows break two rules at once to pin the order of the checks. PUT "/f/a/b/c" under a
// foreign host is 403 "bad host", not 405 "read only"; a foreign Origin with a text body is 403
// "bad origin", not 415. Swapping two steps in the guard would still refuse these requests but
// change the body, which is what fails here.
TEST(Guard, HostOriginAndBodyType) {
    const std::string local = "localhost:9000";
    runCases(
        {
            {"loopback name with the port", "GET", "/", at(local), 200, ""},
            {"IPv4 loopback", "GET", "/", at("127.0.0.1:9000"), 200, ""},
            {"IPv6 loopback", "GET", "/", at("[::1]:9000"), 200, ""},
            {"no port", "GET", "/", at("localhost"), 403, "bad host\n"},
            {"another port", "GET", "/", at("127.0.0.1:8686"), 403, "bad host\n"},
            {"other spelling", "GET", "/", at("LOCALHOST:9000"), 403, "bad host\n"},
            {"no Host header", "GET", "/", {}, 403, "bad host\n"},
            {"LAN address", "GET", "/", at("192.168.1.5:9000"), 403, "bad host\n"},
            {"host before anything else", "PUT", "/f/a/b/c", at("evil.example:9000"), 403, "bad host\n"},

            {"read of a shared picture", "GET", "/f/local/1/pic.png", at(local), 200, ""},
            {"HEAD of a shared picture", "HEAD", "/f/local/1/pic.png", at(local), 200, ""},
            {"write under /f/", "PUT", "/f/local/1/pic.png", withJson(local), 405, "read only\n"},
            {"POST under /f/", "POST", "/f/x", withJson(local), 405, "read only\n"},

            {"foreign Origin", "POST", "/api/thing", withJson(local, {{"Origin", "http://evil.example"}}), 403,
             "bad origin\n"},
            {"Origin with another port", "POST", "/api/thing", withJson(local, {{"Origin", "http://localhost:9001"}}),
             403, "bad origin\n"},
            {"Origin without port", "POST", "/api/thing", withJson(local, {{"Origin", "http://localhost"}}), 403,
             "bad origin\n"},
            {"unparsable Origin", "POST", "/api/thing", withJson(local, {{"Origin", "http://[::1"}}), 403,
             "bad origin\n"},
            {"Origin with a blank", "POST", "/api/thing", withJson(local, {{"Origin", "http://local host:9000"}}), 403,
             "bad origin\n"},
            {"opaque Origin", "POST", "/api/thing", withJson(local, {{"Origin", "null"}}), 403, "bad origin\n"},
            {"own Origin in another case", "POST", "/api/thing",
             withJson(local, {{"Origin", "http://LocalHost:9000"}}), 200, ""},
            {"another scheme", "POST", "/api/thing", withJson(local, {{"Origin", "https://localhost:9000"}}), 403,
             "bad origin\n"},
            {"no Origin passes", "POST", "/api/thing", withJson(local), 200, ""},
            {"origin before type", "POST", "/api/thing",
             at(local, {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}), 403, "bad origin\n"},

            {"write without a type", "POST", "/api/thing", at(local), 415, "json only\n"},
            {"DELETE without a type", "DELETE", "/api/thing", at(local), 415, "json only\n"},
            {"JSON with charset", "DELETE", "/api/thing",
             at(local, {{"Content-Type", "application/json; charset=utf-8"}}), 200, ""},
            {"form post", "POST", "/api/thing", at(local, {{"Content-Type", "application/x-www-form-urlencoded"}}), 415,
             "json only\n"},
            {"a type that only begins as JSON", "POST", "/api/thing", at(local, {{"Content-Type", "application/jsonx"}}),
             415, "json only\n"},
            {"JSON in capitals", "POST", "/api/thing", at(local, {{"Content-Type", "Application/JSON"}}), 200, ""},
            {"PATCH the path does not take", "PATCH", "/api/thing", at(local), 405, "Method Not Allowed\n"},
            {"OPTIONS the path does not take", "OPTIONS", "/api/thing", at(local), 405, "Method Not Allowed\n"},
            {"TRACE the path does not take", "TRACE", "/api/thing", at(local), 405, "Method Not Allowed\n"},
            {"DELETE of a path without it", "DELETE", "/api/uploads", at(local), 405, "Method Not Allowed\n"},
            {"type check ignores reads", "GET", "/", at(local, {{"Content-Type", "text/plain"}}), 200, ""},
            {"upload of a picture", "POST", "/api/uploads", at(local, {{"Content-Type", "image/png"}}), 200, ""},
            {"upload of a file", "POST", "/api/uploads?kind=file",
             at(local, {{"Content-Type", "application/octet-stream"}}), 200, ""},
            {"upload as text", "POST", "/api/uploads", at(local, {{"Content-Type", "text/plain"}}), 415,
             "json only\n"},
            {"upload as JSON", "POST", "/api/uploads", withJson(local), 415, "json only\n"},
            {"octet-stream with a parameter", "POST", "/api/uploads",
             at(local, {{"Content-Type", "application/octet-stream; x=1"}}), 415, "json only\n"},
            {"upload rule only for its exact path", "POST", "/api/uploads/x",
             at(local, {{"Content-Type", "image/png"}}), 405, "Method Not Allowed\n"},
            {"file send with its own type", "POST", "/api/files/send?account=a",
             at(local, {{"Content-Type", "application/pdf"}}), 200, ""},
            {"file send without a type", "POST", "/api/files/send", at(local), 200, ""},
        },
        desktop);
}

// Covers both headers by which a browser tells where a request comes from. Reads of the page must
// keep working from a link on another site, while the same headers on the API, on avatars or on a
// write lead to a refusal.
TEST(Guard, OtherSitesReachOnlyThePageAndItsFiles) {
    const std::string local = "localhost:9000";
    const std::string crossOrigin = "cross-origin request\n";
    // Appends the Sec-Fetch-Site header and no Content-Type, so a write made with it alone would
    // stop at the body type if the site check let it through.
    auto from = [&](std::string site, HeaderList more = {}) {
        more.emplace_back("Sec-Fetch-Site", std::move(site));
        return at(local, std::move(more));
    };
    // The same with the JSON type, for writes in which the site is the one thing that can be
    // wrong.
    auto jsonFrom = [&](std::string site, HeaderList more = {}) {
        HeaderList all = from(std::move(site), std::move(more));
        all.insert(all.end(), json.begin(), json.end());
        return all;
    };
    // POST "/" from another site is refused though GET "/" is not: the path alone doesn't decide,
    // the method does too. "/apis" passes because the API prefix ends in a slash. Just
    // "cross-site" and "same-site" are refused, so "none", a missing header and the unknown value
    // "nearby" go on to the Origin check, and with no Origin sent they reach the router.
    runCases(
        {
            {"API read from another site", "GET", "/api/thing", from("cross-site"), 403, crossOrigin},
            {"API read from another port of this machine", "GET", "/api/thing", from("same-site"), 403, crossOrigin},
            {"API write from another site", "POST", "/api/thing", jsonFrom("cross-site"), 403, crossOrigin},
            {"DELETE from another site", "DELETE", "/api/thing", jsonFrom("cross-site"), 403, crossOrigin},
            {"avatar from another site", "GET", "/avatars/0123", from("cross-site"), 403, crossOrigin},
            {"a write to a page path", "POST", "/", jsonFrom("cross-site"), 403, crossOrigin},
            {"before the body type", "POST", "/api/thing", from("cross-site", {{"Content-Type", "text/plain"}}), 403,
             crossOrigin},
            {"the page from another site's link", "GET", "/", from("cross-site"), 200, ""},
            {"HEAD of the page", "HEAD", "/", from("cross-site"), 200, ""},
            {"a static file", "GET", "/js/app.js", from("cross-site"), 200, ""},
            {"a path that only begins like the API", "GET", "/apis", from("cross-site"), 200, ""},
            {"the page's own request", "GET", "/api/thing", from("same-origin"), 200, ""},
            {"typed into the address bar", "GET", "/api/thing", from("none"), 200, ""},
            {"no such header", "GET", "/api/thing", at(local), 200, ""},
            {"own write", "POST", "/api/thing", jsonFrom("same-origin"), 200, ""},
            {"an unknown value is not refused", "GET", "/api/thing", from("nearby"), 200, ""},

            {"API read with a foreign Origin", "GET", "/api/thing", at(local, {{"Origin", "http://evil.example"}}),
             403, "bad origin\n"},
            {"API read with an opaque Origin", "GET", "/api/thing", at(local, {{"Origin", "null"}}), 403,
             "bad origin\n"},
            {"API read with the own Origin", "GET", "/api/thing", at(local, {{"Origin", "http://localhost:9000"}}),
             200, ""},
            {"the page with a foreign Origin", "GET", "/", at(local, {{"Origin", "http://evil.example"}}), 200, ""},
        },
        desktop);
}

TEST(Guard, OnlyTheEnginesOwnOriginExactly) {
    // Hides the Case of the whole file inside this test; the rows here need just an Origin and
    // whether it is the engine's own.
    struct Case {
        const char* name;
        std::string origin;
        bool own;
    };
    const Case cases[] = {
        {"the engine's own", "http://127.0.0.1:9000", true},
        {"another name than the Host header's", "http://localhost:9000", false},
        {"the port followed by another host", "http://127.0.0.1:9000.evil.example", false},
        {"another host", "http://evil.example", false},
        {"a host ending like ours", "http://evil127.0.0.1:9000", false},
        {"another scheme", "https://127.0.0.1:9000", false},
        {"the scheme in capitals", "HTTP://127.0.0.1:9000", false},
        {"another port", "http://127.0.0.1:9001", false},
        {"the port with a leading zero", "http://127.0.0.1:09000", false},
        {"no port", "http://127.0.0.1", false},
        {"an empty port", "http://127.0.0.1:", false},
        {"a user before the host", "http://user@127.0.0.1:9000", false},
        {"user and password", "http://a:b@127.0.0.1:9000", false},
        {"a trailing slash", "http://127.0.0.1:9000/", false},
        {"a path", "http://127.0.0.1:9000/page", false},
        {"a query", "http://127.0.0.1:9000?x", false},
        {"a fragment", "http://127.0.0.1:9000#x", false},
        {"trailing garbage", "http://127.0.0.1:9000 x", false},
        {"a blank inside", "http://127.0.0.1 :9000", false},
        {"percent escapes", "http://127.0.0.1%3A9000", false},
        {"a backslash", "http:\\\\127.0.0.1:9000", false},
        {"no scheme", "127.0.0.1:9000", false},
        {"only slashes", "//127.0.0.1:9000", false},
        {"opaque", "null", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Routed routed;
        HttpHandler guarded = guard(desktop(routed));
        TestExchange exchange("GET", "/api/thing", at("127.0.0.1:9000", {{"Origin", c.origin}}));
        HttpResponse response = exchange.run(guarded);
        EXPECT_EQ(response.status, c.own ? 200 : 403);
        if (!c.own) {
            EXPECT_EQ(response.body, "bad origin\n");
        }
    }

    // IPv6 and an https engine
    Routed routed;
    // The desktop host check accepts "[::1]:9000" as well, so changing the scheme is enough to get
    // an https engine on IPv6.
    GuardConfig config = desktop(routed);
    config.scheme = "https";
    HttpHandler guarded = guard(std::move(config));
    // The first pair is the engine's own origin. The second differs in the scheme alone, the third
    // has a bracket after the port, and the fourth never closes its bracket.
    for (auto [origin, own] : {std::pair{"https://[::1]:9000", true}, std::pair{"http://[::1]:9000", false},
                               std::pair{"https://[::1]:9000]", false}, std::pair{"https://[::1:9000", false}}) {
        SCOPED_TRACE(origin);
        // A write this time, so it needs the JSON type: without it the row that should pass would
        // end in 415.
        TestExchange exchange("POST", "/api/thing", withJson("[::1]:9000", {{"Origin", origin}}));
        EXPECT_EQ(exchange.run(guarded).status, own ? 200 : 403);
    }
}

TEST(ParseOrigin, SplitsSchemeAndHostOnly) {
    auto parsed = parseOrigin("http://127.0.0.1:8686");
    // ASSERT rather than EXPECT, since the lines after it read through the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme, "http");
    EXPECT_EQ(parsed->hostPort, "127.0.0.1:8686");
    auto named = parseOrigin("https://chat.example.org");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->hostPort, "chat.example.org");
    // Six digits are one more than a port may have. In the next line the brackets hold no address
    // at all, so there is no host to return.
    EXPECT_FALSE(parseOrigin("http://127.0.0.1:123456"));
    EXPECT_FALSE(parseOrigin("http://[]:8686"));
}

// Checks which answers get the security headers, and that Strict-Transport-Security is sent just
// when the config asks for it.
TEST(Guard, SecurityHeadersOnWhatPasses) {
    struct Case {
        const char* name;
        std::string target;
        bool strictTransport;
        bool headers;
    };
    // The last row asks for strict transport and still expects no headers: a read under "/f/"
    // leaves the guard before the step that adds them.
    const Case cases[] = {
        {"page", "/", false, true},
        {"API", "/api/thing", false, true},
        {"HSTS when asked", "/", true, true},
        {"shared pictures set their own", "/f/local/1/pic.png", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Routed routed;
        GuardConfig config = desktop(routed);
        config.strictTransport = c.strictTransport;
        TestExchange exchange("GET", c.target, at("localhost:9000"));
        exchange.run(guard(std::move(config)));
        // The guard puts these headers on the request's own set of response headers, not on the
        // response the handler returns. That is why the result of the run is dropped and the
        // exchange is asked instead.
        const Headers& set = exchange.request().responseHeaders();
        if (!c.headers) {
            EXPECT_TRUE(set.empty());
            continue;
        }
        EXPECT_EQ(set.get("Content-Security-Policy"), contentSecurityPolicy());
        EXPECT_EQ(set.get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(set.get("Referrer-Policy"), "no-referrer");
        // A header that isn't set reads as an empty string, so the comparison with "" checks that
        // it is absent. The value is one year in seconds: 365 * 86400 = 31536000.
        EXPECT_EQ(set.get("Strict-Transport-Security"), c.strictTransport ? "max-age=31536000" : "");
    }
}

// Compares the whole policy, so a change to any directive has to be made here too. The hash covers
// the exact bytes of the inline script: one more blank or a semicolon in the marker gives another
// hash, and browsers would then refuse to run it.
TEST(Guard, PolicyAdmitsTheShellMarkerOnly) {
    // SHA-256 of "window.VELKIN_NATIVE=true", Base64
    EXPECT_EQ(contentSecurityPolicy(),
              "default-src 'self'; img-src 'self' data: http: https:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'unsafe-eval' 'sha256-rp3BFlHnYUUURwpEZBqD7WuszQ+BW65zjf8a+EINS80='; "
              "frame-ancestors 'none'");
}

// The host here reports nobody as signed in, so a row passes just when its path needs no session.
// The POST row carries the JSON type to get beyond the body check, which comes before the sign-in
// check.
TEST(Guard, SignInNeededForApiAndAvatarsOnly) {
    const std::string host = "chat.example";
    const std::string login = R"({"error":"login required"})";
    runCases(
        {
            {"API without a session", "GET", "/api/thing", at(host), 401, login},
            {"avatar without a session", "GET", "/avatars/0123", at(host), 401, login},
            {"write without a session", "POST", "/api/thing", withJson(host), 401, login},
            {"session route is public", "GET", "/api/session", at(host), 200, ""},
            {"sign-in route is public", "POST", "/api/login", withJson(host), 200, ""},
            {"public paths are exact", "GET", "/api/session/x", at(host), 401, login},
            {"pages need no session", "GET", "/", at(host), 200, ""},
            {"a path that only begins like the API", "GET", "/apis", at(host), 200, ""},
            {"bad host before sign-in", "GET", "/api/thing", at("other.example"), 403, "bad host\n"},
        },
        [&](Routed& routed) {
            // The public host is configured as "Chat.Example" while the requests say
            // "chat.example", so each row that gets past the host check also shows that case is
            // ignored there.
            return configOf(serverHostCheck("Chat.Example"), routed, std::make_shared<FakeHost>(false, true));
        });

    Routed routed;
    HttpHandler guarded = guard(configOf(serverHostCheck(""), routed, std::make_shared<FakeHost>(false, true)));
    TestExchange exchange("GET", "/api/thing", at("127.0.0.1:9000"));
    HttpResponse response = exchange.run(guarded);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    // The length of {"error":"login required"} without a line end: 7 for the quoted key, 1 for the
    // colon, 16 for the quoted text and 2 for the braces. The launch token refusal, by contrast,
    // ends in a newline.
    EXPECT_EQ(response.body.size(), 26u);
}

// Calls the host check directly, without a guard around it, with "chat.internal" as the name of
// the listen address.
TEST(Guard, ServerWithoutAPublicHostAnswersAddressesAndItsOwnNamesOnly) {
    const HostCheck check = serverHostCheck("", "chat.internal");
    struct Case {
        std::string_view host;
        bool answered;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"127.0.0.1:9000", true},
             {"127.0.0.1", true},
             {"192.0.2.7:8443", true},
             {"[::1]:9000", true},
             {"[2001:db8::5]", true},
             {"localhost:9000", true},
             {"LocalHost", true},
             {"chat.internal:9000", true},
             {"CHAT.internal", true},
             // what a page whose own name was rebound to this machine sends
             {"rebind.attacker.example:9000", false},
             {"chat.internal.attacker.example", false},
             {"localhost.attacker.example", false},
             {"127.0.0.1.nip.io:9000", false},
             {"256.0.0.1:9000", false},
             {"1.2.3:9000", false},
             {"[::1", false},
             {"", false},
         }) {
        EXPECT_EQ(check(c.host), c.answered) << c.host;
    }
    // An empty listen host adds no name, so "chat.internal" is now unknown. Once a public host is
    // set it is the sole answer, and even a loopback address is refused.
    EXPECT_FALSE(serverHostCheck("", "")("chat.internal"));
    EXPECT_TRUE(serverHostCheck("Chat.Example", "")("chat.example"));
    EXPECT_FALSE(serverHostCheck("Chat.Example", "")("127.0.0.1:9000"));
}

// Covers the extra check on writes of hosted-identity sessions. The two refusal texts tell the
// steps apart: "bad origin" comes from the general Origin check, "bad origin or csrf token" from
// the one tested here.
TEST(Guard, HostedIdentitySessionsNeedOriginAndToken) {
    const std::string host = "chat.example";
    const std::string refused = "bad origin or csrf token\n";
    const HeaderList origin = {{"Origin", "https://chat.example"}};
    // A JSON write with the right Origin, to which a row adds its token or nothing.
    auto with = [&](HeaderList more) {
        HeaderList all = withJson(host, origin);
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // Returns the function runCases calls for each row. The session is captured by value because
    // that function runs after this call has ended and its parameter is gone.
    auto configure = [](std::optional<CsrfSession> session) {
        return [session](Routed& routed) {
            GuardConfig config = configOf(serverHostCheck("chat.example"), routed, std::make_shared<FakeHost>(true, true));
            // Has to agree with the "https" of the Origin the rows send. Left at "http", the
            // general check would refuse them with "bad origin" before the token was looked at.
            config.scheme = "https";
            // The lookup ignores the request and returns the given session each time, so the rows
            // send no session cookie.
            config.hostedSignIn =
                HostedSignInGuard{"https://chat.example", [session](const HttpRequest&) { return session; }};
            return config;
        };
    };
    // "tok-124" has the right length and differs in its last character, while "tok-1234" holds the
    // whole token and one character more: the comparison must cover both content and length. A
    // write without an Origin passes the general check, as on the desktop, but not this one. The
    // plain http Origin is caught earlier, which is why its text is the shorter one.
    runCases(
        {
            {"origin and token", "POST", "/api/thing", with({{"X-CSRF-Token", "tok-123"}}), 200, ""},
            {"token missing", "POST", "/api/thing", with({}), 403, refused},
            {"wrong token", "POST", "/api/thing", with({{"X-CSRF-Token", "tok-124"}}), 403, refused},
            {"token of another length", "POST", "/api/thing", with({{"X-CSRF-Token", "tok-1234"}}), 403, refused},
            {"origin missing", "POST", "/api/thing", withJson(host, {{"X-CSRF-Token", "tok-123"}}), 403, refused},
            {"origin of the right host but plain http", "POST", "/api/thing",
             withJson(host, {{"Origin", "http://chat.example"}, {"X-CSRF-Token", "tok-123"}}), 403, "bad origin\n"},
            {"reads need neither", "GET", "/api/thing", at(host), 200, ""},
        },
        configure(CsrfSession{true, "tok-123"}));
    // Sends neither Origin nor token. The session has a token, but with identity false nobody asks
    // for it.
    runCases({{"Jabber sign-in sessions are not checked", "POST", "/api/thing", withJson(host), 200, ""}},
             configure(CsrfSession{false, "tok-123"}));
    // With no session there is nothing to compare, so this step lets the write go on. It reaches
    // the router because the fake host counts the caller as signed in; with a host that didn't,
    // the sign-in step would answer 401.
    runCases({{"no session", "POST", "/api/thing", withJson(host), 200, ""}}, configure(std::nullopt));
}

// Tries each way of showing the launch token, the page cookie and a ticket against the kinds of
// path, and checks what a refusal or redirect gives away. The caller counts as signed in, so
// "login required" can't be the reason for a 401 here.
TEST(Guard, LaunchTokenLetsInOnlyItsHolder) {
    const std::string token(64, 'c');
    const std::string local = "127.0.0.1:9000";
    const std::string bearer = "Bearer " + token;
    // What opening the token address leaves in the browser, and what browsers were once given.
    const std::string pageCookie = "velkin-9000=" + launchPageCookieValue(token);
    // The raw token as cookie value, unlike the page cookie, whose value is derived from the token
    // by launchPageCookieValue.
    const std::string tokenCookie = "velkin-9000=" + token;
    const std::string setPageCookie = pageCookie + "; Path=/; HttpOnly; SameSite=Lax";
    FakeClock clock;
    // The clock isn't advanced in this test, so the ticket issued next stays live for all rows. It
    // is declared before the tickets, which read it, and so outlives them.
    auto tickets = std::make_shared<LaunchTickets>(clock);
    const std::string ticket = tickets->issue();
    // Captures by reference, which is enough since the function is used inside this test alone.
    // All rows share one set of tickets, because the ticket written into their targets has to be
    // known to each new guard.
    auto configure = [&](Routed& routed) {
        GuardConfig config = desktop(routed);
        config.launch = LaunchGuard{.token = token, .cookieName = "velkin-9000",
                                    .pageCookie = launchPageCookieValue(token), .tickets = tickets};
        return config;
    };
    // The possible outcomes, so that a row names one and the switch below checks everything
    // belonging to it: status, headers and body.
    enum class Answer { routed, howToOpen, apiRefusal, redirect, badHost };
    // Location and cookie have defaults, so a row that expects neither can leave them out. An
    // expected cookie of "" means that the answer must not set one.
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        HeaderList headers;
        Answer answer;
        std::string location = {};   // of a redirect
        std::string setCookie = {};  // "" for none
    };
    // Some rows fix less obvious choices. A wrong token in the address is refused even beside a
    // valid page cookie, so the cookie doesn't cover for it. From "/?dock=1&token=T&shell=desktop"
    // just the token is taken out, giving "/?dock=1&shell=desktop#launch=T". The path
    // "//evil.example/" becomes "/" in the redirect, since a Location starting with "//" names
    // another host. The icons are open by path, yet "/icons/../js/pick-shell.js" and its escaped
    // form are not.
    const std::vector<Case> cases = {
        {"the API with the token in the header", "GET", "/api/thing", at(local, {{"Authorization", bearer}}),
         Answer::routed},
        {"a write with it", "POST", "/api/thing", withJson(local, {{"Authorization", bearer}}), Answer::routed},
        {"the scheme in any case", "GET", "/api/thing", at(local, {{"Authorization", "bEARER " + token}}),
         Answer::routed},
        {"the page with it", "GET", "/", at(local, {{"Authorization", bearer}}), Answer::routed},
        {"an avatar with a ticket", "GET", "/avatars/0123?ticket=" + ticket, at(local), Answer::routed},
        {"the event stream with a ticket", "GET", "/api/thing?ticket=" + ticket, at(local), Answer::routed},
        {"a shared picture with a ticket", "GET", "/f/local/1/pic.png?ticket=" + ticket, at(local), Answer::routed},
        {"HEAD with a ticket", "HEAD", "/api/thing?a=1&ticket=" + ticket, at(local), Answer::routed},

        {"the page with the page cookie", "GET", "/", at(local, {{"Cookie", pageCookie}}), Answer::routed},
        {"a static file with it", "GET", "/js/pick-shell.js", at(local, {{"Cookie", pageCookie}}), Answer::routed},
        {"it among other cookies", "GET", "/",
         at(local, {{"Cookie", "velkin-theme=dark; " + pageCookie + "; velkin-holidays=off"}}), Answer::routed},
        {"in a second Cookie header", "GET", "/", at(local, {{"Cookie", "a=b"}, {"Cookie", pageCookie}}),
         Answer::routed},
        {"a stale cookie beside it", "GET", "/",
         at(local, {{"Cookie", "velkin-9000=" + std::string(64, 'd') + "; " + pageCookie}}), Answer::routed},

        // The page cookie reaches every port of the host: it opens nothing of the user's.
        {"the API with the page cookie", "GET", "/api/thing", at(local, {{"Cookie", pageCookie}}),
         Answer::apiRefusal},
        {"a write with it", "POST", "/api/thing", withJson(local, {{"Cookie", pageCookie}}), Answer::apiRefusal},
        {"an avatar with it", "GET", "/avatars/0123", at(local, {{"Cookie", pageCookie}}), Answer::howToOpen},
        {"a shared picture with it", "GET", "/f/local/1/pic.png", at(local, {{"Cookie", pageCookie}}),
         Answer::howToOpen},
        {"a write with a ticket", "POST", "/api/thing?ticket=" + ticket, withJson(local), Answer::apiRefusal},
        {"a made-up ticket", "GET", "/api/thing?ticket=" + std::string(32, '0'), at(local), Answer::apiRefusal},
        {"the token as a ticket", "GET", "/avatars/0123?ticket=" + token, at(local), Answer::howToOpen},

        // A browser that still holds the token itself as its cookie: the cookie is replaced,
        // and a page read takes the token into the page.
        {"the token in the cookie, on the API", "GET", "/api/thing", at(local, {{"Cookie", tokenCookie}}),
         Answer::apiRefusal, "", setPageCookie},
        {"the token in the cookie, on an avatar", "GET", "/avatars/0123", at(local, {{"Cookie", tokenCookie}}),
         Answer::howToOpen, "", setPageCookie},
        {"the token in the cookie, on the page", "GET", "/?dock=1", at(local, {{"Cookie", tokenCookie}}),
         Answer::redirect, "/?dock=1#launch=" + token, setPageCookie},

        {"the page without anything", "GET", "/", at(local), Answer::howToOpen},
        {"a static file without it", "GET", "/js/pick-shell.js", at(local), Answer::howToOpen},
        {"HEAD of the page without it", "HEAD", "/", at(local), Answer::howToOpen},
        {"an avatar without it", "GET", "/avatars/0123", at(local), Answer::howToOpen},
        {"a shared picture without it", "GET", "/f/local/1/pic.png", at(local), Answer::howToOpen},
        {"the API without it", "GET", "/api/thing", at(local), Answer::apiRefusal},
        {"the session route is not public here", "GET", "/api/session", at(local), Answer::apiRefusal},
        {"a write without it", "POST", "/api/thing", withJson(local), Answer::apiRefusal},
        {"a wrong token", "GET", "/api/thing", at(local, {{"Authorization", "Bearer " + std::string(64, 'd')}}),
         Answer::apiRefusal},
        {"a token cut short", "GET", "/api/thing", at(local, {{"Authorization", bearer.substr(0, bearer.size() - 1)}}),
         Answer::apiRefusal},
        {"another scheme", "GET", "/api/thing", at(local, {{"Authorization", "Basic " + token}}), Answer::apiRefusal},
        {"the page cookie of another port", "GET", "/",
         at(local, {{"Cookie", "velkin-8686=" + launchPageCookieValue(token)}}), Answer::howToOpen},
        {"the token under another name", "GET", "/", at(local, {{"Cookie", "velkin=" + token}}), Answer::howToOpen},
        {"the token as a header of its own", "GET", "/api/thing", at(local, {{"X-Token", token}}),
         Answer::apiRefusal},
        {"the host check comes first", "GET", "/", at("evil.example:9000", {{"Authorization", bearer}}),
         Answer::badHost},

        // Browsers read the app manifest and its icons without cookies; they hold no data.
        {"the manifest without anything", "GET", "/manifest.webmanifest", at(local), Answer::routed},
        {"an icon without anything", "GET", "/icons/icon-192.png", at(local), Answer::routed},
        {"a path stepping out of the icons", "GET", "/icons/../js/pick-shell.js", at(local), Answer::howToOpen},
        {"an escaped path under the icons", "GET", "/icons/%2e%2e/js/pick-shell.js", at(local), Answer::howToOpen},
        {"a write to the manifest", "POST", "/manifest.webmanifest", withJson(local), Answer::howToOpen},

        {"the token address", "GET", "/?token=" + token, at(local), Answer::redirect, "/#launch=" + token,
         setPageCookie},
        {"HEAD of the token address", "HEAD", "/?token=" + token, at(local), Answer::redirect, "/#launch=" + token,
         setPageCookie},
        {"other query values stay", "GET", "/?dock=1&token=" + token + "&shell=desktop", at(local),
         Answer::redirect, "/?dock=1&shell=desktop#launch=" + token, setPageCookie},
        {"the phone page", "GET", "/m?token=" + token, at(local), Answer::redirect, "/m#launch=" + token,
         setPageCookie},
        {"a path that reads as another host", "GET", "//evil.example/?token=" + token, at(local),
         Answer::redirect, "/#launch=" + token, setPageCookie},
        {"the token address with a stale cookie", "GET", "/?token=" + token,
         at(local, {{"Cookie", "velkin-9000=old"}}), Answer::redirect, "/#launch=" + token, setPageCookie},
        {"a wrong token in the address", "GET", "/?token=" + std::string(64, 'd'), at(local), Answer::howToOpen},
        {"a wrong token in the address with the page cookie", "GET", "/?token=x",
         at(local, {{"Cookie", pageCookie}}), Answer::howToOpen},
        {"an empty token", "GET", "/?token=", at(local), Answer::howToOpen},
        {"not taken on the API", "GET", "/api/thing?token=" + token, at(local), Answer::apiRefusal},
        {"not taken by a write", "POST", "/?token=" + token, withJson(local), Answer::howToOpen},
    };
    // Built from the constant in the header, so rewording the refusal needs no change here; just
    // the JSON around it and the line end are fixed.
    const std::string apiRefusal = std::string(R"({"error":")") + std::string(launchTokenRequiredText) + "\"}\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Routed routed;
        HttpHandler guarded = guard(configure(routed));
        TestExchange exchange(c.method, c.target, c.headers);
        HttpResponse response = exchange.run(guarded);
        EXPECT_EQ(routed.reached, c.answer == Answer::routed ? 1 : 0);
        // Checked for each row, passed ones included: a request with a valid page cookie or the
        // bearer token must not be handed a new cookie.
        EXPECT_EQ(response.headers.get("Set-Cookie"), c.setCookie);
        switch (c.answer) {
            case Answer::routed:
                EXPECT_EQ(response.status, 200);
                break;
            case Answer::badHost:
                EXPECT_EQ(response.status, 403);
                EXPECT_EQ(response.body, "bad host\n");
                break;
            case Answer::apiRefusal:
                EXPECT_EQ(response.status, 401);
                EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
                // HTTP asks for this header on a 401. It names the Bearer scheme, the one by which
                // the API takes the token.
                EXPECT_EQ(response.headers.get("WWW-Authenticate"), "Bearer realm=\"velkin\"");
                EXPECT_EQ(response.body, apiRefusal);
                break;
            case Answer::howToOpen: {
                EXPECT_EQ(response.status, 401);
                EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
                // The same address answers differently once the browser has the cookie, so a
                // stored copy of this page must not be shown again.
                EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
                std::string_view page = response.bytes();
                EXPECT_NE(page.find("<title>Open Velkin</title>"), std::string_view::npos);
                // The refusal goes to callers who haven't shown the token, so the token must not
                // appear anywhere in its HTML.
                EXPECT_EQ(page.find(token), std::string_view::npos);
                break;
            }
            case Answer::redirect:
                // After a 303 the browser fetches the new address with a read. The token is in the
                // fragment there, which browsers keep to themselves and don't send to a server.
                EXPECT_EQ(response.status, 303);
                EXPECT_EQ(response.headers.get("Location"), c.location);
                EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
                // The address being left still has the token in its query. Without this header it
                // could be passed on as the referrer of the next request.
                EXPECT_EQ(response.headers.get("Referrer-Policy"), "no-referrer");
                break;
        }
    }

    // Every page of refusal is the same bytes, whatever was asked for: it carries nothing.
    Routed routed;
    HttpHandler guarded = guard(configure(routed));
    // One guard serves both requests, for the page and for an avatar. The path asked for must
    // leave no trace in the answer, so the two have to match byte for byte.
    TestExchange first("GET", "/", at(local));
    TestExchange second("GET", "/avatars/0123", at(local));
    EXPECT_EQ(std::string(first.run(guarded).bytes()), std::string(second.run(guarded).bytes()));
}

// Follows tickets through renewal, expiry and crowding out. With L for the lifetime and the first
// ticket issued at 0, the steps below happen at L-1s, 2L-2s, 2L-1s and 2L.
TEST(LaunchTickets, LiveWhileKeptAndEndedAfter) {
    FakeClock clock;
    LaunchTickets tickets(clock);
    const std::string first = tickets.issue();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_TRUE(tickets.valid(first));
    EXPECT_FALSE(tickets.valid(""));
    // One character short of a live ticket: a part of one must not count as the whole.
    EXPECT_FALSE(tickets.valid(first.substr(1)));

    // kept alive before its end it is the same ticket, for a full life again
    clock.advance(LaunchTickets::lifetime - std::chrono::seconds(1));
    // Renewed at L-1s, the ticket now ends at 2L-1s instead of L. The check after the next
    // advance, at 2L-2s, is past its first end, so it passes because of this renewal.
    EXPECT_EQ(tickets.issue(first), first);
    clock.advance(LaunchTickets::lifetime - std::chrono::seconds(1));
    EXPECT_TRUE(tickets.valid(first));
    // left alone it ends, and asking to keep it then gives a new one
    clock.advance(std::chrono::seconds(1));
    // Now exactly 2L-1s, the moment the ticket ends: a ticket is no longer valid at its end, not
    // just after it.
    EXPECT_FALSE(tickets.valid(first));
    const std::string second = tickets.issue(first);
    EXPECT_NE(second, first);
    EXPECT_TRUE(tickets.valid(second));
    // An unknown string can't become a ticket by being asked for. The call still issues a ticket
    // of its own, so two are live from here on, both ending at the same time.
    EXPECT_NE(tickets.issue("made-up"), "made-up");

    // a flood of new tickets ends the one closest to its end, never more than the bound live
    clock.advance(std::chrono::seconds(1));
    std::vector<std::string> flood;
    // Fills the store to its bound with new tickets. Together with the two older ones that is two
    // more than may live, so exactly those two are dropped, and the whole flood must still be
    // valid afterwards.
    for (std::size_t i = 0; i < LaunchTickets::most; ++i) flood.push_back(tickets.issue());
    EXPECT_FALSE(tickets.valid(second));
    for (const auto& t : flood) EXPECT_TRUE(tickets.valid(t));
}

// The config has no launch guard, so the desktop asks for no token, and "?token=abc" is passed to
// the router instead of being refused or redirected as a wrong one.
TEST(Guard, WithoutALaunchTokenNothingIsAsked) {
    runCases(
        {
            {"desktop page", "GET", "/", at("127.0.0.1:9000"), 200, ""},
            {"desktop API", "GET", "/api/thing", at("127.0.0.1:9000"), 200, ""},
            {"a token in the address is just a query", "GET", "/?token=abc", at("127.0.0.1:9000"), 200, ""},
        },
        desktop);
}

// The limits are written out as numbers, so a change to a constant in the header shows up here: 8
// MiB is 8388608, 12 MiB plus 64 KiB is 12582912 + 65536 = 12648448, and 32 MiB is 33554432.
TEST(BodyRule, LimitAndTypeByPath) {
    struct Case {
        std::string target;
        BodyRule::Type type;
        std::optional<std::uint64_t> limit;
    };
    // The larger upload limit needs "kind=file" in exactly this spelling; "kind=FILE" gets the
    // picture limit. Sending a file has no limit here, whatever its query says, but a path below
    // it, "/api/files/send/x", is an ordinary JSON write again.
    const Case cases[] = {
        {"/api/send", BodyRule::Type::json, 8388608},
        {"/api/uploads", BodyRule::Type::upload, 12648448},
        {"/api/uploads?kind=picture", BodyRule::Type::upload, 12648448},
        {"/api/uploads?kind=file", BodyRule::Type::upload, 33554432},
        {"/api/uploads?kind=FILE", BodyRule::Type::upload, 12648448},
        {"/api/files/send?kind=file", BodyRule::Type::any, std::nullopt},
        {"/api/files/send/x", BodyRule::Type::json, 8388608},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        TestExchange exchange("POST", c.target);
        // The rule is read from the request alone. No guard runs and no Content-Type is sent, so
        // this checks which rule is chosen and not how it is enforced.
        BodyRule rule = bodyRuleFor(exchange.request());
        EXPECT_EQ(rule.type, c.type);
        EXPECT_EQ(rule.limit, c.limit);
    }
}

}  // namespace
}  // namespace velkin
