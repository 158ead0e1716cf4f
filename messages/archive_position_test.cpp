#include "messages/archive_position.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string contents(const std::filesystem::path& file) { return readFile(file).value_or("(missing)"); }

// Whether `done` holds within ten seconds of real time (the writer behind runs on its own).
template <class Pred>
bool eventually(Pred done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ArchivePosition, AdvancesAtMostOnceASecondAndOnFlush) {
    TempDir dir;
    FakeClock clock;
    const auto file = ArchivePosition::fileFor(dir.path(), "acct1");
    EXPECT_EQ(file, dir.path() / "archive-position" / "acct1.json");
    {
        ArchivePosition p(file, clock);
        EXPECT_FALSE(p.of(""));
        p.advance("", "A1");  // the first is written at once
        EXPECT_EQ(contents(file), R"({"own":"A1","rooms":{}})");
        p.advance("", "A2");
        p.advance("ops@muc.example.org", "R1");
        EXPECT_EQ(contents(file), R"({"own":"A1","rooms":{}})") << "within the second";
        EXPECT_EQ(p.of(""), "A2");
        // Nothing more comes: once the second is over, what was left is written all the same,
        // so a kill after a quiet moment loses nothing.
        clock.advance(1s);
        EXPECT_TRUE(eventually([&] { return contents(file) == R"({"own":"A2","rooms":{"ops@muc.example.org":"R1"}})"; }))
            << contents(file);
        p.advance("", "A3");
        EXPECT_EQ(contents(file), R"({"own":"A2","rooms":{"ops@muc.example.org":"R1"}})") << "within the second";
        clock.advance(1s);
        EXPECT_TRUE(eventually([&] { return contents(file) == R"({"own":"A3","rooms":{"ops@muc.example.org":"R1"}})"; }))
            << contents(file);
        // A second after that write, with nothing left behind, the next one is written at once.
        clock.advance(1s);
        p.advance("", "A4");
        EXPECT_EQ(contents(file), R"({"own":"A4","rooms":{"ops@muc.example.org":"R1"}})");
        p.advance("", "A3");
        p.advance("ops@muc.example.org", "R2");
        ASSERT_TRUE(p.flush());
        EXPECT_EQ(contents(file), R"({"own":"A3","rooms":{"ops@muc.example.org":"R2"}})");
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600);
    }
    // Read back by the next start.
    ArchivePosition again(file, clock);
    EXPECT_EQ(again.of(""), "A3");
    EXPECT_EQ(again.of("ops@muc.example.org"), "R2");
    EXPECT_FALSE(again.of("dev@muc.example.org"));
}

// The read position of a conversation only moves forward and survives a restart.
TEST(ArchivePosition, ReadPositions) {
    TempDir dir;
    FakeClock clock;
    const auto file = ArchivePosition::fileFor(dir.path(), "acct1");
    const Time t1 = Time::date(2026, 3, 1, 9, 0, 0), t2 = Time::date(2026, 3, 1, 9, 30, 0);
    {
        ArchivePosition p(file, clock);
        EXPECT_TRUE(p.readUpTo("bob@example.org").isZero());
        p.markRead("bob@example.org", t2);
        p.markRead("bob@example.org", t1);  // never back
        p.markRead("carol@example.org", Time{});  // nothing read
        EXPECT_EQ(p.readUpTo("bob@example.org"), t2);
        EXPECT_EQ(contents(file), R"({"rooms":{},"read":{"bob@example.org":"2026-03-01T09:30:00Z"}})");
    }
    ArchivePosition again(file, clock);
    EXPECT_EQ(again.readUpTo("bob@example.org"), t2);
    EXPECT_TRUE(again.readUpTo("carol@example.org").isZero());
}

// The first login without a position of the own archive is noted at once and only once, and
// read back by the next start.
TEST(ArchivePosition, FirstLoginIsNotedAtOnce) {
    TempDir dir;
    FakeClock clock;
    const auto file = ArchivePosition::fileFor(dir.path(), "acct1");
    const Time first = Time::date(2026, 3, 1, 9, 0, 0);
    {
        ArchivePosition p(file, clock);
        EXPECT_TRUE(p.ownFrom().isZero());
        ASSERT_TRUE(p.beginOwnAt(first));
        EXPECT_EQ(contents(file), R"({"rooms":{},"ownFrom":"2026-03-01T09:00:00Z"})");
        ASSERT_TRUE(p.beginOwnAt(first.add(1h)));
        EXPECT_EQ(p.ownFrom(), first) << "never moved";
    }
    ArchivePosition again(file, clock);
    EXPECT_EQ(again.ownFrom(), first);
}

// A kill while the file is replaced leaves the old content or the new, never a blend: the
// new one goes to a temporary file first. What a reader makes of leftovers and damage:
TEST(ArchivePosition, DamagedOrLeftoverFiles) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        std::optional<std::string> own;
    };
    const Case cases[] = {
        {"no file", nullptr, std::nullopt},
        {"an empty file", "", std::nullopt},
        {"cut short", R"({"own":"A)", std::nullopt},
        {"not an object", R"(["A1"])", std::nullopt},
        {"only rooms", R"({"rooms":{"r@muc.example.org":"R1"}})", std::nullopt},
        {"whole", R"({"own":"A7","rooms":{}})", "A7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeClock clock;
        const auto file = ArchivePosition::fileFor(dir.path(), "acct1");
        ASSERT_TRUE(makeDirs(file.parent_path()));
        if (c.text) {
            ASSERT_TRUE(writeFile(file, c.text));
        }
        ASSERT_TRUE(writeFile(file.string() + ".tmp", R"({"own":"half)"));  // a write cut off by a kill
        ArchivePosition p(file, clock);
        EXPECT_EQ(p.of(""), c.own);
        EXPECT_EQ(p.of("r@muc.example.org").has_value(), std::string_view(c.name) == "only rooms");
        p.advance("", "B1");
        EXPECT_TRUE(contents(file).starts_with(R"({"own":"B1","rooms":{)")) << contents(file);
    }
}

}  // namespace
}  // namespace velkin
