// Thin cards rendered by the desktop shell, on a real App with its clock held by the test: the
// test reads "link-render" from an open event stream and answers as the shell does.
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/events.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "links/link_test_app.h"
#include "links/rendered_cards.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/http/http_testing.h"
#include "tests/support/http_stand_in.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::OutsideWorld;

using testing_support::ScopedEnv;

// The ids of the "link-render" events published since the last call.
class RenderRequests {
public:
    // The stream opens with the object and stays open, so take() can read it in pieces while a
    // render is still waiting.
    explicit RenderRequests(App& app) : exchange_("GET", "/api/events") { serveEvents(app, exchange_.request()); }
    ~RenderRequests() { exchange_.endStream(); }
    // Drains what the stream has sent so far and picks the renders out in the order they came, as
    // pairs of id and address. Events of other types are dropped for good, since a frame is taken
    // from the stream once. Each frame must begin with "data: "; the rest is parsed as JSON, where
    // the blank line ending a frame does no harm.
    std::vector<std::pair<std::string, std::string>> take() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& frame : exchange_.takeStreamed()) {
            auto value = boost::json::parse(frame.substr(std::string_view("data: ").size()));
            const auto& object = value.as_object();
            if (object.at("type").as_string() != "link-render") continue;
            const auto& data = object.at("data").as_object();
            out.emplace_back(std::string(data.at("id").as_string()), std::string(data.at("url").as_string()));
        }
        return out;
    }

private:
    TestExchange exchange_;
};

std::string base64Of(const std::string& bytes) { return base64Encode(asBytes(bytes)); }

// What the shell answers for one render; no answer lets the 20 seconds run out.
struct ShellAnswer {
    std::string title;
    std::string description;
    std::string image;  // picture bytes
};

// Thin on both counts: the title is the site's own name, and the description has 5 characters
// where thinPage wants 60.
const std::string thinPageHtml = R"(<title>News</title><meta property="og:site_name" content="News">
<meta name="description" content="Short">)";

class RenderedCardsTest : public ::testing::Test {
protected:
    RenderedCardsTest()
        : world({"news.example"}, [this](HttpRequest& r, const std::string&) {
              ++pageLoads;
              (void)r;
              return answer(200, thinPageHtml);
          }) {}

    void SetUp() override { open(); }

    // Also serves as a restart: the folder and the clock stay, so a second call finds the files
    // the first App wrote. The tap goes before the App whose events it reads, and the old App goes
    // before a new one opens the same folder.
    void open() {
        tap.reset();
        app.reset();
        app = testing::appForLinks(dir.path(), world, &clock);
        testing::editLinks(*app, [](LinkSettings& l) {
            l.Enabled = true;
            l.Render = true;
        });
        tap = std::make_unique<RenderRequests>(*app);
        cards = dynamic_cast<RenderedCards*>(app->enrichedCards);
        // A failed ASSERT leaves just this function, so a test calling open() again would go on
        // with a null `cards`.
        ASSERT_NE(cards, nullptr);
    }

    // Runs `work` on a thread of its own and answers its render request (or lets its wait run
    // out); the requests it published are left in `asked`.
    template <class Work>
    auto answered(Work work, const std::optional<ShellAnswer>& reply) {
        // The async policy matters: a deferred task would not start before get(), and the wait for
        // a waiter below would never see it.
        auto result = std::async(std::launch::async, work);
        // The work must already be waiting on the clock. Its request is then in the stream, and
        // moving the clock ends this wait instead of running ahead of it.
        EXPECT_TRUE(clock.awaitWaiters(1));
        asked = tap->take();
        EXPECT_EQ(asked.size(), 1u);
        // With no request there is no id to answer, so the clock is moved here too; otherwise
        // get() would block for good.
        if (reply && !asked.empty()) {
            EXPECT_TRUE(app->Rendered(asked[0].first, reply->title, reply->description, base64Of(reply->image)));
        } else {
            clock.advance(RenderedCards::renderWait);
        }
        return result.get();
    }

    // Whether renderPage came back without waiting and without asking the shell.
    bool returnsAtOnce() {
        // Both outcomes are polled, as it isn't known beforehand whether the call will wait. The
        // zero wait_for reads the future's state and takes no time on the held clock.
        auto result = std::async(std::launch::async, [&] { return cards->renderPage(*app, "https://news.example/"); });
        while (result.wait_for(0s) != std::future_status::ready) {
            if (clock.waiters() > 0) {  // it went to wait for an answer
                // Frees the blocked call so that get() can return. This counts as one more
                // time-out for the cards under test.
                clock.advance(RenderedCards::renderWait);
                (void)result.get();
                return false;
            }
            std::this_thread::yield();
        }
        return !result.get() && tap->take().empty();
    }

    // Members are destroyed in reverse order, so the tap goes first, then the App, and the clock,
    // folder and web it uses outlive it.
    ScopedEnv shell{"VELKIN_SHELL", "1"};
    OutsideWorld world;
    int pageLoads = 0;
    testing_support::TempFolder dir;
    FakeClock clock;
    std::unique_ptr<App> app;
    std::unique_ptr<RenderRequests> tap;
    // Owned by `app` and set again by each open(); a copy kept across open() would dangle.
    RenderedCards* cards = nullptr;
    std::vector<std::pair<std::string, std::string>> asked;
};

TEST(ThinPage, ShortDescriptionOrSiteNameTitle) {
    std::string sixty;
    for (int i = 0; i < 30; ++i) sixty += "\u00e9e";  // 60 characters, 90 bytes
    // Drops the last "e", a single byte, and so leaves 59 whole characters in 89 bytes. A count of
    // bytes would call this text long enough.
    const std::string fiftyNine = sixty.substr(0, sixty.size() - 1);
    struct Row {
        const char* why;
        std::string title, site, description;
        bool thin;
    };
    // Either reason is enough to be thin: fewer than 60 characters of description, or a title
    // equal to the site's name. The second row has neither.
    const Row rows[] = {
        {"59 characters", "A title", "Site", fiftyNine, true},
        {"60 characters, distinct title", "A title", "Site", sixty, false},
        {"title is the site, case and blanks aside", "  news ", "NEWS", sixty, true},
        {"no description", "A title", "Site", "", true},
    };
    for (const auto& row : rows) {
        LinkPreview card{.Title = row.title, .Description = row.description, .Site = row.site};
        EXPECT_EQ(thinPage(&card), row.thin) << row.why;
    }
    EXPECT_FALSE(thinPage(nullptr));
}

TEST_F(RenderedCardsTest, RenderedTextAndPictureMergeIntoThinCards) {
    const std::string png = testing::testPNG(40, 40);
    std::string huge = png;
    huge.resize((6u << 20) + (1u << 19), '\0');  // 6.5 MiB: a readable header, too large to take
    const std::string longer = "A description the page filled in by script, well over the card's.";
    // The card brings its own picture, so the rows can tell a kept picture from one replaced by a
    // shot.
    const LinkPreview card{.Title = "News", .Description = "Short", .Site = "News", .Image = "https://news.example/p.png"};
    struct Row {
        const char* why;
        ShellAnswer reply;
        std::string title, description, image;
        bool shot;
    };
    // In the first row "news" equals the site's name but for case, so the old title stays, while
    // the longer text wins and the shot takes the picture's place. In the second "Shrt" has 4
    // characters against the 5 of "Short", so the card's text stays.
    const Row rows[] = {
        {"the site's name is no title", {"news", longer, png}, "News", longer, "", true},
        {"a distinct title, a shorter text", {"The real headline", "Shrt", ""}, "The real headline", "Short",
         "https://news.example/p.png", false},
        {"a bot check changes nothing", {"Just a moment...", longer, png}, "News", "Short",
         "https://news.example/p.png", false},
        {"a 6.5 MiB picture is dropped, the text taken", {"Headline", longer, huge}, "Headline", longer,
         "https://news.example/p.png", false},
        {"an unreadable picture keeps the card's own", {"Headline", "", "not a picture"}, "Headline", "Short",
         "https://news.example/p.png", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        RenderMerged merged = answered([&] { return cards->renderMerge(*app, "https://news.example/a", card); }, row.reply);
        // Stops the test before asked[0] is read from an empty list.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].second, "https://news.example/a");
        EXPECT_EQ(asked[0].first.size(), 16u);
        EXPECT_EQ(merged.card.Title, row.title);
        EXPECT_EQ(merged.card.Description, row.description);
        EXPECT_EQ(merged.card.Image, row.image);
        EXPECT_EQ(!merged.shot.empty(), row.shot);
        EXPECT_FALSE(app->Rendered(asked[0].first, "late", "", "")) << "an id is answered once";
    }
}

// These calls run on the test's own thread. If one of them did ask the shell, it would wait on a
// clock nobody moves, so the test would hang rather than fail.
TEST_F(RenderedCardsTest, OnlyThinCardsUnderTheShellWithRenderingOn) {
    const LinkPreview thin{.Title = "News", .Description = "Short", .Site = "News"};
    LinkPreview full = thin;
    // Both reasons for being thin are removed: 60 characters reach the bound, and the new title
    // differs from the site's name.
    full.Description = std::string(60, 'x');
    full.Title = "Headline";
    EXPECT_EQ(cards->renderMerge(*app, "https://news.example/", full).card, full);
    testing::editLinks(*app, [](LinkSettings& l) { l.Render = false; });
    EXPECT_EQ(cards->renderMerge(*app, "https://news.example/", thin).card, thin);
    // Rendering is on again, so the next call is held back by the environment alone.
    testing::editLinks(*app, [](LinkSettings& l) { l.Render = true; });
    {
        ScopedEnv outside("VELKIN_SHELL", "");
        EXPECT_EQ(cards->renderMerge(*app, "https://news.example/", thin).card, thin);
        EXPECT_FALSE(app->Rendered("0123456789abcdef", "", "", ""));
    }
    // Nothing was taken from the stream before, so this one check covers all three calls.
    EXPECT_TRUE(tap->take().empty());
}

// The count of time-outs goes 1, back to 0 with the answer, then 1 and 2, which starts the pause.
// returnsAtOnce() leaves the clock alone when it returns true, so the two advances add up to
// exactly renderPause.
TEST_F(RenderedCardsTest, TwoTimeOutsInARowPauseRenderingForTenMinutes) {
    const ShellAnswer reply{"Title", "Text", ""};
    auto render = [&] { return cards->renderPage(*app, "https://news.example/"); };
    EXPECT_FALSE(answered(render, std::nullopt));
    EXPECT_TRUE(answered(render, reply)) << "an answer resets the count";
    EXPECT_FALSE(answered(render, std::nullopt));
    EXPECT_FALSE(answered(render, std::nullopt));
    EXPECT_TRUE(returnsAtOnce());
    clock.advance(RenderedCards::renderPause - 1s);
    EXPECT_TRUE(returnsAtOnce());
    clock.advance(1s);
    EXPECT_EQ(answered(render, reply)->Title, "Title");
    // The count starts afresh after the pause, so the next call still reaches the shell.
    EXPECT_FALSE(answered(render, std::nullopt)) << "one time-out after the pause does not pause";
    EXPECT_EQ(answered(render, reply)->Title, "Title");
}

TEST_F(RenderedCardsTest, TheFileKeepsFourHundredFreshCards) {
    // Reads `cards` at each call, so it keeps working after open() has replaced the App.
    auto title = [&](int i) {
        auto card = cards->get(*app, "https://news.example/" + std::to_string(i));
        return card ? card->Title : std::string("none");
    };
    // 401 cards, one more than are kept, each a second younger than the one before, so "Card 0" is
    // clearly the oldest.
    for (int i = 0; i <= 400; ++i) {
        cards->put(*app, "https://news.example/" + std::to_string(i), LinkPreview{.Title = "Card " + std::to_string(i)});
        clock.advance(1s);
    }
    const auto file = dir.path() / RenderedCards::fileName;
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits; the owner alone may read and write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    open();  // read from the file
    // Card 0 is still there with 401 in the file: putting cards doesn't enforce the limit, prune()
    // does.
    EXPECT_EQ(title(0), "Card 0");
    cards->prune(*app);  // 401 cards: the oldest goes, and the file is written
    open();
    EXPECT_EQ(title(0), "none");
    EXPECT_EQ(title(1), "Card 1");
    EXPECT_EQ(title(400), "Card 400");

    // Card 400 is then exactly cardAge old and still counts as fresh; one second more and it is
    // gone.
    clock.advance(RenderedCards::cardAge - 1s);  // the last card put a second ago
    EXPECT_EQ(title(400), "Card 400") << "60 days to the second";
    clock.advance(1s);
    EXPECT_EQ(title(400), "none");

    ASSERT_TRUE(writeFile(file, "{not json"));
    open();
    EXPECT_EQ(title(400), "none");
    cards->put(*app, "https://news.example/new", LinkPreview{.Title = "New"});
    open();
    EXPECT_EQ(cards->get(*app, "https://news.example/new")->Title, "New") << "a broken file is written anew";
}

TEST_F(RenderedCardsTest, AShotCardComesFromTheFileUntilItsShotIsPruned) {
    const std::string link = world.url("news.example", "/thin");
    const std::string png = testing::testPNG(300, 300);
    auto first = answered([&] { return app->PreviewLink(link); }, ShellAnswer{"The real headline", "", png});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Title, "The real headline");
    EXPECT_TRUE(first->Large) << "a square shot is large all the same";
    ASSERT_TRUE(first->Image.starts_with("/api/media/f/shot/")) << first->Image;
    ASSERT_TRUE(first->ImageWide.starts_with("/api/media/f/shot/")) << first->ImageWide;
    EXPECT_TRUE(shotExists(*app, first->Image));
    EXPECT_TRUE(shotExists(*app, first->ImageWide));
    // An address with a further segment, or the same one under another folder, doesn't pass for a
    // shot.
    EXPECT_FALSE(shotExists(*app, first->Image + "/more"));
    EXPECT_FALSE(shotExists(*app, "/api/media/f/preview/" + first->Image.substr(18)));

    open();  // a restart: the card from the file, no render asked
    auto again = app->PreviewLink(link);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(tap->take().empty());

    // "/api/media/f/shot/" has 18 characters, so the id runs from there to the next slash.
    const std::string id = first->Image.substr(18, first->Image.find('/', 18) - 18);
    // The card is still in the file but its picture is gone, so it must be rendered again instead
    // of being served with a dead image.
    ASSERT_TRUE(app->media.shots.Delete(id));
    open();
    auto rebuilt = answered([&] { return app->PreviewLink(link); }, ShellAnswer{"Rebuilt", "", png});
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->Title, "Rebuilt");
    EXPECT_NE(rebuilt->Image, first->Image);
}

}  // namespace
}  // namespace velkin
