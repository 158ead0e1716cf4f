/*
 * Pins down the UTF-8 helpers with tables of input and expected output, mostly written as raw byte
 * escapes so that the exact encoding is visible. Decoding is tested first, since the later tests
 * for repair, cutting, case, white space and quoting depend on it. Bad bytes turn up in most
 * groups because the functions treat them differently: some replace them, others keep or escape
 * them.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

// Checks value and size together, because the size is what separates a bad byte (1), a real U+FFFD
// (3) and the end of the text (0).
TEST(Utf8, DecodeRuneRejectsWhatGoRejects) {
    struct Case {
        const char* name;
        std::string text;
        char32_t value;
        size_t size;
    };
    const Case cases[] = {
        {"ascii", "a", 'a', 1},
        {"two bytes", "\xC3\xA9", 0xE9, 2},
        {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
        {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
        {"largest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"lone continuation", "\x80", replacementChar, 1},
        {"overlong two", "\xC0\xAF", replacementChar, 1},
        {"overlong three", "\xE0\x80\xAF", replacementChar, 1},
        {"surrogate", "\xED\xA0\x80", replacementChar, 1},
        {"past U+10FFFF", "\xF4\x90\x80\x80", replacementChar, 1},
        {"cut off", "\xE2\x82", replacementChar, 1},
        {"bad continuation", "\xE2\x28\xA1", replacementChar, 1},
        {"lead F5", "\xF5\x80\x80\x80", replacementChar, 1},
        {"empty", "", replacementChar, 0},
        {"real U+FFFD", "\xEF\xBF\xBD", replacementChar, 3},
    };
    for (const auto& c : cases) {
        // The loop shares its assertions between rows, so the trace names the row that failed.
        SCOPED_TRACE(c.name);
        Rune r = decodeRune(c.text);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.size, c.size);
    }
}

TEST(Utf8, RepairReplacesEachBadByte) {
    EXPECT_EQ(toValidUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literal is split after \xFF because b is a hex digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(toValidUtf8("a\xFF" "b"), "a\uFFFD" "b");
    EXPECT_EQ(toValidUtf8("\xE2\x82"), "\uFFFD\uFFFD");  // a cut-off sequence: one per byte
    // ED fails on its second byte, then A0 and 80 each fail as lone continuation bytes, which
    // makes three replacements.
    EXPECT_EQ(toValidUtf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_TRUE(isValidUtf8("\xF0\x9F\x98\x80 x"));
    EXPECT_FALSE(isValidUtf8("x\xC0\xAF"));
    // Seven bytes, six characters: the accented letter takes two bytes and counts once, and the
    // bad last byte counts as one.
    EXPECT_EQ(runeCount("h\xC3\xA9llo\xFF"), 6u);
}

// The last two rows differ in whether a cut happens: a shortened text has its bad byte replaced,
// an untouched one keeps it.
TEST(Utf8, CutCountsCharacters) {
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
        std::string want;
    };
    const Case cases[] = {
        {"shorter", "hello", 10, "hello"},
        {"exactly the limit", "hello", 5, "hello"},
        {"one over", "hello!", 5, "hello\u2026"},
        {"multi-byte counts once", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\u2026"},
        {"emoji", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80\u2026"},
        {"zero", "abc", 0, "\u2026"},
        {"bad byte inside the kept part", "a\xFF" "bc", 2, "a\uFFFD\u2026"},
        {"unchanged when not cut, bad byte kept", "a\xFF", 5, "a\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutRunes(c.text, c.limit), c.want);
    }
    // 301 characters in 302 bytes, one over the limit. Cutting keeps 300 and adds the mark, so the
    // count is 301 again.
    std::string text301(300, 'x');
    text301 += "\xC3\xA9";
    EXPECT_EQ(runeCount(cutRunes(text301, 300)), 301u);
    EXPECT_EQ(prefixRunes("\xC3\xA9" "bcdef", 4), "\xC3\xA9" "bcd");
    EXPECT_EQ(prefixRunes("ab", 4), "ab");
}

// The limit applies to the kept bytes alone: "abcdef" with limit 3 yields three letters plus a
// three-byte mark. In the emoji row the first character ends at byte 4 and the second would end at
// 8, past 6.
TEST(Utf8, CutBytesNeverSplitsACharacter) {
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
        std::string want;
    };
    const Case cases[] = {
        {"within", "abc", 3, "abc"},
        {"plain cut", "abcdef", 3, "abc\u2026"},
        {"limit inside a two-byte char", "ab\xC3\xA9", 3, "ab\u2026"},
        {"limit right after it", "ab\xC3\xA9z", 4, "ab\xC3\xA9\u2026"},
        {"limit inside a four-byte char", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6, "\xF0\x9F\x98\x80\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutBytes(c.text, c.limit), c.want);
    }
}

// Both mappings start from the same input and are not inverses: the Kelvin sign lowers to k, yet
// is already upper case and stays as it is under toUpper. The last row shows that mapping also
// repairs bad bytes.
TEST(Utf8, CaseMappingIsSimpleAndUnicodeWide) {
    struct Case {
        std::string in, lower, upper;
    };
    const Case cases[] = {
        {"Alice@Example.ORG", "alice@example.org", "ALICE@EXAMPLE.ORG"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},            // ÉTÉ
        {"\xCE\xA3\xCE\xB1\xCF\x82", "\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3"},  // Σας: no final-sigma rule
        {"\xC4\xB0", "i", "\xC4\xB0"},                // İ lowers to plain i (simple mapping)
        {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},          // ß has no simple upper case
        {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},         // Kelvin sign
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\x9F\xD0\xA0\xD0\x98"},  // При
        {"a\xFF", "a\uFFFD", "A\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toLower(c.in), c.lower);
        EXPECT_EQ(toUpper(c.in), c.upper);
    }
}

// The pair "a" and "" never enters the comparison loop, so it tests the final check that both
// texts are used up.
TEST(Utf8, EqualFold) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"account", "ACCOUNT", true},   {"Account", "account", true},
        {"acct", "account", false},     {"k", "\xE2\x84\xAA", true},
        {"s", "\xC5\xBF", true},        {"\xCF\x83", "\xCF\x82", true},  // σ and ς fold together
        {"\xC3\xA9", "\xC3\x89", true}, {"", "", true},
        {"a", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(equalFold(c.a, c.b), c.equal);
        // Holds foldCase to the same answer as equalFold, so folded keys can replace pairwise
        // comparison.
        EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.equal);
    }
}

TEST(Utf8, WhiteSpace) {
    EXPECT_EQ(trimSpace("  \t hi there \n"), "hi there");
    EXPECT_EQ(trimSpace("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, LS
    EXPECT_EQ(trimSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");   // zero-width space is not white space
    // A bad byte decodes to U+FFFD, which is not white space, so trimming stops there and leaves
    // the raw byte.
    EXPECT_EQ(trimSpace(" \xFF "), "\xFF");
    EXPECT_EQ(trimSpace("   "), "");
    // The tab and the no-break space form one mixed run and collapse to a single blank.
    EXPECT_EQ(collapseSpace("  one \n\n two\t\xC2\xA0three  "), "one two three");
    EXPECT_EQ(collapseSpace(" \t "), "");
}

TEST(Utf8, QuoteLikeGo) {
    struct Case {
        std::string in, want;
    };
    // Raw strings hold the expected text, so each backslash in them is one that quote must write.
    // The input with the zero byte passes its length, since the constructor would otherwise stop
    // at that byte.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\tc\r", R"("a\nb\tc\r")"},
        {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"bad\xFF", R"("bad\xff")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"\xC2\xA0\xE2\x80\x8B", R"("\u00a0\u200b")"},
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quote(c.in), c.want);
    }
}

}  // namespace
}  // namespace velkin
