// The oEmbed registry: how its link schemes become patterns, which endpoint speaks for a link,
// the carried registry itself, and the registry's road through the link preview pipeline
// against stand-ins under the providers' own names.
#include <gtest/gtest.h>

#include "core/app_testing.h"
#include "links/link_test_app.h"
#include "links/oembed_registry.h"

namespace velkin {
namespace {

using testing::answer;
using testing::OutsideWorld;

std::vector<OEmbedEndpoint> registryOf(std::string_view document) { return buildOEmbed(document); }

// Each case is compiled once directly, so an unusable scheme is told apart from a mismatch, and
// then matched through buildOEmbed and oembedFor, which also covers how the link itself is
// normalized.
TEST(OEmbedSchemes, WhichLinksASchemeTakes) {
    struct Case {
        const char* scheme;
        const char* link;
        bool matches;
    };
    // The cases cover either protocol, host wildcards, queries, letter case, ports, fragments and
    // quoting: the dot in "a.b" must not match the "X" in "aXb".
    const Case cases[] = {
        {"https://www.example-video.com/watch/*", "http://www.example-video.com/watch/1", true},
        {"http://www.example-video.com/watch/*", "https://www.example-video.com/watch/1", true},
        {"https://*.tube.example/v/*", "https://www.tube.example/v/1", true},
        {"https://*.tube.example/v/*", "https://a.b.tube.example/v/1", true},
        {"https://*.tube.example/v/*", "https://tube.example/v/1", false},
        {"https://*.tube.example/v/*", "https://xtube.example/v/1", false},
        {"https://tube.example/v/*", "https://tube.example/v/1?t=20&list=x", true},
        {"https://tube.example/about", "https://tube.example/about?x=1", false},
        {"https://tube.example/about", "https://tube.example/about", true},
        {"https://tube.example/watch?v=*", "https://tube.example/watch?v=abc", true},
        {"https://tube.example/watch?v=*", "https://tube.example/watch?list=abc", false},
        {"https://Tube.Example/v/*", "https://TUBE.example/v/1", true},
        {"https://tube.example/V/*", "https://tube.example/v/1", false},
        {"https://tube.example/v/*", "https://tube.example:8443/v/1", false},
        {"https://tube.example:8443/v/*", "https://tube.example:8443/v/1", true},
        {"https://tube.example/v/*", "https://tube.example/v/1#at-20", true},
        {"https://tube.example/a.b/*", "https://tube.example/aXb/1", false},
        {"https://tube.example/*/photo/*", "https://tube.example/me/photo/2", true},
    };
    for (const auto& c : cases) {
        auto pattern = schemeRegexp(c.scheme);
        ASSERT_NE(pattern, nullptr) << c.scheme;
        // The registry holds this one scheme alone, so a match can come from nowhere else. The
        // scheme is pasted into the JSON unescaped and must not contain quotes or backslashes.
        const std::string document = std::string(R"([{"provider_name":"P","endpoints":[{"url":"https://e.example/o","schemes":[")") +
                                     c.scheme + R"("]}]}])";
        EXPECT_EQ(oembedFor(c.link, registryOf(document)).has_value(), c.matches) << c.scheme << " / " << c.link;
    }
}

// A failed parse, a missing host and a pattern that does not compile all give null, so the test
// does not tell which of them turned a scheme away.
TEST(OEmbedSchemes, UnusableSchemes) {
    for (const char* scheme : {"spotify:*", "not a scheme", "https:///only/a/path", "https://a.example/x - https://a.example/y"})
        EXPECT_EQ(schemeRegexp(scheme), nullptr) << scheme;
}

// Losing one endpoint must not lose its provider: "First" stays through its second endpoint.
// "Second" has only the `name` field, which shows the fallback for the provider's name.
TEST(OEmbedSchemes, RegistryOrderAndUnusableEndpoints) {
    const auto endpoints = registryOf(R"([
        {"provider_name":"First","provider_url":"https://one.example","endpoints":[
            {"url":"https://one.example/oembed","schemes":["spotify:*"]},
            {"url":"https://one.example/oembed2","schemes":["https://one.example/*"]}]},
        {"name":"Second","endpoints":[{"url":"https://two.example/oembed","schemes":["https://*.example/*"]}]},
        {"provider_name":"Third","endpoints":[{"url":"https://three.example/oembed"}]}])");
    ASSERT_EQ(endpoints.size(), 2u);  // the one without a usable scheme and the one without schemes are gone
    // Both remaining endpoints match this link, since "*.example" takes "one.example" too; the
    // earlier one in the list has to win.
    auto first = oembedFor("https://one.example/x", endpoints);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->provider, "First");
    EXPECT_EQ(first->endpoint, "https://one.example/oembed2");
    auto second = oembedFor("https://www.one.example/x", endpoints);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->provider, "Second");
    EXPECT_TRUE(registryOf("{not json").empty());
    // A number where text is expected fails the whole document, not just the provider that holds
    // it.
    EXPECT_TRUE(registryOf(R"([{"provider_name":7}])").empty());
}

// The first case shows the link's own "?", "=" and "&" escaped inside url=; the second shows an
// endpoint with a query being continued with "&".
TEST(OEmbedSchemes, RequestAddress) {
    EXPECT_EQ(oembedRequestAddress("https://e.example/oembed", "https://v.example/w?v=1&t=2"),
              "https://e.example/oembed?url=https%3A%2F%2Fv.example%2Fw%3Fv%3D1%26t%3D2&format=json&maxwidth=640");
    EXPECT_EQ(oembedRequestAddress("https://e.example/oembed?key=k", "https://v.example/"),
              "https://e.example/oembed?key=k&url=https%3A%2F%2Fv.example%2F&format=json&maxwidth=640");
}

TEST(OEmbedRegistry, CarriedRegistry) {
    const auto& endpoints = loadOEmbed();
    // The same address twice means the second call returned the list already built.
    EXPECT_EQ(&endpoints, &loadOEmbed());
    // A lower bound rather than an exact size: a cut document or widely failing schemes would
    // show, while small changes to the registry pass.
    EXPECT_GT(endpoints.size(), 300u);
    struct Case {
        const char* link;
        const char* provider;
        const char* endpoint;
    };
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "YouTube", "https://www.youtube.com/oembed"},
        {"http://youtu.be/dQw4w9WgXcQ", "YouTube", "https://www.youtube.com/oembed"},
        {"https://vimeo.com/76979871", "Vimeo", "https://vimeo.com/api/oembed.{format}"},
    };
    for (const auto& c : cases) {
        auto found = oembedFor(c.link);
        ASSERT_TRUE(found) << c.link;
        EXPECT_EQ(found->provider, c.provider);
        EXPECT_EQ(found->endpoint, c.endpoint);
    }
    // The carried schemes name no port, so a link with an unusual one finds no endpoint.
    EXPECT_FALSE(oembedFor("https://www.youtube.com:8443/watch?v=1"));
    EXPECT_FALSE(oembedFor("https://nothing-here.example/watch?v=1"));
}

// The registry's road through the pipeline: pages of two providers under their own names.
class OEmbedPipeline : public ::testing::Test {
protected:
    // The handler keeps a pointer to a fixture that is still being built. That works because
    // site() uses only its arguments and none of the members set up after world.
    OEmbedPipeline()
        : world({"www.youtube.com", "i.ytimg.com"}, [this](HttpRequest& r, const std::string& host) { return site(r, host); }) {}

    // The app is made here, once the world, the folder and the clock exist, and previews are
    // switched on for each test.
    void SetUp() override {
        app = testing::appForLinks(dir.path(), world, &clock);
        editLinks([](LinkSettings& l) { l.Enabled = true; });
    }
    void editLinks(const std::function<void(LinkSettings&)>& change) { testing::editLinks(*app, change); }

    // Plays both hosts. Pictures are answered by host alone; the oEmbed endpoint is tried before
    // the watch pages, and any target not named gets the page with the bare site title.
    HttpResponse site(HttpRequest& r, const std::string& host) {
        const std::string target(r.target());
        if (host == "i.ytimg.com") return answer(200, testing::testPNG(480, 360), "image/png");
        if (target.starts_with("/oembed?")) {
            // The watch address arrives escaped inside url=, so "v=broken" has to be looked for as
            // "v%3Dbroken". The status is 200 on purpose: the body alone makes this answer
            // useless.
            if (target.find("v%3Dbroken") != std::string::npos) return answer(200, "<html>not json</html>");
            // Valid JSON with nothing to show: oembedFetch gives no card when title, description
            // and picture are all missing.
            if (target.find("v%3Dsilent") != std::string::npos) return answer(200, R"({"type":"video"})", "application/json");
            return answer(200, R"({"type":"video","title":"The real title","author_name":"A channel",
                "provider_name":"YouTube","thumbnail_url":"https://i.ytimg.com/vi/x/hq.png"})", "application/json");
        }
        if (target == "/watch?v=gone") return answer(404, "gone");
        if (target == "/watch?v=full")
            return answer(200, R"(<title>Own title</title><meta name="description" content="Own words">
                <meta property="og:site_name" content="YouTube"><meta property="og:image" content="https://i.ytimg.com/own.png">)");
        // the page a bot gets: titled with the site's own name
        return answer(200, R"(<title>YouTube</title><meta property="og:site_name" content="YouTube">
            <meta name="description" content="Enjoy the videos"><meta property="og:image" content="https://i.ytimg.com/logo.png">)");
    }

    // The address carries no port, because a registry pattern without one would refuse a link that
    // has it.
    Result<LinkPreview> preview(const std::string& target) { return app->PreviewLink(world.plainURL("www.youtube.com", target)); }
    int embedsAsked() const { return world.askedStartingWith("www.youtube.com /oembed?"); }

    // Members are destroyed in reverse order, so the app goes first, while the clock, folder and
    // network it was given still exist.
    OutsideWorld world;
    testing_support::TempFolder dir;
    FakeClock clock;
    std::unique_ptr<App> app;
};

// The two sources are merged field by field: title, author and kind come from the endpoint,
// description and picture from the page.
TEST_F(OEmbedPipeline, RegistryFillsWhatThePageLacks) {
    auto card = preview("/watch?v=abc");
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->Title, "The real title");  // the page's title was only the site's name
    EXPECT_EQ(card->Description, "Enjoy the videos");
    EXPECT_EQ(card->Author, "A channel");
    EXPECT_EQ(card->Kind, "video");
    // The full target is compared, so this also pins the escaping and the parameters of the
    // request, and that it is sent once.
    EXPECT_EQ(world.asked("www.youtube.com /oembed?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dabc&format=json&maxwidth=640"), 1);
    EXPECT_EQ(world.asked("i.ytimg.com /logo.png"), 1);  // the page's own picture stays
}

// With the page answering 404, the whole card comes from the endpoint, including its thumbnail.
TEST_F(OEmbedPipeline, RegistryStandsInForAFailedPage) {
    auto card = preview("/watch?v=gone");
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->Title, "The real title");
    EXPECT_EQ(card->Site, "YouTube");
    // The card points at a path of the app's own rather than at the outside picture, which the app
    // fetched itself.
    EXPECT_TRUE(card->Image.starts_with("/api/media/f/preview/")) << card->Image;
    EXPECT_EQ(world.asked("i.ytimg.com /vi/x/hq.png"), 1);
}

// The request count runs on through the test: none for a page with a title of its own, one each
// for the two useless answers, and no more once the source is switched off.
TEST_F(OEmbedPipeline, WhenTheRegistryIsNotAskedOrGivesNothing) {
    auto full = preview("/watch?v=full");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->Title, "Own title");
    EXPECT_EQ(embedsAsked(), 0);

    for (const char* target : {"/watch?v=broken", "/watch?v=silent"}) {
        auto card = preview(target);
        ASSERT_TRUE(card) << target;
        EXPECT_EQ(card->Title, "YouTube") << target;  // the page's card alone
    }
    EXPECT_EQ(embedsAsked(), 2);

    // With the source off, the failed page has nothing to stand in for it and its own error comes
    // through.
    editLinks([](LinkSettings& l) { l.Off = std::vector<std::string>{"oembed"}; });
    auto gone = preview("/watch?v=gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "the site answered 404");
    // A page titled only with its site's name still gives a card, now without a request to the
    // endpoint.
    ASSERT_TRUE(preview("/watch?v=other"));
    EXPECT_EQ(embedsAsked(), 2);
}

}  // namespace
}  // namespace velkin
