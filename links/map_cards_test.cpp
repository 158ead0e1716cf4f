// Street-address cards: the place's texts, the geocoder's pacing and cache, the drawn map, and
// the source in the pipeline, against stand-ins under the services' own names.
#include <thread>

#include <gtest/gtest.h>

#include "core/app_testing.h"
#include "links/link_test_app.h"
#include "links/map_cards.h"
#include "links/site_sources.h"
#include "platform/image.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::OutsideWorld;

// The title prefers house number plus road, then the road alone, then the display name up to its
// first comma with the blanks around it trimmed. The description starts with one locality, and the
// parts that follow it are joined with ", ". In the first case city wins over town, so "Ignored"
// must not show up; in the last, town wins over hamlet although hamlet sorts first in the map.
TEST(MapCards, PlaceText) {
    struct Case {
        const char* name;
        NominatimHit hit;
        const char* title;
        const char* description;
    };
    const Case cases[] = {
        {"house and road", {"1", "2", "10, Downing Street, London", {{"house_number", "10"}, {"road", "Downing Street"},
            {"city", "London"}, {"town", "Ignored"}, {"postcode", "SW1A 2AA"}, {"country", "United Kingdom"}}},
         "10 Downing Street", "London, SW1A 2AA, United Kingdom"},
        {"road alone", {"1", "2", "x", {{"road", "Main Street"}, {"village", "Lowton"}, {"state", "Kent"}}},
         "Main Street", "Lowton, Kent"},
        {"neither: the name's first part", {"1", "2", " Eiffel Tower , Paris", {{"suburb", "7e"}, {"country", "France"}}},
         "Eiffel Tower", "7e, France"},
        {"town before hamlet", {"1", "2", "Place", {{"hamlet", "H"}, {"town", "T"}}}, "Place", "T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [title, description] = placeText(c.hit);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(description, c.description);
    }
}

TEST(MapCards, Coordinates) {
    // The text must be a number from end to end, and the limit itself is still allowed: "-180"
    // passes with limit 180.
    EXPECT_EQ(coordinate("51.5033635", 90), 51.5033635);
    EXPECT_EQ(coordinate("-180", 180), -180.0);
    // With limit 90, "91" is out of range and "1e400" doesn't fit a double. "12abc" and " 12" show
    // that neither trailing letters nor a leading blank is skipped.
    for (const char* bad : {"", "nan", "NaN", "inf", "-inf", "91", "1e400", "12abc", " 12", "north"})
        EXPECT_FALSE(coordinate(bad, 90)) << bad;
}

// The geocoder and the tile server, each request logged.
class MapServices : public ::testing::Test {
protected:
    // The handler captures the fixture, so a test can change failingTile between requests and the
    // next tile answer follows it.
    MapServices()
        : world({"nominatim.openstreetmap.org", "tile.openstreetmap.org", "www.openstreetmap.org"},
                [this](HttpRequest& r, const std::string& host) { return site(r, host); }) {
        fetch.page.TLS = RemoteTls{world.rootsPem};
        fetch.policy = &world.policy;
    }

    // Answers by host first, then by the geocoder's query. An address that matches none of the
    // special queries gets the Null Island hit, so tests can make up as many distinct addresses as
    // they need.
    HttpResponse site(HttpRequest& r, const std::string& host) {
        const std::string target(r.target());
        if (host == "tile.openstreetmap.org") {
            // tile z/column/row.png: a tile of one colour per column and row
            if (target.find("/32768/32768") != std::string::npos && failingTile) return answer(404, "no tile");
            // Zoom 16 has 65536 columns and rows, so latitude 0, longitude 0 lies on the corner
            // where column and row 32768 begin. Red tells right from left and green tells low from
            // high, which lets a single pixel show which tile was drawn there.
            const bool right = target.find("/16/32768/") != std::string::npos;
            const bool low = target.ends_with("/32768.png");
            Image tile{256, 256, {}};
            // One RGBA pixel is appended per round, which fills the 256 by 256 tile.
            for (int i = 0; i < 256 * 256; ++i)
                tile.rgba.insert(tile.rgba.end(), {std::uint8_t(right ? 200 : 10), std::uint8_t(low ? 200 : 10), 50, 255});
            auto png = encodePNGImage(tile);
            return answer(200, std::string(png->begin(), png->end()), "image/png");
        }
        if (host == "www.openstreetmap.org") return answer(200, "<title>OpenStreetMap search</title>");
        // An empty array is a valid answer without a hit. It must stay distinct from the broken
        // answers below, because only this one is remembered.
        if (target.find("q=nowhere") != std::string::npos) return answer(200, "[]", "application/json");
        if (target.find("q=broken") != std::string::npos) return answer(200, "<html>busy</html>", "text/html");
        // The right keys with numbers where the geocoder sends strings: the answer is refused as
        // invalid and the numbers are not converted.
        if (target.find("q=wrong+types") != std::string::npos) return answer(200, R"([{"lat":51.5,"lon":0}])", "application/json");
        // Here the geocoding itself succeeds, since lat and lon are strings; the position is
        // refused only when the card is built.
        if (target.find("q=no+position") != std::string::npos)
            return answer(200, R"([{"lat":"nan","lon":"0","display_name":"Nowhere"}])", "application/json");
        if (target.find("q=the+pole") != std::string::npos)
            return answer(200, R"([{"lat":"inf","lon":"0","display_name":"Pole"}])", "application/json");
        return answer(200, R"([{"lat":"0","lon":"0","display_name":"Null Island, Atlantic",
            "address":{"road":"Meridian Way","city":"Nulltown","country":"Atlantis"}}])", "application/json");
    }

    // Counts by the start of "host target", so each geocoder request is included whatever its
    // address.
    int geocoderAsked() const { return world.askedStartingWith("nominatim.openstreetmap.org /search?"); }
    int tilesAsked() const { return world.askedStartingWith("tile.openstreetmap.org /16/"); }

    OutsideWorld world;
    SourceFetch fetch;
    LinkSettings links;
    FakeClock clock;
    bool failingTile = false;
};

TEST_F(MapServices, GeocoderAsksOncePerSecondAndRemembers) {
    // The test's own Geocoder starts with an empty cache and no reserved second, so counts don't
    // depend on tests that use the process-wide one.
    Geocoder geocoder(clock, "https://nominatim.openstreetmap.org");
    auto first = geocoder.geocode("1 First Street", links, fetch);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->DisplayName, "Null Island, Atlantic");
    // The address goes out in the case it was typed in; only the cache key is lower case. Spaces
    // travel as "+".
    EXPECT_EQ(world.asked("nominatim.openstreetmap.org /search?format=jsonv2&limit=1&addressdetails=1&q=1+First+Street"), 1);

    // a second new address waits for the rest of the second
    std::optional<Result<NominatimHit>> second;
    // The call blocks on the fake clock, so it needs its own thread. Once awaitWaiters sees the
    // sleeper, a count of 1 proves the request is held back and not merely late. The join makes it
    // sound to read second afterwards.
    std::jthread other([&] { second = geocoder.geocode("2 Second Street", links, fetch); });
    ASSERT_TRUE(clock.awaitWaiters(1));
    EXPECT_EQ(geocoderAsked(), 1);
    clock.advance(1s);
    other.join();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(geocoderAsked(), 2);

    // the same address in another case, and a remembered no-hit: no request, no wait
    clock.advance(5s);
    // The cache is looked up by the lower-case key, so this finds the answer to "1 First Street".
    ASSERT_TRUE(geocoder.geocode("1 FIRST street", links, fetch));
    for (const char* address : {"nowhere", "NoWhere"}) {
        auto none = geocoder.geocode(address, links, fetch);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), "no place found for that address");
        // Frees the next send time. A request before that would sleep on this same thread, and
        // nobody would be left to move the clock.
        clock.advance(1s);
    }
    // Three requests so far: the first street, the second street, and "nowhere" once for its two
    // spellings.
    EXPECT_EQ(geocoderAsked(), 3);

    // answers that are not the geocoder's: the error, and asked again next time
    for (const char* address : {"broken", "wrong types", "broken"}) {
        // "broken" comes twice because a remembered error would leave the total at 5; asked anew
        // each time, the three calls bring it from 3 to 6.
        auto bad = geocoder.geocode(address, links, fetch);
        ASSERT_FALSE(bad) << address;
        EXPECT_EQ(bad.error().message(), "the service's answer isn't valid");
        clock.advance(1s);
    }
    EXPECT_EQ(geocoderAsked(), 6);
}

TEST_F(MapServices, GeocoderCacheIsEmptiedWhenFull) {
    Geocoder geocoder(clock, "https://nominatim.openstreetmap.org", 3);  // 500 in the process's own
    // The clock moves before each call, so a request always finds its second free and the test
    // needs no other thread.
    auto ask = [&](const std::string& address) {
        clock.advance(1s);
        ASSERT_TRUE(geocoder.geocode(address, links, fetch)) << address;
    };
    // The fourth answer arrives while 3 are held, which is not more than 3, so nothing is emptied
    // and 4 remain.
    for (int i = 0; i <= 3; ++i) ask("street " + std::to_string(i));
    ask("street 0");  // 4 kept: still remembered
    EXPECT_EQ(geocoderAsked(), 4);
    ask("street 4");  // a new answer with more than 3 kept empties the cache first
    ask("street 4");
    EXPECT_EQ(geocoderAsked(), 5);
    // "street 0" went when "street 4" emptied the cache, so it costs a sixth request.
    ask("street 0");
    EXPECT_EQ(geocoderAsked(), 6);
}

TEST_F(MapServices, DrawnMap) {
    auto map = drawMap(0, 0, links, fetch);
    ASSERT_TRUE(map) << map.error().message();
    // The centre is at world pixel 32768 * 256 = 8388608. The picture runs from 256 pixels left of
    // it to 256 right, exactly columns 32767 and 32768, and from 128 above to 128 below, half of
    // each of two rows. A right edge counted as inclusive would ask for a third column.
    EXPECT_EQ(tilesAsked(), 4);  // two columns, two rows around the place
    EXPECT_EQ(world.asked("tile.openstreetmap.org /16/32767/32767.png"), 1);
    auto image = decodeImage(*map, ImageFormat::png);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 512);
    ASSERT_EQ(image->height, 256);
    // Rows lie one after another, 512 pixels of four bytes each.
    auto pixel = [&](int x, int y) {
        const auto* p = &image->rgba[(static_cast<std::size_t>(y) * 512 + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(256, 128), (std::vector<int>{225, 29, 72, 255}));  // the marker
    EXPECT_EQ(pixel(256 + 6, 128), (std::vector<int>{225, 29, 72, 255}));
    EXPECT_EQ(pixel(256 + 8, 128), (std::vector<int>{255, 255, 255, 255}));  // its ring
    // Ten pixels out the ring has ended and the map shows again. Row 128 is already the first row
    // of the lower tiles, hence the lower right colour.
    EXPECT_EQ(pixel(256 + 10, 128), (std::vector<int>{200, 200, 50, 255}));
    EXPECT_EQ(pixel(10, 10), (std::vector<int>{10, 10, 50, 255}));      // upper left tile
    EXPECT_EQ(pixel(500, 10), (std::vector<int>{200, 10, 50, 255}));    // upper right
    EXPECT_EQ(pixel(10, 250), (std::vector<int>{10, 200, 50, 255}));    // lower left

    // Only the lower right tile fails, and that is enough to lose the whole map; its error is
    // passed on unchanged.
    failingTile = true;
    auto broken = drawMap(0, 0, links, fetch);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "the site answered 404");

    // The bad positions must be refused before any tile is asked for, so the count may not move.
    const int before = tilesAsked();
    for (double bad : {std::nan(""), HUGE_VAL, 91.0}) {
        auto none = drawMap(bad, 0, links, fetch);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), "the place has no position");
    }
    EXPECT_EQ(tilesAsked(), before);
}

TEST_F(MapServices, SearchLinks) {
    struct Case {
        const char* link;
        bool matches;
    };
    // The host is compared without regard to case or port, and only the bare domain and "www"
    // count. The path must match exactly, so "/search/" is refused. "%20%20" is blank once
    // decoded.
    const Case cases[] = {
        {"https://www.openstreetmap.org/search?query=10%20Downing%20Street", true},
        {"https://openstreetmap.org/search?query=x&query=y", true},
        {"https://WWW.OpenStreetMap.org:8443/search?query=x", true},
        {"https://www.openstreetmap.org/search?query=%20%20", false},
        {"https://www.openstreetmap.org/search?q=x", false},
        {"https://www.openstreetmap.org/search/?query=x", false},
        {"https://maps.openstreetmap.org/search?query=x", false},
        {"https://www.openstreetmap.org.example/search?query=x", false},
    };
    for (const auto& c : cases) {
        auto parsed = parseAddress(c.link);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(matchOSMSearch(*parsed), c.matches) << c.link;
    }

    Geocoder geocoder(clock, "https://nominatim.openstreetmap.org");
    // The overload with a geocoder and a tile address keeps the process-wide geocoder, with its
    // cache and pacing, out of this test.
    auto card = buildOSMSearch(*parseAddress("https://www.openstreetmap.org/search?query=Meridian"), links, fetch, geocoder,
                               "https://tile.openstreetmap.org");
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->Title, "Meridian Way");
    EXPECT_EQ(card->Description, "Nulltown, Atlantis");
    EXPECT_EQ(card->Site, "OpenStreetMap");
    EXPECT_EQ(card->Kind, "place");
    EXPECT_EQ(card->Icon, "map-pin");
    EXPECT_EQ(card->Facts, std::vector<std::string>{"© OpenStreetMap contributors"});
    EXPECT_FALSE(card->PngImage.empty());

    // a tile that does not answer: the card without its picture
    failingTile = true;
    // "Meridian 2" is not in the cache, so its request needs a free second.
    clock.advance(1s);
    auto bare = buildOSMSearch(*parseAddress("https://www.openstreetmap.org/search?query=Meridian+2"), links, fetch,
                               geocoder, "https://tile.openstreetmap.org");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->Title, "Meridian Way");
    EXPECT_TRUE(bare->PngImage.empty());

    struct Refusal {
        std::string query;
        const char* error;
    };
    // The two position cases geocode well and fail on "nan" and "inf". Unlike a failed tile, a
    // missing position refuses the whole card, which lets the pipeline fall back to the search
    // page.
    const Refusal refusals[] = {
        {std::string(201, 'a'), "not an address"},
        {"no position", "the place has no position"},
        {"the pole", "the place has no position"},
        {"nowhere", "no place found for that address"},
    };
    for (const auto& r : refusals) {
        clock.advance(1s);
        auto got = buildOSMSearch(*parseAddress("https://www.openstreetmap.org/search?query=" + queryEscape(r.query)), links,
                                  fetch, geocoder, "https://tile.openstreetmap.org");
        ASSERT_FALSE(got) << r.query;
        EXPECT_EQ(got.error().message(), r.error);
    }
}

// The source in a real App's pipeline, with the process's own geocoder.
class MapPipeline : public MapServices {
protected:
    // Link previews are switched on explicitly. The app is declared last and so destroyed first,
    // while its folder, clock and the outside world still exist.
    void SetUp() override {
        app = testing::appForLinks(dir.path(), world, &appClock);
        testing::editLinks(*app, [](LinkSettings& l) { l.Enabled = true; });
    }
    testing_support::TempFolder dir;
    FakeClock appClock;
    std::unique_ptr<App> app;
};

TEST_F(MapPipeline, AddressCardWithItsMap) {
    // The process-wide geocoder keeps its answers from test to test, so each test here uses an
    // address of its own. Reusing one would let the cache hide a request.
    auto card = app->PreviewLink("https://www.openstreetmap.org/search?query=Meridian%20Way%201");
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->Title, "Meridian Way");
    EXPECT_EQ(card->URL, "https://www.openstreetmap.org/search?query=Meridian%20Way%201");
    EXPECT_TRUE(card->Image.starts_with("/api/media/f/preview/")) << card->Image;
    EXPECT_TRUE(card->Large);  // 512 by 256
    // A card built from the geocoder replaces the page fetch, so the search page is never asked
    // for.
    EXPECT_EQ(world.asked("www.openstreetmap.org /search?query=Meridian%20Way%201"), 0);

    // no position: the search page itself
    auto page = app->PreviewLink("https://www.openstreetmap.org/search?query=no%20position");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Title, "OpenStreetMap search");
}

TEST_F(MapPipeline, SwitchedOffSendsNoAddress) {
    // With the source off the link is handled as an ordinary page. The world is new for each test,
    // so a count of 0 covers everything this App sent.
    testing::editLinks(*app, [](LinkSettings& l) { l.Off = std::vector<std::string>{"osm"}; });
    auto page = app->PreviewLink("https://www.openstreetmap.org/search?query=Meridian%20Way%202");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Title, "OpenStreetMap search");
    EXPECT_EQ(geocoderAsked(), 0);
}

}  // namespace
}  // namespace velkin
