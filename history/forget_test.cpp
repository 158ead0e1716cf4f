/*
 * Drives a store through Append, Forget and All, then checks both its answers and the files left
 * in the fixture's directory. Key digests are computed here a second time, so the tests pin the
 * format on disk. Plain stores show a removal at once. Sealed ones show that a forgetting made
 * after Lock takes effect at the next Unlock, also through a new store opened on the same
 * directory.
 */
#include <gtest/gtest.h>

#include "history/test_support.h"
#include "platform/files.h"
#include "platform/json_read.h"

namespace velkin {
namespace {

using testing::bodies;
using testing::msgAt;
using testing::passphrase;
using testing::StoreFixture;

const std::string acct = "a1";
const std::string bob = "bob@example.org";

// Mirrors the store's own key: SHA-256 over text such as "forget|a1|s1", cut to its first 16 bytes
// and written as 32 hex characters. Changing the prefix, the separators or the length in the store
// makes keys already on disk stop matching, and the comparisons below fail.
std::string forgetKey(std::string_view account, std::string_view id) {
    const Digest256 d = sha256(asBytes("forget|" + std::string(account) + "|" + std::string(id)));
    return hexEncode(std::span(d).first(16));
}

// A missing file gives an empty list, just like a file with no keys, so a test that cares about
// the difference must check for the file itself.
std::vector<std::string> forgottenOnDisk(const StoreFixture& f) {
    std::vector<std::string> keys;
    auto text = readFile(f.dir() / "forgotten.json");
    if (text) {
        EXPECT_TRUE(decodeJson(*text, keys));
    }
    return keys;
}

std::size_t logCount(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".log";
    return n;
}

// Replaces the three raw ids and leaves the uid alone, so a message can be matched by uid, by raw
// id or by both.
Msg withIds(Msg m, std::string id, std::string mid, std::string oid) {
    m.ID = std::move(id);
    m.MID = std::move(mid);
    m.OID = std::move(oid);
    return m;
}

TEST(HistoryForget, RemovesByUidOrAnyIdAcrossFields) {
    // The expected key count follows the non-empty raw ids of the forgotten message, whether or
    // not they match: "all three ids" removes two messages but records three keys, as "zz" is
    // remembered too.
    struct Case {
        const char* name;
        Msg forgotten;
        std::vector<std::string> left;
        std::size_t keys;
    };
    // Stored: "a" (uid u1, no ids), "b" (id s2), "c" (mid m3), "d" (oid o4).
    const Case cases[] = {
        {"uid only: removed, nothing remembered", msgAt("", 0, "", "u1"), {"b", "c", "d"}, 0},
        {"server id", withIds(msgAt("", 0), "s2", "", ""), {"a", "c", "d"}, 1},
        {"its stanza id named as origin id", withIds(msgAt("", 0), "", "", "m3"), {"a", "b", "d"}, 1},
        {"all three ids", withIds(msgAt("", 0), "o4", "s2", "zz"), {"a", "c"}, 3},
        {"nothing matches", withIds(msgAt("", 0, "", "u9"), "x", "", ""), {"a", "b", "c", "d"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, since keys and removals would otherwise carry over into the
        // next counts.
        StoreFixture f;
        auto h = f.openPlain();
        h->Append(acct, bob, "chat", "Bob", msgAt("a", 1, "", "u1"));
        h->Append(acct, bob, "chat", "Bob", withIds(msgAt("b", 2), "s2", "", ""));
        h->Append(acct, bob, "chat", "Bob", withIds(msgAt("c", 3), "", "m3", ""));
        h->Append(acct, bob, "chat", "Bob", withIds(msgAt("d", 4), "", "", "o4"));
        Removal r = h->Forget(acct, bob, c.forgotten);
        EXPECT_TRUE(r.result);
        EXPECT_EQ(r.count, 4 - c.left.size());
        EXPECT_EQ(bodies(h->All(acct, bob)), c.left);
        EXPECT_EQ(forgottenOnDisk(f).size(), c.keys);
        // With no raw ids Forget skips the save, so the uid-only case must not even create the
        // file.
        EXPECT_EQ(fs::exists(f.dir() / "forgotten.json"), c.keys > 0);
    }
}

TEST(HistoryForget, ArchiveCopiesStayOut) {
    StoreFixture f;
    auto h = f.openPlain();
    h->Append(acct, bob, "chat", "Bob", withIds(msgAt("secret", 1), "s1", "", "o1"));
    ASSERT_TRUE(h->Forget(acct, bob, withIds(msgAt("secret", 1), "s1", "", "o1")).result);
    std::vector<std::string> keys = {forgetKey("a1", "s1"), forgetKey("a1", "o1")};
    // The store writes its keys sorted by digest, which need not be the order of the ids.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(forgottenOnDisk(f), keys);
    // The key depends on the account and the value, not on the field.
    const Msg copy = withIds(msgAt("secret", 1), "", "o1", "");
    EXPECT_TRUE(h->Forgotten(acct, copy));
    EXPECT_FALSE(h->Forgotten("other account", copy));
    // The conversation is already empty here, so the next check rests on Append refusing the copy.
    h->Append(acct, bob, "chat", "Bob", copy);
    EXPECT_TRUE(h->All(acct, bob).empty());
    // The file went with its only message.
    EXPECT_EQ(logCount(f.dir()), 0u);

    // A restart answers from the file, also for a store that is not set up.
    StoreFixture g;
    ASSERT_TRUE(makeDirs(g.dir()));
    // Written before the first Forgotten call, because the store reads the file once and then
    // answers from memory.
    ASSERT_TRUE(writeFile(g.dir() / "forgotten.json", "[\"" + forgetKey("a1", "x7") + "\"]"));
    auto fresh = g.open();
    EXPECT_FALSE(fresh->Status().configured);
    EXPECT_TRUE(fresh->Forgotten(acct, withIds(msgAt("", 0), "", "x7", "")));
}

TEST(HistoryForget, WhileLockedTheForgettingWaitsForTheKey) {
    StoreFixture f;
    {
        auto h = f.openSealed();
        h->Append(acct, bob, "chat", "Bob", msgAt("keep", 1, "", "u1"));
        h->Append(acct, bob, "chat", "Bob", msgAt("on disk", 2, "", "u2"));
        h->Append(acct, bob, "chat", "Bob", withIds(msgAt("by id", 3, "", "u3"), "s3", "", ""));
        h->Lock();
        h->Append(acct, bob, "chat", "Bob", msgAt("queued", 4, "", "u4"));
        // Three forgettings while locked: one of a queued message, two of messages on disk.
        EXPECT_TRUE(h->Forget(acct, bob, msgAt("", 0, "", "u4")).result);
        EXPECT_TRUE(h->Forget(acct, bob, msgAt("", 0, "", "u2")).result);
        // Carries no uid, though the stored message has u3, so at unlock only the digest of
        // "id:s3" can match.
        EXPECT_TRUE(h->Forget(acct, bob, withIds(msgAt("", 0), "s3", "", "")).result);
        // The waiting file names nothing in clear.
        const std::string later = *readFile(f.dir() / "forgotten-later.json");
        for (const char* clear : {"bob", "u2", "s3", "a1"}) EXPECT_EQ(later.find(clear), std::string::npos) << clear;
    }
    // Across a restart.
    auto h = f.open();
    ASSERT_TRUE(h->Unlock(passphrase));
    EXPECT_EQ(bodies(h->All(acct, bob)), (std::vector<std::string>{"keep"}));
    // Entries are kept only when a rewrite fails; with none left the file is removed.
    EXPECT_FALSE(fs::exists(f.dir() / "forgotten-later.json"));

    // The same within one run, and a forgetting in another conversation touches nothing here.
    h->Append(acct, bob, "chat", "Bob", msgAt("again", 5, "", "u5"));
    h->Lock();
    EXPECT_TRUE(h->Forget(acct, bob, msgAt("", 0, "", "u5")).result);
    // "keep" also has uid u1. It survives because the conversation digest covers the jid, so this
    // entry is not picked for bob's file.
    EXPECT_TRUE(h->Forget(acct, "carol@example.org", msgAt("", 0, "", "u1")).result);
    ASSERT_TRUE(h->Unlock(passphrase));
    EXPECT_EQ(bodies(h->All(acct, bob)), (std::vector<std::string>{"keep"}));
}

TEST(HistoryForget, ResetForgetsTheForgottenKeysWithTheirFile) {
    StoreFixture f;
    auto h = f.openPlain();
    ASSERT_TRUE(h->Forget(acct, bob, withIds(msgAt("", 0), "s1", "", "")).result);
    EXPECT_TRUE(h->Forgotten(acct, withIds(msgAt("", 0), "s1", "", "")));
    ASSERT_TRUE(h->Reset());
    // Both the loaded set and the file matter: a key left in memory would still match, and a file
    // left behind would be read again by the next load.
    EXPECT_FALSE(h->Forgotten(acct, withIds(msgAt("", 0), "s1", "", "")));
}

TEST(HistoryForget, ForgottenFileIsReplacedWhole) {
    StoreFixture f;
    auto h = f.openPlain();
    for (int i = 0; i < 20; ++i) {
        // Every call writes the full set again, so the last file must hold the keys of all 20
        // calls.
        ASSERT_TRUE(h->Forget(acct, bob, withIds(msgAt("", 0), fmt::format("s{}", i), "", "")).result);
    }
    EXPECT_EQ(forgottenOnDisk(f).size(), 20u);
    EXPECT_FALSE(fs::exists(f.dir() / "forgotten.json.tmp"));
    // An unparsable file counts as empty.
    StoreFixture g;
    ASSERT_TRUE(makeDirs(g.dir()));
    ASSERT_TRUE(writeFile(g.dir() / "forgotten.json", "[\"abc"));
    EXPECT_FALSE(g.open()->Forgotten(acct, withIds(msgAt("", 0), "abc", "", "")));
}

}  // namespace
}  // namespace velkin
