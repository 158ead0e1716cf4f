/*
 * Checks which route answers a request and which patterns the router refuses. Handlers made by
 * named reply with their own name and path values, so the response body shows what ran and with
 * which values. The main table sends requests through serve on a router whose "GET /" takes the
 * GETs that nothing more specific takes. Smaller routers cover 404, the choice between HEAD and
 * GET, and refused patterns, and cleanPath is tested directly.
 */
#include "platform/http/router.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/http/http_testing.h"

namespace velkin {
namespace {

HttpHandler named(std::string name) {
    return [name](HttpRequest& request) {
        std::string text = name;
        // Values appear in the order of this list, not of the path: "/f/alice/7/pic.png" gives
        // "share id=7 owner=alice file=pic.png" although owner comes first in the pattern. An
        // empty result means the route has no such wildcard, so the key is left out. A new
        // wildcard name has to be added here to show up.
        for (const char* key : {"id", "owner", "file", "variant"})
            if (!request.param(key).empty()) text += fmt::format(" {}={}", key, request.param(key));
        return HttpResponse::text(200, text);
    };
}

// The engine's shape: the page route takes every GET, API routes sit beside it.
Router engineLikeRouter() {
    Router router;
    // Registered first on purpose of no effect: order does not matter, because lookup compares
    // specificity, and every longer GET pattern below still wins over this one.
    router.handle("GET /", named("page"));
    router.handle("GET /api/session", named("session"));
    router.handle("GET /api/conv/{id}", named("conv"));
    router.handle("POST /api/send", named("send"));
    router.handle("PUT /api/settings", named("settings"));
    router.handle("DELETE /api/accounts/{id}", named("deleteAccount"));
    router.handle("POST /api/accounts/{id}/password", named("password"));
    router.handle("POST /api/inbox/clear", named("inboxClear"));
    router.handle("POST /api/inbox/{id}/done", named("inboxDone"));
    // Overlaps with the {id} route after it; "new" must go to the literal one, other ids to the
    // wildcard.
    router.handle("GET /api/items/new", named("itemsNew"));
    router.handle("GET /api/items/{id}", named("item"));
    router.handle("GET /api/uploads/{id}/{variant}", named("upload"));
    router.handle("GET /f/{owner}/{id}/{file}", named("share"));
    router.handle("GET /static/", named("static"));
    // Has no method, so GET and POST both reach it. GET also matches "GET /", whose method fits
    // better, but the more specific path wins.
    router.handle("/any/{id}", named("anyMethod"));
    return router;
}

TEST(Router, RoutesByMethodAndPath) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;      // the handler's text for 200
        const char* allow;     // for 405
        const char* location;  // for 301
    };
    // "GET /" shapes many of these results. A GET that fits no API route gets "page", even
    // "/api/send", which is registered for POST alone. Other methods on an unknown path get 405
    // and not 404, because "GET /" matches every path and puts GET and HEAD into Allow. For PATCH
    // on "/api/settings" the PUT route adds its own method, which gives the sorted "GET, HEAD,
    // PUT". "/static" is redirected although "GET /" matches it, since a tree rooted at that path
    // exists.
    const Case cases[] = {
        {"GET", "/api/session", 200, "session", "", ""},
        {"HEAD", "/api/session", 200, "session", "", ""},
        {"POST", "/api/session", 405, "", "GET, HEAD", ""},
        {"GET", "/api/conv/abc", 200, "conv id=abc", "", ""},
        {"GET", "/api/conv/a%20b", 200, "conv id=a b", "", ""},
        {"GET", "/api/conv/a%2Fb", 200, "conv id=a/b", "", ""},
        {"GET", "/api/conv/caf%C3%A9", 200, "conv id=caf\xC3\xA9", "", ""},
        {"GET", "/api/conv/", 200, "page", "", ""},
        {"GET", "/api/conv/abc/", 200, "page", "", ""},
        {"GET", "/api/conv/abc/more", 200, "page", "", ""},
        {"POST", "/api/conv/abc", 405, "", "GET, HEAD", ""},
        {"GET", "/api/unknown", 200, "page", "", ""},
        {"POST", "/api/unknown", 405, "", "GET, HEAD", ""},
        {"GET", "/api/send", 200, "page", "", ""},
        {"POST", "/api/send", 200, "send", "", ""},
        {"PUT", "/api/settings", 200, "settings", "", ""},
        {"PATCH", "/api/settings", 405, "", "GET, HEAD, PUT", ""},
        {"DELETE", "/api/accounts/a1", 200, "deleteAccount id=a1", "", ""},
        {"POST", "/api/accounts/a1", 405, "", "DELETE, GET, HEAD", ""},
        {"POST", "/api/accounts/a1/password", 200, "password id=a1", "", ""},
        {"POST", "/api/inbox/clear", 200, "inboxClear", "", ""},
        {"POST", "/api/inbox/7/done", 200, "inboxDone id=7", "", ""},
        {"GET", "/api/items/new", 200, "itemsNew", "", ""},
        {"GET", "/api/items/7", 200, "item id=7", "", ""},
        {"GET", "/api/uploads/u1/thumb", 200, "upload id=u1 variant=thumb", "", ""},
        {"GET", "/f/alice/7/pic.png", 200, "share id=7 owner=alice file=pic.png", "", ""},
        {"HEAD", "/f/alice/7/pic.png", 200, "share id=7 owner=alice file=pic.png", "", ""},
        {"GET", "/f/alice/7", 200, "page", "", ""},
        {"PUT", "/f/alice/7/pic.png", 405, "", "GET, HEAD", ""},
        {"GET", "/static/app.js", 200, "static", "", ""},
        {"GET", "/static/", 200, "static", "", ""},
        {"GET", "/static", 301, "", "", "/static/"},
        {"POST", "/any/3", 200, "anyMethod id=3", "", ""},
        {"GET", "/any/3", 200, "anyMethod id=3", "", ""},
        {"GET", "/a//b", 301, "", "", "/a/b"},
        {"GET", "/a/./b/../c", 301, "", "", "/a/c"},
        {"GET", "/a/%2E%2E/b", 301, "", "", "/b"},
        {"GET", "/x/../../etc/passwd?q=1", 301, "", "", "/etc/passwd?q=1"},
        {"GET", "/", 200, "page", "", ""},
    };
    // One router serves all cases; serve is const, so no case can affect the next.
    Router router = engineLikeRouter();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        TestExchange exchange(c.method, c.target);
        HttpResponse response = router.serve(exchange.request());
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(response.body, c.body);
        }
        // Checked for every status: the empty strings in the table state that a 200 carries
        // neither Allow nor Location and a 301 carries no Allow.
        EXPECT_EQ(response.headers.get("Allow"), c.allow);
        EXPECT_EQ(response.headers.get("Location"), c.location);
        if (c.status == 405) {
            EXPECT_EQ(response.body, "Method Not Allowed\n");
        }
    }
}

TEST(Router, WithoutCatchAllUnknownPathsAreNotFound) {
    // There is no "GET /" here, so nothing matches the path, no method is collected for Allow, and
    // the answer is 404 instead of 405.
    Router router;
    router.handle("GET /api/session", named("session"));
    TestExchange exchange("GET", "/nothing");
    HttpResponse response = router.serve(exchange.request());
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, ExactMethodBeatsGetForHead) {
    Router router;
    // GET is registered first, so HEAD has to win by its better method fit and not by order. In
    // the other direction a HEAD route does not answer GET at all.
    router.handle("GET /x", named("get"));
    router.handle("HEAD /x", named("head"));
    TestExchange head("HEAD", "/x");
    EXPECT_EQ(router.serve(head.request()).body, "head");
    TestExchange get("GET", "/x");
    EXPECT_EQ(router.serve(get.request()).body, "get");
}

TEST(Router, RefusesMalformedAndDuplicatePatterns) {
    // Each pattern breaks one rule. The last two are well formed and fail just because of the
    // routes registered in the loop; {other} conflicts with {id} since wildcard names are not
    // compared.
    const char* patterns[] = {
        "GET api/session",    // no leading slash
        "GET /a/{}",          // empty wildcard name
        "GET /a/{x}/{x}",     // repeated name
        "GET /a/b{x}",        // wildcard inside a segment
        "GET /a/{x",          // unclosed
        "get /a",             // method in lower case
        "GET /a//b",          // empty segment
        "GET /api/session",   // registered below already
        "GET /api/conv/{other}",  // same shape as {id}
    };
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        // A fresh router for each pattern keeps one that was wrongly accepted from causing a
        // conflict for a later one.
        Router router;
        router.handle("GET /api/session", named("session"));
        router.handle("GET /api/conv/{id}", named("conv"));
        EXPECT_THROW(router.handle(pattern, named("x")), std::invalid_argument);
    }
}

TEST(Router, CleanPath) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A final slash survives only when the input itself ends in one: "/a/b/../" gives "/a/", but
    // "/a/." ends in a dot and gives "/a". Going above the root stops there, an empty path becomes
    // "/", and "a/b" gains its leading slash.
    const Case cases[] = {
        {"", "/"},           {"/", "/"},           {"//", "/"},         {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},  {"/a//b", "/a/b"},    {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
        {"/../a", "/a"},     {"/a/..", "/"},       {"/a/.", "/a"},      {"a/b", "/a/b"},
        {"/a/b/../", "/a/"},
    };
    for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velkin
