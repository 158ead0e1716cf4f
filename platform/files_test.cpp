/*
 * Runs the file helpers against a real temporary folder, so modes, renames and error texts come
 * from the operating system and not from a fake. Each test gets a folder of its own, and nearly
 * every path used lies inside it. Results are read back through readFile and modeOf. Where modes
 * matter, the calls run inside underUmask, because the process umask could otherwise hide a wrong
 * creation mode. Failures are compared by message, which also pins down the step that failed and
 * the path it names.
 */
#include "platform/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace velkin {
namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so it needs this writable
        // string; afterwards pattern holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "velkin-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error_code, remove_all reports trouble there instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static unsigned modeOf(const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
        // 0100600 for a regular file becomes 0600. After a failed stat the zeroed struct yields 0.
        return st.st_mode & 07777;
    }
    fs::path dir_;
};

// Runs the body under a umask and puts the old one back.
template <class Body>
void underUmask(mode_t mask, Body body) {
    mode_t old = ::umask(mask);
    // An ASSERT that fails inside body returns from the lambda only, so the umask, which is shared
    // by the whole process, is still put back.
    body();
    ::umask(old);
}

TEST_F(Files, ReplaceWritesWholeFileWithModeWhateverTheUmask) {
    // The last mask is the telling one: a file created with 0600 under 0277 ends up as 0400, so
    // the expected 0600 needs the mode to be set apart from creation.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        underUmask(mask, [&] {
            fs::path p = dir_ / "config.json";
            ASSERT_TRUE(replaceFile(p, "{\"a\":1}"));
            // The second call covers a target that already exists; the first covers one that does
            // not.
            ASSERT_TRUE(replaceFile(p, "{\"b\":2}"));
            EXPECT_EQ(readFile(p).value(), "{\"b\":2}");
            EXPECT_EQ(modeOf(p), 0600u);
            EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
            fs::remove(p);
        });
    }
}

TEST_F(Files, ReplaceTightensAFileThatWasOpen) {
    fs::path p = dir_ / "state.json";
    ASSERT_TRUE(writeFile(p, "old"));
    ::chmod(p.c_str(), 0644);
    // The stale temporary is longer than the new content and open to everyone, so neither its
    // bytes nor its 0666 may survive into the replaced file.
    ASSERT_TRUE(writeFile(dir_ / "state.json.tmp", "left from a crash"));
    ::chmod((dir_ / "state.json.tmp").c_str(), 0666);
    ASSERT_TRUE(replaceFile(p, "new"));
    EXPECT_EQ(readFile(p).value(), "new");
    EXPECT_EQ(modeOf(p), 0600u);
}

TEST_F(Files, ReplaceFailures) {
    // The temporary is opened first, next to the target, which is why the error names f.json.tmp
    // and not f.json.
    auto missing = replaceFile(dir_ / "no" / "f.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir_ / "no" / "f.json.tmp").string() + ": no such file or directory");
    EXPECT_TRUE(missing.error().is(ErrorCode::notFound));

    // A rename that cannot happen (a folder with content in the way) keeps the new bytes.
    fs::create_directories(dir_ / "busy" / "inside");
    auto blocked = replaceFile(dir_ / "busy", "precious");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message().starts_with("rename " + (dir_ / "busy.tmp").string() + " " +
                                                      (dir_ / "busy").string() + ": "))
        << blocked.error().message();
    EXPECT_EQ(readFile(dir_ / "busy.tmp").value(), "precious");
}

TEST_F(Files, ReadFile) {
    auto missing = readFile(dir_ / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorCode::notFound));
    EXPECT_EQ(missing.error().message(), "open " + (dir_ / "absent").string() + ": no such file or directory");

    // A folder can be opened for reading on POSIX systems and fails only when read, hence "read"
    // and not "open" in the message.
    auto folder = readFile(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "read " + dir_.string() + ": is a directory");

    std::string big(200000, 'x');
    // A zero as the last byte shows that length, not a terminator, decides where the content ends.
    big[199999] = '\0';
    ASSERT_TRUE(writeFile(dir_ / "big", big));
    EXPECT_EQ(readFile(dir_ / "big").value(), big);
    auto limited = readFile(dir_ / "big", 1000);
    ASSERT_FALSE(limited);
    EXPECT_TRUE(limited.error().is(ErrorCode::tooLarge));
    EXPECT_EQ(limited.error().message(), "read " + (dir_ / "big").string() + ": file is larger than 1000 bytes");
    // The limit is inclusive: a file of exactly that many bytes is still read.
    EXPECT_EQ(readFile(dir_ / "big", big.size()).value().size(), big.size());
    ASSERT_TRUE(writeFile(dir_ / "empty", ""));
    EXPECT_EQ(readFile(dir_ / "empty").value(), "");
}

TEST_F(Files, AppendLinesStayWhole) {
    fs::path p = dir_ / "events.jsonl";
    underUmask(022, [&] {
        ASSERT_TRUE(appendLine(p, "{\"n\":1}"));
        // A line that already ends in a newline does not get a second one.
        ASSERT_TRUE(appendLine(p, "{\"n\":2}\n"));
    });
    EXPECT_EQ(readFile(p).value(), "{\"n\":1}\n{\"n\":2}\n");
    EXPECT_EQ(modeOf(p), 0600u);

    fs::path q = dir_ / "busy.jsonl";
    constexpr int threads = 8, perThread = 100;
    {
        // The jthread destructors join, so leaving this block waits for every writer before the
        // file is read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) ASSERT_TRUE(appendLine(q, std::string(500, char('a' + t))));
            });
        }
    }
    std::string all = readFile(q).value();
    // 8 threads times 100 lines times 501 bytes (500 letters and a newline) is 400800; a lost or
    // doubled write changes the total.
    ASSERT_EQ(all.size(), size_t(threads * perThread * 501));
    for (size_t pos = 0; pos < all.size(); pos += 501) {
        // Each thread writes one letter, so a line mixed from two writers differs from 500 copies
        // of its first character.
        ASSERT_EQ(all.substr(pos, 500), std::string(500, all[pos])) << "line at " << pos << " was torn";
        ASSERT_EQ(all[pos + 500], '\n');
    }
}

TEST_F(Files, MakeDirs) {
    underUmask(022, [&] {
        fs::path deep = dir_ / "a" / "b" / "c";
        ASSERT_TRUE(makeDirs(deep));
        EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
        EXPECT_EQ(modeOf(deep), 0700u);
        ASSERT_TRUE(makeDirs(deep)) << "an existing folder is fine";
        ASSERT_TRUE(makeDirs(dir_ / "a" / "b/"));
    });
    ::chmod(dir_.c_str(), 0755);
    // The 0755 set just before differs from the 0700 that makeDirs gives new folders, so a changed
    // mode would show.
    ASSERT_TRUE(makeDirs(dir_));
    EXPECT_EQ(modeOf(dir_), 0755u) << "folders that exist are left as they are";

    ASSERT_TRUE(writeFile(dir_ / "file", "x"));
    auto through = makeDirs(dir_ / "file" / "sub");
    ASSERT_FALSE(through);
    // The error names the file in the way.
    EXPECT_EQ(through.error().message(), "mkdir " + (dir_ / "file").string() + ": not a directory");
    auto onFile = makeDirs(dir_ / "file");
    ASSERT_FALSE(onFile);
    EXPECT_EQ(onFile.error().message(), "mkdir " + (dir_ / "file").string() + ": not a directory");
}

TEST_F(Files, WriteInPlaceAndRemove) {
    fs::path p = dir_ / "cache";
    ASSERT_TRUE(writeFile(p, "long content"));
    // The second text is shorter on purpose: without truncation the file would read
    // "shortcontent".
    ASSERT_TRUE(writeFile(p, "short"));
    EXPECT_EQ(readFile(p).value(), "short");
    EXPECT_EQ(modeOf(p), 0600u);
    ASSERT_TRUE(removeFile(p));
    EXPECT_FALSE(fs::exists(p));
    ASSERT_TRUE(removeFile(p)) << "already gone is fine";
    EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace velkin
