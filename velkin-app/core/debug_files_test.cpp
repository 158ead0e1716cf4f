/*
 * Exercises the folder checks, the command pickup and the answer file on a real file system. Each
 * test gets a fresh root under /tmp, removed afterwards, and makes its working folder through
 * checkDebugFolder.
 */
#include "velkin-app/core/debug_files.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkin::shell {
namespace {

class DebugFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it must be writable and is copied to
        // root_ afterwards.
        char pattern[] = "/tmp/velkin-debug-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(DebugFiles, FolderMustBeOursAndClosed) {
    auto made = checkDebugFolder(root_ / "velkin-app");
    ASSERT_TRUE(made) << made.error().message();
    struct stat info{};
    ASSERT_EQ(::stat(made->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ::mkdir((root_ / "open").c_str(), 0755);
    ::chmod((root_ / "open").c_str(), 0755);
    // The chmod above is needed because the umask cuts mkdir's mode: under umask 077 the folder
    // would be 0700 and pass.
    auto open = checkDebugFolder(root_ / "open");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), (root_ / "open").string() + " is open to other users");

    // The target itself passes the checks, so the link is the sole reason to refuse.
    fs::create_directory_symlink(root_ / "velkin-app", root_ / "linked");
    auto linked = checkDebugFolder(root_ / "linked");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), (root_ / "linked").string() + " is a link");

    std::ofstream(root_ / "file") << "x";
    EXPECT_FALSE(checkDebugFolder(root_ / "file"));

    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    // The folder exists by now, so this takes the path where mkdir reports EEXIST.
    auto runtime = debugFolder();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(*runtime, root_ / "velkin-app");
}

TEST_F(DebugFiles, CommandsAreTakenOnceAndLinksIgnored) {
    auto folder = *checkDebugFolder(root_ / "velkin-app");
    EXPECT_FALSE(takeCommand(folder));
    std::ofstream(folder / "cmd.js") << "";
    EXPECT_FALSE(takeCommand(folder));  // empty: left for the writer to fill
    std::ofstream(folder / "cmd.js") << "1+1";
    EXPECT_EQ(takeCommand(folder), "1+1");
    EXPECT_FALSE(fs::exists(folder / "cmd.js"));
    EXPECT_FALSE(takeCommand(folder));

    std::ofstream(root_ / "elsewhere.js") << "native:hide";
    fs::create_symlink(root_ / "elsewhere.js", folder / "cmd.js");
    EXPECT_FALSE(takeCommand(folder));
    fs::remove(folder / "cmd.js");
    // A folder can be opened for reading, so here it is the regular file check that refuses.
    fs::create_directory(folder / "cmd.js");
    EXPECT_FALSE(takeCommand(folder));
}

TEST_F(DebugFiles, AnswerReplacesTheLastOneWithMode0600) {
    auto folder = *checkDebugFolder(root_ / "velkin-app");
    ASSERT_TRUE(writeAnswer(folder, "first answer, longer"));
    // Shorter than the first on purpose: overwriting 20 characters in place with 6 would leave 14
    // old ones behind.
    ASSERT_TRUE(writeAnswer(folder, "hidden"));
    std::ifstream in(folder / "out.txt");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "hidden");
    struct stat info{};
    ASSERT_EQ(::stat((folder / "out.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    // Just out.txt may remain; a second entry would be a leftover temporary file.
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace velkin::shell
