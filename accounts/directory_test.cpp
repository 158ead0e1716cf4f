/*
 * Exercises the people directory through its public handle: opening, reading again, look-ups by
 * address and by local part, search, and the JSON form of an entry. The tests that need a file
 * write a small CSV into a folder of their own, open it and compare what the handle answers. Where
 * a second read matters they set the file's modification time by hand after writing it, so that
 * the outcome depends on that time and not on the speed of the test. The JSON tests and the one
 * for a handle without a directory touch no disk.
 */
#include "accounts/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velkin {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for one test or one table case and deletes it with everything in it at the
// end of the scope, so no people.csv is carried over from one case to the next.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string; after the call it holds the real folder name, which is then kept as the path.
        std::string pattern = (fs::temp_directory_path() / "velkin-dir-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
    }
    ~TempFolder() {
        // With an error code remove_all reports a file system failure instead of throwing it; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Replaces the whole file. Binary mode writes "\r\n" and the byte-order mark as given, and the
// stream is closed on return, so a setModTime that follows is not undone by a late write. Writing
// moves the modification time to now, so set the time after it, not before.
void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Gives the file a modification time of its own, so tests never depend on the clock's grain.
void setModTime(const fs::path& path, time_t seconds) {
    // The first entry is the access time and the second the modification time; both are whole
    // seconds.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed ASSERT leaves only this helper: the test is marked as failed but carries on after
    // the call.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Opens a file that must be readable. The error's message is built only when the check fails, so
// an absent error is not dereferenced. EXPECT is used because ASSERT cannot return from a function
// that gives back a value.
Directory openOk(const fs::path& path) {
    auto [dir, err] = OpenDirectory(path, DirFile::required);
    EXPECT_FALSE(err.has_value()) << err->message();
    return dir;
}

// Each case is one file text with the look-ups it must satisfy; an expected empty name means "not
// found".
TEST(DirectoryFile, RowsGiveNamesByTheFileRules) {
    struct Lookup {
        std::string key;
        std::string name;
    };
    struct Case {
        const char* name;
        std::string text;
        size_t count;
        std::vector<Lookup> byAddress;  // Name
        std::vector<Lookup> byLocal;    // ByLocal
    };
    const Case cases[] = {
        {"header, spaced row, single field",
         "email,name\n  Alice.Smith@Example.ORG  ,  Alice Smith  \nlonely@example.org\n", 1,
         {{"alice.smith@example.org", "Alice Smith"}, {"lonely@example.org", ""},
          {"email", ""}},
         {{"alice.smith", "Alice Smith"}}},
        {"no name or no at sign",
         "bob@example.org,\ncarol@example.org,   \nnoat.example.org,Dan\nerin@example.org,Erin\n",
         1,
         {{"bob@example.org", ""}, {"carol@example.org", ""}, {"noat.example.org", ""},
          {"erin@example.org", "Erin"}},
         {{"erin", "Erin"}, {"noat.example.org", ""}}},
        {"later row wins and the address counts twice",
         "ann@example.org,Ann Old\nann@example.org,Ann New\n", 1,
         {{"ann@example.org", "Ann New"}},
         {{"ann", ""}}},
        {"one local part on two domains",
         "sam@work.example,Sam Work\nsam@home.example,Sam Home\n", 2,
         {{"sam@work.example", "Sam Work"}, {"sam@home.example", "Sam Home"}},
         {{"sam", ""}}},
        {"byte-order mark, crlf, quotes, extra fields",
         "\xEF\xBB\xBF" "zoe@example.org,Zoë\r\n"
         "\"quinn@example.org\", \"Quinn, \"\"Q\"\" Jones\",ignored,more\r\n"
         "pat@example.org,\"Pat\nSecond Line\"\r\n",
         3,
         {{"zoe@example.org", "Zoë"}, {"quinn@example.org", "Quinn, \"Q\" Jones"},
          {"pat@example.org", "Pat\nSecond Line"}},
         {{"zoe", "Zoë"}, {"QUINN", "Quinn, \"Q\" Jones"}}},
        {"look-ups lower the case and drop the resource",
         "max@example.org,Max\n", 1,
         {{"MAX@Example.org/phone", "Max"}, {"max@example.org/a/b", "Max"},
          {" max@example.org", ""}},
         {{"Max", "Max"}}},
        {"unicode upper case in the address",
         "ÉMILE@EXAMPLE.ORG,Émile\n", 1,
         {{"émile@example.org", "Émile"}, {"ÉMILE@example.org", "Émile"}},
         {{"émile", "Émile"}}},
        {"empty file", "", 0, {{"a@b", ""}}, {{"a", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        fs::path file = tmp.path() / "people.csv";
        writeFile(file, c.text);
        Directory dir = openOk(file);
        EXPECT_EQ(dir.Count(), c.count);
        // Opening counts as the first successful read, even for an empty file with no people in
        // it.
        EXPECT_EQ(dir.Version(), 1u);
        EXPECT_EQ(dir.Path(), file.string());
        for (const auto& l : c.byAddress) EXPECT_EQ(dir.Name(l.key), l.name) << l.key;
        for (const auto& l : c.byLocal) EXPECT_EQ(dir.ByLocal(l.key), l.name) << l.key;
    }
}

// Each text is tried twice: as the first content of a new directory, and as the replacement of a
// good file. The first two cases have a good row before the broken one, which must not be kept
// either.
TEST(DirectoryFile, MalformedFileIsRejectedWhole) {
    const std::pair<const char*, std::string> cases[] = {
        {"unbalanced quote", "a@example.org,A\nb@example.org,\"B\nc@example.org,C\n"},
        {"bare quote", "a@example.org,A\nb@example.org,Bo\"b\n"},
        {"text after a closing quote", "a@example.org,\"A\"x\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TempFolder tmp;
        fs::path file = tmp.path() / "people.csv";

        writeFile(file, text);
        // The optional mode forgives only a missing file; a file that exists but does not parse
        // still returns its error.
        auto [dir, err] = OpenDirectory(file, DirFile::optional);
        ASSERT_TRUE(err.has_value());
        EXPECT_NE(err->message().find("parse error on line"), std::string::npos) << err->message();
        EXPECT_EQ(dir.Count(), 0u);
        EXPECT_EQ(dir.Version(), 0u);
        EXPECT_EQ(dir.Path(), file.string());

        // A good file first, then the broken one: the good contents stay.
        writeFile(file, "a@example.org,A\n");
        // No read has succeeded yet, so Refresh would read at any time; the fixed 1000 matters for
        // the next step, where 2000 must differ from it.
        setModTime(file, 1000);
        ASSERT_TRUE(dir.Refresh());
        writeFile(file, text);
        setModTime(file, 2000);
        // The new time makes Refresh try the file, and the parse failure makes it answer false.
        // Name, count and version are still those of the read at 1000.
        EXPECT_FALSE(dir.Refresh());
        EXPECT_EQ(dir.Name("a@example.org"), "A");
        EXPECT_EQ(dir.Count(), 1u);
        EXPECT_EQ(dir.Version(), 1u);
    }
}

// Three ways to open without a file to read, and how the mode and the path decide between an error
// and a quiet empty directory.
TEST(DirectoryOpen, PathAndMissingFile) {
    TempFolder tmp;
    fs::path missing = tmp.path() / "people.csv";

    {
        SCOPED_TRACE("empty path");
        auto [dir, err] = OpenDirectory("", DirFile::required);
        EXPECT_FALSE(err.has_value());
        // A directory opened with an empty path is still a directory, so the handle is true,
        // unlike a default-constructed one.
        EXPECT_TRUE(dir);
        EXPECT_EQ(dir.Path(), "");
        EXPECT_FALSE(dir.Refresh());
        EXPECT_EQ(dir.Version(), 0u);
    }
    {
        SCOPED_TRACE("required and missing");
        auto [dir, err] = OpenDirectory(missing, DirFile::required);
        ASSERT_TRUE(err.has_value());
        // Callers can tell a missing file by its code, and the message must name the path for the
        // log.
        EXPECT_TRUE(err->is(ErrorCode::notFound));
        EXPECT_NE(err->message().find(missing.string()), std::string::npos) << err->message();
        EXPECT_EQ(dir.Path(), missing.string());
        EXPECT_EQ(dir.Count(), 0u);
    }
    {
        SCOPED_TRACE("optional and missing, then the file appears");
        auto [dir, err] = OpenDirectory(missing, DirFile::optional);
        EXPECT_FALSE(err.has_value());
        EXPECT_EQ(dir.Path(), missing.string());
        EXPECT_FALSE(dir.Refresh());
        writeFile(missing, "amy@example.org,Amy\n");
        // No modification time needs setting here: without an earlier good read the file is read
        // as soon as it exists. The second Refresh below then sees the same time and does nothing.
        EXPECT_TRUE(dir.Refresh());
        EXPECT_EQ(dir.Name("amy@example.org"), "Amy");
        EXPECT_EQ(dir.Version(), 1u);
        EXPECT_FALSE(dir.Refresh());
    }
}

// One file taken through a chain of states. Each step relies on the time stored by the last good
// read, so the steps cannot be reordered.
TEST(DirectoryRefresh, FollowsTheModificationTime) {
    TempFolder tmp;
    fs::path file = tmp.path() / "people.csv";
    writeFile(file, "kim@example.org,Kim\n");
    setModTime(file, 1000);
    Directory dir = openOk(file);
    Directory copy = dir;  // handles share one list

    EXPECT_FALSE(dir.Refresh()) << "unchanged file";
    EXPECT_EQ(dir.Version(), 1u);

    setModTime(file, 1001);  // touched, same bytes
    // Only the time is compared, not the bytes, so the same content is read again and the version
    // goes from 1 to 2, visible through the copy as well.
    EXPECT_TRUE(dir.Refresh());
    EXPECT_EQ(copy.Version(), 2u);

    writeFile(file, "kim@example.org,Kim Lee\nlou@example.org,Lou\n");
    setModTime(file, 1002);
    EXPECT_TRUE(copy.Refresh());
    EXPECT_EQ(dir.Name("kim@example.org"), "Kim Lee");
    EXPECT_EQ(dir.Count(), 2u);
    EXPECT_EQ(dir.Version(), 3u);

    fs::remove(file);
    // The removal neither empties the list nor forgets the stored time 1002, which the next step
    // depends on.
    EXPECT_FALSE(dir.Refresh()) << "a file that cannot be examined";
    EXPECT_EQ(dir.Count(), 2u);

    writeFile(file, "lou@example.org,Lou\n");
    setModTime(file, 1002);  // same time as the last good read: not read again
    EXPECT_FALSE(dir.Refresh());
    setModTime(file, 1003);
    // The new list replaces the old one and is not merged into it: Kim is gone and the count falls
    // from 2 to 1.
    EXPECT_TRUE(dir.Refresh());
    EXPECT_EQ(dir.Count(), 1u);
}

TEST(DirectoryRefresh, DefaultFileThatCannotBeReadIsReadOnceItCan) {
    TempFolder tmp;
    fs::path file = tmp.path() / "people.csv";

    // A folder in the file's place cannot be read, even by root.
    fs::create_directory(file);
    // The path exists, so this is not the missing file that the optional mode excuses, and the
    // error is returned.
    auto [dir, err] = OpenDirectory(file, DirFile::optional);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(dir.Path(), file.string());
    // Asked twice to show that a failed read is not remembered as a good one: the directory must
    // still be willing to read when a real file takes the folder's place.
    EXPECT_FALSE(dir.Refresh());
    EXPECT_FALSE(dir.Refresh());

    fs::remove(file);
    writeFile(file, "ned@example.org,Ned\n");
    EXPECT_TRUE(dir.Refresh());
    EXPECT_EQ(dir.Name("ned@example.org"), "Ned");
    EXPECT_EQ(dir.Version(), 1u);
}

TEST(DirectoryRefresh, UnreadableFileRetriedWithoutTimeChange) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    TempFolder tmp;
    fs::path file = tmp.path() / "people.csv";
    writeFile(file, "ola@example.org,Ola\n");
    setModTime(file, 1000);
    // Mode 0 forbids reading but leaves the modification time at 1000. The temporary folder can
    // still be deleted, since removing a file needs rights on its folder and not on the file.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    auto [dir, err] = OpenDirectory(file, DirFile::optional);
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(dir.Refresh());
    // Making it readable changes no modification time; a directory never read still tries.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(dir.Refresh());
    EXPECT_EQ(dir.Name("ola@example.org"), "Ola");
}

// Search over 22 people: 20 on team.example and two on other.example whose spelling tests the case
// rules.
TEST(DirectorySearch, MatchesAddressOrNameSortedByName) {
    TempFolder tmp;
    fs::path file = tmp.path() / "people.csv";
    std::string text;
    // 20 people whose names sort in the reverse of their file order.
    for (int i = 0; i < 20; ++i) {
        // user0 is "Member T" and user19 is "Member A", so sorting by name turns the file order
        // round.
        text += fmt::format("user{}@team.example,Member {}\n", i, char('T' - i));
    }
    text += "ALEX@other.example,Zed Teamster\n";
    // The small "b" matters: compared as raw bytes "Zed Teamster" would come before "beatrice",
    // but by lower-cased name beatrice is first.
    text += "bea@other.example,beatrice\n";
    writeFile(file, text);
    Directory dir = openOk(file);

    struct Case {
        const char* name;
        std::string query;
        size_t limit;
        std::vector<std::string> jids;
    };
    // The query "team.example" matches 20 people and the limit keeps 8, Member A to Member H,
    // which are user19 down to user12. Cutting before sorting would return others. "  t " is
    // trimmed to one byte before its length is checked, so it finds nothing.
    const Case cases[] = {
        {"one letter", "t", 8, {}},
        {"blanks around one letter", "  t ", 8, {}},
        {"limit keeps the first by name", "team.example", 8,
         {"user19@team.example", "user18@team.example", "user17@team.example",
          "user16@team.example", "user15@team.example", "user14@team.example",
          "user13@team.example", "user12@team.example"}},
        {"name match ignores case", "  TEAMSTER ", 8, {"alex@other.example"}},
        {"address or name", "bea", 8, {"bea@other.example"}},
        {"address stored lower case", "alex@", 8, {"alex@other.example"}},
        {"order by lower-case name", "other.example", 8,
         {"bea@other.example", "alex@other.example"}},
        {"limit zero", "team", 0, {}},
        {"nothing", "nobody", 8, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const DirEntry& e : dir.Search(c.query, c.limit)) got.push_back(e.JID);
        EXPECT_EQ(got, c.jids);
    }
    // The address comes back in lower case, but the name keeps the spelling of the file although
    // it was matched without regard to case.
    auto one = dir.Search("zed", 8);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (DirEntry{"alex@other.example", "Zed Teamster"}));
    // The 20 addresses on team.example plus "Zed Teamster", matched by name; beatrice matches in
    // neither field.
    EXPECT_EQ(dir.Search("team", 100).size(), 21u);
}

TEST(DirEntryJson, KeysAndEscapes) {
    EXPECT_EQ(toJsonText(std::vector<DirEntry>{{"a@example.org", "Ann <A&B>"}, {"b@x", ""}}),
              R"([{"jid":"a@example.org","name":"Ann \u003cA\u0026B\u003e"},)"
              R"({"jid":"b@x","name":""}])");
}

// "JID" and "Name" stand for the lower-case keys and "extra" is skipped. A row without an address
// is still decoded, with an empty JID, so whoever uses the rows has to check for that.
TEST(DirEntryJson, ReadsAnUploadBody) {
    std::vector<DirEntry> rows;
    auto ok = decodeJson(R"([{"JID":"a@example.org","Name":"Ann","extra":1},{"name":"No Jid"}])",
                         rows);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(rows, (std::vector<DirEntry>{{"a@example.org", "Ann"}, {"", "No Jid"}}));
    // A value of the wrong type fails the decoding; the number is not turned into text.
    EXPECT_FALSE(decodeJson(R"([{"jid":5}])", rows).has_value());
}

// A default-constructed handle has no state behind it, so each call here must answer without
// reaching for one.
TEST(DirectoryHandle, NoDirectoryAnswersEmpty) {
    Directory none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Path(), "");
    EXPECT_FALSE(none.Refresh());
    EXPECT_EQ(none.Version(), 0u);
    EXPECT_EQ(none.Name("a@b"), "");
    EXPECT_EQ(none.ByLocal("a"), "");
    EXPECT_TRUE(none.Search("ab", 8).empty());
    EXPECT_EQ(none.Count(), 0u);
}

}  // namespace
}  // namespace velkin
