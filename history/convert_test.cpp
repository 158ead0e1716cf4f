/*
 * Runs conversions on small stores in temporary folders and checks the result both through the
 * open store and by looking at the files. The helpers fill a store with a fixed set of records and
 * return sorted listings, so that states before and after can be compared whole. The tests cover a
 * round trip, appending after the key has changed, refusals that must leave the old store as it
 * was, leftovers of interrupted work, and old files that resist deletion. Several reopen the
 * folder with a second store object, since the one that converted could be right in memory only.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "history/records.h"
#include "history/test_support.h"
#include "platform/files.h"

namespace velkin {
namespace {

using testing::bodies;
using testing::Immutable;
using testing::msgAt;
using testing::passphrase;
using testing::StoreFixture;

const std::string acct = "a1";

// Sorted because a directory iterator gives no particular order, and the tests compare whole
// lists.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> logFiles(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& name : entries(dir)) {
        if (name.ends_with(".log")) out.push_back(name);
    }
    return out;
}

// Counts whole frames without opening their payloads, so it works on sealed files without the key.
// The file must exist, as the result of reading it is used unchecked.
std::size_t frameCount(const fs::path& file) { return scanFrames(*readFile(file)).frames.size(); }

const std::vector<std::string> people = {"bob@example.org", "carol@example.org", "dave@example.org"};

// Gives each person three messages and a patch. For the first person the messages have UIDs u00,
// u01 and u02, and the patch edits u01. With the identity record that makes five frames a file.
void fill(History& h) {
    for (std::size_t i = 0; i < people.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            h.Append(acct, people[i], "chat", people[i], msgAt(fmt::format("{}-{}", i, k), k, "", fmt::format("u{}{}", i, k)));
        }
        h.AppendPatch(acct, people[i], "chat", people[i],
                      MsgPatch{.UID = fmt::format("u{}1", i), .Body = "edited", .Edited = true, .Deleted = false,
                               .Reactions = {}, .Status = ""});
    }
}

// The messages as a reader sees them, with patches applied, so a patch lost in conversion shows up
// as a difference.
std::vector<std::vector<Msg>> everything(History& h) {
    std::vector<std::vector<Msg>> all;
    for (const auto& p : people) all.push_back(h.All(acct, p));
    return all;
}

TEST(HistoryConvert, BothWaysKeepEveryRecord) {
    StoreFixture f;
    auto h = f.openPlain();
    fill(*h);
    // Makes the store write its list of forgotten messages, a file the conversion has to carry
    // over as it is.
    ASSERT_TRUE(h->Forget(acct, "erin@example.org", [] {
        Msg m;
        m.ID = "gone";
        return m;
    }()).result);
    const auto before = everything(*h);
    const auto plainNames = logFiles(f.dir());
    ASSERT_EQ(plainNames.size(), 3u);
    const std::string forgotten = *readFile(f.dir() / "forgotten.json");

    ASSERT_TRUE(h->Convert(StorageMode::encrypted, passphrase, Remembering::allowed));
    EXPECT_EQ(h->Status(), HistStatus({true, true, true, true, true, true}));
    const auto sealedNames = logFiles(f.dir());
    ASSERT_EQ(sealedNames.size(), 3u);
    for (const auto& n : sealedNames) {
        // Sealed files are named after the key, so no plain name may survive; one that did would
        // be a file left unconverted.
        EXPECT_EQ(std::find(plainNames.begin(), plainNames.end(), n), plainNames.end());
        EXPECT_EQ(frameCount(f.dir() / n), 5u);  // meta, three messages and the patch
    }
    EXPECT_EQ(everything(*h), before);
    // Compared as raw bytes: this file is copied, not encoded again.
    EXPECT_EQ(*readFile(f.dir() / "forgotten.json"), forgotten);
    EXPECT_FALSE(fs::exists(f.data / "history.migration-new"));
    EXPECT_FALSE(fs::exists(f.data / "history.migration-old"));

    // After a restart the remembered new key opens it, and the forgotten list still holds.
    auto again = f.open();
    EXPECT_TRUE(again->Status().unlocked);
    EXPECT_EQ(everything(*again), before);
    Msg copy;
    copy.ID = "gone";
    EXPECT_TRUE(again->Forgotten(acct, copy));

    // Switched off before converting back, to see that the setting reaches the new metadata.
    ASSERT_TRUE(again->SetEnabled(false));
    ASSERT_TRUE(again->Convert(StorageMode::plain, "", Remembering::notAllowed));
    EXPECT_EQ(again->Status(), HistStatus({true, false, false, true, false, false}));
    // Back in plain mode the very same names are expected, so a plain name may depend on the
    // conversation but not on anything made anew by a conversion.
    EXPECT_EQ(logFiles(f.dir()), plainNames);
    // The remembered key is gone although this call allowed no remembering: that argument governs
    // storing the new key, not removing the old one.
    EXPECT_EQ(f.credentials->size(), 0u);
    ASSERT_TRUE(again->SetEnabled(true));
    EXPECT_EQ(everything(*again), before);
}

// The store names a conversation's file after its key: once the key changes (a conversion
// either way, a lock and unlock), what is appended goes to the file of the new name, which a
// fresh start finds.
TEST(HistoryConvert, AppendsAfterAKeyChangeGoToTheFileOfTheNewName) {
    // The first store object stays open through each key change, so a file name it kept from
    // before would show up as a second record file.
    StoreFixture f;
    const std::string bob = people[0];
    auto h = f.openPlain();
    h->Append(acct, bob, "chat", bob, msgAt("one", 1, "", "u1"));
    ASSERT_TRUE(h->Convert(StorageMode::encrypted, passphrase, Remembering::allowed));
    h->Append(acct, bob, "chat", bob, msgAt("two", 2, "", "u2"));
    h->Lock();
    // A locked store has no key to write with, so the message is held. It is expected between
    // "two" and "four" once the store is unlocked.
    EXPECT_EQ(h->Append(acct, bob, "chat", bob, msgAt("three", 3, "", "u3")), History::Stored::held);
    ASSERT_TRUE(h->Unlock(passphrase));
    h->Append(acct, bob, "chat", bob, msgAt("four", 4, "", "u4"));
    EXPECT_EQ(logFiles(f.dir()).size(), 1u);
    // Opens without a passphrase, because the conversion was allowed to remember the key.
    auto again = f.open();
    EXPECT_EQ(bodies(again->All(acct, bob)), (std::vector<std::string>{"one", "two", "three", "four"}));

    ASSERT_TRUE(h->Convert(StorageMode::plain, "", Remembering::notAllowed));
    h->Append(acct, bob, "chat", bob, msgAt("five", 5, "", "u5"));
    EXPECT_EQ(logFiles(f.dir()).size(), 1u);
    auto plainAgain = f.open();
    EXPECT_EQ(bodies(plainAgain->All(acct, bob)), (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

// Each case prepares one obstacle in a fresh plain store, tries to convert it, and expects an
// exact error with the store untouched. A null arrange means the arguments alone are the obstacle.
TEST(HistoryConvert, Refusals) {
    struct Case {
        const char* name;
        std::function<void(StoreFixture&, History&)> arrange;
        StorageMode to;
        std::string_view pass;
        std::string error;
    };
    auto write = [](StoreFixture& f, const std::string& name, const std::string& data) {
        ASSERT_TRUE(writeFile(f.dir() / name, data));
    };
    // Wraps the text in a frame as the store would, so that a case can be broken in its records
    // while its framing stays sound.
    auto frame = [](std::string_view json) { return buildFrame(asBytes(json)); };
    const std::string meta = R"({"t":"meta","acct":"a1","jid":"x@example.org"})";
    const std::string msg = R"({"t":"msg","msg":{"body":"hi"}})";
    // Any name ending in .log is read as a record file, and the conversation is taken from the
    // records inside, so this made-up name is enough to reach the checks.
    const std::string bad = std::string(40, 'f') + ".log";
    const std::string convert = "cannot convert " + bad + ": ";
    const Case cases[] = {
        {"short passphrase", nullptr, StorageMode::encrypted, "ninechars", "passphrase must be at least 10 characters"},
        {"same mode", nullptr, StorageMode::plain, "", "history already uses that storage mode"},
        {"unknown file", [&](StoreFixture& f, History&) { write(f, "notes.txt", "x"); }, StorageMode::encrypted,
         passphrase, "unexpected history file notes.txt; original store kept"},
        {"a folder", [](StoreFixture& f, History&) { fs::create_directory(f.dir() / "sub.log"); },
         StorageMode::encrypted, passphrase, "unexpected history file sub.log; original store kept"},
        {"zero length", [&](StoreFixture& f, History&) { write(f, bad, frame(meta) + std::string(4, '\0')); },
         StorageMode::encrypted, passphrase, convert + "invalid record size"},
        {"no identity first", [&](StoreFixture& f, History&) { write(f, bad, frame(msg) + frame(meta)); },
         StorageMode::encrypted, passphrase, convert + "invalid conversation identity"},
        {"no identity at all", [&](StoreFixture& f, History&) { write(f, bad, frame(msg)); }, StorageMode::encrypted,
         passphrase, convert + "missing conversation identity"},
        {"empty file", [&](StoreFixture& f, History&) { write(f, bad, ""); }, StorageMode::encrypted, passphrase,
         convert + "missing conversation identity"},
        {"second identity", [&](StoreFixture& f, History&) { write(f, bad, frame(meta) + frame(meta)); },
         StorageMode::encrypted, passphrase, convert + "invalid conversation identity"},
        {"identity without jid", [&](StoreFixture& f, History&) { write(f, bad, frame(R"({"t":"meta","acct":"a"})")); },
         StorageMode::encrypted, passphrase, convert + "invalid conversation identity"},
        {"message record without message",
         [&](StoreFixture& f, History&) { write(f, bad, frame(meta) + frame(R"({"t":"msg"})")); },
         StorageMode::encrypted, passphrase, convert + "missing message"},
        {"patch record without patch",
         [&](StoreFixture& f, History&) { write(f, bad, frame(meta) + frame(R"({"t":"patch"})")); },
         StorageMode::encrypted, passphrase, convert + "missing patch"},
        {"unknown kind", [&](StoreFixture& f, History&) { write(f, bad, frame(meta) + frame(R"({"t":"note"})")); },
         StorageMode::encrypted, passphrase, convert + "unknown history record type"},
        {"not JSON", [&](StoreFixture& f, History&) { write(f, bad, frame(meta) + frame("{")); },
         StorageMode::encrypted, passphrase, convert + "unexpected EOF"},
        {"two files of one conversation",
         [&](StoreFixture& f, History& h) {
             h.Append(acct, "x@example.org", "chat", "X", msgAt("hi", 1));
             // The store already holds Bob's file, so the first name may be his or the new one.
             // Either will do: its copy carries the same identity under another name.
             const std::string name = logFiles(f.dir())[0];
             fs::copy_file(f.dir() / name, f.dir() / bad);
         },
         StorageMode::encrypted, passphrase, "duplicate conversation file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        auto h = f.openPlain();
        h->Append(acct, "bob@example.org", "chat", "Bob", msgAt("kept", 1));
        if (c.arrange) c.arrange(f, *h);
        // Listed after the obstacle is in place, so the check below also demands that the
        // offending file is still there.
        const auto before = entries(f.dir());
        auto r = h->Convert(c.to, c.pass, Remembering::notAllowed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(entries(f.dir()), before);
        // Neither the half-built copy nor a moved-away store may remain beside the folder.
        EXPECT_EQ(entries(f.data.path()), std::vector<std::string>{"history"});
        EXPECT_FALSE(h->Status().encrypted);
        // Read through the same object, which must still be working with the old metadata and key.
        EXPECT_EQ(bodies(h->All(acct, "bob@example.org")), std::vector<std::string>{"kept"});
    }

    // A locked store and one never set up are refused alike, before any file is touched: neither
    // can read its records.
    StoreFixture locked;
    auto l = locked.openSealed();
    l->Lock();
    auto r = l->Convert(StorageMode::plain, "", Remembering::notAllowed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unlock history before changing its storage mode");
    StoreFixture none;
    EXPECT_EQ(none.open()->Convert(StorageMode::plain, "", Remembering::notAllowed).error().message(),
              "unlock history before changing its storage mode");
}

// Puts three traces of interrupted writes into one store: two temporary files and a frame cut
// short. Conversion clears the first two by name before it lists the folder, where they would
// count as unexpected files, and drops the third while reading.
TEST(HistoryConvert, LeftoversOfRewritesAndTornTailsDoNotBlock) {
    StoreFixture f;
    auto h = f.openPlain();
    h->Append(acct, "bob@example.org", "chat", "Bob", msgAt("one", 1));
    h->Append(acct, "bob@example.org", "chat", "Bob", msgAt("two", 2));
    const std::string name = logFiles(f.dir())[0];
    ASSERT_TRUE(writeFile(f.dir() / (name + ".tmp"), "half a rewrite"));
    ASSERT_TRUE(writeFile(f.dir() / "meta.json.tmp", "{"));
    {
        // a crash in the middle of an append
        std::ofstream out(f.dir() / name, std::ios::app | std::ios::binary);
        // The length is given because the text begins with zero bytes, which would otherwise end
        // it at once. The header announces 64 bytes and only 5 follow.
        out << std::string("\0\0\0\x40{\"t\":", 9);
    }
    ASSERT_TRUE(h->Convert(StorageMode::encrypted, passphrase, Remembering::notAllowed));
    // The cut frame had never become a readable message, so losing it costs neither of the two
    // whole ones.
    EXPECT_EQ(bodies(h->All(acct, "bob@example.org")), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(logFiles(f.dir()).size(), 1u);
    EXPECT_EQ(entries(f.dir()).size(), 2u);  // meta.json and the record file
}

// Lays out the folders an interruption can leave and opens the store. The message in each folder
// names the folder it came from, so the one shown tells which store won. "new" is never expected:
// a copy not yet renamed does not count, even if it is whole.
TEST(HistoryConvert, RecoveryAtStart) {
    struct Case {
        const char* name;
        bool history, old, fresh;
        std::string expect;  // whose message the store shows afterwards
    };
    const Case cases[] = {
        {"only the old folder: the swap stopped between its renames", false, true, false, "old"},
        {"old folder beside the new store: the swap had completed", true, true, false, "current"},
        {"an unfinished copy beside the store", true, false, true, "current"},
        {"all three", true, true, true, "current"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        auto makeStore = [&](const fs::path& where, const std::string& body) {
            // Built in a fixture of its own and then copied, so the folder under test holds
            // nothing but what the case asks for. The store is closed before the copy is taken.
            StoreFixture scratch;
            auto h = scratch.openPlain();
            h->Append(acct, "bob@example.org", "chat", "Bob", msgAt(body, 1));
            h.reset();
            fs::copy(scratch.dir(), where, fs::copy_options::recursive);
        };
        if (c.history) makeStore(f.dir(), "current");
        if (c.old) makeStore(f.data / "history.migration-old", "old");
        if (c.fresh) makeStore(f.data / "history.migration-new", "new");
        // Opening is what triggers the recovery; nothing in this test calls it directly.
        auto h = f.open();
        EXPECT_EQ(entries(f.data.path()), std::vector<std::string>{"history"});
        EXPECT_EQ(bodies(h->All(acct, "bob@example.org")), std::vector<std::string>{c.expect});
    }
}

// An immutable file can be read, and the folder around it renamed, but it cannot be deleted. The
// conversion therefore gets through its swap and fails only at the last step.
TEST(HistoryConvert, OldFilesThatCannotBeRemoved) {
    StoreFixture f;
    auto h = f.openPlain();
    h->Append(acct, "bob@example.org", "chat", "Bob", msgAt("one", 1));
    // This file is chosen because it is copied by its bytes, so the conversion does not care what
    // it holds.
    ASSERT_TRUE(writeFile(f.dir() / "forgotten.json", "[]"));
    const fs::path old = f.data / "history.migration-old";
    if (!testing::setImmutable(f.dir() / "forgotten.json", true)) GTEST_SKIP() << "the file system cannot mark files immutable";
    auto r = h->Convert(StorageMode::encrypted, passphrase, Remembering::notAllowed);
    // The file moved with the old folder; let it go again.
    testing::setImmutable(old / "forgotten.json", false);
    ASSERT_FALSE(r);
    // Only the beginning is compared, since the rest is the system's own wording of the failure.
    EXPECT_EQ(r.error().message().rfind("history converted, but previous files remain in " + old.string() + ": ", 0), 0u)
        << r.error().message();
    // The conversion took effect all the same.
    EXPECT_TRUE(h->Status().encrypted);
    // Readable with the new key although an error was returned, so a caller must not take that
    // error to mean the old store is still in use.
    EXPECT_EQ(bodies(h->All(acct, "bob@example.org")), std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace velkin
