#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "history/records.h"
#include "history/test_support.h"
#include "platform/files.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::bodies;
using testing::msgAt;
using testing::passphrase;
using testing::StoreFixture;

const std::string acct = "a1";
const std::string bob = "bob@example.org";

std::string plainName(std::string_view account, std::string_view jid) {
    const Digest256 mac = hmacSha256(asBytes("brocade-flintwork-marrows-v1"),
                                     asBytes("file|" + std::string(account) + "|" + std::string(jid)));
    return hexEncode(std::span(mac).first(20)) + ".log";
}

std::vector<std::string> logFiles(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".log") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> payloads(const fs::path& file) {
    const std::string data = *readFile(file);
    std::vector<std::string> out;
    for (const Frame& f : scanFrames(data).frames) out.push_back(data.substr(f.offset, f.size));
    return out;
}

TEST(HistoryFiles, FirstMessageCreatesTheFileWithItsIdentity) {
    StoreFixture f;
    auto h = f.openPlain();
    h->Append(acct, bob, "chat", "Bob", msgAt("hello", 0, "s1", "u1"));
    const fs::path file = f.dir() / plainName(acct, bob);
    ASSERT_TRUE(fs::exists(file));
    auto recs = payloads(file);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0], R"({"t":"meta","acct":"a1","jid":"bob@example.org","kind":"chat","name":"Bob"})");
    EXPECT_EQ(recs[1].substr(0, 40), R"({"t":"msg","msg":{"id":"s1","from":"Bob")");

    // An existing empty file gets the identity first as well.
    const std::string carol = "carol@example.org";
    ASSERT_TRUE(writeFile(f.dir() / plainName(acct, carol), ""));
    h->Append(acct, carol, "chat", "Carol", msgAt("hi", 0));
    EXPECT_EQ(payloads(f.dir() / plainName(acct, carol)).size(), 2u);

    // Sealed: the name depends on the key and the payload is nonce, ciphertext and tag.
    StoreFixture g;
    auto sealed = g.openSealed();
    sealed->Append(acct, bob, "chat", "Bob", msgAt("hello", 0, "s1", "u1"));
    auto names = logFiles(g.dir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size(), 44u);
    EXPECT_NE(names[0], plainName(acct, bob));
    auto sealedRecs = payloads(g.dir() / names[0]);
    ASSERT_EQ(sealedRecs.size(), 2u);
    EXPECT_EQ(sealedRecs[0].size(), 24 + recs[0].size() + 16);
    EXPECT_EQ(sealed->Load(acct, bob, 10).size(), 1u);
}

// The file of the last record stays open for the next one, but every record goes to the file
// the name leads to at that moment: after the file was renamed away (rotated), removed,
// replaced, cut to nothing from outside, rewritten by a forget, or the store locked (a plain
// store goes on saving), the next
// record lands where a fresh start reads it, and the file renamed away is left as it was.
TEST(HistoryFiles, EachRecordGoesToTheFileItsNameLeadsToNow) {
    const fs::path rotated = "rotated.old";
    struct Case {
        const char* what;
        std::function<void(History&, const fs::path& file)> change;
        std::vector<std::string> after;  // what a fresh start reads once "two" is appended
    };
    const std::vector<Case> cases = {
        {"nothing", [](History&, const fs::path&) {}, {"one", "two"}},
        {"renamed away", [&](History&, const fs::path& file) { fs::rename(file, file.parent_path() / rotated); }, {"two"}},
        {"removed", [](History&, const fs::path& file) { fs::remove(file); }, {"two"}},
        {"replaced by a copy",
         [](History&, const fs::path& file) {
             const std::string bytes = *readFile(file);
             fs::path tmp = file;
             tmp += ".tmp";
             ASSERT_TRUE(writeFile(tmp, bytes));
             fs::rename(tmp, file);
         },
         {"one", "two"}},
        {"cut to nothing", [](History&, const fs::path& file) { fs::resize_file(file, 0); }, {"two"}},
        {"one forgotten",
         [](History& h, const fs::path&) { ASSERT_TRUE(h.Forget(acct, bob, msgAt("one", 1, "", "u1")).result); },
         {"two"}},
        {"locked", [](History& h, const fs::path&) { h.Lock(); }, {"one", "two"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreFixture f;
        auto h = f.openPlain();
        ASSERT_EQ(h->Append(acct, bob, "chat", bob, msgAt("one", 1, "", "u1")), History::Stored::saved);
        const fs::path file = f.dir() / plainName(acct, bob);
        ASSERT_TRUE(fs::exists(file));
        c.change(*h, file);
        ASSERT_EQ(h->Append(acct, bob, "chat", bob, msgAt("two", 2, "", "u2")), History::Stored::saved);
        EXPECT_EQ(bodies(f.open()->All(acct, bob)), c.after);
        if (fs::exists(f.dir() / rotated)) {
            EXPECT_EQ(payloads(f.dir() / rotated).size(), 2u) << "meta and one";
        }
    }
}

TEST(HistoryFiles, WhatIsNeverWritten) {
    StoreFixture f;
    auto h = f.openPlain();
    Msg system = msgAt("joined", 0);
    system.System = true;
    h->Append(acct, bob, "chat", "Bob", system);
    h->Append(acct, bob, "chat", "Bob", msgAt("", 1));
    h->AppendPatch(acct, bob, "chat", "Bob", MsgPatch{});  // no uid
    EXPECT_FALSE(fs::exists(f.dir() / plainName(acct, bob)));

    ASSERT_TRUE(h->SetEnabled(false));
    h->Append(acct, bob, "chat", "Bob", msgAt("hi", 2));
    EXPECT_FALSE(fs::exists(f.dir() / plainName(acct, bob)));

    StoreFixture none;
    auto notSetUp = none.open();
    notSetUp->Append(acct, bob, "chat", "Bob", msgAt("hi", 2));
    EXPECT_FALSE(fs::exists(none.dir()));
}

TEST(HistoryFiles, Readers) {
    StoreFixture f;
    auto h = f.openPlain();
    // Written out of order: readers answer in time order.
    for (double t : {3.0, 1.0, 5.0, 2.0, 4.0}) {
        h->Append(acct, bob, "chat", "Bob", msgAt(fmt::format("m{}", int(t)), t));
    }
    const Time t3 = msgAt("", 3).TS;
    EXPECT_EQ(bodies(h->All(acct, bob)), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
    EXPECT_EQ(bodies(h->Load(acct, bob, 2)), (std::vector<std::string>{"m4", "m5"}));
    EXPECT_EQ(bodies(h->Load(acct, bob, 9)).size(), 5u);
    EXPECT_EQ(bodies(h->Since(acct, bob, t3)), (std::vector<std::string>{"m3", "m4", "m5"}));
    EXPECT_EQ(bodies(h->Before(acct, bob, t3, 1)), (std::vector<std::string>{"m2"}));
    EXPECT_EQ(bodies(h->Before(acct, bob, t3, 9)), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_TRUE(h->Load(acct, "nobody@example.org", 5).empty());
    EXPECT_TRUE(h->Load("other", bob, 5).empty());
}

TEST(HistoryFiles, PatchesAndRepeatsReadBack) {
    StoreFixture f;
    auto h = f.openSealed();
    h->Append(acct, bob, "chat", "Bob", msgAt("typo", 1, "", "u1"));
    h->Append(acct, bob, "chat", "Bob", msgAt("archived", 2, "s9", "u2"));
    h->Append(acct, bob, "chat", "Bob", msgAt("archived", 3, "s9", "u3"));  // the archive's copy
    h->AppendPatch(acct, bob, "chat", "Bob",
                   MsgPatch{.UID = "u1", .Body = "fixed", .Edited = true, .Deleted = false, .Reactions = {},
                            .Status = ""});
    h->AppendPatch(acct, bob, "chat", "Bob",
                   MsgPatch{.UID = "u3", .Body = "", .Edited = false, .Deleted = true, .Reactions = {}, .Status = ""});
    h->AppendPatch(acct, bob, "chat", "Bob",
                   MsgPatch{.UID = "zz", .Body = "x", .Edited = true, .Deleted = true, .Reactions = {}, .Status = ""});
    auto msgs = h->All(acct, bob);
    ASSERT_EQ(bodies(msgs), (std::vector<std::string>{"fixed", "archived"}));
    EXPECT_TRUE(msgs[0].Edited);
    EXPECT_TRUE(msgs[1].Deleted);  // the retraction of the copy marks the kept one
    EXPECT_EQ(msgs[1].UID, "u2");

    // The same from a cold start.
    auto again = f.open();
    ASSERT_TRUE(again->Unlock(passphrase));
    EXPECT_EQ(again->All(acct, bob), msgs);
}

TEST(HistoryFiles, LockedStoreQueuesMessagesNotPatches) {
    StoreFixture f;
    auto h = f.openSealed();
    h->Append(acct, bob, "chat", "Bob", msgAt("before", 0, "", "u0"));
    h->Lock();
    EXPECT_TRUE(h->Load(acct, bob, 10).empty());
    const auto names = logFiles(f.dir());
    const std::string before = *readFile(f.dir() / names[0]);
    for (int i = 1; i <= 5001; ++i) h->Append(acct, bob, "chat", "Bob", msgAt(fmt::format("q{}", i), i));
    h->AppendPatch(acct, bob, "chat", "Bob",
                   MsgPatch{.UID = "u0", .Body = "changed", .Edited = true, .Deleted = false, .Reactions = {},
                            .Status = ""});
    EXPECT_EQ(*readFile(f.dir() / names[0]), before);

    ASSERT_TRUE(h->Unlock(passphrase));
    auto msgs = h->All(acct, bob);
    ASSERT_EQ(msgs.size(), 5001u);
    EXPECT_EQ(msgs.front().Body, "before");  // the patch was lost
    EXPECT_EQ(msgs[1].Body, "q1");
    EXPECT_EQ(msgs.back().Body, "q5000");

    // Lock keeps the queue; turning saving off drops it.
    h->Lock();
    h->Append(acct, bob, "chat", "Bob", msgAt("kept", 9000));
    ASSERT_TRUE(h->SetEnabled(false));
    ASSERT_TRUE(h->SetEnabled(true));
    h->Append(acct, bob, "chat", "Bob", msgAt("after", 9001));
    ASSERT_TRUE(h->Unlock(passphrase));
    EXPECT_EQ(h->Load(acct, bob, 1)[0].Body, "after");
    EXPECT_EQ(h->All(acct, bob).size(), 5002u);
}

TEST(HistoryFiles, RecordsThatDoNotOpenAreSkipped) {
    auto lastFrame = [](const fs::path& p) {
        const std::string data = *readFile(p);
        const Frame fr = scanFrames(data).frames.back();
        return data.substr(fr.offset - frameHeaderSize, fr.size + frameHeaderSize);
    };
    StoreFixture f;
    auto h = f.openSealed();
    h->Append(acct, bob, "chat", "Bob", msgAt("one", 1));
    const fs::path bobFile = f.dir() / logFiles(f.dir())[0];
    h->Append(acct, "carol@example.org", "chat", "Carol", msgAt("carol's", 2));
    fs::path carolFile;
    for (const auto& name : logFiles(f.dir())) {
        if (f.dir() / name != bobFile) carolFile = f.dir() / name;
    }

    StoreFixture other;
    auto o = other.openSealed();  // another salt, so another key
    o->Append(acct, bob, "chat", "Bob", msgAt("foreign", 3));

    // Bob's file gets a record sealed under another key and one sealed for Carol's file name.
    {
        std::ofstream out(bobFile, std::ios::app | std::ios::binary);
        out << lastFrame(other.dir() / logFiles(other.dir())[0]) << lastFrame(carolFile);
    }
    h->Append(acct, bob, "chat", "Bob", msgAt("two", 4));
    EXPECT_EQ(scanFrames(*readFile(bobFile)).frames.size(), 5u);
    EXPECT_EQ(bodies(h->All(acct, bob)), (std::vector<std::string>{"one", "two"}));
}

// Cuts a file at every byte offset: readers return the whole records before the cut, and the
// next message is readable after them.
void cutEverywhere(bool sealed) {
    StoreFixture f(testing::TempDir::Where::memory);
    {
        auto h = sealed ? f.openSealed() : f.openPlain();
        h->Append(acct, bob, "chat", "Bob", msgAt("one", 1));
        h->Append(acct, bob, "chat", "Bob", msgAt("two", 2));
        h->Append(acct, bob, "chat", "Bob", msgAt("three", 3));
    }
    const std::string name = logFiles(f.dir())[0];
    const fs::path file = f.dir() / name;
    const std::string whole = *readFile(file);
    const FrameScan scan = scanFrames(whole);
    ASSERT_EQ(scan.frames.size(), 4u);
    const std::vector<std::string> all = {"one", "two", "three"};
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::size_t wholeFrames = 0;
        for (const Frame& fr : scan.frames) wholeFrames += fr.offset + fr.size <= cut;
        const std::size_t msgsBefore = wholeFrames > 0 ? wholeFrames - 1 : 0;
        ASSERT_TRUE(writeFile(file, std::string_view(whole).substr(0, cut)));

        auto h = f.open();
        if (sealed) {
            ASSERT_TRUE(h->Unlock(passphrase));
        }
        std::vector<std::string> expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(msgsBefore));
        ASSERT_EQ(bodies(h->All(acct, bob)), expected);
        h->Append(acct, bob, "chat", "Bob", msgAt("next", 9));
        expected.push_back("next");
        ASSERT_EQ(bodies(h->All(acct, bob)), expected);
        // The file starts with its identity even when the cut took all of it.
        ASSERT_EQ(scanFrames(*readFile(file)).frames.size(), (wholeFrames > 0 ? wholeFrames : 1) + 1);
    }
}

TEST(HistoryFiles, CutAtEveryOffsetPlain) { cutEverywhere(false); }
TEST(HistoryFiles, CutAtEveryOffsetSealed) { cutEverywhere(true); }

TEST(HistoryFiles, ZerosAfterACrashAreCutOff) {
    StoreFixture f;
    auto h = f.openPlain();
    h->Append(acct, bob, "chat", "Bob", msgAt("one", 1));
    const fs::path file = f.dir() / plainName(acct, bob);
    {
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << std::string(4096, '\0');
    }
    h->Append(acct, bob, "chat", "Bob", msgAt("two", 2));
    EXPECT_EQ(bodies(h->All(acct, bob)), (std::vector<std::string>{"one", "two"}));
}

TEST(HistoryFiles, RecordSizeLimit) {
    StoreFixture f;
    auto h = f.openPlain();
    // A body that makes the record exactly 1 MiB is saved; one byte more is not.
    HistRecord probe{.t = "msg"};
    probe.msg = msgAt("", 1);
    const std::size_t overhead = toJsonText(probe).size();
    Msg fits = msgAt(std::string(maxRecordSize - overhead, 'x'), 1);
    Msg over = msgAt(std::string(maxRecordSize - overhead + 1, 'y'), 2);
    h->Append(acct, bob, "chat", "Bob", fits);
    h->Append(acct, bob, "chat", "Bob", over);
    h->Append(acct, bob, "chat", "Bob", msgAt("small", 3));
    auto msgs = h->All(acct, bob);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].Body.size(), fits.Body.size());
    EXPECT_EQ(msgs[1].Body, "small");

    // Sealing adds 40 bytes, and the limit counts them.
    StoreFixture g;
    auto s = g.openSealed();
    s->Append(acct, bob, "chat", "Bob", fits);
    s->Append(acct, bob, "chat", "Bob", msgAt(std::string(maxRecordSize - overhead - 40, 'z'), 2));
    ASSERT_EQ(s->All(acct, bob).size(), 1u);
}

TEST(HistoryFiles, TextIsStoredAsValidUtf8) {
    StoreFixture f;
    auto h = f.openPlain();
    Msg m = msgAt("caf\xc3 bad \xff", 1);
    m.From = "B\xffob";
    h->Append(acct, bob, "chat", "Bob", m);
    const std::vector<std::string> want = {"caf\xef\xbf\xbd bad \xef\xbf\xbd"};
    EXPECT_EQ(bodies(h->All(acct, bob)), want);
    auto cold = f.open();
    EXPECT_EQ(bodies(cold->All(acct, bob)), want);
    EXPECT_EQ(cold->All(acct, bob)[0].From, "B\xef\xbf\xbdob");
}

// Whatever the sequence of writes, a store that has read a file before answers exactly as a
// store that reads it for the first time.
TEST(HistoryFiles, CacheAnswersLikeAColdRead) {
    for (bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        StoreFixture f;
        auto h = sealed ? f.openSealed() : f.openPlain();
        std::mt19937 rng(7);
        std::vector<std::string> uids;
        for (int step = 0; step < 400; ++step) {
            const int what = static_cast<int>(rng() % 10);
            const double t = static_cast<double>(rng() % 50) * 0.1;
            if (what < 5 || uids.empty()) {
                const std::string uid = fmt::format("u{}", step);
                const std::string id = rng() % 3 == 0 ? fmt::format("s{}", rng() % 5) : "";
                h->Append(acct, bob, "chat", "Bob", msgAt(fmt::format("b{}", rng() % 4), t, id, uid));
                uids.push_back(uid);
            } else if (what < 8) {
                h->AppendPatch(acct, bob, "chat", "Bob",
                               MsgPatch{.UID = uids[rng() % uids.size()], .Body = fmt::format("p{}", step),
                                        .Edited = rng() % 2 == 0, .Deleted = rng() % 4 == 0,
                                        .Reactions = {{"r", {"x"}}}, .Status = "seen"});
            } else if (what == 8) {
                (void)h->Load(acct, bob, 3);
            } else {
                // A write from outside the store: the cache must notice.
                std::ofstream(f.dir() / logFiles(f.dir())[0], std::ios::app) << "torn";
            }
            if (step % 20 == 19) {
                auto cold = f.open();
                if (sealed) {
                    ASSERT_TRUE(cold->Unlock(passphrase));
                }
                ASSERT_EQ(h->All(acct, bob), cold->All(acct, bob)) << "step " << step;
            }
        }
    }
}

// Load reads a file backwards from its end: whatever happened to the file, its answer is the
// end of what a reader of the whole file gets, both from the window it keeps in step and from
// a store that reads it for the first time.
TEST(HistoryFiles, LoadIsTheEndOfTheWholeFile) {
    for (bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        StoreFixture f;
        auto h = sealed ? f.openSealed() : f.openPlain();
        std::mt19937 rng(11);
        std::vector<std::string> uids;
        const std::size_t counts[] = {1, 7, 60, 400};
        double t = 0;
        for (int step = 0; step < 900; ++step) {
            const int what = static_cast<int>(rng() % 20);
            t += 0.5;
            if (what < 12 || uids.empty()) {
                const std::string uid = fmt::format("u{}", step);
                const std::string id = rng() % 2 == 0 ? fmt::format("s{}", step) : "";
                Msg m = msgAt(fmt::format("b{}", rng() % 3), t, id, uid);
                h->Append(acct, bob, "chat", "Bob", m);
                uids.push_back(uid);
                if (rng() % 10 == 0) {
                    // The archive's copy, edited on the way, or a repeat without an id.
                    m.Edited = !id.empty();
                    m.Body += " again";
                    if (id.empty()) m.Body.resize(m.Body.size() - 6);
                    h->Append(acct, bob, "chat", "Bob", m);
                }
            } else if (what < 16) {
                // A patch of a recent message or of one long before any window.
                const std::size_t back = rng() % 2 == 0 ? rng() % 5 : rng() % uids.size();
                h->AppendPatch(acct, bob, "chat", "Bob",
                               MsgPatch{.UID = uids[uids.size() - 1 - back], .Body = fmt::format("p{}", step),
                                        .Edited = true, .Deleted = rng() % 4 == 0, .Reactions = {{"r", {"x"}}},
                                        .Status = "seen"});
            } else if (what < 19) {
                (void)h->Load(acct, bob, counts[rng() % std::size(counts)]);
            } else if (rng() % 2 == 0) {
                // From outside the store: a cut-short frame, or a whole one holding no record.
                std::ofstream out(f.dir() / logFiles(f.dir())[0], std::ios::app | std::ios::binary);
                out << (rng() % 2 == 0 ? std::string("torn") : buildFrame(asBytes(std::string_view("no record"))));
            }
            if (step % 30 == 29) {
                auto cold = f.open();
                if (sealed) {
                    ASSERT_TRUE(cold->Unlock(passphrase));
                }
                auto again = f.open();
                if (sealed) {
                    ASSERT_TRUE(again->Unlock(passphrase));
                }
                const std::vector<Msg> all = cold->All(acct, bob);
                for (std::size_t n : counts) {
                    SCOPED_TRACE(fmt::format("step {}, Load({})", step, n));
                    const std::vector<Msg> end(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())),
                                               all.end());
                    ASSERT_EQ(h->Load(acct, bob, n), end);
                    ASSERT_EQ(again->Load(acct, bob, n), end);
                }
            }
        }
    }
}

// Older messages fetched from the server's archive are appended after newer ones: Load still
// answers the newest by time, however long the fetched stretch and whatever came after it.
TEST(HistoryFiles, LoadAfterOlderMessagesWereAppended) {
    struct Case {
        int fetched;  // older messages appended after the first 3000
        int later;    // newer ones after those
    };
    const Case cases[] = {{50, 0}, {500, 0}, {2500, 0}, {500, 10}, {1500, 100}, {2500, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("fetched {}, later {}", c.fetched, c.later));
        StoreFixture f;
        auto h = f.openPlain();
        for (int i = 0; i < 3000; ++i) h->Append(acct, bob, "chat", "Bob", msgAt(fmt::format("n{}", i), 100000 + i));
        for (int i = 0; i < c.fetched; ++i) h->Append(acct, bob, "chat", "Bob", msgAt(fmt::format("o{}", i), 1000 + i));
        for (int i = 0; i < c.later; ++i) h->Append(acct, bob, "chat", "Bob", msgAt(fmt::format("l{}", i), 200000 + i));
        const std::vector<Msg> all = f.open()->All(acct, bob);
        const std::vector<Msg> end(all.end() - 2000, all.end());
        EXPECT_EQ(f.open()->Load(acct, bob, 2000), end);
        EXPECT_EQ(h->Load(acct, bob, 2000), end);
    }
}

TEST(HistoryFiles, LoadManyAnswersEachConversationAsLoad) {
    StoreFixture f;
    auto h = f.openSealed();
    const std::vector<std::string> jids = {bob, "carol@example.org", "nobody@example.org", "dave@example.org"};
    for (int i = 0; i < 30; ++i) {
        Msg m = msgAt(fmt::format("m{}", i), i, fmt::format("s{}", i));
        h->Append(acct, jids[static_cast<std::size_t>(i) % 2], "chat", "Peer", m);
        if (i % 4 == 0) {
            // The archive's copy with the correction: the answer carries the merged message.
            m.Body += " fixed";
            m.Edited = true;
            h->Append(acct, jids[static_cast<std::size_t>(i) % 2], "chat", "Peer", m);
        }
        if (i % 3 == 0) h->Append(acct, jids[3], "chat", "Dave", msgAt(fmt::format("d{}", i), i));
    }
    (void)h->Load(acct, jids[1], 2);  // one kept from before, too short for the question
    auto cold = f.open();
    ASSERT_TRUE(cold->Unlock(passphrase));
    for (History* store : {h.get(), cold.get()}) {
        const auto lists = store->LoadMany(acct, jids, 5);
        ASSERT_EQ(lists.size(), jids.size());
        for (std::size_t i = 0; i < jids.size(); ++i) {
            SCOPED_TRACE(jids[i]);
            EXPECT_EQ(lists[i], store->Load(acct, jids[i], 5));
        }
        EXPECT_EQ(bodies(lists[0]), (std::vector<std::string>{"m20 fixed", "m22", "m24 fixed", "m26", "m28 fixed"}));
        EXPECT_TRUE(lists[2].empty());
        EXPECT_EQ(bodies(lists[3]), (std::vector<std::string>{"d15", "d18", "d21", "d24", "d27"}));
    }
    h->Lock();
    EXPECT_EQ(h->LoadMany(acct, jids, 5), std::vector<std::vector<Msg>>(jids.size()));
}

}  // namespace
}  // namespace velkin
