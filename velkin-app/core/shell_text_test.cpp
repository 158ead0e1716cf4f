/*
 * Pins down the exact results of the shell's text rules, so that a change in parsing, escaping or
 * column layout shows up as a failing case. Where many inputs share one rule, a table of input and
 * expected result is looped over; the other tests compare single calls directly. The tests share
 * no state and may run in any order. The last one also covers the page script and self-test line
 * builders.
 */
#include "velkin-app/core/shell_text.h"

#include <gtest/gtest.h>

#include "platform/json_read.h"
#include "velkin-app/core/page_scripts.h"

namespace velkin::shell {
namespace {

// The count must open the title and its parenthesis must close, with at most one plus after the
// digits. Twenty nines exceed even a 64-bit integer, and such a number gives 0 rather than a
// clipped count.
TEST(ShellText, UnreadCountFromTitle) {
    struct Case { const char* title; int count; };
    const Case cases[] = {
        {"(3) Velkin", 3}, {"(99+) Velkin", 99}, {"(7+)", 7}, {"Velkin (3)", 0}, {"Velkin", 0},
        {"() Velkin", 0}, {"(+) Velkin", 0}, {"(3 Velkin", 0}, {"(3++) Velkin", 0}, {"(-3) Velkin", 0},
        {"(99999999999999999999) Velkin", 0}, {"", 0}, {" (3) Velkin", 0},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what names the failing
        // title.
        SCOPED_TRACE(c.title);
        EXPECT_EQ(unread(c.title), c.count);
    }
}

// Hosts are compared as text, so localhost does not match 127.0.0.1. The address whose host merely
// begins with the base rules out a plain prefix comparison.
TEST(ShellText, SameOriginComparesSchemeHostAndPort) {
    const std::string base = "http://127.0.0.1:8686";
    struct Case { const char* address; bool same; };
    const Case cases[] = {
        {"http://127.0.0.1:8686/", true},
        {"http://127.0.0.1:8686/?dock=1#x", true},
        {"HTTP://127.0.0.1:8686/api", true},
        {"http://127.0.0.1:8687/", false},
        {"https://127.0.0.1:8686/", false},
        {"http://localhost:8686/", false},
        {"http://127.0.0.1:8686.evil.example/", false},
        {"http://127.0.0.1/", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(sameOrigin(c.address, base), c.same);
    }
    EXPECT_FALSE(sameOrigin(base, "nonsense"));
}

// The scheme decides, in either letter case. Plain paths and ":http" have none and are refused.
TEST(ShellText, OnlyWebMailAndChatAddressesReachTheOpener) {
    struct Case { const char* address; bool allowed; };
    const Case cases[] = {
        {"https://example.org/a", true}, {"http://example.org", true}, {"HTTPS://EXAMPLE.ORG", true},
        {"mailto:bob@example.org", true}, {"xmpp:bob@example.org?message", true},
        {"file:///etc/passwd", false}, {"smb://host/share", false}, {"javascript:alert(1)", false},
        {"data:text/html,hi", false}, {"/usr/share/applications/x.desktop", false}, {"x.desktop", false},
        {"ftp://example.org", false}, {"", false}, {":http", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(openerAllows(c.address), c.allowed);
    }
}

TEST(ShellText, OnlyWebPagesWithAHostAreRendered) {
    struct Case { const char* address; bool rendered; };
    const Case cases[] = {
        {"https://example.org/a", true}, {"http://example.org:8080/", true}, {"ftp://example.org/", false},
        {"https:///path", false}, {"https://", false}, {"file:///etc/passwd", false}, {"javascript:1", false},
        {"example.org", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(renderable(c.address), c.rendered);
    }
}

// Quotes do not group: "a b" in quotes yields two words, each keeping its own quote mark.
TEST(ShellText, WordsSplitAtRunsOfWhiteSpaceWithoutQuotes) {
    EXPECT_EQ(splitWords("  -demo   -addons  /tmp/my addons \t"),
              (std::vector<std::string>{"-demo", "-addons", "/tmp/my", "addons"}));
    EXPECT_EQ(splitWords("\"a b\""), (std::vector<std::string>{"\"a", "b\""}));
    EXPECT_TRUE(splitWords("").empty());
    EXPECT_TRUE(splitWords(" \t\n").empty());
}

TEST(ShellText, QuotedEscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quoted(R"(say "hi" \ there)"), R"("say \"hi\" \\ there")");
    EXPECT_EQ(quoted("a\nb\tc\x01"), R"("a\nb\tc\x01")");
    EXPECT_EQ(quoted("Grüße ✓"), "\"Grüße ✓\"");
    // The byte 0xff never occurs in valid UTF-8, so it is escaped, while the umlauts above pass
    // through.
    EXPECT_EQ(quoted("\xff"), R"("\xff")");
    EXPECT_EQ(quoted(""), "\"\"");
}

// Keys are given out of order at both levels, b before a and y before x, to show that nested
// objects are sorted too.
TEST(ShellText, PrintFormOfPageValues) {
    struct Case { const char* json; const char* printed; };
    const Case cases[] = {
        {"2", "2"}, {"1.5", "1.5"}, {"\"hidden\"", "hidden"}, {"true", "true"}, {"null", "<nil>"},
        {"[1,\"a\",[]]", "[1 a []]"}, {R"({"b":2,"a":{"y":null,"x":false}})", "map[a:map[x:false y:<nil>] b:2]"},
        {"{}", "map[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = parseJson(c.json);
        // Stops the whole test when a case does not parse, since the next line dereferences the
        // value.
        ASSERT_TRUE(value);
        EXPECT_EQ(printForm(*value), c.printed);
    }
}

// The 8 given to renderLine prints as 6 bytes, three quarters of it.
TEST(ShellText, SelfTestLines) {
    EXPECT_EQ(valueLine("storage", "\"ok\""), "storage                            \"ok\"");
    EXPECT_EQ(noAnswerLine("user agent"), "user agent                         (no answer)");
    EXPECT_EQ(evalFailedLine("storage", "no page"), "storage                            eval failed: no page");
    EXPECT_EQ(renderLine("A \"b\"", "c\nd", 8),
              "page render                        title=\"A \\\"b\\\"\" description=\"c\\nd\" picture=6 bytes");
    // a label is filled by characters, not bytes, and a longer one is not cut
    EXPECT_EQ(padLabel("é").size(), std::string("é").size() + 33);
    EXPECT_EQ(padLabel(std::string(40, 'x')), std::string(40, 'x'));
    // Adding or removing a self-test check means changing this number too.
    EXPECT_EQ(selfTestChecks().size(), 13u);
    EXPECT_EQ(menuScript("a.openAbout()"), "(()=>{const a=Alpine.$data(document.body);a.openAbout()})()");
}

}  // namespace
}  // namespace velkin::shell
