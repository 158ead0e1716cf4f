/*
 * Checks look-up, replacement, the missing-file error and folder matching on a tree filled through
 * add, then the content types by extension without a tree.
 */
#include "platform/file_tree.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

TEST(FileTree, ReadFindAndFolders) {
    FileTree tree;
    tree.add("index.html", "<p>hi</p>");
    tree.add("partials/composer.html", "x");
    tree.add("index.html", "<p>again</p>");  // replacing keeps one entry

    EXPECT_EQ(tree.size(), 2u);
    EXPECT_EQ(*tree.read("index.html"), "<p>again</p>");
    auto missing = tree.read("partials/none.html");
    // The error is read below, so the test must stop here if the file was found.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open partials/none.html: file does not exist");
    EXPECT_TRUE(missing.error().is(ErrorCode::notFound));
    EXPECT_TRUE(tree.isDir("partials"));
    EXPECT_TRUE(tree.isDir("partials/"));
    // A text prefix of "partials" is not a folder.
    EXPECT_FALSE(tree.isDir("partial"));
    EXPECT_EQ(tree.find("index.html")->contentType, "text/html; charset=utf-8");
    // The SHA-256 of the single byte "x", the content added above.
    EXPECT_EQ(tree.find("partials/composer.html")->sha256,
              "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
}

TEST(FileTree, ContentTypes) {
    struct Case {
        const char* path;
        const char* type;
    };
    // The last rows cover an upper-case extension, a name without a dot, and a dot that belongs
    // only to the folder.
    const Case cases[] = {
        {"app.css", "text/css; charset=utf-8"},
        {"js/core.js", "text/javascript; charset=utf-8"},
        {"manifest.webmanifest", "application/manifest+json"},
        {"icons/favicon-32.PNG", "image/png"},
        {"spell/en_US.dic", "text/plain; charset=utf-8"},
        {"README", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(contentTypeForPath(c.path), c.type);
    }
}

}  // namespace
}  // namespace velkin
