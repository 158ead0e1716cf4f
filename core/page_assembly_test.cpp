/*
 * Checks include expansion and page assembly on small trees built in memory, then on the web tree
 * that the binary carries. The first tests are tables: a case's files go through treeOf into a
 * tree of its own, then to expandIncludes or assemblePages, and the whole text or error message is
 * compared, so a stray blank or line feed fails a case. The RealPages tests read include lines
 * with includesOf, which has its own pattern and does not rely on the expansion it helps to check.
 */
#include "core/page_assembly.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "webbuild/embedded_web.h"

namespace velkin {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// An empty list gives an empty tree, which is how the case of a missing page is made.
FileTree treeOf(const Files& files) {
    FileTree tree;
    for (const auto& [path, bytes] : files) tree.add(path, bytes);
    return tree;
}

// A chain of partials p1 … pN below index.html, each including the next.
Files nestedChain(int depth) {
    // The page is not counted in `depth`: nestedChain(2) gives index.html, p1 with an include of
    // p2, and p2 with the text "leaf". A depth below 1 would leave the page including a p1 that is
    // not there.
    Files files{{"index.html", "<!--@include p1-->\n"}};
    for (int i = 1; i <= depth; ++i) {
        // The last partial has neither an include nor a line feed, so the line feed in the
        // expected "leaf\n" comes from the page's own include line.
        std::string body = i < depth ? fmt::format("<!--@include p{}-->", i + 1) : "leaf";
        files.emplace_back(fmt::format("partials/p{}.html", i), body);
    }
    return files;
}

// The file chain as the error messages print it, page first: chainOf(2) is "index.html →
// partials/p1.html → partials/p2.html". It must name its files the way nestedChain does.
std::string chainOf(int depth) {
    std::string out = "index.html";
    for (int i = 1; i <= depth; ++i) out += fmt::format(" \u2192 partials/p{}.html", i);
    return out;
}

// The expected texts fix the whitespace rules. A partial loses its trailing line ends, each
// remaining line gets the indentation of the include line, and the line feed of the include line
// itself is kept if there was one.
TEST(ExpandIncludes, Assembles) {
    struct Case {
        const char* name;
        Files files;  // the page is index.html
        std::string want;
    };
    // Two cases worth tracing: "a\r\nb\r\n" under a two-blank indent first loses its final "\r\n",
    // then becomes "  a\r\n  b", and the include line adds "\n". In "<!--@include a--->" the name
    // is "a-", because the last two hyphens belong to the end of the comment. An empty partial
    // still counts as one line, so its indentation stays.
    const Case cases[] = {
        {"plain include", {{"index.html", "a\n<!--@include x-->\nb\n"}, {"partials/x.html", "X\n"}}, "a\nX\nb\n"},
        {"indentation on every line, the first one included",
         {{"index.html", "<div>\n    <!--@include x-->\n</div>\n"}, {"partials/x.html", "<p>\n  q\n</p>\n"}},
         "<div>\n    <p>\n      q\n    </p>\n</div>\n"},
        {"tab indentation and an empty inner line",
         {{"index.html", "\t<!--@include x-->\n"}, {"partials/x.html", "a\n\nb"}}, "\ta\n\t\n\tb\n"},
        {"nested indentation adds up",
         {{"index.html", "  <!--@include a-->\n"}, {"partials/a.html", "<a>\n  <!--@include b-->\n</a>\n"},
          {"partials/b.html", "B1\nB2\n"}},
         "  <a>\n    B1\n    B2\n  </a>\n"},
        {"trailing blank lines of a partial are dropped",
         {{"index.html", "<!--@include x-->\nend"}, {"partials/x.html", "X\n\n\n\r\n"}}, "X\nend"},
        {"inner carriage returns stay",
         {{"index.html", "  <!--@include x-->\n"}, {"partials/x.html", "a\r\nb\r\n"}}, "  a\r\n  b\n"},
        {"carriage return before the line feed is dropped",
         {{"index.html", "<!--@include x-->\r\nrest\r\n"}, {"partials/x.html", "X"}}, "X\nrest\r\n"},
        {"trailing blanks and tabs", {{"index.html", "<!--@include x--> \t \n"}, {"partials/x.html", "X"}}, "X\n"},
        {"trailing tab then carriage return", {{"index.html", "<!--@include x-->\t\r\n"}, {"partials/x.html", "X"}},
         "X\n"},
        {"last line without a line feed", {{"index.html", "a\n<!--@include x-->"}, {"partials/x.html", "X\n"}}, "a\nX"},
        {"empty partial", {{"index.html", "a\n  <!--@include x-->\nb"}, {"partials/x.html", ""}}, "a\n  \nb"},
        {"digits and hyphens in a name",
         {{"index.html", "<!--@include list-saved2-->\n"}, {"partials/list-saved2.html", "S"}}, "S\n"},
        {"a name may end in a hyphen", {{"index.html", "<!--@include a--->\n"}, {"partials/a-.html", "A"}}, "A\n"},
        {"the same partial twice", {{"index.html", "<!--@include x-->\n<!--@include x-->\n"}, {"partials/x.html", "X"}},
         "X\nX\n"},
        {"repeated partials in different branches are no loop",
         {{"index.html", "<!--@include a-->\n<!--@include b-->\n<!--@include s-->\n"},
          {"partials/a.html", "<!--@include s-->"}, {"partials/b.html", "<!--@include s-->"},
          {"partials/s.html", "S"}},
         "S\nS\nS\n"},
        {"seven partials below the page", nestedChain(7), "leaf\n"},
        {"page without includes", {{"index.html", "<p>hi</p>"}}, "<p>hi</p>"},
    };
    for (const auto& c : cases) {
        // All cases fail on the same source lines, so the trace is what tells them apart in the
        // output.
        SCOPED_TRACE(c.name);
        FileTree tree = treeOf(c.files);
        auto got = expandIncludes(tree, "index.html", {});
        // ASSERT leaves the test function, so a failed expansion ends the table here and its value
        // is not read; a mere text difference below lets the remaining cases run.
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

// Lines that look almost like includes stay as they are, though every partial they could name
// exists.
TEST(ExpandIncludes, LeavesOtherLinesAlone) {
    // Each entry breaks the include form in one place. With "\r\r" only the last carriage return
    // can belong to the line end, so the other one counts as text after the include.
    const char* lines[] = {
        "<!--@include X-->",           // capital letter
        "<!--@include Xy-->",
        "<!--@include a_b-->",         // underscore
        "<!--@include a.b-->",         // dot
        "<!--@include -->",            // no name
        "<!--@include  x-->",          // two blanks
        "<!--@include x -->",          // blank before the end of the comment
        "<!-- @include x-->",
        "<!--@includex-->",
        "<!--@include x->",
        "x<!--@include x-->",          // text before
        "<!--@include x--> x",         // text after
        "<!--@include x--><!--@include x-->",
        "<!--@include x-->\r\r",       // two carriage returns
        "\r<!--@include x-->",
        " \v<!--@include x-->",        // only blanks and tabs indent
        "<!--@include x-->\v",
        "<!--@include x-->\xc2\xa0",   // no-break space
    };
    // The odd file names are what a looser matcher would capture: " x" from two blanks, "x " from
    // the blank before the end, an empty name from no name at all. Such a matcher would then put
    // an X into the page, and the comparison would show which line it took.
    const Files partials = {{"partials/x.html", "X"}, {"partials/X.html", "X"}, {"partials/Xy.html", "X"},
                            {"partials/a_b.html", "X"}, {"partials/a.b.html", "X"}, {"partials/.html", "X"},
                            {"partials/ x.html", "X"}, {"partials/x .html", "X"}};
    for (const char* line : lines) {
        // PrintToString writes control characters such as \r and \v as escapes. The std::string is
        // needed because a plain char pointer would be printed with its address.
        SCOPED_TRACE(testing::PrintToString(std::string(line)));
        Files files = partials;
        // The neighbours "a" and "b" put the line in the middle of a page, so it is judged between
        // real line feeds. The page is also the expected result, byte for byte.
        std::string page = std::string("a\n") + line + "\nb\n";
        files.emplace_back("index.html", page);
        FileTree tree = treeOf(files);
        auto got = expandIncludes(tree, "index.html", {});
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, page);
    }
}

// Messages are compared in full because callers pass them on as they are. A loop message ends with
// the file that closes the loop, so that file appears twice in its chain.
TEST(ExpandIncludes, Failures) {
    const std::string arrow = " \u2192 ";
    struct Case {
        const char* name;
        Files files;
        std::string want;
    };
    // The depth cases meet the limit from above, as nestedChain(7) in Assembles meets it from
    // below: a chain may hold eight files with the page counted. With eight partials p8 is the
    // ninth file and fails although it holds no include, so the check comes before its text
    // matters. With twelve the message is the same, since nothing past the ninth file is visited.
    // The last two cases swap a missing partial and a loop, which shows that position in the file
    // decides and not the kind of failure.
    const Case cases[] = {
        {"missing page", {}, "include index.html: open index.html: file does not exist"},
        {"missing partial", {{"index.html", "<!--@include nope-->\n"}},
         "include partials/nope.html: open partials/nope.html: file does not exist"},
        {"missing partial deeper down reaches the page unchanged",
         {{"index.html", "<!--@include a-->\n"}, {"partials/a.html", "<!--@include nope-->"}},
         "include partials/nope.html: open partials/nope.html: file does not exist"},
        {"partial that includes itself",
         {{"index.html", "<!--@include x-->\n"}, {"partials/x.html", "<!--@include x-->"}},
         "include loop: index.html" + arrow + "partials/x.html" + arrow + "partials/x.html"},
        {"loop through another partial",
         {{"index.html", "<!--@include a-->\n"}, {"partials/a.html", "<!--@include b-->"},
          {"partials/b.html", "<!--@include a-->"}},
         "include loop: index.html" + arrow + "partials/a.html" + arrow + "partials/b.html" + arrow +
             "partials/a.html"},
        {"eight partials below the page", nestedChain(8), "includes nested too deeply: " + chainOf(8)},
        {"deeper still reports the ninth file", nestedChain(12), "includes nested too deeply: " + chainOf(8)},
        {"only the first failing include of a file",
         {{"index.html", "ok\n<!--@include first-->\n<!--@include x-->\n<!--@include second-->\n"},
          {"partials/x.html", "<!--@include x-->"}},
         "include partials/first.html: open partials/first.html: file does not exist"},
        {"a later failure after a good include",
         {{"index.html", "<!--@include good-->\n<!--@include x-->\n<!--@include nope-->\n"},
          {"partials/good.html", "G"}, {"partials/x.html", "<!--@include x-->"}},
         "include loop: index.html" + arrow + "partials/x.html" + arrow + "partials/x.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileTree tree = treeOf(c.files);
        auto got = expandIncludes(tree, "index.html", {});
        // Should the expansion succeed after all, the text it produced is printed.
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error().message(), c.want);
    }
}

// One page, several names: the pointers are compared as well as the text, so a table that held
// equal copies would fail.
TEST(AssemblePages, PathsShareOnePagePerFile) {
    // The first include has text before it on its line and must survive; only the second, alone on
    // its line, becomes X.
    FileTree tree = treeOf({{"index.html", "desk <!--@include x-->\n<!--@include x-->\n"},
                            {"mobile.html", "phone\n"},
                            {"partials/x.html", "X"}});
    auto table = assemblePages(tree, ShellMarker::no);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    ASSERT_NE(table->find("/"), nullptr);
    EXPECT_EQ(*table->find("/"), "desk <!--@include x-->\nX\n");
    EXPECT_EQ(table->find("/"), table->find("/index.html"));
    EXPECT_EQ(table->find("/"), table->find("index.html"));
    ASSERT_NE(table->find("/m"), nullptr);
    EXPECT_EQ(*table->find("/m"), "phone\n");
    EXPECT_EQ(table->find("/m"), table->find("/m/"));
    EXPECT_EQ(table->find("/m"), table->find("mobile.html"));
    // The phone page has no "/mobile.html" name, although "/index.html" exists for the desktop
    // page. Partials get no entry either.
    EXPECT_EQ(table->find("/mobile.html"), nullptr);
    EXPECT_EQ(table->find("/partials/x.html"), nullptr);
    // Four request paths and two file names; the count catches an extra name that the lookups
    // above would not ask for.
    EXPECT_EQ(table->pages.size(), 6u);
}

// One failing page fails the whole table, even when the other page is fine: each case has one good
// and one broken page. The page name goes in front, and the message of expandIncludes follows
// unchanged.
TEST(AssemblePages, Failures) {
    struct Case {
        const char* name;
        Files files;
        std::string want;
    };
    const Case cases[] = {
        {"missing phone page", {{"index.html", "d"}},
         "assembling mobile.html: include mobile.html: open mobile.html: file does not exist"},
        {"broken partial", {{"index.html", "<!--@include x-->"}, {"mobile.html", "m"}},
         "assembling index.html: include partials/x.html: open partials/x.html: file does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileTree tree = treeOf(c.files);
        auto table = assemblePages(tree, ShellMarker::yes);
        ASSERT_FALSE(table.has_value());
        EXPECT_EQ(table.error().message(), c.want);
    }
}

TEST(AssemblePages, ShellMarker) {
    // The tag and the marker are spelled out here instead of taken from the header's constants, so
    // a change to either constant shows up as a failure.
    const std::string tag = "<script src=\"/js/pick-shell.js\">";
    const std::string marker = "<script>window.VELKIN_NATIVE=true</script>";
    struct Case {
        const char* name;
        std::string page;
        ShellMarker flag;
        std::string want;
    };
    // The marker needs the exact text of the tag: an added attribute, a second blank, single
    // quotes or capitals all leave the page as it was. In the last case the tag exists only in a
    // partial, so the marker can be placed only once the includes are expanded.
    const Case cases[] = {
        {"before the first tag only", "<head>" + tag + "</script>" + tag + "</script>", ShellMarker::yes,
         "<head>" + marker + tag + "</script>" + tag + "</script>"},
        {"absent without the flag", "<head>" + tag + "</script>", ShellMarker::no, "<head>" + tag + "</script>"},
        {"page without the tag stays unchanged", "<head></head>", ShellMarker::yes, "<head></head>"},
        {"other spellings of the tag are not it",
         "<script src=\"/js/pick-shell.js\" defer><script  src=\"/js/pick-shell.js\">"
         "<script src='/js/pick-shell.js'><SCRIPT src=\"/js/pick-shell.js\">",
         ShellMarker::yes,
         "<script src=\"/js/pick-shell.js\" defer><script  src=\"/js/pick-shell.js\">"
         "<script src='/js/pick-shell.js'><SCRIPT src=\"/js/pick-shell.js\">"},
        {"the tag brought in by a partial", "<!--@include head-->\n", ShellMarker::yes,
         marker + tag + "</script>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both pages get the same text, so one expected value checks that each of them is marked.
        // The partial is in every tree but only the last case includes it.
        FileTree tree = treeOf({{"index.html", c.page}, {"mobile.html", c.page},
                                {"partials/head.html", tag + "</script>\n"}});
        auto table = assemblePages(tree, c.flag);
        ASSERT_TRUE(table.has_value()) << table.error().message();
        EXPECT_EQ(*table->find("/"), c.want);
        EXPECT_EQ(*table->find("/m"), c.want);
    }
}

// The pages as the binary carries them: a broken or missing partial fails here and not at a
// user's start-up.
std::vector<std::string> includesOf(std::string_view text) {
    // With (?m) the anchors match at every line and not just at the ends of the text. The optional
    // \r is needed because $ stops before the line feed only. The pattern is static, so it is
    // compiled once.
    static const RE2 pattern(R"((?m)^[ \t]*<!--@include ([a-z0-9-]+)-->[ \t]*\r?$)");
    std::vector<std::string> names;
    // FindAndConsume moves this view past each match, so the names come out in document order with
    // repeats kept; the text itself is not changed.
    re2::StringPiece input(text.data(), text.size());
    std::string name;
    while (RE2::FindAndConsume(&input, pattern, &name)) names.push_back(name);
    return names;
}

TEST(RealPages, Assemble) {
    for (ShellMarker flag : {ShellMarker::no, ShellMarker::yes}) {
        auto table = assemblePages(webTree(), flag);
        ASSERT_TRUE(table.has_value()) << table.error().message();
        // One path for each page is enough, since the other names share the same bytes.
        for (const char* path : {"/", "/m"}) {
            SCOPED_TRACE(path);
            const std::string& page = *table->find(path);
            EXPECT_TRUE(includesOf(page).empty());
            // This is wider than the check above it: a mistyped line such as "<!--@include
            // Menu-->" is not an include, so the expansion leaves it without an error and
            // includesOf does not see it. Only the plain search finds it.
            EXPECT_EQ(page.find("<!--@include"), std::string::npos);
            const auto marker = page.find(shellMarkerScript);
            if (flag == ShellMarker::no) {
                EXPECT_EQ(marker, std::string::npos);
            } else {
                // A fatal check, because the position found is used as an offset in the next two.
                ASSERT_NE(marker, std::string::npos);
                // Searching from one byte past the first marker finds a second one if there is
                // any.
                EXPECT_EQ(page.find(shellMarkerScript, marker + 1), std::string::npos);
                // The layout script tag must begin right where the marker ends, so the flag is set
                // before that script loads.
                EXPECT_EQ(page.compare(marker + shellMarkerScript.size(), layoutScriptTag.size(), layoutScriptTag), 0);
            }
        }
    }
}

// Which partials each file takes, in document order; the page layouts rely on this order.
TEST(RealPages, TakeTheirPartialsInOrder) {
    using Names = std::vector<std::string>;
    // The files are read raw from the tree, so each list holds direct includes only; what a
    // partial includes in turn has its own row. Repeats are meant: modals-a takes status-menu
    // twice and settings-rule-pages takes rule-tester four times.
    const std::pair<const char*, Names> files[] = {
        {"index.html", {"splash", "holiday-viewer", "list-alerts", "status-menu", "list-saved", "feed-panel",
                        "message-row", "composer", "participants-list", "hosted-login", "value-menu", "picture-viewer",
                        "modals-a", "info-panel", "modals-b", "modals-find", "modals-help", "settings-panel",
                        "digest-dialog", "attachments-dialogs"}},
        {"mobile.html", {"splash", "holiday-viewer", "list-saved", "list-alerts", "feed-panel", "message-row",
                         "composer", "info-panel", "settings-panel", "modals-a", "modals-b", "digest-dialog",
                         "status-menu", "participants-list", "hosted-login"}},
        {"partials/list-saved.html", {"list-reminders"}},
        {"partials/modals-a.html", {"status-menu", "list-reminders", "update-status", "reminders-dialog", "status-menu"}},
        {"partials/reminders-dialog.html", {"list-reminders"}},
        {"partials/settings-panel.html", {"accounts-page", "settings-triggers", "settings-rule-pages", "update-status"}},
        {"partials/settings-rule-pages.html", {"rule-tester", "rule-tester", "rule-tester", "rule-tester"}},
        {"partials/modals-help.html", {"update-status"}},
        {"partials/message-row.html", {"summary-card"}},
        {"partials/composer.html", {"summary-card"}},
    };
    for (const auto& [file, want] : files) {
        SCOPED_TRACE(file);
        auto text = webTree().read(file);
        ASSERT_TRUE(text.has_value()) << text.error().message();
        // Comparing vectors makes order and repeats count, not just the set of names.
        EXPECT_EQ(includesOf(*text), want);
    }
    // These partials include nothing. One that gains its first include fails here and then needs a
    // row in the table above instead.
    for (const char* leaf : {"splash", "holiday-viewer", "list-alerts", "status-menu", "feed-panel",
                             "participants-list", "hosted-login", "info-panel", "modals-b",
                             "list-reminders", "update-status", "accounts-page", "digest-dialog", "rule-tester",
                             "value-menu", "picture-viewer", "attachments-dialogs", "settings-triggers", "summary-card"}) {
        SCOPED_TRACE(leaf);
        auto text = webTree().read(fmt::format("partials/{}.html", leaf));
        ASSERT_TRUE(text.has_value()) << text.error().message();
        EXPECT_TRUE(includesOf(*text).empty());
    }
}

}  // namespace
}  // namespace velkin
