/*
 * Sends requests through the page handler for a small site in memory and checks status, headers
 * and body. Each test builds its own Site, whose pages come from assemblePages, so the table has
 * the same names as in the engine.
 */
#include "core/page_server.h"

#include <gtest/gtest.h>

#include "platform/http/http_testing.h"

namespace velkin {
namespace {

// The tree is declared before the handler and therefore destroyed after it, as pageServer demands.
// The files must be added before assemblePages reads them.
struct Site {
    FileTree tree;
    HttpHandler pages;
    Site() {
        tree.add("index.html", "<!--@include menu-->\n");
        tree.add("mobile.html", "phone\n");
        tree.add("partials/menu.html", "MENU");
        tree.add("js/app.js", "console.log(1)\n");
        tree.add("manifest.webmanifest", "{}");
        tree.add("img/pic.png", "0123456789");
        auto table = assemblePages(tree, ShellMarker::no);
        // Fatal gtest checks cannot be used in a constructor, so a failed assembly is thrown and
        // gtest reports it as a failure of the test.
        if (!table) throw std::runtime_error(table.error().message());
        pages = pageServer(std::make_shared<const PageTable>(std::move(*table)), tree);
    }
};

TEST(PageServer, PagesPartialsAndFiles) {
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string type;
        std::string body;
    };
    // Range ends are inclusive: "bytes=2-4" of "0123456789" is "234". The HEAD case still expects
    // the page text, so the handler itself does not drop the body.
    const Case cases[] = {
        {"desktop page", "GET", "/", {}, 200, "text/html; charset=utf-8", "MENU\n"},
        {"desktop page by file name", "GET", "/index.html", {}, 200, "text/html; charset=utf-8", "MENU\n"},
        {"phone page", "GET", "/m", {}, 200, "text/html; charset=utf-8", "phone\n"},
        {"phone page with slash", "GET", "/m/", {}, 200, "text/html; charset=utf-8", "phone\n"},
        {"page by HEAD", "HEAD", "/m", {}, 200, "text/html; charset=utf-8", "phone\n"},
        {"a partial", "GET", "/partials/menu.html", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {"the partials folder", "GET", "/partials/", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {"a missing partial", "GET", "/partials/none.html", {}, 404, "text/plain; charset=utf-8",
         "404 page not found\n"},
        {"static file", "GET", "/js/app.js", {}, 200, "text/javascript; charset=utf-8", "console.log(1)\n"},
        {"manifest type", "GET", "/manifest.webmanifest", {}, 200, "application/manifest+json", "{}"},
        {"byte range", "GET", "/img/pic.png", {{"Range", "bytes=2-4"}}, 206, "image/png", "234"},
        {"missing file", "GET", "/nothing.js", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {"unknown API path", "GET", "/api/nothing", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
    };
    Site site;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestExchange exchange(c.method, c.target, c.headers);
        HttpResponse response = exchange.run(site.pages);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.get("Content-Type"), c.type);
        EXPECT_EQ(response.bytes(), c.body);
        EXPECT_EQ(response.headers.get("Cache-Control"), "no-cache");
    }
}

// Fetches a file once for its ETag and sends that back in If-None-Match. "no-cache" lets a browser
// keep a file but makes it ask again, and the 304 saves sending the bytes.
TEST(PageServer, ConditionalRequestForAStaticFile) {
    Site site;
    TestExchange first("GET", "/js/app.js");
    HttpResponse full = first.run(site.pages);
    std::string etag(full.headers.get("ETag"));
    // Without a tag the second request would not be conditional in any useful way.
    ASSERT_FALSE(etag.empty());
    TestExchange again("GET", "/js/app.js", {{"If-None-Match", etag}});
    HttpResponse unchanged = again.run(site.pages);
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.headers.get("Cache-Control"), "no-cache");
}

}  // namespace
}  // namespace velkin
