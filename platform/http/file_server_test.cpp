/*
 * Checks FileServer by tables of requests and expected answers over one small tree. sampleTree
 * supplies the content, and runCases turns each Case into a TestExchange, calls serve directly and
 * compares status, body and chosen headers, so no socket is involved. One table covers paths,
 * another ranges and tags without a modification time, and a third the date conditions with one.
 * The last test compares addresses, which a table of texts cannot do.
 */
#include "platform/http/file_server.h"

#include <gtest/gtest.h>

#include "platform/http/exchange.h"
#include "platform/http/http_testing.h"

namespace velkin {
namespace {

FileTree sampleTree() {
    FileTree tree;
    tree.add("index.html", "<p>home</p>");
    tree.add("app.js", "0123456789");
    tree.add("empty.txt", "");
    tree.add("css/site.css", "body{}");
    tree.add("docs/index.html", "<p>docs</p>");
    tree.add("icons/a.png", "PNG");
    tree.add("icons/b&c.svg", "<svg/>");
    tree.add("icons/sub/x.png", "X");
    return tree;
}

std::string etagOf(const FileTree& tree, std::string_view path) {
    // The tree stores the bare hash, while the header form has quotes. The path must exist in the
    // tree, since the result of find is dereferenced directly.
    return fmt::format("\"{}\"", tree.find(path)->sha256);
}

struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;  // nullptr: not checked
    // Only the headers named here are compared; others in the answer go unnoticed.
    std::vector<std::pair<std::string, std::string>> expectHeaders;
};

void runCases(const FileServer& files, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Adds the case name to any failure inside the loop. The checks are EXPECTs, so one wrong
        // case does not hide those after it.
        SCOPED_TRACE(c.name);
        TestExchange exchange(c.method, c.target, c.headers);
        HttpResponse response = files.serve(exchange.request());
        EXPECT_EQ(response.status, c.status);
        // bytes() is used and not body, because file answers borrow their content while redirects
        // and listings own theirs.
        if (c.body) {
            EXPECT_EQ(response.bytes(), c.body);
        }
        for (const auto& [name, value] : c.expectHeaders) EXPECT_EQ(response.headers.get(name), value) << name;
    }
}

TEST(FileServer, PathsFoldersAndRedirects) {
    FileTree tree = sampleTree();
    // The server keeps a reference, so the tree is declared first and is destroyed last.
    FileServer files(tree);
    // The redirects are relative and keep the query: "/docs?x=1" goes to "docs/?x=1". "/app.js/x"
    // is a 404 because app.js is a file and has nothing below it. The listing shows both of its
    // rules: "sub/" appears once with its slash, and "&" becomes "&amp;" in the link and in the
    // text.
    runCases(files, {
        {"file", "GET", "/app.js", {}, 200, "0123456789",
         {{"Content-Type", "text/javascript; charset=utf-8"}, {"Accept-Ranges", "bytes"},
          {"ETag", etagOf(tree, "app.js")}}},
        {"nested file", "GET", "/css/site.css", {}, 200, "body{}", {{"Content-Type", "text/css; charset=utf-8"}}},
        {"missing", "GET", "/nope.js", {}, 404, "404 page not found\n",
         {{"Content-Type", "text/plain; charset=utf-8"}}},
        {"missing below a file", "GET", "/app.js/x", {}, 404, "404 page not found\n", {}},
        {"root serves its index", "GET", "/", {}, 200, "<p>home</p>", {{"Content-Type", "text/html; charset=utf-8"}}},
        {"folder serves its index", "GET", "/docs/", {}, 200, "<p>docs</p>", {}},
        {"folder without slash", "GET", "/docs?x=1", {}, 301, "", {{"Location", "docs/?x=1"}}},
        {"index.html goes to its folder", "GET", "/docs/index.html", {}, 301, "", {{"Location", "./"}}},
        {"file with slash", "GET", "/app.js/", {}, 301, "", {{"Location", "../app.js"}}},
        {"listing", "GET", "/icons/", {}, 200,
         "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
         "<a href=\"a.png\">a.png</a>\n<a href=\"b&amp;c.svg\">b&amp;c.svg</a>\n<a href=\"sub/\">sub/</a>\n"
         "</pre>\n",
         {{"Content-Type", "text/html; charset=utf-8"}}},
        {"escaped name", "GET", "/icons/b%26c.svg", {}, 200, "<svg/>", {{"Content-Type", "image/svg+xml"}}},
        {"dot segments stay inside the tree", "GET", "/../../app.js", {}, 200, "0123456789", {}},
        {"empty file", "GET", "/empty.txt", {}, 200, "", {}},
    });
}

TEST(FileServer, RangesAndConditions) {
    FileTree tree = sampleTree();
    FileServer files(tree);
    // Taken from the tree and not written out, so the expectation follows the content of app.js.
    std::string etag = etagOf(tree, "app.js");
    // With 10 bytes the last index is 9, so "bytes=10-" is the first start that misses, while
    // "5-99" and "-50" are clamped and succeed. Two valid ranges give a plain 200 with everything.
    // The weak tag in a list still yields 304, since If-None-Match ignores W/. The final case has
    // a date far ahead, yet gets the file, because this server has no modification time to
    // compare.
    runCases(files, {
        {"first bytes", "GET", "/app.js", {{"Range", "bytes=0-3"}}, 206, "0123",
         {{"Content-Range", "bytes 0-3/10"}}},
        {"open end", "GET", "/app.js", {{"Range", "bytes=7-"}}, 206, "789", {{"Content-Range", "bytes 7-9/10"}}},
        {"suffix", "GET", "/app.js", {{"Range", "bytes=-2"}}, 206, "89", {{"Content-Range", "bytes 8-9/10"}}},
        {"suffix longer than the file", "GET", "/app.js", {{"Range", "bytes=-50"}}, 206, "0123456789",
         {{"Content-Range", "bytes 0-9/10"}}},
        {"end past the file", "GET", "/app.js", {{"Range", "bytes=5-99"}}, 206, "56789",
         {{"Content-Range", "bytes 5-9/10"}}},
        {"start past the file", "GET", "/app.js", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n",
         {{"Content-Range", "bytes */10"}}},
        {"empty suffix", "GET", "/app.js", {{"Range", "bytes=-0"}}, 416, nullptr, {{"Content-Range", "bytes */10"}}},
        {"malformed", "GET", "/app.js", {{"Range", "bytes=x-y"}}, 416, "invalid range\n", {}},
        {"other unit", "GET", "/app.js", {{"Range", "lines=1-2"}}, 416, "invalid range\n", {}},
        {"several ranges: whole file", "GET", "/app.js", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", {}},
        {"range on an empty file", "GET", "/empty.txt", {{"Range", "bytes=0-"}}, 200, "", {}},
        {"matching etag", "GET", "/app.js", {{"If-None-Match", etag}}, 304, "", {{"ETag", etag}, {"Content-Type", ""}}},
        {"matching weak etag in a list", "GET", "/app.js", {{"If-None-Match", "\"other\", W/" + etag}}, 304, "", {}},
        {"star", "GET", "/app.js", {{"If-None-Match", "*"}}, 304, "", {}},
        {"stale etag", "GET", "/app.js", {{"If-None-Match", "\"stale\""}}, 200, "0123456789", {}},
        {"if-match fails", "GET", "/app.js", {{"If-Match", "\"stale\""}}, 412, "", {}},
        {"if-match holds", "GET", "/app.js", {{"If-Match", etag}}, 200, "0123456789", {}},
        {"if-range with current etag", "GET", "/app.js", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01", {}},
        {"if-range with old etag sends all", "GET", "/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200,
         "0123456789", {}},
        {"no build time: dates are ignored", "GET", "/app.js",
         {{"If-Modified-Since", "Sun, 06 Nov 2094 08:49:37 GMT"}}, 200, "0123456789", {{"Last-Modified", ""}}},
    });
}

TEST(FileServer, BuildTimeAnswersDateConditions) {
    FileTree tree = sampleTree();
    const std::time_t built = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    FileServer::Options options;
    // Setting this switches on Last-Modified and gives the date conditions something to compare;
    // in the test above they were ignored.
    options.lastModified = built;
    FileServer files(tree, options);
    // The boundary is the point here: a date equal to the build time means not modified, and one a
    // day earlier means modified. The three spellings of the date name the same second, so each
    // must give 304. In the case with both headers, the date alone would give 304, so the 200
    // proves that the stale tag decided.
    runCases(files, {
        {"carries the date", "GET", "/app.js", {}, 200, "0123456789",
         {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
        {"not modified since", "GET", "/app.js", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 304, "", {}},
        {"older form of the date", "GET", "/app.js", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304,
         "", {}},
        {"asctime form", "GET", "/app.js", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304, "", {}},
        {"modified since", "GET", "/app.js", {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 200,
         "0123456789", {}},
        {"etag decides over the date", "GET", "/app.js",
         {{"If-None-Match", "\"stale\""}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200, "0123456789",
         {}},
        {"unmodified since", "GET", "/app.js", {{"If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 412, "",
         {}},
        {"listing honours the date", "GET", "/icons/", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 304,
         "", {}},
    });
}

TEST(FileServer, BodiesAreBorrowedFromTheTree) {
    FileTree tree = sampleTree();
    FileServer files(tree);
    // Starting at 2 makes the expected address differ from the start of the file, so the slice is
    // checked as well.
    TestExchange exchange("GET", "/app.js", {{"Range", "bytes=2-4"}});
    HttpResponse response = files.serve(exchange.request());
    // Equal text could come from a copy; an equal pointer shows that the answer looks straight
    // into the tree's storage.
    EXPECT_EQ(response.bytes().data(), tree.find("app.js")->bytes.data() + 2);
}

}  // namespace
}  // namespace velkin
