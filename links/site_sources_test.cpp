// The site sources: which links they take, their text helpers, and their cards through the
// pipeline against stand-ins under the services' real names (and the page itself when a
// source is off or its service fails).
#include "links/site_sources.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/app_testing.h"
#include "core/secrets.h"
#include "links/link_test_app.h"

namespace velkin {
namespace {

using testing::answer;
using testing::OutsideWorld;

// Rows run through parseAddress and providerFor, so this checks which source is picked among them
// all, not one matcher by itself.
TEST(SiteSources, WhichLinksTheyTake) {
    struct Case {
        const char* link;
        const char* source;  // "" for none
    };
    // The refused rows are near misses of accepted ones: no title after /wiki/, a one-letter
    // language label, an issues path with no number, "Issues" with a capital, the bare
    // stackexchange.com, an id that isn't a number.
    const Case cases[] = {
        {"https://en.wikipedia.org/wiki/Alan_Turing", "wikipedia"},
        {"https://de.m.wikipedia.org/wiki/K%C3%B6ln", "wikipedia"},
        {"https://zh-yue.wikipedia.org/wiki/X", "wikipedia"},
        {"https://en.wikipedia.org/wiki/", ""},
        {"https://e.wikipedia.org/wiki/X", ""},
        {"https://github.com/owner/repo", "github"},
        {"https://www.github.com/owner/repo/", "github"},
        {"https://github.com/owner/repo/pull/12/files", "github"},
        {"https://github.com/owner/repo/issues/7", "github"},
        {"https://github.com/owner/repo/issues", ""},
        {"https://github.com/owner/repo/Issues/7", ""},
        {"https://github.com/Settings/profile", ""},
        {"https://github.com/owner", ""},
        {"https://stackoverflow.com/questions/11227809/why-is-it-faster", "stackexchange"},
        {"https://unix.stackexchange.com/q/123", "stackexchange"},
        {"https://mathoverflow.net/questions/5", "stackexchange"},
        {"https://stackexchange.com/questions/5", ""},
        {"https://stackoverflow.com/users/5", ""},
        {"https://news.ycombinator.com/item?id=8863", "hackernews"},
        {"https://news.ycombinator.com/item?id=abc", ""},
        {"https://news.ycombinator.com/news", ""},
        {"https://example.com/wiki/X", ""},
    };
    LinkSettings links;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto parsed = parseAddress(c.link);
        // Must stop here on failure, because the next line dereferences the parsed address.
        ASSERT_TRUE(parsed);
        const LinkProvider* found = providerFor(*parsed, links);
        EXPECT_EQ(found ? found->id : "", c.source);
    }
    // Off changes only after the loop. The address of the first row now has to give null, so no
    // other source may step in for one that is switched off.
    links.Off = std::vector<std::string>{"wikipedia"};
    EXPECT_EQ(providerFor(*parseAddress("https://en.wikipedia.org/wiki/Alan_Turing"), links), nullptr);
}

TEST(SiteSources, TextHelpers) {
    struct Count {
        std::int64_t n;
        const char* text;
    };
    // One decimal is kept below ten thousand and none above it, so 1,234 gives "1.2k" and 12,345
    // gives "12k". 9,999 is still on the decimal side and 9.999 rounds up, hence "10.0k".
    const Count counts[] = {{1'234'567, "1.2M"}, {12'345, "12k"}, {15'300, "15k"}, {1'234, "1.2k"},
                            {9'999, "10.0k"},   {999, "999"},    {-3, "-3"},      {0, "0"}};
    for (const auto& c : counts) EXPECT_EQ(compact(c.n), c.text) << c.n;
    EXPECT_EQ(plural(1, "fork"), "1 fork");
    EXPECT_EQ(plural(0, "fork"), "0 forks");
    EXPECT_EQ(plural(-2, "vote"), "-2 votes");
    // This is midnight UTC at the start of 5 March, so a conversion in a local zone west of UTC
    // would show the 4th.
    EXPECT_EQ(unixDate(1709596800), "5 Mar 2024");
    EXPECT_EQ(unixDate(0), "");
    // 23:30 at five hours behind UTC is 04:30 UTC on the next day, so the date moves on to the
    // 6th.
    EXPECT_EQ(isoDate("2024-03-05T23:30:00-05:00"), "6 Mar 2024");
    EXPECT_EQ(isoDate("5 March"), "");
    EXPECT_EQ(htmlText("<p>First&amp;<b>bold</b>word</p><p>Second<br>line</p><!-- c -->"),
              "First& bold word Second line");
    // An image leaves its alternative text, a link its label, and the closing tag leaves no blank
    // at the end.
    EXPECT_EQ(plainMarkdown("# Title\n> quote\n- item **bold** `code`\n1. [link](https://x) ![pic](y.png) <br/>"),
              "Title quote item bold code link pic");
}

class SourceCards : public ::testing::Test {
protected:
    SourceCards()
        : world({"en.wikipedia.org", "api.github.com", "github.com", "api.stackexchange.com", "unix.stackexchange.com",
                 "hacker-news.firebaseio.com", "news.ycombinator.com"},
                [this](HttpRequest& r, const std::string& host) { return serve(r, host); }) {}

    void SetUp() override {
        app = testing::appForLinks(dir.path(), world);
        setOff({});
    }
    // Replaces the whole list instead of adding to it, so an empty list switches all sources back
    // on. It also enables link previews, which is why SetUp calls it even with nothing to switch
    // off.
    void setOff(std::vector<std::string> off) {
        Settings s = app->store().Settings();
        s.Links.Enabled = true;
        s.Links.Off = std::move(off);
        ASSERT_TRUE(app->store().SetSettings(s));
    }

    // Matches host and target exactly, query included. A source that asks for anything else gets
    // the HTML page at the end, which is no valid JSON, and its card then fails the test.
    HttpResponse serve(HttpRequest& r, const std::string& host) {
        const std::string target(r.target());
        if (host == "en.wikipedia.org" && target == "/api/rest_v1/page/summary/Alan_Turing")
            return answer(200, R"({"title":"Alan Turing","description":"English mathematician","extract":"Alan Mathison Turing was…"})",
                          "application/json");
        // The null avatar_url is deliberate input: the card must still come out when the service
        // sends null for it.
        if (host == "api.github.com" && target == "/repos/owner/repo")
            return answer(200, R"({"full_name":"owner/repo","description":"A repo","language":"C++","stargazers_count":15300,
                "forks_count":1,"archived":true,"license":{"spdx_id":"MIT"},"owner":{"avatar_url":null}})", "application/json");
        // A merged pull request has the state "closed" here, and only merged_at tells it from one
        // closed without merging.
        if (host == "api.github.com" && target == "/repos/owner/repo/issues/12")
            return answer(200, R"({"title":"Fix it","body":"## Why\nSee **this**","state":"closed","comments":3,
                "created_at":"2024-03-05T10:00:00Z","user":{"login":"ann"},"labels":[{"name":"bug"},{"name":"a"},{"name":"b"},{"name":"c"}],
                "pull_request":{"merged_at":"2024-03-06T00:00:00Z"}})", "application/json");
        // Two ways to fail: an error status here, and on the next line a success status whose body
        // isn't JSON.
        if (host == "api.github.com" && target == "/repos/owner/limited") return answer(403, "{}", "application/json");
        if (host == "api.github.com" && target == "/repos/owner/garbled") return answer(200, "<html>", "application/json");
        if (host == "api.stackexchange.com" && target == "/2.3/questions/123?site=unix&filter=withbody")
            return answer(200, R"({"items":[{"title":"How &amp; why","body":"<p>Body</p>","score":-2,"answer_count":1,
                "is_answered":true,"tags":["bash","shell","posix","extra"],"creation_date":1709596800,"owner":{"display_name":"Bo &amp; Co"}}]})",
                          "application/json");
        if (host == "hacker-news.firebaseio.com" && target == "/v0/item/8863.json")
            return answer(200, R"({"by":"pg","text":"<p>A comment</p>","type":"comment","score":5,"time":1709596800})", "application/json");
        // The title names the host and target, so a test can read from a card which page was
        // really fetched.
        return answer(200, "<title>Page of " + host + target + "</title>");
    }

    Result<LinkPreview> preview(const std::string& host, const std::string& path) {
        return app->PreviewLink(world.plainURL(host, path));
    }

    OutsideWorld world;
    testing_support::TempFolder dir;
    std::unique_ptr<App> app;
};

TEST_F(SourceCards, CardsFromTheServices) {
    auto wiki = preview("en.wikipedia.org", "/wiki/Alan_Turing");
    ASSERT_TRUE(wiki) << wiki.error().message();
    EXPECT_EQ(wiki->Title, "Alan Turing");
    EXPECT_EQ(wiki->Site, "Wikipedia");
    EXPECT_EQ(wiki->Facts, std::vector<std::string>{"English mathematician"});
    EXPECT_EQ(wiki->URL, "https://en.wikipedia.org/wiki/Alan_Turing");

    auto repo = preview("github.com", "/owner/repo");
    ASSERT_TRUE(repo) << repo.error().message();
    EXPECT_EQ(repo->Kind, "repository");
    // 15,300 stars are shortened to 15k, and a single fork takes the singular.
    EXPECT_EQ(repo->Facts, (std::vector<std::string>{"\u2605 15k", "1 fork", "C++", "MIT", "archived"}));

    // The trailing /files must not matter. The data comes from the issues endpoint, yet the card
    // has to say "pull request".
    auto pull = preview("github.com", "/owner/repo/pull/12/files");
    ASSERT_TRUE(pull) << pull.error().message();
    EXPECT_EQ(pull->Title, "owner/repo#12: Fix it");
    EXPECT_EQ(pull->Kind, "pull request");
    EXPECT_EQ(pull->Description, "Why See this");
    EXPECT_EQ(pull->Published, "5 Mar 2024");
    // The answer carries four labels and the card shows the first three; "c" is left out.
    EXPECT_EQ(pull->Facts, (std::vector<std::string>{"merged", "3 comments", "bug", "a", "b"}));

    // The host's first label becomes the site parameter, so unix.stackexchange.com asks for
    // site=unix.
    auto question = preview("unix.stackexchange.com", "/q/123");
    ASSERT_TRUE(question) << question.error().message();
    EXPECT_EQ(question->Title, "How & why");
    EXPECT_EQ(question->Site, "Unix Stack Exchange");
    EXPECT_EQ(question->Author, "Bo & Co");
    // As with labels, the fourth tag is dropped. A negative score is shown as it is.
    EXPECT_EQ(question->Facts, (std::vector<std::string>{"-2 votes", "1 answer", "answered", "bash", "shell", "posix"}));

    auto comment = preview("news.ycombinator.com", "/item?id=8863");
    ASSERT_TRUE(comment) << comment.error().message();
    // The item has no title, so one is made from its author. Its score of 5 must not appear among
    // the facts.
    EXPECT_EQ(comment->Title, "Comment by pg");
    EXPECT_EQ(comment->Kind, "comment");
    EXPECT_TRUE(comment->Facts.empty());
    EXPECT_EQ(world.asked("news.ycombinator.com /item?id=8863"), 0);  // the page itself is not fetched
}

TEST_F(SourceCards, FailuresAndSwitchedOffSourcesFallBackToThePage) {
    for (const char* path : {"/owner/limited", "/owner/garbled"}) {
        SCOPED_TRACE(path);
        auto card = preview("github.com", path);
        ASSERT_TRUE(card) << card.error().message();
        // This title can only come from the page on github.com itself, so the source's failure did
        // not become the link's failure.
        EXPECT_EQ(card->Title, "Page of github.com" + std::string(path));
    }
    // Switched off on the running app, so the new setting has to work without building another
    // one.
    setOff({"wikipedia"});
    auto page = preview("en.wikipedia.org", "/wiki/Alan_Turing");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Title, "Page of en.wikipedia.org/wiki/Alan_Turing");
    // Zero requests show that the service was never tried, not merely that its answer was dropped.
    EXPECT_EQ(world.asked("en.wikipedia.org /api/rest_v1/page/summary/Alan_Turing"), 0);
}

}  // namespace
}  // namespace velkin
