// Add-on brands: their checks, which brand a host gets, the dressed card, the pipeline's use of
// them (a noFetch brand asks nothing outside) and the logo route's refusals.
#include "links/brands.h"

#include "links/addons.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/app_testing.h"
#include "core/secrets.h"
#include "links/link_test_app.h"
#include "platform/files.h"
#include "platform/http/http_testing.h"

namespace velkin {
namespace {

using testing::answer;
using testing::OutsideWorld;
using testing_support::TempFolder;

// The file name doubles as the add-on's name, and brands is pasted in as raw JSON, so a test can
// write entries no Brand could hold. A failed ASSERT leaves only this helper; the calling test
// goes on.
void writeAddon(const std::filesystem::path& folder, const std::string& file, const std::string& brands) {
    ASSERT_TRUE(makeDirs(folder));
    ASSERT_TRUE(writeFile(folder / file, R"({"name":")" + file + R"(","brands":)" + brands + "}"));
}

// Each faulty case breaks one rule and expects the exact message. Once the name is usable, the
// message carries it, so the user can tell which brand is meant.
TEST(ValidBrand, Problems) {
    struct Case {
        Brand brand;
        const char* problem;
    };
    const Case cases[] = {
        {{.Name = "  Wiki ", .Hosts = {" WWW.Wiki.Example.com "}}, ""},
        {{.Name = " ", .Hosts = {"a.example"}}, "brand needs a name and hosts"},
        {{.Name = "Wiki"}, "brand needs a name and hosts"},
        {{.Name = "Wiki", .Hosts = {"a.example:8080"}}, "brand Wiki: hosts are bare names like wiki.example.com"},
        {{.Name = "Wiki", .Hosts = {"a.example/path"}}, "brand Wiki: hosts are bare names like wiki.example.com"},
        {{.Name = "Wiki", .Hosts = {"*.a.example"}}, "brand Wiki: hosts are bare names like wiki.example.com"},
        {{.Name = "Wiki", .Hosts = {"a.example"}, .Color = "#abc"}, "brand Wiki: colour must look like #006aff"},
        {{.Name = "Wiki", .Hosts = {"a.example"}, .Color = "006aff"}, "brand Wiki: colour must look like #006aff"},
        {{.Name = "Wiki", .Hosts = {"a.example"}, .Logo = "dir/x.png"}, "brand Wiki: logo is a file name in logos/"},
        {{.Name = "Wiki", .Hosts = {"a.example"}, .Logo = ".x.png"}, "brand Wiki: logo is a file name in logos/"},
        {{.Name = "Wiki", .Hosts = {"a.example"}, .TitlePath = "^/page/.*$"},
         "brand Wiki: titlePath needs a pattern with one (group)"},
        {{.Name = "Wiki", .Hosts = {"a.example"}, .TitlePath = "(unclosed"},
         "brand Wiki: titlePath needs a pattern with one (group)"},
    };
    // Copied by value because validBrand rewrites the brand it checks, and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.problem);
        EXPECT_EQ(validBrand(c.brand), c.problem);
    }
    Brand ok{.Name = "  Wiki ", .Hosts = {" WWW.Wiki.Example.com "}};
    ASSERT_EQ(validBrand(ok), "");
    EXPECT_EQ(ok.Name, "Wiki");
    EXPECT_EQ(ok.Hosts, std::vector<std::string>{"wiki.example.com"});
}

// Both files claim corp.example, and a.json is expected to win as the first one loaded. Its Broken
// entry has a port in the host, so x.example must find no brand, while the entry after it still
// counts.
TEST(BrandFor, HostsSubdomainsAndOrder) {
    TempFolder dir;
    writeAddon(dir.path(), "a.json", R"([{"name":"Broken","hosts":["x.example:1"]},{"name":"First","hosts":["Corp.Example"]}])");
    writeAddon(dir.path(), "b.json", R"([{"name":"Second","hosts":["corp.example","other.example"]}])");
    struct Case {
        const char* host;
        const char* brand;
    };
    // "a.b.corp.example" shows that a match may lie several labels deep, "xcorp.example" that
    // sharing an ending isn't enough without the dot.
    const Case cases[] = {{"corp.example", "First"},   {"www.corp.example", "First"}, {"a.b.corp.example", "First"},
                          {"xcorp.example", ""},       {"other.example", "Second"},   {"x.example", ""}};
    for (const auto& c : cases) {
        auto found = brandFor(c.host, dir.path());
        EXPECT_EQ(found ? found->Name : "", c.brand) << c.host;
    }
    EXPECT_FALSE(brandFor("corp.example", ""));
}

// Faulty entries go one by one: the rest of their add-on stays usable, and a neighbouring add-on
// shows no error.
TEST(AddonBrands, AFailingBrandIsDroppedAndBecomesTheAddonsError) {
    TempFolder dir;
    // Of four entries only " Good " may stay: one has a bad colour, one a port in its host, and
    // the last isn't an object at all.
    writeAddon(dir.path(), "a.json",
               R"([{"name":"Bad colour","hosts":["c.example"],"color":"red"},{"name":" Good ","hosts":["g.example"]},)"
               R"({"name":"Bad host","hosts":["h.example:1"]},"not a brand"])");
    writeAddon(dir.path(), "b.json", R"([{"name":"Fine","hosts":["f.example"]}])");
    auto addons = loadAddons(dir.path());
    ASSERT_EQ(addons.size(), 2u);
    ASSERT_TRUE(addons[0].Brands.is_array());
    ASSERT_EQ(addons[0].Brands.get_array().size(), 1u);
    EXPECT_EQ(addons[0].Brands.get_array()[0].at("name").as_string(), " Good ");  // kept as written
    // The text has no brand name after "brand" because the failing entry is a bare string, which
    // has none to give.
    EXPECT_TRUE(addons[0].Error.starts_with("brand: ")) << addons[0].Error;    // the last problem wins
    EXPECT_EQ(addons[1].Error, "");

    // Overwrites the first file, with a single fault this time, so that the error can be compared
    // word for word with validBrand's message. The lookups after it also show that the new content
    // is read without a restart.
    writeAddon(dir.path(), "a.json", R"([{"name":"Bad host","hosts":["h.example:1"]},{"name":"G","hosts":["g.example"]}])");
    addons = loadAddons(dir.path());
    EXPECT_EQ(addons[0].Error, "brand Bad host: hosts are bare names like wiki.example.com");
    EXPECT_TRUE(brandFor("g.example", dir.path()));
    EXPECT_FALSE(brandFor("h.example", dir.path()));
}

// Follows one link through the pattern and then through cards with no title, a title equal to the
// brand's name, and a title of their own.
TEST(Dress, TitlesColoursAndLogo) {
    Brand brand{.Name = "Tracker", .Hosts = {"t.example"}, .Logo = "t logo.png", .TitlePath = "^/browse/([^/]+)"};
    // Needed for more than the check: it compiles the pattern, without which titleFromPath answers
    // an empty title.
    ASSERT_EQ(validBrand(brand), "");
    const std::string link = "https://t.example/browse/ABC-123_fix%2Blogin";
    // The group catches "ABC-123_fix+login" once "%2B" is decoded; "-", "_" and "+" each turn into
    // a blank.
    EXPECT_EQ(titleFromPath(brand, link), "ABC 123 fix login");
    EXPECT_EQ(titleFromPath(brand, "https://t.example/other"), "");

    LinkPreview none = dress(brand, link, std::nullopt);
    EXPECT_EQ(none.URL, link);
    EXPECT_EQ(none.Title, "ABC 123 fix login");
    EXPECT_EQ(none.Site, "Tracker");
    // The blank in "t logo.png" has to be escaped, as the name becomes part of an address.
    EXPECT_EQ(none.Logo, "/api/brand-logo/t%20logo.png");

    // dress takes the card by value, so titled is unchanged after each call and can be used again.
    LinkPreview titled;
    titled.Title = "Tracker";
    titled.Color = "#ff0000";
    EXPECT_EQ(dress(brand, link, titled).Title, "ABC 123 fix login");
    EXPECT_EQ(dress(brand, link, titled).Color, "");  // the brand has none
    titled.Title = "Own page title";
    EXPECT_EQ(dress(brand, link, titled).Title, "Own page title");
    // The path "/" doesn't match the pattern and there is no page title, so the brand's name is
    // the last resort.
    EXPECT_EQ(dress(brand, "https://t.example/", std::nullopt).Title, "Tracker");
}

// The world would answer both hosts with "Docs page", so a card titled otherwise for
// intranet.example can't come from a fetched page.
TEST(BrandedLinks, NoFetchAsksNothingAndFetchedPagesAreDressed) {
    OutsideWorld world({"intranet.example", "docs.example"},
                       [](HttpRequest&, const std::string&) { return answer(200, "<title>Docs page</title>"); });
    TempFolder dir;
    auto app = testing::appForLinks(dir.path(), world);
    app->addonFolder = dir.path() / "addons";
    writeAddon(app->addonFolder, "corp.json",
               R"([{"name":"Intranet","hosts":["intranet.example"],"noFetch":true,"titlePath":"^/wiki/(.+)$"},
                   {"name":"Docs","hosts":["docs.example"],"color":"#006aff","logo":"docs.png"}])");
    // The test turns link previews on in the stored settings before it asks for a card.
    Settings s = app->store().Settings();
    s.Links.Enabled = true;
    ASSERT_TRUE(app->store().SetSettings(s));

    auto closed = app->PreviewLink(world.url("intranet.example", "/wiki/Team_handbook"));
    ASSERT_TRUE(closed) << closed.error().message();
    // Read from the address alone: the group is "Team_handbook", and its underscore becomes a
    // blank.
    EXPECT_EQ(closed->Title, "Team handbook");
    EXPECT_EQ(closed->Site, "Intranet");
    auto bare = app->PreviewLink(world.url("intranet.example", "/"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->Title, "Intranet");
    // Has to stand before the docs.example lookup, which does go out and would fill the log.
    EXPECT_TRUE(world.log().empty());

    auto docs = app->PreviewLink(world.url("docs.example", "/guide"));
    ASSERT_TRUE(docs) << docs.error().message();
    // The fetched title stays because it differs from the brand's name; site, colour and logo come
    // from the brand.
    EXPECT_EQ(docs->Title, "Docs page");
    EXPECT_EQ(docs->Site, "Docs");
    EXPECT_EQ(docs->Color, "#006aff");
    EXPECT_EQ(docs->Logo, "/api/brand-logo/docs.png");
}

// Every refused name but missing.png points at a file that exists or, for the backslash one, could
// be read as such a path on some systems. A 404 therefore comes from the rules and not from an
// empty folder.
TEST(ServeBrandLogo, OnlyPicturesOfLogos) {
    TempFolder dir;
    ASSERT_TRUE(makeDirs(dir.path() / "logos"));
    ASSERT_TRUE(writeFile(dir.path() / "logos" / "X.PNG", "png bytes"));
    ASSERT_TRUE(writeFile(dir.path() / "logos" / "x.bmp", "bmp"));
    ASSERT_TRUE(writeFile(dir.path() / "logos" / ".x.png", "hidden"));
    // One byte over the limit of 1 << 20.
    ASSERT_TRUE(writeFile(dir.path() / "logos" / "big.png", std::string((1 << 20) + 1, 'b')));
    // Lies beside logos/, where "../x.png" would lead if the name were joined to the folder
    // unchecked.
    ASSERT_TRUE(writeFile(dir.path() / "x.png", "outside logos"));
    // Sets the parameter by hand, so names with slashes reach the handler as they are; the request
    // path itself stays the same.
    auto get = [&](const std::string& file, const std::filesystem::path& folder) {
        TestExchange exchange("GET", "/api/brand-logo/x");
        exchange.request().setParam("file", file);
        return serveBrandLogo(exchange.request(), folder);
    };
    HttpResponse served = get("X.PNG", dir.path());
    // The file is stored as X.PNG, so this also covers an upper-case extension.
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "png bytes");
    EXPECT_EQ(served.headers.get("Content-Type"), "image/png");
    EXPECT_EQ(served.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(served.headers.get("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    for (const char* file : {"../x.png", ".x.png", "x.bmp", "big.png", "missing.png", "logos\\X.PNG"}) {
        HttpResponse miss = get(file, dir.path());
        EXPECT_EQ(miss.status, 404) << file;
        // The same body for each miss: the answer doesn't tell a forbidden name from an absent
        // file.
        EXPECT_EQ(miss.body, "404 page not found\n") << file;
    }
    // Without an add-on folder even a name that was served above gets a 404.
    EXPECT_EQ(get("X.PNG", "").status, 404);
}

}  // namespace
}  // namespace velkin
