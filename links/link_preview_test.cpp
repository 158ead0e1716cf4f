// The card's own rules: reference decoding, byte clipping at character boundaries, the
// cleaning every card maker ends with, merging two cards, and the JSON forms.
#include "links/link_preview.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

TEST(DecodeHtmlEntities, References) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Besides plain names, the cases cover the edges: zero, the first surrogate and the first
    // value past the last code point each give one U+FFFD, and unknown names or a lone "&" come
    // back unchanged. The last name stands for two characters, so a reference does not always give
    // just one.
    const Case cases[] = {
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"&lt;b&gt;", "<b>"},
        {"caf&eacute;", "caf\u00e9"},
        {"&#233;&#xE9;&#XE9;", "\u00e9\u00e9\u00e9"},
        {"&copy 2024", "\u00a9 2024"},       // a legacy name without ";"
        {"&notit;", "\u00acit;"},           // the longest known name wins
        {"&nosuch; & done", "&nosuch; & done"},
        {"&#0;&#xD800;&#x110000;", "\ufffd\ufffd\ufffd"},
        {"&#150;", "\u2013"},               // 0x80..0x9F read as windows-1252
        {"&#", "&#"},
        {"&", "&"},
        {"&NotNestedGreaterGreater;", "\u2aa2\u0338"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decodeHtmlEntities(c.in), c.out);
    }
}

TEST(Clip, BytesAtCharacterBoundaries) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    // The limit counts bytes after decoding, and the "…" comes on top of it. "Fish &amp; chips"
    // decodes to 12 bytes, so 11 drops just the "s". "€" is three bytes: a limit of 4 falls inside
    // the second one, which is dropped whole.
    const Case cases[] = {
        {"  a \t\n b  ", 10, "a b"},
        {"Fish &amp; chips", 11, "Fish & chip\u2026"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef\u2026"},
        // "é" is two bytes: a limit inside it or right after it never splits it
        {"abcd\u00e9f", 5, "abcd\u2026"},
        {"abcd\u00e9f", 6, "abcd\u00e9\u2026"},
        {"\u20ac\u20ac", 4, "\u20ac\u2026"},
        {"", 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(clip(c.in, c.limit), c.out);
    }
}

TEST(CleanPreview, LimitsFactsAndIcon) {
    LinkPreview card;
    card.Title = std::string(250, 't');
    card.Description = std::string(450, 'd');
    card.Site = std::string(90, 's');
    card.Kind = std::string(40, 'k');
    // Nine facts, two of them blank. The blank ones are passed over without being counted, so
    // "six" is still kept and "seven" is the first one too many.
    card.Facts = {"one", "", "two", "  ", "three", "four", "five", "six", "seven"};
    // One capital letter is enough to lose the icon; it is not turned into lower case.
    card.Icon = "Globe";
    // The address is not card text: cleaning must leave even its blanks alone.
    card.URL = "  kept as is ";
    cleanPreview(card);
    EXPECT_EQ(card.Title, std::string(200, 't') + "\u2026");
    EXPECT_EQ(card.Description, std::string(400, 'd') + "\u2026");
    EXPECT_EQ(card.Site, std::string(80, 's') + "\u2026");
    EXPECT_EQ(card.Kind, std::string(30, 'k') + "\u2026");
    EXPECT_EQ(card.Facts, (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
    EXPECT_EQ(card.Icon, "");
    EXPECT_EQ(card.URL, "  kept as is ");

    struct IconCase {
        std::string icon;
        bool kept;
    };
    // 40 characters is the last length that is kept. The underscore shows that "-" is the only
    // sign allowed besides letters and digits.
    const IconCase icons[] = {{"map-pin", true}, {"a1", true}, {std::string(40, 'a'), true},
                              {std::string(41, 'a'), false}, {"pin_2", false}, {"", false}};
    for (const auto& c : icons) {
        LinkPreview withIcon;
        withIcon.Icon = c.icon;
        EXPECT_EQ(cleanPreview(withIcon).Icon, c.kept ? c.icon : "") << c.icon;
    }
}

TEST(MergePreview, ExtraWinsOrFillsGaps) {
    LinkPreview base;
    base.Title = "Site";
    base.Site = "Site";
    base.Description = "page text";
    base.Kind = "website";
    base.Facts = {"fact"};
    base.Icon = "pin";
    LinkPreview extra;
    extra.Title = "Video title";
    extra.Description = "";
    extra.Image = "https://img.example/x.jpg";
    extra.Author = "Someone";
    extra.Kind = "video";
    extra.HintLarge = true;
    // Facts have no rule in a merge, so the base's list has to stay even though both cards have
    // one.
    extra.Facts = {"ignored"};

    LinkPreview filled = mergePreview(&base, extra, Wins::base);
    EXPECT_EQ(filled.Title, "Video title");  // the base title only repeated the site
    EXPECT_EQ(filled.Description, "page text");
    EXPECT_EQ(filled.Image, extra.Image);
    EXPECT_EQ(filled.Author, "Someone");
    EXPECT_EQ(filled.Kind, "video");
    EXPECT_TRUE(filled.HintLarge);
    EXPECT_EQ(filled.Facts, base.Facts);
    EXPECT_EQ(filled.Icon, "pin");

    // The same base with its two weak spots gone: the title now differs from the site and the kind
    // is no longer "website", so the extra card has nothing to fill there.
    base.Title = "Real title";
    base.Kind = "article";
    LinkPreview gaps = mergePreview(&base, extra, Wins::base);
    EXPECT_EQ(gaps.Title, "Real title");
    EXPECT_EQ(gaps.Kind, "article");

    // Now the title is replaced although the base has a real one, but the kind is not, since it is
    // only filled as a gap.
    LinkPreview won = mergePreview(&base, extra, Wins::extra);
    EXPECT_EQ(won.Title, "Video title");
    EXPECT_EQ(won.Description, "page text");  // an empty extra member never replaces
    EXPECT_EQ(won.Site, "Site");
    EXPECT_EQ(won.Kind, "article");

    // Without a base the extra card comes back whole, its facts and hint included, whichever side
    // is to win.
    EXPECT_EQ(mergePreview(nullptr, extra, Wins::base), extra);
}

TEST(LinkPreviewJson, WritesInOrderAndReadsBack) {
    LinkPreview card;
    card.URL = "https://example.com/";
    card.Title = "T";
    card.Facts = {"a"};
    card.Large = true;
    card.ImageWide = "/w";
    // Set only to show that they do not leak: the exact text below has neither of them, nor the
    // members that are empty.
    card.HintLarge = true;
    card.OEmbedURL = "https://hidden.example/";
    EXPECT_EQ(toJsonText(card), R"({"url":"https://example.com/","title":"T","facts":["a"],"large":true,"imageWide":"/w"})");

    LinkPreview read;
    // Keys match whatever their case, and an unknown key is passed over without an error.
    ASSERT_TRUE(decodeJson(R"({"TITLE":"x","facts":["f"],"large":true,"image":"https://i/","unknown":1})", read));
    EXPECT_EQ(read.Title, "x");
    EXPECT_EQ(read.Facts, std::vector<std::string>{"f"});
    EXPECT_TRUE(read.Large);
    EXPECT_EQ(read.Image, "https://i/");
    // A value of the wrong type is an error and is not converted to text.
    EXPECT_FALSE(decodeJson(R"({"title":3})", read));
}

}  // namespace
}  // namespace velkin
