// The backup archive of a data folder, checked with the system's own unzip: it must test
// whole, hold exactly the chosen files in walk order, all Deflate, and leave links alone.
#include "history/backup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "history/test_support.h"

namespace velkin {
namespace {

using testing::TempDir;

// Folders are made first because ofstream creates none. The temporary stream closes at the end of
// the statement, so the file is complete when put returns.
void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs a command line of our own making and gives its output and exit status.
std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    // Standard error joins the output, so a failed expectation prints the tool's own complaint.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {"", -1};
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    int status = ::pclose(pipe);
    // A status of -1 stands for a command that did not exit normally, such as one ended by a
    // signal, and for a pipe that could not be opened.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A closing line break adds no empty last item: "a\nb\n" gives "a" and "b". An empty line in the
// middle is kept as an empty string.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A data folder with everything a backup must take and everything it must leave.
void fillDataFolder(const fs::path& data, const fs::path& outside) {
    put(data / "config.json", "{\"accounts\":[]}");
    put(data / "state.json", "{\"lastSeen\":\"2024-03-05T13:07:09Z\"}");
    put(data / "history" / "meta.json", "{\"version\":1}");
    // Long enough to give Deflate something to do; the first test unpacks it and compares it
    // whole.
    put(data / "history" / "ab12cd.log", std::string(5000, 'r'));
    // Must be left out for its ending, although its folder is taken.
    put(data / "history" / "ab12cd.log.tmp", "half a rewrite");
    // Begins like "history" but must be left out: top-level names are compared whole, not by
    // prefix.
    put(data / "history.new" / "meta.json", "{}");
    put(data / "omemo" / "a1.json", "{\"secret\":1}");
    put(data / "avatars" / "f00d.png", "\x89PNG");
    put(data / "uploads" / "pic.jpg", "jpeg");
    put(outside / "elsewhere.txt", "not ours");
    // One link to a file and one to a folder, both inside folders that are taken, show that
    // neither kind is followed.
    fs::create_symlink(outside / "elsewhere.txt", data / "history" / "linked.log");
    fs::create_directory_symlink(outside, data / "avatars" / "linked-folder");
}

TEST(Backup, ArchiveHoldsExactlyTheChosenFilesAndTestsWhole) {
    // The ZIP gets a folder of its own, so the data folder stays just as it was filled.
    TempDir data, outside, work;
    fillDataFolder(data.path(), outside.path());

    // Folders are visited in their sorted place among the files, which puts the avatars ahead of
    // config.json and the history between the two JSON files.
    EXPECT_EQ(backupEntries(data.path()),
              (std::vector<std::string>{"avatars/f00d.png", "config.json", "history/ab12cd.log", "history/meta.json",
                                        "state.json"}));

    fs::path zip = work.path() / "backup.zip";
    auto written = writeBackupZip(data.path(), zip, Time::date(2024, 3, 5, 13, 7, 9));
    ASSERT_TRUE(written) << written.error().message();

    // The quotes keep a temporary path with spaces in one piece for the shell.
    auto [tested, testStatus] = run("unzip -t '" + zip.string() + "'");
    EXPECT_EQ(testStatus, 0) << tested;
    EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;

    auto [names, nameStatus] = run("unzip -Z1 '" + zip.string() + "'");
    ASSERT_EQ(nameStatus, 0) << names;
    // unzip -Z1 prints bare names in archive order, so this checks README.txt's first place as
    // well as the walk order.
    EXPECT_EQ(splitLines(names), (std::vector<std::string>{"README.txt", "avatars/f00d.png", "config.json",
                                                            "history/ab12cd.log", "history/meta.json", "state.json"}));

    // every entry Deflate ("def" and the level in zipinfo's short listing)
    auto [listing, listStatus] = run("zipinfo -s '" + zip.string() + "'");
    ASSERT_EQ(listStatus, 0) << listing;
    int deflated = 0;
    for (const auto& line : splitLines(listing)) {
        if (line.find(" def") != std::string::npos) ++deflated;
    }
    // Five files from the data folder and README.txt.
    EXPECT_EQ(deflated, 6) << listing;

    auto [readme, readmeStatus] = run("unzip -p '" + zip.string() + "' README.txt");
    ASSERT_EQ(readmeStatus, 0);
    // The date that follows depends on the machine's time zone, so only the fixed text around it
    // is compared.
    EXPECT_EQ(readme.rfind("Velkin backup, ", 0), 0u) << readme;
    EXPECT_NE(readme.find("\n\nTo restore: quit the app, copy these files into the app's data folder, and start it "
                          "again.\n"),
              std::string::npos);
    auto [record, recordStatus] = run("unzip -p '" + zip.string() + "' history/ab12cd.log");
    EXPECT_EQ(record, std::string(5000, 'r'));

    // the folder itself is as it was
    EXPECT_TRUE(fs::exists(data.path() / "history" / "ab12cd.log.tmp"));
}

TEST(Backup, BuildRunsInsideHoldStillAndLeavesNoWorkFiles) {
    TempDir data, outside;
    fillDataFolder(data.path(), outside.path());
    int held = 0;
    // Stands in for the history's lock: it counts the calls and runs the work at once.
    auto archive = buildBackup(data.path(), Time::date(2024, 3, 5, 13, 7, 9), [&](const std::function<void()>& work) {
        ++held;
        work();
    });
    ASSERT_TRUE(archive) << archive.error().message();
    // The whole archive must be written within a single hold.
    EXPECT_EQ(held, 1);
    EXPECT_GT(archive->size(), 0u);

    std::string bytes;
    ASSERT_TRUE(archive->copyTo([&](std::string_view piece) -> Result<void> {
        bytes += piece;
        return {};
    }));
    // The size taken with fstat must agree with the bytes that the sink received.
    EXPECT_EQ(bytes.size(), archive->size());
    // A ZIP with entries opens with the signature of its first local file header.
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    // the build folder went with the build
    for (const auto& entry : fs::directory_iterator(data.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".backup-", 0), std::string::npos) << entry.path();

    // a sink that fails stops the copy with its error
    int calls = 0;
    // The same archive is read a second time; copyTo starts from offset zero again, so the sink
    // does get a piece to refuse.
    auto stopped = archive->copyTo([&](std::string_view) -> Result<void> {
        ++calls;
        return fail("the download ended early");
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "the download ended early");
    EXPECT_EQ(calls, 1);
}

// README.txt is added before the folder is walked, so even an empty folder gives an archive with
// an entry. libzip writes no file at all for an archive without entries.
TEST(Backup, EmptyDataFolderGivesTheReadmeAlone) {
    TempDir data, work;
    fs::path zip = work.path() / "backup.zip";
    ASSERT_TRUE(writeBackupZip(data.path(), zip, Time::date(2024, 3, 5, 13, 7, 9)));
    auto [names, status] = run("unzip -Z1 '" + zip.string() + "'");
    EXPECT_EQ(status, 0) << names;
    EXPECT_EQ(splitLines(names), std::vector<std::string>{"README.txt"});
}

}  // namespace
}  // namespace velkin
