/*
 * Checks findVelkin on real files in a temporary tree with an application folder, a bin folder and
 * a nested working folder. search() fills the EngineSearch by hand, so neither VELKIN_BIN nor the
 * path of the test program plays a part. The tests put small text files where an engine could lie
 * and compare the path that comes back; none of them is executed. A copy made for an engine beside
 * the shell goes to the data folder inside the tree and is examined there.
 */
#include "velkin-app/core/engine_search.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkin::shell {
namespace {

class EngineSearchTest : public ::testing::Test {
protected:
    // Each test runs with work/inner as its working folder, so ../velkin is work/velkin and
    // ./velkin is work/inner/velkin, both inside the tree. The data folder is left out, because
    // making it is part of what is tested.
    void SetUp() override {
        char pattern[] = "/tmp/velkin-search-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "app" / "bin");
        fs::create_directories(root_ / "app" / "Resources");
        fs::create_directories(root_ / "work" / "inner");
        fs::create_directories(root_ / "bin");
        write(app(), "the shell");
        previous_ = fs::current_path();
        fs::current_path(root_ / "work" / "inner");
    }
    // Goes back first, so the process doesn't stay in a folder that is about to be deleted.
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(root_);
    }
    static void write(const fs::path& path, std::string_view content) {
        // The stream is a temporary, closed at the end of this statement, so the content is
        // written out before anything reads the file. An existing file is overwritten.
        std::ofstream(path) << content;
        ::chmod(path.c_str(), 0755);
    }
    // Plays the shell's own program; the search looks at its place and identity, not at its
    // content.
    fs::path app() const { return root_ / "app" / "bin" / "Velkin"; }
    EngineSearch search(std::string velkinBin = {}, WorkingFolderCandidates working = WorkingFolderCandidates::no) {
        return {.velkinBin = std::move(velkinBin), .ownPath = app(), .workingFolder = working, .dataFolder = root_ / "data"};
    }

    fs::path root_;
    fs::path previous_;
};

// Every case with an engine beside the shell also sets VELKIN_BIN, even if to something unusable,
// since otherwise the result would be a copy in the data folder.
TEST_F(EngineSearchTest, CandidatesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // made under root_
        std::string velkinBin;            // under root_ unless empty
        WorkingFolderCandidates working;
        std::string found;                // under root_; "" for none
    };
    const Case cases[] = {
        {"VELKIN_BIN first", {"bin/engine", "app/Resources/velkin-server"}, "bin/engine", WorkingFolderCandidates::no, "bin/engine"},
        {"missing VELKIN_BIN falls through to the bundle", {"app/Resources/velkin-server"}, "bin/missing", WorkingFolderCandidates::no,
         "app/bin/../Resources/velkin-server"},
        {"VELKIN_BIN naming a folder", {"app/bin/velkin-server"}, "app", WorkingFolderCandidates::no, "app/bin/velkin-server"},
        {"VELKIN_BIN naming the shell itself", {}, "app/bin/Velkin", WorkingFolderCandidates::no, ""},
        {"beside the shell runs in place while VELKIN_BIN is set", {"app/bin/velkin-server"}, "bin/missing",
         WorkingFolderCandidates::no, "app/bin/velkin-server"},
        {"working folder skipped in a release build", {"work/velkin", "work/inner/velkin"}, "", WorkingFolderCandidates::no, ""},
        {"../velkin in a development build", {"work/velkin", "work/inner/velkin"}, "", WorkingFolderCandidates::yes, "work/inner/../velkin"},
        {"./velkin in a development build", {"work/inner/velkin"}, "", WorkingFolderCandidates::yes, "work/inner/./velkin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& file : c.files) write(root_ / file, "engine");
        // An unset VELKIN_BIN must stay empty: joined to root_, it would name the tree's folder
        // and count as set.
        auto found = findVelkin(search(c.velkinBin.empty() ? "" : (root_ / c.velkinBin).string(), c.working));
        if (c.found.empty()) {
            ASSERT_FALSE(found);
            EXPECT_TRUE(found.error().message().starts_with("can't find the velkin program (set VELKIN_BIN); looked in ["));
        } else {
            ASSERT_TRUE(found) << found.error().message();
            // Paths are compared as written, so the expected text needs the same dots:
            // app/bin/../Resources is not equal to app/Resources here.
            EXPECT_EQ(*found, root_ / c.found);
        }
        // Files left behind would be candidates in the next case.
        for (const auto& file : c.files) fs::remove(root_ / file);
    }
}

// The message shows the candidates in search order and as they were built, so the relative ones
// stay relative.
TEST_F(EngineSearchTest, NothingFoundListsEveryCandidate) {
    auto found = findVelkin(search((root_ / "none").string(), WorkingFolderCandidates::yes));
    ASSERT_FALSE(found);
    auto folder = (root_ / "app" / "bin").string();
    EXPECT_EQ(found.error().message(), "can't find the velkin program (set VELKIN_BIN); looked in [" + (root_ / "none").string() +
                                           " " + folder + "/../Resources/velkin-server " + folder +
                                           "/velkin-server ../velkin ./velkin]");
}

// Three searches: the first makes the copy, the second finds it again through the unchanged
// original, and the third meets a changed original and with it another digest.
TEST_F(EngineSearchTest, EngineBesideTheShellIsCopiedOnceAndTheCopyKept) {
    write(root_ / "app" / "bin" / "velkin-server", "engine one");
    auto first = findVelkin(search());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->parent_path().parent_path(), root_ / "data" / "engines");
    EXPECT_EQ(first->filename(), "velkin-server");
    // A SHA-256 digest has 32 bytes, which make 64 hexadecimal digits.
    EXPECT_EQ(first->parent_path().filename().string().size(), 64u);
    struct stat info{};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits. Copy and folder belong to the
    // owner alone, whose write permission lets an updater run by the same user replace the file.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(first->parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // the updater replaced the copy: the next start runs it as it is
    write(*first, "updated engine");
    auto again = findVelkin(search());
    ASSERT_TRUE(again);
    // The path stays the same although the copy changed, because the folder is named after the
    // engine beside the shell.
    EXPECT_EQ(*again, *first);
    std::ifstream copy(*again);
    std::string content((std::istreambuf_iterator<char>(copy)), {});
    EXPECT_EQ(content, "updated engine");

    // a new engine beside the shell gets a folder of its own
    write(root_ / "app" / "bin" / "velkin-server", "engine two");
    auto other = findVelkin(search());
    ASSERT_TRUE(other);
    EXPECT_NE(other->parent_path(), first->parent_path());
    std::size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(first->parent_path()))
        leftovers += entry.path().filename().string().starts_with(".engine-");
    EXPECT_EQ(leftovers, 0u);
}

// With a regular file at data, no folder can be made below it. The error must reach the caller;
// findVelkin doesn't fall back to running the engine in place.
TEST_F(EngineSearchTest, ACopyThatCannotBeMadeFailsTheStart) {
    write(root_ / "app" / "bin" / "velkin-server", "engine");
    write(root_ / "data", "a file where the data folder should be");
    auto found = findVelkin(search());
    ASSERT_FALSE(found);
}

}  // namespace
}  // namespace velkin::shell
