// The link preview pipeline of a real App against outside sites played by one HTTPS stand-in
// under their own names (links/outside_world.h), with the App's clock moved by the test.
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/app_testing.h"
#include "core/secrets.h"
#include "links/link_test_app.h"
#include "platform/image.h"
#include "tests/support/http_stand_in.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::OutsideWorld;

std::string png(int w, int h) { return testing::testPNG(w, h); }

// The card takes its title from og:title, so the title element's "Ignored" must not show up. The
// title is written with &amp; so that the test also proves decoding, and the picture address is
// relative so that it has to be resolved against the page's own host.
const std::string articlePage = R"(<!doctype html><html><head><title>Ignored</title>
<meta property="og:title" content="A &amp; B"><meta property="og:description" content="What it says">
<meta property="og:site_name" content="News"><meta property="og:image" content="/wide.png">
</head><body>text</body></html>)";

// Each test gets a fresh App, folder, clock and outside world, so cached cards, the rate window,
// stored pictures and request counts start from nothing and the exact counts below hold.
class LinkPipeline : public ::testing::Test {
protected:
    LinkPipeline()
        : world({"news.example", "img.example", "plain.example", "private.example"},
                 [this](HttpRequest& r, const std::string& host) { return site(r, host); }) {}

    void SetUp() override {
        app = testing::appForLinks(dir.path(), world, &clock);
        world.net.names["private.example"] = {"10.0.0.5"};
        editLinks([](LinkSettings& l) { l.Enabled = true; });
    }

    void editLinks(const std::function<void(LinkSettings&)>& change) { testing::editLinks(*app, change); }

    // Answers by path, first match wins. The picture branch comes first, so a new path that ends
    // in .png, or any path on img.example, gets the 800 by 400 picture and does not reach the
    // branches below it.
    HttpResponse site(HttpRequest& r, const std::string& host) {
        const std::string path(r.path());
        if (host == "img.example" || path.ends_with(".png")) {
            if (path == "/not-a-picture.png") return answer(200, "<html>a page</html>");
            return answer(200, png(800, 400), "image/png");
        }
        if (path == "/article") return answer(200, articlePage);
        if (path == "/missing") return answer(404, "gone");
        // Plain text by its type, but with a title tag after two blanks: the preview must look
        // into the body to see that it is a page.
        if (path == "/text-with-tag") return answer(200, "  <title>Sniffed</title>", "text/plain");
        if (path == "/binary") return answer(200, "PK\x03\x04 no tags here", "application/zip");
        if (path == "/empty") return answer(200, "<html><body>nothing</body></html>");
        if (path == "/private-picture")
            return answer(200, "<title>T</title><meta property=\"og:image\" content=\"https://private.example/x.png\">");
        if (path == "/broken-picture")
            return answer(200, "<title>T</title><meta property=\"og:image\" content=\"/not-a-picture.png\">");
        if (path == "/to-private") return HttpResponse::redirect(302, "https://private.example/page");
        // substr(10) drops "/embedded/", so /embedded/video names /oembed/video?format=json. The
        // branches below compare the path without its query, while the world's log keeps the
        // query, as the last check of the oEmbed test relies on.
        if (path.starts_with("/embedded/"))
            return answer(200, "<title>Site</title><meta property=\"og:site_name\" content=\"Site\"><meta name=\"description\" content=\"page text\">"
                               "<link rel=\"alternate\" type=\"application/json+oembed\" href=\"/oembed/" + path.substr(10) + "?format=json\">");
        if (path == "/oembed/video")
            return answer(200, R"({"type":"video","title":"The video","author_name":"Maker","provider_name":"Tube",
                "thumbnail_url":"/thumb.png","html":"<iframe src=x></iframe>"})", "application/json");
        if (path == "/oembed/rich")
            return answer(200, R"({"type":"rich","html":"<iframe src=x></iframe>","author_name":"Poster"})", "application/json");
        if (path == "/oembed/photo") return answer(200, R"({"type":"photo","url":"/photo.png"})", "application/json");
        // Two answers that give no usable card: one is well formed but has nothing to show, the
        // other has a number where the title should be text.
        if (path == "/oembed/empty") return answer(200, R"({"type":"link"})", "application/json");
        if (path == "/oembed/bad") return answer(200, R"({"title":7})", "application/json");
        if (path.starts_with("/hop/")) {
            // "/hop/N" takes N + 1 redirects to reach the article: /hop/2 leads to /hop/1, then
            // /hop/0, then /article. The rest of the path must be a number, since std::stoi throws
            // on anything else.
            const int left = std::stoi(path.substr(5));
            HttpResponse hop;
            hop.status = 302;
            hop.headers.set("Location", left == 0 ? "/article" : "/hop/" + std::to_string(left - 1));
            return hop;
        }
        // Every other path is a page titled after itself, which lets tests make up as many
        // distinct links as they need, such as /p1 to /p59.
        return answer(200, "<title>Page " + path + "</title>");
    }

    Result<LinkPreview> preview(const std::string& path, const std::string& host = "news.example") {
        return app->PreviewLink(world.url(host, path));
    }

    // Order matters: members are destroyed from the last to the first, so the App goes before the
    // clock, folder and world that it was built with.
    OutsideWorld world;
    testing_support::TempFolder dir;
    FakeClock clock;
    std::unique_ptr<App> app;
};

TEST_F(LinkPipeline, PageCardWithStoredPicture) {
    auto card = preview("/article");
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->URL, world.url("news.example", "/article"));
    EXPECT_EQ(card->Title, "A & B");
    EXPECT_EQ(card->Description, "What it says");
    EXPECT_EQ(card->Site, "News");
    // The card points to the App's own media address, not to the site: the picture was fetched and
    // stored while the card was built.
    ASSERT_TRUE(card->Image.starts_with("/api/media/f/preview/")) << card->Image;
    EXPECT_TRUE(card->Large);  // 800 by 400
    EXPECT_TRUE(card->ImageWide.starts_with("/api/media/f/preview/"));
    // Image and ImageWide are both set, yet the preview folder lists a single entry for the card.
    EXPECT_EQ(app->media.preview.List().size(), 1u);
    EXPECT_EQ(world.asked("news.example /wide.png"), 1);
}

TEST_F(LinkPipeline, RefusalsBeforeAnyFetch) {
    struct Case {
        const char* name;
        std::string link;
        const char* error;
    };
    const std::string base = world.url("news.example", "/");
    // In the long case base and filler make exactly 2000 bytes and the leading blank makes 2001.
    // Trimmed it would be 2000, so the refusal shows that the length is measured on the link as it
    // was given.
    const Case cases[] = {
        {"another scheme", "ftp://news.example/file", "not a link we can preview"},
        {"user information", "https://me@news.example/", "not a link we can preview"},
        {"no host", "https:///path", "not a link we can preview"},
        {"not an address", "just words", "not a link we can preview"},
        {"2001 bytes even with blanks to trim", " " + base + std::string(2000 - base.size(), 'a'),
         "not a link we can preview"},
        {"skipped subdomain", "https://www.skipped.example/", "previews are turned off for that site"},
        {"skipped host", "https://exact.example/", "previews are turned off for that site"},
    };
    editLinks([](LinkSettings& l) { l.Skip = std::vector<std::string>{"*.skipped.example", "exact.example"}; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = app->PreviewLink(c.link);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }
    // None of the refusals above may cost a request. This has to hold over the whole table, so it
    // is checked once after the loop.
    EXPECT_TRUE(world.log().empty());

    // The link is one that gives a card in the first test, so only the switch can be the reason
    // for this refusal.
    editLinks([](LinkSettings& l) { l.Enabled = false; });
    auto off = preview("/article");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "link previews are turned off");
}

TEST_F(LinkPipeline, CachedCardsAndErrorsLastTheirTime) {
    // blanks around the link: accepted, and cached under the link without them
    const std::string link = world.url("news.example", "/page");
    ASSERT_TRUE(app->PreviewLink("  " + link + "\n"));
    ASSERT_TRUE(app->PreviewLink(link));
    EXPECT_EQ(world.asked("news.example /page"), 1);
    // The hit at 59 minutes must not renew the card. Two minutes later the card is 61 minutes old
    // and is built again; had the hit restarted its hour, it would be only 2 minutes old and the
    // count would stay at 1.
    clock.advance(59min);
    ASSERT_TRUE(app->PreviewLink(link));
    EXPECT_EQ(world.asked("news.example /page"), 1);
    clock.advance(2min);
    ASSERT_TRUE(app->PreviewLink(link));
    EXPECT_EQ(world.asked("news.example /page"), 2);

    // a failed fetch answers the same error for 5 minutes without asking again
    for (int i = 0; i < 2; ++i) {
        auto got = preview("/missing");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "the site answered 404");
    }
    EXPECT_EQ(world.asked("news.example /missing"), 1);
    clock.advance(5min + 1s);
    EXPECT_FALSE(preview("/missing"));
    EXPECT_EQ(world.asked("news.example /missing"), 2);
}

TEST_F(LinkPipeline, RateWindowCountsBuildsNotCacheHits) {
    // This build is the first of the 60 that fit in the window; the loop from 1 to 59 makes the
    // other 59, so the next new link is the 61st. It also puts the card in the cache for the check
    // further down.
    ASSERT_TRUE(preview("/cached"));
    for (int i = 1; i < 60; ++i) ASSERT_TRUE(preview("/p" + std::to_string(i))) << i;
    auto refused = preview("/one-too-many");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "too many previews at once; try again shortly");
    // The refusal comes before the fetch, so the site sees nothing of it.
    EXPECT_EQ(world.asked("news.example /one-too-many"), 0);
    EXPECT_TRUE(preview("/cached"));  // still answered from the cache
    // lookups count in the same window
    EXPECT_FALSE(app->linkAllowed());
    // After 61 seconds the window has room again. That the same link now works also shows that the
    // refusal was not cached like a failed fetch, whose error would still be answered for 5
    // minutes.
    clock.advance(61s);
    EXPECT_TRUE(preview("/one-too-many"));
}

TEST_F(LinkPipeline, WhatIsAndIsNotAPage) {
    auto sniffed = preview("/text-with-tag");
    ASSERT_TRUE(sniffed) << sniffed.error().message();
    EXPECT_EQ(sniffed->Title, "Sniffed");

    // A zip type and a body without tags: neither the type nor the content makes it a page,
    // although the site answered 200.
    auto binary = preview("/binary");
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().message(), "that link isn't a web page");

    // This one is a page and is fetched without trouble, but it has no title, so there is no card
    // to make and the error differs from the one for a file.
    auto empty = preview("/empty");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "that page has nothing to preview");
}

TEST_F(LinkPipeline, PicturesThatCannotBeHadLeaveTheCard) {
    // The first picture is on a host with a private address, the second is an HTML page under a
    // .png name. Either way the card keeps its title and is not an error; it just has no picture.
    for (const char* path : {"/private-picture", "/broken-picture"}) {
        SCOPED_TRACE(path);
        auto card = preview(path);
        ASSERT_TRUE(card) << card.error().message();
        EXPECT_EQ(card->Title, "T");
        EXPECT_EQ(card->Image, "");
        EXPECT_FALSE(card->Large);
    }
    EXPECT_EQ(world.asked("private.example /x.png"), 0);  // refused before connecting
    // The bytes of the false picture were fetched, but must not end up among the stored previews.
    EXPECT_TRUE(app->media.preview.List().empty());
}

TEST_F(LinkPipeline, RedirectChains) {
    auto three = preview("/hop/2");  // three redirects, then the page
    ASSERT_TRUE(three) << three.error().message();
    EXPECT_EQ(three->Title, "A & B");
    // The card keeps the link that was asked for, not the address where the redirects ended,
    // though its title comes from that last page.
    EXPECT_EQ(three->URL, world.url("news.example", "/hop/2"));

    // /hop/3 needs four redirects, one more than the chain above, and that is where the limit
    // bites.
    auto four = preview("/hop/3");
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error().message(), "couldn't fetch it: redirected somewhere that isn't allowed");

    // The first host is public and allowed; the address check has to be repeated for the target of
    // a redirect, or a page could lead the App into a private network.
    auto inside = preview("/to-private");
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().message(), "couldn't fetch it: that host resolves to a private address");
}

TEST_F(LinkPipeline, LoopbackIsPrivateUnderTheSystemPolicy) {
    app->linkAddresses = nullptr;
    testing::HttpStandIn local([](const testing::StandInRequest&) { return testing::standInAnswer(200, "<title>x</title>"); });
    auto got = app->PreviewLink(local.url("/"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "couldn't fetch it: that host resolves to a private address");
    // No connection at all was opened: the address is judged before connecting, not after a
    // request.
    EXPECT_EQ(local.connectionCount(), 0);
}

TEST_F(LinkPipeline, OEmbedAddressesPagesName) {
    auto video = preview("/embedded/video");
    // The page says "Site" for both title and site name. The oEmbed answer replaces both and adds
    // the author, while the description, which it lacks, stays the page's.
    ASSERT_TRUE(video) << video.error().message();
    EXPECT_EQ(video->Title, "The video");
    EXPECT_EQ(video->Site, "Tube");
    EXPECT_EQ(video->Author, "Maker");
    EXPECT_EQ(video->Description, "page text");  // no description from an iframe
    EXPECT_TRUE(video->Image.starts_with("/api/media/f/preview/"));
    EXPECT_TRUE(video->Large);  // a video asks for the large picture: 800 by 400 qualifies anyway
    EXPECT_EQ(world.asked("news.example /thumb.png"), 1);

    auto rich = preview("/embedded/rich");
    ASSERT_TRUE(rich);
    EXPECT_EQ(rich->Title, "Poster");  // the author stands in for a missing title
    auto photo = preview("/embedded/photo");
    ASSERT_TRUE(photo);
    EXPECT_EQ(world.asked("news.example /photo.png"), 1);  // a photo's own address is its picture
    for (const char* path : {"/embedded/empty", "/embedded/bad"}) {
        auto page = preview(path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->Title, "Site");  // the page's card stands alone
    }

    // Turning off "oembed" must leave the page's own card. The clock moves past the hour for which
    // the first card is cached, so that the link is really built again.
    editLinks([](LinkSettings& l) { l.Off = std::vector<std::string>{"oembed"}; });
    clock.advance(2h);
    auto off = preview("/embedded/video");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->Title, "Site");
    // Still 1, from the first preview: the second build did not ask the oEmbed address.
    EXPECT_EQ(world.asked("news.example /oembed/video?format=json"), 1);
}

TEST_F(LinkPipeline, PreviewServiceReplacesEverySource) {
    // The handler captures both by reference and reads them at each request, so they must be set
    // before the preview that is to see them.
    std::string reply;
    int status = 200;
    testing::HttpStandIn service([&](const testing::StandInRequest&) {
        return testing::standInAnswer(status, reply, "Content-Type: application/json\r\n");
    });
    editLinks([&](LinkSettings& l) {
        l.Service = service.url("/card");
        l.ServiceKey = "k3y";
    });
    // The title has blanks and a reference to show that a service's text is cleaned too, and the
    // url is one that must not replace the link asked for.
    reply = R"({"title":" Service &amp; title ","image":")" + world.url("img.example", "/s.png") + R"(","url":"ignored"})";
    auto card = preview("/article");
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->Title, "Service & title");
    EXPECT_EQ(card->URL, world.url("news.example", "/article"));
    EXPECT_TRUE(card->Image.starts_with("/api/media/f/preview/"));
    EXPECT_EQ(world.log(), std::vector<std::string>{"img.example /s.png"});  // never the page
    // The service gets one request with the key as a bearer token and just the link in a JSON
    // body. It is reached at its own address, so it does not show in the world's log.
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer k3y");
    EXPECT_EQ(service.requests()[0].body, R"({"url":")" + world.url("news.example", "/article") + R"("})");

    struct Case {
        const char* path;
        int status;
        std::string reply;
        const char* error;
    };
    // Each case has its own path, or the cached error of the one before would answer. /b has a
    // picture but no title, which is not enough for a card. /d is well-formed JSON whose title
    // alone is 300 * 1024 = 307200 bytes, and it is refused as invalid because of that size.
    const Case cases[] = {
        {"/a", 500, "{}", "the preview service answered 500"},
        {"/b", 200, R"({"image":"https://img.example/x.png"})", "that page has nothing to preview"},
        {"/c", 200, "not json", "the preview service's answer isn't valid"},
        {"/d", 200, R"({"title":")" + std::string(300 << 10, 'x') + R"("})", "the preview service's answer isn't valid"},
        {"/e", 200, R"({"title":["wrong type"]})", "the preview service's answer isn't valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        status = c.status;
        reply = c.reply;
        auto got = preview(c.path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }

    // Relies on nothing listening on port 9 of this machine, so that the connection itself fails
    // rather than the answer.
    editLinks([&](LinkSettings& l) { l.Service = "http://127.0.0.1:9/card"; });
    auto unreachable = preview("/f");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), "couldn't reach the preview service");
}

TEST(PictureSize, LargeRule) {
    struct Case {
        int w, h;
        bool hint;
        bool large;
    };
    // Without the hint, shape and width both count: 800x400 (2:1) and 1400x400 (3.5:1) are large,
    // while the square 1200x1200, 400x110 (about 3.6:1) and 399x200 are not. The hint makes
    // 350x280 large, which it is not without it.
    const Case cases[] = {
        {800, 400, false, true},  {1200, 1200, false, false}, {350, 280, true, true}, {350, 280, false, false},
        {399, 200, false, false}, {400, 110, false, false},   {1400, 400, false, true}, {300, 250, true, true},
    };
    testing_support::TempFolder dir;
    auto store = OpenStoreAt(dir.path(), memSecrets());
    ASSERT_TRUE(store);
    // No outside world is needed here, since the card brings its own picture bytes and nothing is
    // fetched.
    auto app = App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::no, Directory());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        LinkPreview card;
        const std::string bytes = png(c.w, c.h);
        // Bytes in PngImage are stored in place of fetching Image, which is how a picture of an
        // exact size gets to the rule.
        card.PngImage.assign(bytes.begin(), bytes.end());
        card.HintLarge = c.hint;
        app->attachPreviewImage(card, fetchOpts{});
        EXPECT_TRUE(card.Image.starts_with("/api/media/f/preview/"));
        // The bytes are dropped once they are stored, so the card does not carry them further.
        EXPECT_TRUE(card.PngImage.empty());
        EXPECT_EQ(card.Large, c.large);
        // The wide address is set exactly when the card is large.
        EXPECT_EQ(card.ImageWide.empty(), !c.large);
    }
}

}  // namespace
}  // namespace velkin
