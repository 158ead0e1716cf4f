// Cards read from pages in the shapes sites publish: Open Graph and Twitter tags, plain meta
// tags and titles, oEmbed discovery, JSON-LD products and lodgings (also under @graph and
// mainEntity), pages in legacy encodings, and broken or hostile markup.
#include "links/page_meta.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

const std::string base = "https://www.example.com/a/page.html";

// Callers that need an unclosed tag or bare bytes pass their own string to parsePage, because this
// wrapper always closes head and body.
std::string page(const std::string& head, const std::string& body = "") {
    return "<!doctype html><html><head>" + head + "</head><body>" + body + "</body></html>";
}

// The JSON goes in verbatim, so a caller can pass text that does not parse. A "</script>" inside
// it would end the block early.
std::string ld(const std::string& json) { return "<script type=\"application/ld+json\">" + json + "</script>"; }

TEST(ParsePage, MetaTagsAndTitle) {
    // Each tag sets up one rule: a blank title and an empty og:title do not count, so the second
    // title is used. Keys match in any case, and the first description with content beats a later
    // one.
    const LinkPreview card = parsePage(
        page(R"(<title>  </title><title>Second title</title>
                <meta property="og:title" content="">
                <meta property="OG:Description" content="First &amp; best">
                <meta property="og:description" content="ignored, the key is stored">
                <meta name="twitter:image" content="/img/a.png">
                <meta name="author" content="https://example.com/profile">
                <meta name="twitter:creator" content="@writer">
                <meta name="twitter:card" content="summary_large_image">
                <meta property="article:published_time" content="2024-03-05T23:30:00-05:00">
                <link rel="Alternate nofollow" type=" Application/JSON+oembed " href=" /oembed?u=1&amp;f=json ">
                <link rel="alternate" type="application/json+oembed" href="/second">)"),
        base);
    EXPECT_EQ(card.Title, "Second title");
    EXPECT_EQ(card.Description, "First & best");
    EXPECT_EQ(card.Site, "example.com");
    EXPECT_EQ(card.Image, "https://www.example.com/img/a.png");
    EXPECT_EQ(card.Author, "@writer");  // the profile address is passed over
    // 23:30 at five hours behind UTC is 04:30 UTC on the next day, hence the 6th and not the 5th.
    EXPECT_EQ(card.Published, "6 Mar 2024");
    EXPECT_TRUE(card.HintLarge);
    // The link is found although its rel holds two words, its type has odd case and a leading
    // blank, and its href is padded. The later "/second" link does not replace it.
    EXPECT_EQ(card.OEmbedURL, "https://www.example.com/oembed?u=1&f=json");
    EXPECT_EQ(card.Kind, "");

    const LinkPreview og = parsePage(page(R"(<title>Page</title><meta property="og:title" content="OG wins">
        <meta property="og:site_name" content="Example News"><meta property="og:type" content="video.other">
        <meta property="og:image" content="javascript:void 0">)"),
                                     base);
    EXPECT_EQ(og.Title, "OG wins");
    EXPECT_EQ(og.Site, "Example News");
    // This page has no twitter:card, so the hint rests on the og:type of video.other.
    EXPECT_TRUE(og.HintLarge);
    EXPECT_EQ(og.Image, "");  // only http and https pictures
}

TEST(ParsePage, PricesAndKinds) {
    struct Case {
        const char* name;
        std::string html;
        // Compared as a whole vector, so the order of the facts and any duplicate matter, not just
        // their presence.
        std::vector<std::string> facts;
        const char* kind;
    };
    // In the offers row the first offer has no price, so the second gives $19.9 and the third adds
    // nothing. In the GBP row both prices are the text "12.50"; str would turn a bare number 12.50
    // into "12.5", which is a different text. An empty addressRegion leaves no trailing comma, and
    // an unknown unit code leaves the bare number 80.
    const Case cases[] = {
        {"meta price, no type", page(R"(<meta property="product:price:amount" content=" 10 ">
                                      <meta property="product:price:currency" content="chf">)"),
         {"10 chf"}, "listing"},
        {"meta price on a website", page(R"(<meta property="og:type" content="website">
                                      <meta property="og:price:amount" content="10"><meta property="og:price:currency" content="eur">)"),
         {"\u20ac10"}, "website"},
        {"product with offers list",
         page(ld(R"({"@type":"Product","name":"Kettle","brand":{"@type":"Brand","name":"Acme"},
                    "offers":[{"@type":"Offer"},{"price":19.9,"priceCurrency":"usd"},{"price":5,"priceCurrency":"USD"}],
                    "aggregateRating":{"ratingValue":4.5,"reviewCount":"120"}})")),
         {"Acme", "$19.9", "\u2605 4.5 (120)"}, "product"},
        {"same price from meta and JSON-LD shown once",
         page(R"(<meta property="product:price:amount" content="12.50"><meta property="product:price:currency" content="GBP">)" +
              ld(R"({"@type":["Thing","IndividualProduct"],"offers":{"price":"12.50","priceCurrency":"GBP"}})")),
         {"\u00a312.50"}, "product"},
        {"lodging under @graph",
         page(ld(R"({"@context":"https://schema.org","@graph":[{"@type":"WebPage"},
                    {"@type":"Apartment","name":"Flat","address":{"streetAddress":"1 Main St","addressLocality":"Springfield","addressRegion":""},
                     "numberOfBedrooms":3,"numberOfBathroomsTotal":2,"floorSize":{"value":120,"unitCode":"MTK"}}]})")),
         {"1 Main St, Springfield", "3 bd", "2 ba", "120 m\u00b2"}, "listing"},
        {"lodging under mainEntity with a text address and an unknown unit",
         page(ld(R"({"@type":"WebPage","mainEntity":{"@type":"House","address":"Elm Road 5","floorSize":{"value":"80","unitCode":"XYZ"},
                    "offers":{"lowPrice":1200,"priceCurrency":"EUR"}}})")),
         {"\u20ac1200", "Elm Road 5", "80"}, "listing"},
        {"blocks that do not decode are skipped",
         page(ld("{broken") + ld(R"({"@type":"Product","offers":{"price":3}})")), {"3"}, "product"},
    };
    for (const auto& c : cases) {
        // The rows share the same expectation lines, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        const LinkPreview card = parsePage(c.html, base);
        EXPECT_EQ(card.Facts, c.facts);
        EXPECT_EQ(card.Kind, c.kind);
    }
}

TEST(ParsePage, JsonLdFillsGapsAndStopsAtDepthFour) {
    // The page has no title or meta tags, so every field checked below can only come from the
    // JSON-LD block. The image list gives its first element, resolved against the base, and the
    // author object gives its name.
    const LinkPreview card = parsePage(
        page(ld(R"({"@type":"Product","name":"From LD","description":"Desc","image":["/p.jpg"],
                    "author":{"@type":"Person","name":"Ann"},"datePublished":"2024-03-05 10:00"})")),
        base);
    EXPECT_EQ(card.Title, "From LD");
    EXPECT_EQ(card.Description, "Desc");
    EXPECT_EQ(card.Image, "https://www.example.com/p.jpg");
    EXPECT_EQ(card.Author, "Ann");
    EXPECT_EQ(card.Published, "5 Mar 2024");

    // depth 0 is the list; the product at depth 4 is read, the one at depth 5 is not
    const std::string atFour = R"([[[[{"@type":"Product","name":"deep"}]]]])";
    const std::string atFive = R"([[[[[{"@type":"Product","name":"too deep"}]]]]])";
    EXPECT_EQ(parsePage(page(ld(atFour)), base).Title, "deep");
    // The page has no title element to fall back on, so an empty title shows that the product was
    // not reached.
    EXPECT_EQ(parsePage(page(ld(atFive)), base).Title, "");

    // only the first 8 blocks are read
    std::string blocks;
    // The empty objects add nothing to the card but still use up the limit, which is why the ninth
    // block goes unread.
    for (int i = 0; i < 8; ++i) blocks += ld("{}");
    blocks += ld(R"({"@type":"Product","name":"ninth"})");
    EXPECT_EQ(parsePage(page(blocks), base).Title, "");
}

TEST(ParsePage, HostileMarkupGivesACard) {
    std::string many;
    // The names differ, so no tag can be dropped as a repeat of an earlier key.
    for (int i = 0; i < 5000; ++i) many += "<meta name=\"k" + std::to_string(i) + "\" content=\"v\">";
    std::string deep;
    // None of these is closed, so each nests in the one before; code that recursed once per
    // element would need stack for 20000 levels.
    for (int i = 0; i < 20000; ++i) deep += "<div>";
    const std::string pages[] = {
        "<title>Unclosed <b>title",
        "<!-- never closed <title>x</title>",
        page(std::string("<title>a\0b</title>", 17) + many),
        page("<meta property=\"og:title\" content=\"" + std::string(1 << 20, 'x') + "\">"),
        "<title>bad \xff\xfe utf-8 \xe2\x82</title>",
        deep + "<title>deep</title>",
        page(ld(std::string(3000, '[') + std::string(3000, ']'))),
    };
    for (const auto& html : pages) {
        const LinkPreview card = parsePage(html, base);
        // size() counts bytes, not characters. The 1 MiB og:title is the page that puts this bound
        // to the test.
        EXPECT_LE(card.Title.size(), 203u);
        EXPECT_EQ(card.Site, "example.com");
    }
    // E2 82 is the start of a three-byte character, and the cut pair becomes one U+FFFD, not one
    // per byte.
    EXPECT_EQ(parsePage("<title>T\xe2\x82", base).Title, "T\ufffd");
}

TEST(DecodePage, EncodingsInTheStandardsOrder) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string contentType;
        std::string title;
    };
    // Bytes 93 and 94 are curly quotes in windows-1252 but control codes in true ISO-8859-1, so
    // they show which table was used. E9 followed by a blank is not valid UTF-8, which sends the
    // unlabelled row on to windows-1252.
    const std::string cafe1252 = "<title>Caf\xe9 \x93quoted\x94</title>";
    const std::string sjis = "<title>\x93\xfa\x96\x7b</title>";  // 日本 in Shift_JIS
    // Each row would give another title if a different step won: B1 is U+0105 in ISO-8859-2 but a
    // plus-minus sign in windows-1252, and the UTF-8 bytes C3 A9 would read as two characters
    // under the header's windows-1252. The UTF-16 row passes its length because the text is full
    // of zero bytes.
    const Case cases[] = {
        {"windows-1252 by header", cafe1252, "text/html; charset=windows-1252", "Caf\u00e9 \u201cquoted\u201d"},
        {"ISO-8859-1 by header, read as windows-1252", cafe1252, "text/html; charset=\"ISO-8859-1\"",
         "Caf\u00e9 \u201cquoted\u201d"},
        {"ISO-8859-2 by meta", "<meta charset=\"iso-8859-2\"><title>\xb1</title>", "text/html", "\u0105"},
        {"Shift_JIS by meta http-equiv",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">" + sjis, "text/html",
         "\u65e5\u672c"},
        {"unlabelled, not UTF-8: windows-1252", cafe1252, "text/html", "Caf\u00e9 \u201cquoted\u201d"},
        {"unlabelled UTF-8", "<title>Caf\u00e9</title>", "", "Caf\u00e9"},
        {"unknown label falls through to meta", "<meta charset=shift_jis>" + sjis, "text/html; charset=nonsense-9",
         "\u65e5\u672c"},
        {"byte-order mark beats the header", "\xef\xbb\xbf<title>Caf\u00e9</title>", "text/html; charset=windows-1252",
         "Caf\u00e9"},
        {"UTF-16LE mark", std::string("\xff\xfe<\0t\0i\0t\0l\0e\0>\0\xe9\0<\0/\0t\0i\0t\0l\0e\0>\0", 34), "",
         "\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsePage(decodePage(c.bytes, c.contentType), base).Title, c.title);
    }
    // a multi-byte character cut at the end of the body
    EXPECT_EQ(decodePage("<title>\x93\xfa\x96", "text/html; charset=shift_jis"), "<title>\u65e5\ufffd");
}

TEST(PageHelpers, DatesMoneyStrAndAddresses) {
    struct DateCase {
        const char* in;
        const char* out;
    };
    // "2024-03-05 10:00" carries no offset, so its leading date is taken as it stands. 30 February
    // is refused although its form is right, and "2024-3-5" because month and day need two digits.
    const DateCase dates[] = {
        {"2024-03-05T23:30:00-05:00", "6 Mar 2024"}, {"2024-03-05 10:00", "5 Mar 2024"},
        {" 2024-12-25 ", "25 Dec 2024"},             {"March 5, 2024", ""},
        {"2024-02-30", ""},                          {"2024-3-5", ""},
        {"", ""},
    };
    for (const auto& c : dates) EXPECT_EQ(cleanDate(c.in), c.out) << c.in;

    EXPECT_EQ(money("10", "CHF"), "10 CHF");
    // Currency codes match in any case and the amount is trimmed; an empty currency leaves the
    // amount alone, with no trailing blank.
    EXPECT_EQ(money(" 10 ", "eur"), "\u20ac10");
    EXPECT_EQ(money("5", ""), "5");
    EXPECT_EQ(money("7", "cad"), "CA$7");

    struct StrCase {
        const char* json;
        const char* out;
    };
    // Numbers are rounded to two decimals and lose trailing zeros: 0.126 gives 0.13 and 12.50
    // gives 12.5. In an object, name wins over url wherever it stands, and a name that is not text
    // is passed over for @id.
    const StrCase strs[] = {
        {"12.50", "12.5"}, {"1200", "1200"}, {"0.126", "0.13"}, {"\"x\"", "x"},
        {R"({"url":"u","name":"n"})", "n"}, {R"({"name":5,"@id":"id"})", "id"}, {R"({"name":""})", ""},
        {R"(["a","b"])", "a"}, {"[]", ""}, {"true", ""}, {"null", ""},
    };
    // The parse result is dereferenced unchecked, so every row must hold JSON that parses.
    for (const auto& c : strs) EXPECT_EQ(str(*parseJson(c.json)), c.out) << c.json;

    EXPECT_EQ(resolveURL(base, " ../b?x=1&amp;y=2 "), "https://www.example.com/b?x=1&y=2");
    // An address without a scheme takes the base's, here https.
    EXPECT_EQ(resolveURL(base, "//cdn.example.net/i.png"), "https://cdn.example.net/i.png");
    EXPECT_EQ(resolveURL(base, "mailto:a@b.c"), "");
    // Standard resolution of an empty reference would return the base itself; blank text has to
    // give nothing instead.
    EXPECT_EQ(resolveURL(base, "   "), "");
}

}  // namespace
}  // namespace velkin
