// Listing and search cards: what the links say, how fetched cards are dressed, the refusal
// breaker, and their road through a real App's pipeline against stand-ins under the sites'
// own names.
#include <gtest/gtest.h>

#include "core/app_testing.h"
#include "links/link_test_app.h"
#include "links/listing_cards.h"
#include "platform/files.h"
#include "platform/log.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::OutsideWorld;

// Checks the three path parsers together with the title and description derived from their fields.
TEST(ListingCards, PropertyLinks) {
    struct Case {
        const char* link;
        std::optional<std::vector<std::string>> fields;  // provider, id, address, city, state, zip
        const char* title;
        const char* description;
    };
    // A row without fields expects no listing at all; an empty string inside the fields means that
    // one detail is not in the link. The second Zillow row covers a compass word and a unit
    // between street and city, the third a slug without a street suffix. The refused rows include
    // nine "_" parts where eight are allowed, a broken escape, a Redfin link without a street, a
    // state written out in full, and a host that only begins with a known domain.
    const Case cases[] = {
        {"https://www.zillow.com/homedetails/123-Main-St-Springfield-IL-62701/1234567_zpid/",
         std::vector<std::string>{"zillow", "1234567", "123 Main St", "Springfield", "IL", "62701"},
         "123 Main St, Springfield, IL 62701", "Property listing in Springfield, Illinois. View details on Zillow."},
        {"https://zillow.com/homedetails/123-main-st-nw-apt-4-springfield/99999_zpid",
         std::vector<std::string>{"zillow", "99999", "123 Main St NW Apt 4", "Springfield", "", ""},
         "123 Main St NW Apt 4, Springfield", "View this property listing on Zillow."},
        {"https://www.zillow.com/homedetails/lot-near-the-river-ny/88888_zpid/",
         std::vector<std::string>{"zillow", "88888", "Lot Near The River", "", "NY", ""}, "Lot Near The River, NY",
         "View this property listing on Zillow."},
        {"https://www.zillow.com/homedetails/1234567_zpid/", std::vector<std::string>{"zillow", "1234567", "", "", "", ""},
         "Property Listing on Zillow", "View this property listing on Zillow."},
        {"https://www.zillow.com/homedetails/", std::nullopt, "", ""},
        {"https://www.zillow.com/homes/for_sale/", std::nullopt, "", ""},
        {"https://www.realtor.com/realestateandhomes-detail/500-Oak-Ave_Austin_TX_78701_M12345-67890",
         std::vector<std::string>{"realtor", "M12345-67890", "500 Oak Ave", "Austin", "TX", "78701"},
         "500 Oak Ave, Austin, TX 78701", "Property listing in Austin, Texas. View details on Realtor.com."},
        {"https://www.realtor.com/realestateandhomes-detail/Austin_TX", std::vector<std::string>{"realtor", "", "", "Austin", "TX", ""},
         "Property in Austin, TX", "Property listing in Austin, Texas. View details on Realtor.com."},
        {"https://www.realtor.com/realestateandhomes-detail/M98765-43210", std::vector<std::string>{"realtor", "M98765-43210", "", "", "", ""},
         "Property Listing on Realtor.com", "View this property listing on Realtor.com."},
        {"https://www.realtor.com/realestateandhomes-detail/a_b_c_d_e_f_g_h_i", std::nullopt, "", ""},
        {"https://www.realtor.com/realestateandhomes-detail/bad%zzescape_TX", std::nullopt, "", ""},
        {"https://www.redfin.com/WA/Seattle/100-Pine-St-98101/home/12345678",
         std::vector<std::string>{"redfin", "12345678", "100 Pine St", "Seattle", "WA", "98101"}, "100 Pine St, Seattle, WA 98101",
         "Property listing in Seattle, Washington. View details on Redfin."},
        {"https://www.redfin.com/wa/seattle/100-Pine-St-98101/unit-7/home/12345678",
         std::vector<std::string>{"redfin", "12345678", "100 Pine St Unit 7", "Seattle", "WA", "98101"},
         "100 Pine St Unit 7, Seattle, WA 98101", "Property listing in Seattle, Washington. View details on Redfin."},
        {"https://www.redfin.com/WA/Seattle/home/12345678", std::nullopt, "", ""},
        {"https://www.redfin.com/WA/Seattle/100-Pine-St/home/abc", std::nullopt, "", ""},
        {"https://www.redfin.com/Washington/Seattle/100-Pine-St/home/12345", std::nullopt, "", ""},
        {"https://zillow.com.example/homedetails/1234567_zpid/", std::nullopt, "", ""},
        {"ftp://www.zillow.com/homedetails/1234567_zpid/", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        // Adds the link to any failure inside the loop, since all rows share the same checks.
        SCOPED_TRACE(c.link);
        auto info = parsePropertyURL(c.link);
        // An ASSERT, because the checks below read both optionals.
        ASSERT_EQ(info.has_value(), c.fields.has_value());
        if (!info) continue;
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ((std::vector<std::string>{info->Provider, info->ListingID, info->Address, info->City, info->State,
                                            info->PostalCode}),
                  *c.fields);
        EXPECT_EQ(info->title(), c.title);
        EXPECT_EQ(info->description(), c.description);
    }
    // The slug alone is 600 bytes, so the whole path is over the limit. An overlong word by itself
    // would only lose the address and leave the number, so getting no listing at all shows the
    // path limit at work.
    auto info = parsePropertyURL("https://www.zillow.com/homedetails/" + std::string(600, 'a') + "/1234567_zpid/");
    EXPECT_FALSE(info);
}

// Checks which hosts, paths and query parameters give a card, and what the card says.
TEST(ListingCards, SearchAndEbayLinks) {
    struct Case {
        const char* link;
        const char* provider;  // "" for no card
        const char* title;
        const char* desc;
    };
    const Case cases[] = {
        {"https://www.google.com/search?q=rust+borrow+checker", "search-google", "rust borrow checker",
         "Search results on Google."},
        {"https://google.co.uk/search?q=cats&tbm=isch", "search-google", "cats", "Image search results on Google."},
        {"https://www.google.de/search/?q=a%09b", "search-google", "a b", "Search results on Google."},
        {"https://www.google.com/maps?q=x", "", "", ""},
        {"https://www.google.com/search?q=%20%20", "", "", ""},
        {"https://www.google.xyz/search?q=x", "", "", ""},
        {"https://bing.com/search?q=x&q=y", "search-bing", "x", "Search results on Bing."},
        {"https://duckduckgo.com/?q=privacy", "search-duckduckgo", "privacy", "Search results on DuckDuckGo."},
        {"https://duckduckgo.com/search?q=privacy", "", "", ""},
        {"https://search.brave.com/search?q=x", "search-brave search", "x", "Search results on Brave Search."},
        {"https://brave.com/search?q=x", "", "", ""},
        {"https://search.yahoo.com/search?p=weather", "search-yahoo search", "weather", "Search results on Yahoo Search."},
        {"https://search.yahoo.com/search?q=weather", "", "", ""},
        {"https://www.ecosia.org/search?q=trees", "search-ecosia", "trees", "Search results on Ecosia."},
        {"https://kagi.com/search?q=x", "search-kagi", "x", "Search results on Kagi."},
        {"https://www.kagi.com/search?q=x", "", "", ""},
        {"https://www.ebay.com/itm/123456789", "ebay", "eBay item 123456789", "Item on eBay."},
        {"https://m.ebay.co.uk/itm/Vintage_Camera-Lens/1234567890123", "ebay", "Vintage Camera Lens", "Item on eBay."},
        {"https://www.ebay.com/itm/12345678", "", "", ""},
        {"https://www.ebay.de/sch/i.html?_nkw=lego+technic", "ebay-search", "lego technic", "Search results on eBay."},
        {"https://www.ebay.com/sch/i.html?_nkw=", "", "", ""},
        {"https://www.ebay.com/usr/someone", "", "", ""},
        {"https://shop.ebay.com/itm/123456789", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto card = siteCardFor(c.link);
        // The string_view makes this a comparison of text; two const char pointers would compare
        // addresses.
        ASSERT_EQ(card.has_value(), std::string_view(c.provider) != "");
        if (!card) continue;
        EXPECT_EQ(card->provider, c.provider);
        EXPECT_EQ(card->title, c.title);
        EXPECT_EQ(card->desc, c.desc);
        // Item pages are the only ones fetched, since a search card already holds all it shows.
        EXPECT_EQ(card->fetch, card->provider == "ebay");
    }
    // The literals are split after the escapes because a hex escape swallows every hex digit that
    // follows, and both "c" and "d" are hex digits. The two-byte control character must leave one
    // blank, and the entity must come out as a plain "&".
    EXPECT_EQ(cleanQuery("a\tb\x01" "c\xc2\x85" "d &amp; e"), "a b c d & e");
}

// Checks which side wins, link or page, for each field of the finished card.
TEST(ListingCards, Dressing) {
    const PropertyInfo listing = *parsePropertyURL("https://www.zillow.com/homedetails/123-Main-St-Springfield-IL-62701/1234567_zpid/");
    // nothing fetched: the card from the link, bare, without an address
    auto [fromLink, bare] = listing.cardDress(std::nullopt);
    EXPECT_TRUE(bare);
    // The address stays empty because no page stands behind this card; a fetched card would bring
    // its own.
    EXPECT_EQ(fromLink.URL, "");
    EXPECT_EQ(fromLink.Title, "123 Main St, Springfield, IL 62701");
    EXPECT_EQ(fromLink.Site, "Zillow");
    EXPECT_EQ(fromLink.Kind, "property");
    EXPECT_EQ(fromLink.Icon, "house");
    EXPECT_EQ(fromLink.Color, "#006aff");

    LinkPreview page;
    // The title equals the site name, so it says nothing about the house.
    page.Title = "Zillow";
    page.Site = "Zillow";
    page.Description = "3 bd, 2 ba";
    page.Color = "#123456";
    auto [dressed, fetchedBare] = listing.cardDress(page);
    // The description alone is enough for the fetch not to count as bare.
    EXPECT_FALSE(fetchedBare);
    // The street from the link replaces the page's title, while the page's description and color
    // below are kept.
    EXPECT_EQ(dressed.Title, "123 Main St, Springfield, IL 62701");
    EXPECT_EQ(dressed.Description, "3 bd, 2 ba");
    EXPECT_EQ(dressed.Color, "#123456");

    // a listing with only a number keeps the page's own title
    const PropertyInfo numberOnly = *parsePropertyURL("https://www.zillow.com/homedetails/1234567_zpid/");
    // The link gives neither street nor city here, and this title differs from the site name, so
    // nothing replaces it.
    page.Title = "Lovely home";
    EXPECT_EQ(numberOnly.cardDress(page).first.Title, "Lovely home");

    const SiteCard item = *siteCardFor("https://www.ebay.com/itm/Old_Radio/123456789");
    // Site is still "Zillow", so only the caseless comparison with the card's own name can reject
    // this title.
    page.Title = "EBAY";
    auto [itemCard, itemBare] = item.cardDress(page);
    EXPECT_EQ(itemCard.Title, "Old Radio");
    EXPECT_EQ(itemCard.Description, "3 bd, 2 ba");
    // A real title now, which beats the one made from the link's slug.
    page.Title = "Old radio, works";
    EXPECT_EQ(item.cardDress(page).first.Title, "Old radio, works");
    const SiteCard search = *siteCardFor("https://www.bing.com/search?q=weather");
    // The same page is passed in, yet a search card ignores both its title and its description.
    auto [searchCard, searchBare] = search.cardDress(page);
    EXPECT_EQ(searchCard.Title, "weather");
    EXPECT_EQ(searchCard.Description, "Search results on Bing.");
    EXPECT_EQ(searchCard.Icon, "search");
}

// Checks that the phrases match in any case and anywhere in the text, and when the description is
// consulted.
TEST(ListingCards, BotChecks) {
    auto card = [](std::string title, std::string description) {
        LinkPreview c;
        c.Title = std::move(title);
        c.Description = std::move(description);
        return std::optional<LinkPreview>(c);
    };
    EXPECT_TRUE(isChallenge(card("Just a moment...", "")));
    EXPECT_TRUE(isChallenge(card("ACCESS DENIED", "")));
    EXPECT_TRUE(isChallenge(card("", "Please verify you are human")));
    EXPECT_TRUE(isChallenge(card("Are you a robot?", "")));
    EXPECT_FALSE(isChallenge(card("A house", "solve the captcha")));  // titled: the description is not read
    // Close to "just a moment" but without the whole phrase.
    EXPECT_FALSE(isChallenge(card("Moments of joy", "")));
    EXPECT_FALSE(isChallenge(std::nullopt));
}

// Walks one breaker through counting, clearing, expiry, pause and release; each step builds on the
// refusals left by the one before.
TEST(ListingCards, Breaker) {
    // Declared before the breaker, which keeps a reference to it. Time moves only through advance,
    // so the limits can be tested to the minute.
    FakeClock clock;
    PropertyBreaker breaker(clock);
    LogCapture log;
    // The breaker looks for the words "answered" and the status in the message, so these texts
    // must contain them.
    const Error refused("the site answered 403"), limited("the site answered 429"), missing("the site answered 404");
    EXPECT_FALSE(breaker.open("zillow"));

    // two refusals, then a success: open again with an empty list
    breaker.note("zillow", &refused, false);
    breaker.note("zillow", &limited, false);
    // No error and no bot check is a success, which empties the list of two.
    breaker.note("zillow", nullptr, false);
    breaker.note("zillow", &refused, false);
    breaker.note("zillow", nullptr, true);  // a bot check counts as a refusal
    breaker.note("zillow", &missing, false);  // another error changes nothing
    // Two refusals count since the success, the 403 and the bot check; the 404 was ignored, so the
    // limit of three is not reached.
    EXPECT_FALSE(breaker.open("zillow"));

    // a refusal older than 15 minutes no longer counts
    clock.advance(16min);
    // Both earlier refusals have expired by now, so this is the first of a new count and the next
    // line the second.
    breaker.note("zillow", &refused, false);
    breaker.note("zillow", &refused, false);
    EXPECT_FALSE(breaker.open("zillow"));
    // The third refusal inside the window starts the pause.
    breaker.note("zillow", &refused, false);
    EXPECT_TRUE(breaker.open("zillow"));
    // Counts and pauses are kept by provider, so one site's refusals do not stop another.
    EXPECT_FALSE(breaker.open("redfin"));
    EXPECT_TRUE(log.contains("link previews: zillow keeps refusing; leaving it alone for 1h0m0s (cards are built from the link)"));

    clock.advance(59min);
    EXPECT_TRUE(breaker.open("zillow"));
    clock.advance(1min);
    // At exactly 60 minutes the pause is over, because open asks for a time strictly before its
    // end.
    EXPECT_FALSE(breaker.open("zillow"));
    // the refusal list starts empty again
    breaker.note("zillow", &refused, false);
    // Only the second since the pause; had the old refusals been kept, this would have paused the
    // site again.
    breaker.note("zillow", &refused, false);
    EXPECT_FALSE(breaker.open("zillow"));
}

// Runs a real App whose fetches end at site() below, with a clock the tests move by hand. Each
// test gets a new App, folder and clock.
class ListingPipeline : public ::testing::Test {
protected:
    // The handler captures this before the later members exist. That works because it runs only
    // when a request arrives, and site() uses nothing but its arguments.
    ListingPipeline()
        : world({"www.zillow.com", "www.redfin.com", "www.google.com", "www.bing.com", "www.ebay.com"},
                [this](HttpRequest& r, const std::string& host) { return site(r, host); }) {}

    void SetUp() override {
        app = testing::appForLinks(dir.path(), world, &clock);
        // Link previews are switched on here through the App's own settings.
        testing::editLinks(*app, [](LinkSettings& l) { l.Enabled = true; });
    }

    // The number in the path picks the answer: 333333 gives a bot check, 222222 a page with only
    // the site's name as title, and other numbers a full page. Redfin refuses everything, and is
    // tested first so that no path can change that.
    HttpResponse site(HttpRequest& r, const std::string& host) {
        const std::string path(r.path());
        if (host == "www.redfin.com") return answer(403, "no robots");
        if (path.find("333333") != std::string::npos) return answer(200, "<title>Just a moment...</title>");
        if (path.find("222222") != std::string::npos) return answer(200, "<title>Zillow</title>");
        return answer(200, R"(<title>Home for sale</title><meta name="description" content="4 bd, 3 ba, 2,100 sqft">)");
    }
    Result<LinkPreview> preview(const std::string& link) { return app->PreviewLink(link); }

    // Members are destroyed in reverse order, so the App goes first, before the clock, the folder
    // and the world it still points to.
    OutsideWorld world;
    testing_support::TempFolder dir;
    FakeClock clock;
    std::unique_ptr<App> app;
};

// Follows three fetched pages, a full one, a bare one and a bot check, to the card shown and the
// time it is kept.
TEST_F(ListingPipeline, ListingsAreDressedAndKeptByWhatTheyGave) {
    const std::string link = "https://www.zillow.com/homedetails/12-Elm-St-Dayton-OH-45402/111111_zpid/";
    auto card = preview(link);
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->URL, link);
    // The page's title was "Home for sale"; the street address from the link replaces it.
    EXPECT_EQ(card->Title, "12 Elm St, Dayton, OH 45402");
    EXPECT_EQ(card->Description, "4 bd, 3 ba, 2,100 sqft");
    EXPECT_EQ(card->Site, "Zillow");
    EXPECT_EQ(card->Icon, "house");
    EXPECT_EQ(card->Color, "#006aff");

    // a bare page is kept for 6 hours rather than 1
    const std::string bare = "https://www.zillow.com/homedetails/14-Elm-St-Dayton-OH/222222_zpid/";
    auto first = preview(bare);
    ASSERT_TRUE(first);
    // The page had no description, so this one is made from the city and state in the link.
    EXPECT_EQ(first->Description, "Property listing in Dayton, Ohio. View details on Zillow.");
    // Past the one hour but inside the six, so the second preview must come from the cache and the
    // request count stays at 1.
    clock.advance(5h);
    ASSERT_TRUE(preview(bare));
    EXPECT_EQ(world.asked("www.zillow.com /homedetails/14-Elm-St-Dayton-OH/222222_zpid/"), 1);
    // Six hours and one second after the first preview the kept card has run out, and the page is
    // asked for again.
    clock.advance(1h + 1s);
    ASSERT_TRUE(preview(bare));
    EXPECT_EQ(world.asked("www.zillow.com /homedetails/14-Elm-St-Dayton-OH/222222_zpid/"), 2);

    // a bot check is thrown away: the card comes from the link
    auto checked = preview("https://www.zillow.com/homedetails/16-Elm-St-Dayton-OH/333333_zpid/");
    ASSERT_TRUE(checked);
    // The link has no ZIP, so the title ends at the state.
    EXPECT_EQ(checked->Title, "16 Elm St, Dayton, OH");
    // Empty because the fetched card, which would have carried the address, was dropped.
    EXPECT_EQ(checked->URL, "");
}

// The breaker is shared by the whole process and the App's clock does not move it, so Redfin stays
// paused after this test. No other pipeline test here previews a Redfin link.
TEST_F(ListingPipeline, ARefusingSiteIsLeftAlone) {
    LogCapture log;
    // Each round uses a new address, so no card can come from the cache and a missing request can
    // only be the breaker's doing.
    for (int i = 1; i <= 4; ++i) {
        const std::string path = "/WA/Seattle/" + std::to_string(i) + "-Pine-St-98101/home/1000" + std::to_string(i);
        auto card = preview("https://www.redfin.com" + path);
        ASSERT_TRUE(card) << card.error().message();  // the fetch's error is dropped
        EXPECT_EQ(card->Title, std::to_string(i) + " Pine St, Seattle, WA 98101");
        // The third 403 starts the pause, so the fourth listing is not requested, yet its card
        // above is still complete.
        EXPECT_EQ(world.asked("www.redfin.com " + path), i <= 3 ? 1 : 0);
    }
    EXPECT_TRUE(log.contains("link previews: redfin keeps refusing"));
}

// Checks that a search card is built without any request, and that a cached card does not use up
// the rate limit.
TEST_F(ListingPipeline, SearchPagesAreNeverFetchedAndKeptAWeek) {
    const std::string link = "https://www.google.com/search?q=weekend+weather";
    auto card = preview(link);
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->Title, "weekend weather");
    EXPECT_EQ(card->Description, "Search results on Google.");
    EXPECT_EQ(card->Kind, "search");
    EXPECT_EQ(card->Color, "#4285f4");
    // Nothing was asked of the outside, not even for a host the world stands in for.
    EXPECT_TRUE(world.log().empty());

    // six days on, a full rate window of other builds: the card still comes from the cache
    clock.advance(6 * 24h);
    // Sixty different queries, so each is a new build and together they use up the window.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(preview("https://www.bing.com/search?q=" + std::to_string(i)));
    auto again = preview(link);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Title, "weekend weather");
    // The 61st build is refused. This shows that the window really was full when the first link
    // was answered from the cache.
    auto over = preview("https://www.bing.com/search?q=one+more");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "too many previews at once; try again shortly");
    EXPECT_TRUE(world.log().empty());
}

// Checks that an add-on brand lays its site name and color over a listing card but leaves its
// title and icon.
TEST_F(ListingPipeline, ABrandDressesTheListingCard) {
    app->addonFolder = dir.path() / "addons";
    ASSERT_TRUE(makeDirs(app->addonFolder));
    ASSERT_TRUE(writeFile(app->addonFolder / "homes.json",
                          R"({"brands":[{"name":"Our listings","hosts":["zillow.com"],"color":"#112233"},)"
                          R"({"name":"Closed search","hosts":["bing.com"],"noFetch":true}]})"));
    auto card = preview("https://www.zillow.com/homedetails/12-Elm-St-Dayton-OH-45402/444444_zpid/");
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->Title, "12 Elm St, Dayton, OH 45402");  // the listing's title, then the brand's dress
    EXPECT_EQ(card->Site, "Our listings");
    EXPECT_EQ(card->Color, "#112233");
    EXPECT_EQ(card->Icon, "house");
    // The brand changed the look only; the page was still fetched once.
    EXPECT_EQ(world.asked("www.zillow.com /homedetails/12-Elm-St-Dayton-OH-45402/444444_zpid/"), 1);

    auto search = preview("https://www.bing.com/search?q=closed");
    ASSERT_TRUE(search);
    // The title still comes from the query in the link, although the brand allows no fetch.
    EXPECT_EQ(search->Title, "closed");
    EXPECT_EQ(search->Site, "Closed search");
}

}  // namespace
}  // namespace velkin
