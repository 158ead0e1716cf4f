#include "webbuild/embedded_web.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace velkin {
namespace {

// Every entry's bytes must be the ones its hash was taken of: a wrong offset or size in the
// generated table shows up here, not as a corrupt script in a user's browser.
TEST(EmbeddedWeb, EntriesMatchTheirHashesAndTypes) {
    const FileTree& tree = webTree();
    ASSERT_GT(tree.size(), 0u);
    for (std::string_view path : tree.paths()) {
        SCOPED_TRACE(std::string(path));
        const TreeEntry* entry = tree.find(path);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->sha256, sha256Hex(entry->bytes));
        EXPECT_EQ(entry->contentType, contentTypeForPath(path));
        EXPECT_FALSE(path.starts_with("/"));
    }
}

TEST(EmbeddedWeb, HoldsTheFilesThePagesLoad) {
    struct Case {
        const char* path;
        const char* contains;  // a few bytes that only the right file has
    };
    const Case cases[] = {
        {"index.html", "<!--@include splash-->"},
        {"mobile.html", "<!--@include splash-->"},
        {"partials/modals-a.html", "<!--@include update-status-->"},
        {"js/pick-shell.js", "VELKIN_NATIVE"},
        {"manifest.webmanifest", "\"Velkin\""},
        {"app.css", "tailwindcss v4.3.3"},
        {"vendor/alpine.min.js", "Alpine"},
        {"vendor/marked.min.js", "marked v15.0.12"},
        {"vendor/purify.min.js", "DOMPurify 3.4.16"},
        {"vendor/highlight.min.js", "registerLanguage"},
        {"vendor/highlight.min.js", "`powershell` grammar"},
        {"vendor/lucide.min.js", "lucide v1.52.0"},
        {"vendor/typo.js", "Typo"},
        {"spell/en_US.aff", "SET UTF-8"},
        {"spell/en_US.dic", "\ncolor/"},
        {"spell/en_GB.aff", "SET UTF-8"},
        {"spell/en_GB.dic", "\ncolour/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto bytes = webTree().read(c.path);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
        EXPECT_NE(bytes->find(c.contains), std::string_view::npos);
    }
    // the style source is an input of the build, not a served file
    EXPECT_EQ(webTree().find("app.src.css"), nullptr);
}

// Recomputed here from the table over the same walk order: depth first, names in byte order.
TEST(EmbeddedWeb, BuildIDCoversEveryFile) {
    std::vector<std::string_view> paths = webTree().paths();
    auto segmentLess = [](std::string_view a, std::string_view b) {
        while (true) {
            auto sa = a.find('/'), sb = b.find('/');
            std::string_view ha = a.substr(0, sa), hb = b.substr(0, sb);
            if (ha != hb) return ha < hb;
            if (sa == std::string_view::npos || sb == std::string_view::npos) return sa < sb;
            a.remove_prefix(sa + 1);
            b.remove_prefix(sb + 1);
        }
    };
    std::sort(paths.begin(), paths.end(), segmentLess);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::string_view path : paths) {
        std::string named = "web/" + std::string(path);
        std::string_view bytes = webTree().find(path)->bytes;
        EVP_DigestUpdate(ctx, named.data(), named.size());
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
    EXPECT_EQ(webBuildID(), hex);
}

}  // namespace
}  // namespace velkin
