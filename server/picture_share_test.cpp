/*
 * Checks the picture route on a real upload in a temp folder, and the address parsing, share
 * listener and self-test beside it. The PictureRoute tests pass requests through a Router in the
 * same process, without sockets. The listener and self-test cases use real loopback sockets on
 * ports the system picks, so they also cover what the operating system answers for a taken or
 * closed port.
 */
#include "server/picture_share.h"

#include <gtest/gtest.h>

#include "platform/image.h"
#include "platform/http/http_testing.h"
#include "platform/http/exchange.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

// 40 × 30 pixels of four bytes make 4,800 bytes, all 200, the alpha included.
Bytes picture() {
    Image img;
    img.width = 40;
    img.height = 30;
    img.rgba.assign(std::size_t(40) * 30 * 4, 200);
    return *encodePNGImage(img);
}

class PictureRoute : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_shared<UploadStore>(dir_.path() / "uploads");
        auto added = store_->Add(picture(), "shot.png", 250'000'000, 60);
        ASSERT_TRUE(added) << added.error().message();
        upload_ = *added;
        // Knows one owner only. Another well-formed word passes the check of its form and then
        // finds no store, which the not-found cases use.
        route_ = serveUpload([this](std::string_view owner) -> std::shared_ptr<const UploadStore> {
            return owner == "0123456789abcdef" ? store_ : nullptr;
        });
    }
    // Goes through a router and not straight to the handler, because the handler reads owner, id
    // and file from the pattern's parameters.
    HttpResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string method = "GET") {
        auto router = std::make_shared<Router>();
        router->handle("GET /f/{owner}/{id}/{file}", route_);
        TestExchange exchange(method, path, std::move(headers));
        return router->serve(exchange.request());
    }

    velkin::testing::TempDir dir_;
    std::shared_ptr<UploadStore> store_;
    Upload upload_;
    HttpHandler route_;
};

TEST_F(PictureRoute, ServesTheVariantWithItsHeadersRangesAndConditions) {
    // The id and the file name come from the stored upload, so the test doesn't depend on how the
    // store names things.
    const std::string path = "/f/0123456789abcdef/" + upload_.ID + "/" + upload_.Medium;
    HttpResponse whole = get(path);
    ASSERT_EQ(whole.status, 200);
    EXPECT_FALSE(whole.body.empty());
    EXPECT_EQ(whole.headers.get("Content-Type"), "image/png");
    EXPECT_EQ(whole.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(whole.headers.get("Content-Security-Policy"), "default-src 'none'; img-src 'self'; sandbox");
    EXPECT_EQ(whole.headers.get("Cross-Origin-Resource-Policy"), "cross-origin");
    EXPECT_EQ(whole.headers.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(whole.headers.get("Cache-Control"), "public, max-age=86400");
    // Has to be there, since the conditional request below sends it back.
    ASSERT_FALSE(whole.headers.get("Last-Modified").empty());

    // Both ends of a range are included, so 0-9 is ten bytes.
    HttpResponse first = get(path, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.body, whole.body.substr(0, 10));

    // The file's time is not later than the date sent, so the answer is 304 without a body.
    HttpResponse same = get(path, {{"If-Modified-Since", std::string(whole.headers.get("Last-Modified"))}});
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
}

TEST_F(PictureRoute, EveryOtherPathIsNotFound) {
    const std::string id = upload_.ID;
    // In order: a name that is no picture variant, a key in capitals, a key of 15 digits, two
    // well-formed owners without a store, an id of the right length that doesn't exist, and a
    // variant name that wasn't made.
    const std::vector<std::string> paths = {
        "/f/0123456789abcdef/" + id + "/meta.json",
        "/f/0123456789ABCDEF/" + id + "/" + upload_.Medium,
        "/f/0123456789abcde/" + id + "/" + upload_.Medium,
        "/f/fedcba9876543210/" + id + "/" + upload_.Medium,
        "/f/local/" + id + "/" + upload_.Medium,
        "/f/0123456789abcdef/" + id.substr(1) + "0/" + upload_.Medium,
        "/f/0123456789abcdef/" + id + "/medium.gif",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        HttpResponse r = get(path);
        EXPECT_EQ(r.status, 404);
        // The same text each time, so the answer doesn't tell a wrong owner from a wrong id or
        // file.
        EXPECT_EQ(r.body, "404 page not found\n");
    }
    // ".." is folded by the router into another path, never read as a folder.
    for (const std::string& path : {"/f/0123456789abcdef/../" + upload_.Medium, "/f/0123456789abcdef/" + id + "/.."}) {
        SCOPED_TRACE(path);
        HttpResponse r = get(path);
        // The router answers with a redirect to the folded path, so the picture handler isn't
        // reached with "..".
        EXPECT_EQ(r.status, 301);
        EXPECT_FALSE(r.headers.get("Location").starts_with("/f/0123456789abcdef/" + id + "/"));
    }
}

TEST(SharePing, AnswersItsThirteenBytesUncached) {
    HttpResponse ping = sharePing();
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "velkin-share\n");
    EXPECT_EQ(ping.headers.get("Cache-Control"), "no-store");
}

TEST(PortOf, TakesThePortOfAListenAddress) {
    // The empty results cover a port with a letter in it, a word without a colon, an empty address
    // and a colon with nothing after it.
    const std::pair<const char*, const char*> cases[] = {
        {":8687", "8687"}, {"0.0.0.0:9000", "9000"}, {"[::1]:8687", "8687"}, {"8687", "8687"},
        {":8687x", ""},    {"off", ""},              {"", ""},               {"host:", ""},
    };
    for (const auto& [address, port] : cases) EXPECT_EQ(portOf(address), port) << address;
}

TEST(ShareListener, StartsOnceStopsAndKeepsItsListenFailure) {
    // "off" is never tried, so no error is recorded either, and it holds no port to report.
    ShareCtl off("off", fileHandler([](std::string_view) { return nullptr; }));
    off.Apply(true);
    EXPECT_FALSE(off.Status().running);
    EXPECT_EQ(off.Status().error, "");
    EXPECT_EQ(off.Status().port, "");

    // The port is taken by another listener first.
    auto holder = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(holder);
    const std::string addr = (*holder)->address();
    ShareCtl share(addr, fileHandler([](std::string_view) { return nullptr; }));
    share.Apply(true);
    EXPECT_FALSE(share.Status().running);
    EXPECT_NE(share.Status().error.find("address already in use"), std::string::npos) << share.Status().error;
    EXPECT_EQ(share.Status().port, portOf(addr));
    // Destroys the holding server and frees the port for the next try.
    holder->reset();

    share.Apply(true);
    // The second call must change nothing. A second listen on the same port would fail and leave
    // its message in the error checked below.
    share.Apply(true);
    ASSERT_TRUE(share.Status().running);
    EXPECT_EQ(share.Status().error, "");
    // The slash at the end is trimmed before the path is added, so the request is for "/f/ping"
    // and not "//f/ping".
    SelfTest answered = shareSelfTest("http://" + addr + "/");
    EXPECT_TRUE(answered.ok) << answered.problem;

    share.Apply(false);
    EXPECT_FALSE(share.Status().running);
    // Nothing listens on the port any more, so the system turns the connection down at once and no
    // time-out is needed.
    EXPECT_EQ(shareSelfTest("http://" + addr).problem, "refused");
}

TEST(ShareSelfTest, AnotherServerIsOther) {
    auto other = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(other);
    // Answers every path with status 200, so only the missing word can tell it from a share
    // listener.
    ASSERT_TRUE((*other)->start([](HttpRequest&) { return HttpResponse::text(200, "hello\n"); }));
    SelfTest answer = shareSelfTest("http://" + (*other)->address());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.problem, "other");
    (*other)->stop();
}

TEST(ShareSelfTest, AListenerThatNeverAnswersIsSilent) {
    testing::SilentListener silent;
    ASSERT_TRUE(silent.listening());
    // The connection is taken but no head ever comes, so this test lasts the self-test's full 4
    // seconds.
    SelfTest answer = shareSelfTest("http://" + silent.address());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.problem, "silent");
}

}  // namespace
}  // namespace velkin
