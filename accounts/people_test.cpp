/*
 * Exercises PeopleLists and validPeopleAccountID against real files in throw-away folders. The
 * list of an account such as "work" sits at people/work.csv below the data folder;
 * SetAccountPeople replaces or removes that file, and the look-ups read it through a cache that a
 * successful upload drops. Several tests therefore look something up before they change a file, so
 * that a stale answer can be told from a fresh one. They compare the bytes on disk as well as the
 * answers given, and the last test does so after several threads have uploaded at once.
 */
#include "accounts/people.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/csv.h"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// Owns one fresh folder for its lifetime. Declare it before the PeopleLists that uses it: locals
// are destroyed in reverse order, so the folder goes last.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and path_ can
        // only be taken from it after the call.
        std::string pattern = (fs::temp_directory_path() / "velkin-people-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload does not throw on a file system error; an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates missing parent folders and replaces what the file held. Binary mode keeps the bytes as
// given, so later comparisons are exact.
void writeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file reads as "", just like an empty one, so tests that care about the difference ask
// fs::exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only the nine permission bits are returned; the mask drops the file type. The struct starts
// zeroed, so a failed stat yields 0 besides the failed expectation.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(PeopleAccountID, Pattern) {
    // Both ends of the length range are here: 64 characters pass, 0 and 65 do not. The last id
    // gives its length, because without it the string would end at the NUL and become the valid
    // "a".
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {"Work_2-b", true},
        {std::string(64, 'x'), true},
        {"", false},
        {std::string(65, 'x'), false},
        {"a.b", false},
        {"a/b", false},
        {"..", false},
        {"a b", false},
        {"é", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [id, ok] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(validPeopleAccountID(id), ok);
    }
}

TEST(PeopleLists, BadAccountIdsNeverReachTheDisk) {
    TempFolder tmp;
    // Files that a careless path join would find.
    writeFile(tmp.path() / "people" / "a.b.csv", "x@example.org,X\n");
    // The id "../secret" joined to the people folder, with ".csv" added, would lead to exactly
    // this file.
    writeFile(tmp.path() / "secret.csv", "x@example.org,X\n");
    PeopleLists lists(tmp.path(), Directory());
    for (std::string_view id : {"a.b", "../secret", "", "a/b"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(lists.acctDir(id));
        EXPECT_EQ(lists.AccountPeopleCount(id), 0u);
        EXPECT_EQ(lists.nameInDirs(id, "x@example.org"), "");
        // Writing to a bad id has to be an error, while the look-ups above just answer as if the
        // account had no list.
        auto set = lists.SetAccountPeople(id, std::vector<DirEntry>{{"y@example.org", "Y"}});
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error().message(), "unknown account");
    }
    // Shows that the refused upload for "../secret" left the file outside the people folder
    // untouched.
    EXPECT_EQ(readFile(tmp.path() / "secret.csv"), "x@example.org,X\n");
}

// Each case replaces a seeded one-row list and compares the whole resulting file, so row order,
// header and quoting count too.
TEST(PeopleLists, SetAccountPeopleKeepsTheRowsTheRulesAllow) {
    const std::string longName(130, 'n');
    // The mark is added after the 120 kept characters, so a cut name is 121 characters long.
    const std::string cutName = std::string(120, 'n') + "…";
    std::string wide120 = std::string(100, 'a');
    for (int i = 0; i < 20; ++i) wide120 += "ë";  // 120 characters in 140 bytes
    struct Case {
        const char* name;
        std::vector<DirEntry> rows;
        std::string file;  // "" for no file
    };
    const Case cases[] = {
        {"empty list removes the file", {}, ""},
        {"nothing usable removes the file",
         {{"noat", "No At"}, {"x@example.org", "   "}, {"", "Nobody"}}, ""},
        {"address cut at the resource, trimmed, lowered; name trimmed",
         {{"  Ann@Example.ORG/phone  ", "  Ann Lee  "}},
         "email,name\nann@example.org,Ann Lee\n"},
        {"first row of an address wins",
         {{"bo@example.org", "Bo First"}, {"BO@example.org/x", "Bo Second"}},
         "email,name\nbo@example.org,Bo First\n"},
        {"long name cut to 120 characters",
         {{"long@example.org", longName}},
         "email,name\nlong@example.org," + cutName + "\n"},
        {"120 characters stay whole",
         {{"long@example.org", std::string(120, 'n')}},
         "email,name\nlong@example.org," + std::string(120, 'n') + "\n"},
        {"120 characters in more bytes stay whole",
         {{"zoe@example.org", wide120}},
         "email,name\nzoe@example.org," + wide120 + "\n"},
        {"121 characters in more bytes are cut",
         {{"zoe@example.org", wide120 + "ë"}},
         "email,name\nzoe@example.org," + wide120 + "…\n"},
        {"fields quoted where needed",
         {{"q@example.org", "Quinn, \"Q\""}, {"r@example.org", "Plain"}},
         "email,name\nq@example.org,\"Quinn, \"\"Q\"\"\"\nr@example.org,Plain\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        fs::path file = tmp.path() / "people" / "work.csv";
        writeFile(file, "old@example.org,Old\n");
        PeopleLists lists(tmp.path(), Directory());
        // Loads the old list into the cache; without this the look-ups after the upload would
        // prove nothing about dropping it. The seeded file has no header line, and its single row
        // still counts.
        EXPECT_EQ(lists.AccountPeopleCount("work"), 1u);

        auto kept = lists.SetAccountPeople("work", c.rows);
        ASSERT_TRUE(kept.has_value()) << kept.error().message();
        // The new text goes through this temporary name, which must be gone once the upload has
        // succeeded.
        EXPECT_FALSE(fs::exists(tmp.path() / "people" / "work.csv.tmp"));
        // With no usable row left the upload still succeeds, keeps 0 rows and deletes the file, so
        // the account has no list at all instead of an empty one.
        if (c.file.empty()) {
            EXPECT_EQ(*kept, 0u);
            EXPECT_FALSE(fs::exists(file));
            EXPECT_FALSE(lists.acctDir("work"));
            continue;
        }
        EXPECT_EQ(readFile(file), c.file);
        // The cache was dropped: the next look-up reads the new file.
        EXPECT_EQ(lists.AccountPeopleCount("work"), *kept);
        // An upload replaces the list and does not merge into it, so the old address is unknown
        // now.
        EXPECT_EQ(lists.nameInDirs("work", "old@example.org"), "");
    }
}

TEST(PeopleLists, FilesAreWrittenPrivately) {
    TempFolder tmp;
    // This folder does not exist yet, so the upload has to create it together with the people
    // folder inside.
    fs::path data = tmp.path() / "data";
    mode_t saved = ::umask(0);  // the modes must not depend on the umask
    PeopleLists lists(data, Directory());
    auto kept = lists.SetAccountPeople("home", std::vector<DirEntry>{{"a@example.org", "A"}});
    ::umask(saved);
    // The umask belongs to the whole process, so it was put back before this check: a failing
    // ASSERT returns at once and would leave it at 0 for later tests.
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    EXPECT_EQ(modeOf(data / "people"), 0700u);
    EXPECT_EQ(modeOf(data / "people" / "home.csv"), 0600u);
    EXPECT_EQ(lists.fileFor("home"), data / "people" / "home.csv");

    // An existing file keeps 0600 across a replacement even from a stale, wider temp file.
    writeFile(data / "people" / "home.csv.tmp", "junk");
    ::chmod((data / "people" / "home.csv.tmp").c_str(), 0644);
    ASSERT_TRUE(lists.SetAccountPeople("home", std::vector<DirEntry>{{"b@example.org", "B"}}));
    EXPECT_EQ(modeOf(data / "people" / "home.csv"), 0600u);
    // Also shows that the "junk" in the leftover temporary file was overwritten and not appended
    // to.
    EXPECT_EQ(readFile(data / "people" / "home.csv"), "email,name\nb@example.org,B\n");
}

TEST(PeopleLists, FailuresLeaveTheOldList) {
    TempFolder tmp;
    fs::path file = tmp.path() / "people" / "work.csv";
    writeFile(file, "old@example.org,Old\n");
    PeopleLists lists(tmp.path(), Directory());
    // Puts the old list in the cache, so the checks after the failures cover the cached answer as
    // well as the file.
    ASSERT_EQ(lists.nameInDirs("work", "old@example.org"), "Old");

    {
        SCOPED_TRACE("too many rows");
        // The limit applies to the rows as sent. These all share one address and would shrink to a
        // single entry, yet one row too many is refused.
        std::vector<DirEntry> rows(maxAccountPeople + 1, DirEntry{"n@example.org", "N"});
        auto kept = lists.SetAccountPeople("work", rows);
        ASSERT_FALSE(kept.has_value());
        EXPECT_EQ(kept.error().message(), "that list is too long");
    }
    {
        SCOPED_TRACE("temporary file cannot be made");
        // A folder standing at the temporary name cannot be opened as a file for writing, which
        // forces a failure before work.csv is replaced.
        fs::create_directory(tmp.path() / "people" / "work.csv.tmp");
        auto kept = lists.SetAccountPeople("work", std::vector<DirEntry>{{"n@example.org", "N"}});
        ASSERT_FALSE(kept.has_value());
        EXPECT_NE(kept.error().message().find("work.csv.tmp"), std::string::npos)
            << kept.error().message();
        // Clears the obstacle, or the upload that should succeed further down would fail too.
        fs::remove(tmp.path() / "people" / "work.csv.tmp");
    }
    {
        SCOPED_TRACE("the file to remove is a folder with contents");
        TempFolder other;
        // Here work.csv is itself a folder, made as the parent of "inside". An empty upload asks
        // for its removal, and a plain remove refuses a folder that is not empty.
        writeFile(other.path() / "people" / "work.csv" / "inside", "x");
        PeopleLists blocked(other.path(), Directory());
        auto kept = blocked.SetAccountPeople("work", {});
        EXPECT_FALSE(kept.has_value());
    }
    EXPECT_EQ(readFile(file), "old@example.org,Old\n");
    EXPECT_EQ(lists.nameInDirs("work", "old@example.org"), "Old");

    auto ok = lists.SetAccountPeople("work", std::vector<DirEntry>{{"n@example.org", "N"}});
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(*ok, 1u);
    EXPECT_EQ(lists.nameInDirs("work", "n@example.org"), "N");
    // Exactly the limit is allowed.
    auto full = lists.SetAccountPeople(
        "work", std::vector<DirEntry>(maxAccountPeople, DirEntry{"m@example.org", "M"}));
    ASSERT_TRUE(full.has_value()) << full.error().message();
    // The full-size upload passes the limit check first and then collapses to one entry, as its
    // rows are all the same.
    EXPECT_EQ(*full, 1u);
}

TEST(PeopleLists, ListsAreReadOnceAndKept) {
    TempFolder tmp;
    fs::path people = tmp.path() / "people";
    writeFile(people / "work.csv", "kay@example.org,Kay\n");
    // The quote is opened and not closed, so the file exists but cannot be parsed as CSV.
    writeFile(people / "broken.csv", "kay@example.org,\"Kay\n");
    PeopleLists lists(tmp.path(), Directory());

    Directory work = lists.acctDir("work");
    ASSERT_TRUE(work);
    EXPECT_EQ(work.Count(), 1u);
    EXPECT_EQ(work.Path(), (people / "work.csv").string());

    Directory broken = lists.acctDir("broken");
    EXPECT_TRUE(broken) << "an unreadable list is an empty list, not none";
    EXPECT_EQ(broken.Count(), 0u);

    // Besides checking the answer, this look-up makes the lists remember that "home" has none,
    // which the second half relies on.
    EXPECT_FALSE(lists.acctDir("home"));

    // The file is not watched, and "none" is remembered too.
    writeFile(people / "work.csv", "kay@example.org,Kay New\nlee@example.org,Lee\n");
    writeFile(people / "home.csv", "kay@example.org,Kay Home\n");
    // The file has two rows by now; 1 is the count from the first read.
    EXPECT_EQ(lists.AccountPeopleCount("work"), 1u);
    EXPECT_EQ(lists.nameInDirs("work", "kay@example.org"), "Kay");
    EXPECT_FALSE(lists.acctDir("home"));
    // A refresh asked of a cached list is the caller's business; the lists never do it.
    EXPECT_EQ(lists.acctDir("work").Version(), 1u);
}

TEST(PeopleLists, AccountListFirstThenGlobal) {
    TempFolder tmp;
    // Kay is in both lists, Mo only here and Uma only in the account's. The two entries for "sol"
    // have different domains, so they clash by local part but not by address.
    writeFile(tmp.path() / "global.csv",
              "kay@example.org,Kay Global\nmo@example.org,Mo Global\nsol@a.example,Sol\n");
    writeFile(tmp.path() / "people" / "work.csv",
              "kay@example.org,Kay Work\nsol@b.example,Sol B\numa@example.org,Uma\n");
    auto [global, err] = OpenDirectory(tmp.path() / "global.csv", DirFile::required);
    ASSERT_FALSE(err.has_value());
    PeopleLists lists(tmp.path(), global);
    EXPECT_EQ(lists.global().Count(), 3u);

    struct Case {
        const char* name;
        std::string account;
        std::string key;
        std::string byJid;
        std::string byLocal;
    };
    // The first key carries a resource, which the look-up has to ignore to find Kay.
    const Case cases[] = {
        {"account list wins", "work", "kay@example.org/res", "Kay Work", ""},
        {"global fills in", "work", "mo@example.org", "Mo Global", ""},
        {"only in the account list", "work", "uma@example.org", "Uma", ""},
        {"account without a list", "home", "kay@example.org", "Kay Global", ""},
        {"invalid account uses the global one", "a.b", "kay@example.org", "Kay Global", ""},
        {"unknown everywhere", "work", "zz@example.org", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lists.nameInDirs(c.account, c.key), c.byJid);
    }
    struct LocalCase {
        std::string account;
        std::string local;
        std::string name;
    };
    const LocalCase locals[] = {
        {"work", "Uma", "Uma"},
        {"work", "sol", "Sol B"},    // once in each list: the account's answers
        {"home", "sol", "Sol"},
        {"work", "mo", "Mo Global"},
        {"work", "kay", "Kay Work"},
        {"home", "kay", "Kay Global"},
        {"work", "nobody", ""},
    };
    for (const auto& c : locals) {
        SCOPED_TRACE(c.account + " " + c.local);
        EXPECT_EQ(lists.localInDirs(c.account, c.local), c.name);
    }

    // With neither a global list nor a file for "home" there is nothing left to ask, and the
    // answer is an empty name.
    PeopleLists noGlobal(tmp.path(), Directory());
    EXPECT_EQ(noGlobal.nameInDirs("home", "kay@example.org"), "");
    EXPECT_EQ(noGlobal.localInDirs("home", "kay"), "");
}

TEST(PeopleLists, UploadsAtOnceLeaveOneWholeList) {
    TempFolder tmp;
    PeopleLists lists(tmp.path(), Directory());
    constexpr int writers = 6;
    constexpr int rounds = 8;
    // The writer's number is part of each address, so no two writers share a row, and each list
    // has exactly 300 distinct entries.
    auto listOf = [](int writer) {
        std::vector<DirEntry> rows;
        for (int i = 0; i < 300; ++i) {
            rows.push_back({fmt::format("p{}@w{}.example", i, writer),
                            fmt::format("Person {} of writer {}", i, writer)});
        }
        return rows;
    };
    {
        // A jthread joins when destroyed, so the closing brace of this block waits for all writers
        // before the file is read.
        std::vector<std::jthread> threads;
        for (int w = 0; w < writers; ++w) {
            // The writer number is copied because the loop changes w while threads run; what is
            // captured by reference outlives them.
            threads.emplace_back([&, w] {
                auto rows = listOf(w);
                for (int r = 0; r < rounds; ++r) {
                    auto kept = lists.SetAccountPeople("work", rows);
                    EXPECT_TRUE(kept.has_value() && *kept == rows.size());
                    (void)lists.AccountPeopleCount("work");
                }
            });
        }
    }
    auto records = readCsv(readFile(tmp.path() / "people" / "work.csv"));
    ASSERT_TRUE(records.has_value()) << records.error().message();
    // One header and 300 rows. A file cut short, or one with two uploads behind each other, would
    // give another count.
    ASSERT_EQ(records->size(), 301u);
    EXPECT_EQ(lists.AccountPeopleCount("work"), 300u);
}

}  // namespace
}  // namespace velkin
