/*
 * Runs the token functions against real temporary folders and checks the returned token, the
 * file's content and the permission bits. One test covers creation and reuse, one goes through a
 * table of existing files, and the last checks the plain text helpers.
 */
#include "core/launch_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// When stat fails the expectation is recorded and the zeroed struct gives mode 0, so the caller's
// comparison fails as well.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool hexToken(const std::string& token) {
    if (token.size() != 64) return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST(LaunchToken, MadeOnceKeptAndPrivate) {
    testing::TempDir temp;
    // This subfolder does not exist yet, so the first call has to create it too.
    const fs::path data = temp / "data";
    auto first = loadOrMakeLaunchToken(data);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(hexToken(*first)) << *first;
    EXPECT_EQ(contentOf(data / "launch-token"), *first + "\n");
    EXPECT_EQ(modeOf(data / "launch-token"), 0600u);
    EXPECT_EQ(modeOf(data), 0700u);

    auto again = loadOrMakeLaunchToken(data);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    testing::TempDir other;
    auto elsewhere = loadOrMakeLaunchToken(other.path());
    ASSERT_TRUE(elsewhere);
    EXPECT_NE(*elsewhere, *first);
}

TEST(LaunchToken, LooseModesAreTightenedAndBadFilesReplaced) {
    // These 39 characters include "-", "_" and letters beyond f, so the text is within the
    // accepted alphabet but cannot pass for a generated token.
    const std::string written = "my-own-token_0123456789abcdefghijklmnop";
    struct Case {
        const char* name;
        std::string content;
        bool kept;
    };
    // Each rejected text breaks one rule. The one with a blank inside has 43 characters, so its
    // length is fine, and the 300 characters stay under the 4096-byte read limit, so the length
    // check of the token text is what refuses them.
    const Case cases[] = {
        {"a token a user wrote", written + "\n", true},
        {"the same without a line end", written, true},
        {"empty", "", false},
        {"too short", "abc\n", false},
        {"blanks inside", "abcdefghijklmnop abcdefghijklmnopqrstuvwxyz\n", false},
        {"too long", std::string(300, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir data;
        ::chmod(data.path().c_str(), 0755);
        {
            // The temporary stream closes at the end of this statement, so the content is on file
            // before the token is loaded.
            std::ofstream(data / "launch-token", std::ios::binary) << c.content;
        }
        ::chmod((data / "launch-token").c_str(), 0644);
        auto token = loadOrMakeLaunchToken(data.path());
        ASSERT_TRUE(token) << token.error().message();
        if (c.kept) {
            EXPECT_EQ(*token, written);
        } else {
            EXPECT_TRUE(hexToken(*token)) << *token;
            EXPECT_EQ(contentOf(data / "launch-token"), *token + "\n");
        }
        // Both outcomes must end with tight modes, although the file started at 0644 and the
        // folder at 0755.
        EXPECT_EQ(modeOf(data / "launch-token"), 0600u);
        EXPECT_EQ(modeOf(data.path()), 0700u);
    }
}

TEST(LaunchToken, CookieAndAddress) {
    EXPECT_EQ(launchCookieName("8686"), "velkin-8686");
    EXPECT_EQ(launchAddress("http://127.0.0.1:8686", "abc"), "http://127.0.0.1:8686/?token=abc");
}

}  // namespace
}  // namespace velkin
