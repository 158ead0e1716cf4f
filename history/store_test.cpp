/*
 * Tests a message history kept in files under a data folder, through its public calls and through
 * what it leaves on disk. Each test builds a StoreFixture and opens a store on it; many then open
 * a second store over the same files, so that the answers come from disk and not from the first
 * store's memory. The tests begin with meta.json, the states a store can be in and the remembered
 * key, go on to the duplicate check, Knows, and end with messages that arrive while the store is
 * locked. An encrypted store opened again without a remembered key must be unlocked before it
 * answers from its files. Pauses are measured on substitute clocks, not by waiting them out.
 */
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "history/compact_keys.h"
#include "history/history.h"
#include "history/test_support.h"
#include "platform/files.h"
#include "platform/json_read.h"
#include "platform/log.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::Immutable;
using testing::passphrase;
using testing::StoreFixture;

// The result of readFile is dereferenced unchecked, so meta.json has to exist: call this only
// after a store has been set up in the fixture.
std::string metaText(const StoreFixture& f) { return *readFile(f.dir() / "meta.json"); }

int modeOf(const fs::path& p) {
    // Zeroed first, so that a path stat cannot read gives mode 0, which matches neither of the
    // modes the tests expect.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so a folder with mode 01700 would not pass for 0700.
    return st.st_mode & 07777;
}

// An encrypted store's file differs from a plain one's in its keys as well as its values: it has
// no "plaintext" at all, while the plain file keeps the salt and check as null and the cost
// numbers as 0.
TEST(HistoryStore, MetaJsonOfBothModes) {
    {
        StoreFixture f;
        auto h = f.openPlain();
        // Compared as one text, so the order of the keys, the spacing and the lack of a final
        // newline are all part of the expected format.
        EXPECT_EQ(metaText(f),
                  R"({"version":1,"plaintext":true,"salt":null,"time":0,"mem":0,"threads":0,"check":null,"enabled":true})");
        EXPECT_EQ(modeOf(f.dir()), 0700);
        EXPECT_EQ(modeOf(f.dir() / "meta.json"), 0600);
    }
    {
        // The real parameters, once: 3 passes, 64 MiB, 4 lanes.
        StoreFixture f;
        HistoryOptions o = f.options();
        // The fixture's own options are replaced here by the defaults of HistoryOptions, because
        // the numbers checked below are those a store gets when nobody overrides them.
        o.newKeyParams = HistoryOptions{}.newKeyParams;
        auto h = History::OpenHistory(f.data.path(), Remembering::allowed, o);
        ASSERT_TRUE(h->Setup("a passphrase of some length", Remembering::notAllowed));
        const std::string text = metaText(f);
        auto value = parseJson(text);
        ASSERT_TRUE(value);
        const auto& obj = value->as_object();
        // Boost.JSON objects keep the order in which keys were read, so this list checks the order
        // in the file as well as which keys are there.
        std::vector<std::string> keys;
        for (const auto& m : obj) keys.emplace_back(m.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"version", "salt", "time", "mem", "threads", "check", "enabled"}));
        EXPECT_EQ(obj.at("version").as_int64(), 1);
        EXPECT_EQ(base64Decode(std::string_view(obj.at("salt").as_string()))->size(), 16u);
        EXPECT_EQ(obj.at("time").as_int64(), 3);
        // Memory is counted in KiB: 65536 KiB is 64 MiB.
        EXPECT_EQ(obj.at("mem").as_int64(), 65536);
        EXPECT_EQ(obj.at("threads").as_int64(), 4);
        EXPECT_EQ(base64Decode(std::string_view(obj.at("check").as_string()))->size(), 57u);
        EXPECT_TRUE(obj.at("enabled").as_bool());
        // Setup leaves the store unlocked, so it has to be locked first for Unlock to derive the
        // key again with these parameters and compare it with the check value.
        h->Lock();
        EXPECT_TRUE(h->Unlock("a passphrase of some length"));
    }
}

// The state a store is in when the operation under test reaches it. The loop in StateMachine
// builds each one from an empty fixture.
enum class Start { notSetUp, plain, locked, unlocked, damaged };

// The fields stand in the order in which status() passes them on to HistStatus. Rows of the table
// give them by position, so a new or moved field changes the meaning of each row that spells its
// flags out.
struct Flags {
    bool configured, encrypted, enabled, unlocked, remembered, canRemember;
};

HistStatus status(Flags f) {
    return {f.configured, f.encrypted, f.enabled, f.unlocked, f.remembered, f.canRemember};
}

// Each row puts a fresh store into a starting state, runs one operation, and checks three things:
// the error text, the resulting status and whether the call paused. A refused operation must leave
// the status as it was, which is why the failing rows repeat the flags of their starting state.
TEST(HistoryStore, StateMachine) {
    using Op = std::function<Result<void>(History&)>;
    const Op setupShort = [](History& h) { return h.Setup("ninechars", Remembering::notAllowed); };
    const Op setupWide = [](History& h) { return h.Setup("äöüäöüäöüß", Remembering::notAllowed); };  // 10 letters, 20 bytes
    // Nine letters but 18 bytes. It is refused while the ten letters above are accepted, which
    // shows that the minimum counts characters; a count of bytes would let both through.
    const Op setupNarrowWide = [](History& h) { return h.Setup("äöüäöüäöü", Remembering::notAllowed); };
    const Op setup = [](History& h) { return h.Setup(passphrase, Remembering::notAllowed); };
    const Op setupPlain = [](History& h) { return h.SetupPlain(); };
    const Op unlockWrong = [](History& h) { return h.Unlock("not the passphrase"); };
    const Op unlock = [](History& h) { return h.Unlock(passphrase); };
    // Lock returns nothing, so it is wrapped to fit Op and always reports success.
    const Op lock = [](History& h) -> Result<void> {
        h.Lock();
        return {};
    };
    const Op disable = [](History& h) { return h.SetEnabled(false); };
    const Op rememberOn = [](History& h) { return h.Remember(true); };
    const Op rememberOff = [](History& h) { return h.Remember(false); };
    const Op reset = [](History& h) { return h.Reset(); };

    const std::string already = "history is already set up; reset it first to choose a new passphrase";
    const std::string notSetUp = "history is not set up";
    const std::string invalid = "invalid history metadata; restore your backup";
    const std::string noKey = "unencrypted history has no key to remember";
    const std::string unlockFirst = "unlock history first";
    // This refusal comes from how the store was opened, not from its state: on a server even
    // turning remembering off is refused, though there is nothing to turn off. A plain store
    // answers with noKey first, on a server too.
    const std::string shared = "remembering the key isn't available on a shared server";

    struct Case {
        const char* name;
        Start start;
        Remembering remembering;
        Op op;
        std::string error;  // empty: succeeds
        Flags after;
        // True where the call is expected to sleep 500 ms. Only the two rows with an incorrect
        // passphrase set it; refusals for other reasons return at once.
        bool paused = false;
    };
    const Flags none{};
    // A plain store counts as unlocked from the start and can never remember, as it has no key.
    const Flags plainOn{true, false, true, true, false, false};
    const Flags lockedOn{true, true, true, false, false, true};
    const Flags unlockedOn{true, true, true, true, false, true};
    // A damaged store still reports itself as configured and encrypted. That keeps Setup from
    // writing a new store over data that a backup could complete, and it answers "already set up"
    // instead.
    const Flags damagedFlags{true, true, false, false, false, true};
    const auto A = Remembering::allowed;
    const auto N = Remembering::notAllowed;
    // The damaged rows stand last on purpose: where files cannot be marked immutable the test is
    // skipped from the first of them on, and by then the other rows have run.
    const Case cases[] = {
        {"new: nine characters", Start::notSetUp, A, setupShort, "passphrase must be at least 10 characters", none},
        {"new: nine wide characters", Start::notSetUp, A, setupNarrowWide, "passphrase must be at least 10 characters",
         none},
        {"new: ten wide characters", Start::notSetUp, A, setupWide, "", unlockedOn},
        {"new: setup", Start::notSetUp, A, setup, "", unlockedOn},
        {"new: setup on a server", Start::notSetUp, N, setup, "", {true, true, true, true, false, false}},
        {"new: plain", Start::notSetUp, A, setupPlain, "", plainOn},
        {"new: unlock", Start::notSetUp, A, unlock, notSetUp, none},
        {"new: disable", Start::notSetUp, A, disable, notSetUp, none},
        {"new: remember on", Start::notSetUp, A, rememberOn, unlockFirst, none},
        {"new: remember off", Start::notSetUp, A, rememberOff, "", none},
        {"new: remember off on a server", Start::notSetUp, N, rememberOff, shared, none},
        {"new: reset", Start::notSetUp, A, reset, "", none},

        {"plain: setup", Start::plain, A, setup, already, plainOn},
        {"plain: plain", Start::plain, A, setupPlain, "history is already configured", plainOn},
        {"plain: unlock does nothing", Start::plain, A, unlockWrong, "", plainOn},
        {"plain: lock keeps it readable", Start::plain, A, lock, "", plainOn},
        {"plain: remember", Start::plain, A, rememberOn, noKey, plainOn},
        {"plain: remember on a server", Start::plain, N, rememberOff, noKey, plainOn},
        {"plain: disable", Start::plain, A, disable, "", {true, false, false, true, false, false}},
        {"plain: reset", Start::plain, A, reset, "", none},

        {"locked: wrong passphrase", Start::locked, A, unlockWrong, "incorrect passphrase", lockedOn, true},
        {"locked: unlock", Start::locked, A, unlock, "", unlockedOn},
        {"locked: setup", Start::locked, A, setup, already, lockedOn},
        {"locked: remember on", Start::locked, A, rememberOn, unlockFirst, lockedOn},
        {"locked: remember off", Start::locked, A, rememberOff, "", lockedOn},
        {"locked: disable", Start::locked, A, disable, "", {true, true, false, false, false, true}},
        {"locked: reset", Start::locked, A, reset, "", none},

        {"unlocked: remember on", Start::unlocked, A, rememberOn, "", {true, true, true, true, true, true}},
        {"unlocked: remember on a server", Start::unlocked, N, rememberOn, shared,
         {true, true, true, true, false, false}},
        {"unlocked: wrong passphrase keeps the key", Start::unlocked, A, unlockWrong, "incorrect passphrase",
         unlockedOn, true},
        {"unlocked: unlock again", Start::unlocked, A, unlock, "", unlockedOn},
        {"unlocked: lock", Start::unlocked, A, lock, "", lockedOn},
        {"unlocked: plain", Start::unlocked, A, setupPlain, "history is already configured", unlockedOn},

        {"damaged: unlock", Start::damaged, A, unlock, invalid, damagedFlags},
        {"damaged: disable", Start::damaged, A, disable, invalid, damagedFlags},
        {"damaged: setup", Start::damaged, A, setup, already, damagedFlags},
        {"damaged: remember on", Start::damaged, A, rememberOn, unlockFirst, damagedFlags},
    };
    // Keeps what is logged during the test to itself; the texts are not compared.
    LogCapture log;  // the damaged store says why
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        // Declared after the fixture and so destroyed before it, which ends the hold on the file
        // while the fixture still exists.
        std::unique_ptr<Immutable> stuck;
        // The leftover has to be in place before the first open, since recovery is tried when a
        // store is opened.
        if (c.start == Start::damaged) {
            // A copy of an interrupted conversion that cannot be removed: recovery fails.
            fs::path leftover = f.data.path() / "history.migration-new";
            fs::create_directories(leftover);
            std::ofstream(leftover / "x.log") << "x";
            stuck = std::make_unique<Immutable>(leftover / "x.log");
            // GTEST_SKIP returns from the whole test, not just from this round of the loop.
            if (!stuck->ok()) GTEST_SKIP() << "the file system cannot mark files immutable";
        }
        {
            // Only sets the store up; it is gone at the end of the block. The store under test is
            // opened afterwards from the files, so "locked" needs no call to Lock: a store set up
            // without remembering its key comes back locked.
            auto prepare = f.open(c.remembering);
            if (c.start == Start::plain) {
                ASSERT_TRUE(prepare->SetupPlain());
            }
            if (c.start == Start::locked || c.start == Start::unlocked) {
                ASSERT_TRUE(prepare->Setup(passphrase, Remembering::notAllowed));
            }
        }
        // Opened with the row's own remembering mode, because canRemember and the "shared server"
        // refusals depend on the mode at opening.
        auto h = f.open(c.remembering);
        if (c.start == Start::unlocked) {
            ASSERT_TRUE(h->Unlock(passphrase));
        }
        // Taken after the preparation, so that the difference below holds only what the operation
        // itself slept.
        const auto sleptBefore = f.clock.slept();
        Result<void> r = c.op(*h);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
        EXPECT_EQ(h->Status(), status(c.after));
        EXPECT_EQ(f.clock.slept() - sleptBefore, c.paused ? std::chrono::nanoseconds(500ms) : 0ns);
    }
}

// Changes one value in the meta.json of a working store and tries the right passphrase. Values
// outside the limits are refused before a key is derived, with no pause. Values inside them go on
// to the derivation and yield another key, which looks just like a wrong passphrase, pause
// included. The rows put the limits at 1 to 10 passes, 1 to 16 lanes and 8 to 262144 KiB.
TEST(HistoryStore, ParameterBounds) {
    struct Case {
        const char* name;
        const char* key;
        // JSON text, parsed before it is put in place: that is why the salt carries its own quotes
        // and the numbers do not.
        std::string value;
        std::string error;
        bool paused;
    };
    const std::string invalid = "invalid history metadata; restore your backup";
    // Sixteen lanes pass the limits but fail inside Argon2, which wants at least 8 KiB for each
    // lane, so 128 KiB here, and the fixture's store has less. That is an error of the derivation
    // and not a wrong guess, hence no pause.
    const Case cases[] = {
        {"no passes", "time", "0", invalid, false},
        {"11 passes", "time", "11", invalid, false},
        {"no lanes", "threads", "0", invalid, false},
        {"17 lanes", "threads", "17", invalid, false},
        {"7 KiB", "mem", "7", invalid, false},
        {"262145 KiB", "mem", "262145", invalid, false},
        {"15-byte salt", "salt", "\"AAAAAAAAAAAAAAAAAAAA\"", invalid, false},
        {"10 passes derive another key", "time", "10", "incorrect passphrase", true},
        {"16 lanes derive another key", "threads", "16", "derive history key: argon2: memory cost is too small",
         false},
        {"more memory derives another key", "mem", "64", "incorrect passphrase", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        { (void)f.openSealed(); }
        auto value = parseJson(metaText(f));
        ASSERT_TRUE(value);
        value->as_object()[c.key] = *parseJson(c.value);
        ASSERT_TRUE(replaceFile(f.dir() / "meta.json", boost::json::serialize(*value)));
        auto h = f.open();
        // The altered file still loads as a configured store; the limits are applied only when
        // Unlock is called.
        ASSERT_TRUE(h->Status().configured);
        auto r = h->Unlock(passphrase);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(f.clock.slept(), c.paused ? std::chrono::nanoseconds(500ms) : 0ns);
    }
}

// Metadata that cannot be read is treated as if there were none: the status is that of a new
// store, and opening it removes nothing.
TEST(HistoryStore, UnreadableMetaLeavesTheStoreNotSetUp) {
    // 300 lanes make the file unreadable as a whole, unlike the 17 lanes in ParameterBounds, which
    // load and are refused at Unlock.
    const std::pair<const char*, const char*> cases[] = {
        {"not JSON", "{\"version\":1,"},
        {"neither plaintext nor salt", R"({"version":1,"time":3,"mem":65536,"threads":4,"enabled":true})"},
        {"lanes out of range", R"({"version":1,"salt":"AAAAAAAAAAAAAAAAAAAAAA==","threads":300})"},
        {"salt not base64", R"({"version":1,"salt":"!!"})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        StoreFixture f;
        ASSERT_TRUE(makeDirs(f.dir()));
        ASSERT_TRUE(writeFile(f.dir() / "meta.json", text));
        // Stands for saved messages. It must still be there after opening, since a spoilt
        // meta.json is no reason to drop them.
        ASSERT_TRUE(writeFile(f.dir() / "0123.log", "records"));
        auto h = f.open();
        EXPECT_EQ(h->Status(), HistStatus{});
        EXPECT_TRUE(fs::exists(f.dir() / "0123.log"));
    }
}

TEST(HistoryStore, RememberedKeyUnlocksAtStart) {
    StoreFixture f;
    {
        auto h = f.open();
        ASSERT_TRUE(h->Setup(passphrase, Remembering::allowed));
    }
    // "history-key-" and the first four bytes of the SHA-256 of the data folder's path.
    const Digest256 digest = sha256(asBytes(f.data.path().string()));
    // Eight hex digits follow the prefix, 20 characters in all. As the name comes from the path,
    // stores in different data folders keep their keys under different names, and a folder that is
    // moved no longer finds its key.
    const std::string user = "history-key-" + hexEncode(std::span(digest).first(4));
    auto stored = f.credentials->lookup(user);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 64u);

    // Unlocked without any call to Unlock: the key is looked up while the store is being opened.
    auto h = f.open();
    EXPECT_EQ(h->Status(), HistStatus({true, true, true, true, true, true}));

    // A remembered value that does not verify is ignored, but still counts as remembered.
    ASSERT_TRUE(f.credentials->store(user, std::string(64, '0')));
    auto again = f.open();
    EXPECT_EQ(again->Status(), HistStatus({true, true, true, false, true, true}));
    // And a server-mode store never asks.
    auto server = f.open(Remembering::notAllowed);
    EXPECT_EQ(server->Status(), HistStatus({true, true, true, false, false, false}));

    // The passphrase still opens the store, since its key is derived anew and does not depend on
    // the remembered value. Remember(false) then takes the entry out of the credential store as
    // well as out of the status.
    ASSERT_TRUE(again->Unlock(passphrase));
    ASSERT_TRUE(again->Remember(false));
    EXPECT_FALSE(f.credentials->lookup(user));
    EXPECT_FALSE(again->Status().remembered);
}

// A credential store that fails must not get in the way of the history itself. Setup,
// Remember(false) and Reset succeed regardless; only Remember(true), where keeping the key is the
// whole request, passes the error on.
TEST(HistoryStore, BrokenCredentialStore) {
    StoreFixture f;
    f.credentials->setBroken("no session bus");
    auto h = f.open();
    ASSERT_TRUE(h->Setup(passphrase, Remembering::allowed));  // failure to remember is ignored
    EXPECT_FALSE(h->Status().remembered);
    auto r = h->Remember(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no session bus");
    EXPECT_TRUE(h->Remember(false));
    EXPECT_TRUE(h->Reset());
}

// Shows that the pause after a wrong passphrase is taken while the store's lock is held, so that
// other calls wait it out too and parallel guesses cannot overlap.
TEST(HistoryStore, WrongPassphrasePausesWithTheLockHeld) {
    StoreFixture f;
    { (void)f.openSealed(); }
    // This clock stands still until the test advances it, so the unlock can be caught in
    // mid-pause. It is declared before the store, which keeps a pointer to it, and so outlives it.
    FakeClock clock;
    HistoryOptions o = f.options();
    o.clock = &clock;
    auto h = History::OpenHistory(f.data.path(), Remembering::allowed, o);
    auto wrong = std::async(std::launch::async, [&] { return h->Unlock("not the passphrase"); });
    // Status may be asked only once the unlock is asleep. Without this wait it could take the lock
    // first and return at once, and the test would fail by chance.
    ASSERT_TRUE(clock.awaitWaiters(1));
    auto status = std::async(std::launch::async, [&] { return h->Status(); });
    EXPECT_EQ(status.wait_for(30ms), std::future_status::timeout);
    // 499 ms is still short of the pause, so the unlock must not have returned; the next advance
    // brings the total to exactly 500 ms.
    clock.advance(499ms);
    EXPECT_EQ(wrong.wait_for(10ms), std::future_status::timeout);
    clock.advance(1ms);
    auto r = wrong.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "incorrect passphrase");
    // Status gets the lock only after the failed unlock lets go of it, and then reports a store
    // that is still locked.
    EXPECT_FALSE(status.get().unlocked);
}

// Unlocking with several passphrases takes the first that opens the store, wherever it stands
// in the list; when none does, the store stays locked after one pause, not one per passphrase.
TEST(HistoryStore, UnlockWithSeveralPassphrases) {
    struct Case {
        const char* name;
        std::vector<std::string> passphrases;
        bool opens;
    };
    const std::string right(passphrase);
    // The empty list is a failure like the others: it returns an error and pauses once, so it does
    // not answer faster than a wrong guess.
    const Case cases[] = {
        {"first", {right, "another"}, true},
        {"second", {"another", right}, true},
        {"none", {"another", "yet another"}, false},
        {"empty list", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        { (void)f.openSealed(); }
        auto h = f.open();
        ASSERT_FALSE(h->Status().unlocked);
        const auto r = h->Unlock(c.passphrases);
        EXPECT_EQ(r.has_value(), c.opens) << (r ? "" : r.error().message());
        EXPECT_EQ(h->Status().unlocked, c.opens);
        // The total since the fixture was made. Two wrong passphrases still give 500 ms and not
        // 1000, and a wrong one ahead of the right one costs nothing.
        EXPECT_EQ(f.clock.slept(), c.opens ? 0ns : std::chrono::nanoseconds(500ms));
    }
}

TEST(HistoryStore, SetupThatCannotSaveLeavesNothing) {
    StoreFixture f;
    // A file in the folder's place makes it impossible to create the folder, so both kinds of
    // setup fail when they save.
    ASSERT_TRUE(writeFile(f.dir(), "a file where the folder should be"));
    auto h = f.open();
    EXPECT_FALSE(h->Setup(passphrase, Remembering::allowed));
    EXPECT_FALSE(h->SetupPlain());
    EXPECT_EQ(h->Status(), HistStatus{});
    // Setup was allowed to remember the key, yet none is stored: a key must not outlive a setup
    // that failed.
    EXPECT_EQ(f.credentials->size(), 0u);
}

TEST(HistoryStore, ResetRemovesEverything) {
    StoreFixture f;
    auto h = f.open();
    ASSERT_TRUE(h->Setup(passphrase, Remembering::allowed));
    // Made while the store is already open, so that opening does not try to recover from them
    // first. The inner folder means that Reset has to remove whole trees.
    for (const char* suffix : {".migration-old", ".migration-new"}) {
        fs::create_directories(f.data.path() / (std::string("history") + suffix) / "inner");
    }
    ASSERT_TRUE(h->Reset());
    EXPECT_EQ(h->Status(), HistStatus{});
    for (const char* name : {"history", "history.migration-old", "history.migration-new"}) {
        EXPECT_FALSE(fs::exists(f.data.path() / name)) << name;
    }
    EXPECT_EQ(f.credentials->size(), 0u);
    EXPECT_TRUE(h->Reset());  // nothing left to remove

    // A removal that fails is reported, and the store is not set up all the same.
    ASSERT_TRUE(h->SetupPlain());
    std::ofstream(f.dir() / "stuck") << "x";
    Immutable stuck(f.dir() / "stuck");
    if (!stuck.ok()) GTEST_SKIP() << "the file system cannot mark files immutable";
    auto r = h->Reset();
    ASSERT_FALSE(r);
    // Only the start of the message is looked for, since the path that follows differs from run to
    // run.
    EXPECT_NE(r.error().message().find("remove "), std::string::npos);
    EXPECT_EQ(h->Status(), HistStatus{});
}

// What the saved history knows a message by, across the whole file and what waits for the
// unlock: the archive id alone, the origin id with its sender.
TEST(HistoryKnows, ByArchiveIdOrOriginId) {
    // Builds the copy that is asked about. Its text and time differ from the saved message's, so
    // only the ids and the sender can make it known.
    auto with = [](std::string id, std::string originID, std::string from = "bob@example.org/phone") {
        Msg m = testing::msgAt("copy", 900, std::move(id));
        m.OID = std::move(originID);
        m.FromJID = std::move(from);
        return m;
    };
    struct Case {
        const char* name;
        Msg msg;
        bool known;
    };
    const Case cases[] = {
        {"the first message's archive id", with("s0", ""), true},
        {"a later message's archive id", with("s299", ""), true},
        {"an archive id from another sender", with("s5", "", "carol@example.org/x"), true},
        {"an unknown archive id", with("s-new", ""), false},
        {"a known origin id", with("", "o7"), true},
        {"a known origin id from another sender", with("", "o7", "carol@example.org/x"), false},
        {"an unknown origin id", with("", "o-new"), false},
        {"no ids at all", with("", ""), false},
        {"the stanza id attribute alone", [] { Msg m = testing::msgAt("copy", 1); m.MID = "m1"; return m; }(), false},
    };
    for (const auto mode : {StorageMode::plain, StorageMode::encrypted}) {
        StoreFixture f;
        auto h = mode == StorageMode::plain ? f.openPlain() : f.openSealed();
        // Only message 7 has an origin id. Its sender stays the one msgAt gives, which has to
        // match the default sender of the lambda above for the "known origin id" row to hold.
        for (int i = 0; i < 300; ++i) {
            Msg m = testing::msgAt("saved " + std::to_string(i), i, "s" + std::to_string(i));
            if (i == 7) m.OID = "o7";
            h->Append("a1", "bob@example.org", "chat", "Bob", m);
        }
        // Asked first with only the ids' hashes kept, then with the whole file read (All).
        for (const bool whole : {false, true}) {
            if (whole) (void)h->All("a1", "bob@example.org");
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (whole ? ", the file read whole" : ""));
                EXPECT_EQ(h->Knows("a1", "bob@example.org", c.msg), c.known);
                EXPECT_FALSE(h->Knows("a1", "carol@example.org", c.msg)) << "another conversation";
                EXPECT_FALSE(h->Knows("a2", "bob@example.org", c.msg)) << "another account";
            }
        }
        // Appended after the first question: the index keeps in step.
        h->Append("a1", "bob@example.org", "chat", "Bob", with("s-late", "o-late"));
        EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("s-late", "")));
        EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("", "o-late")));
        // A fresh store over the same files knows them too, and what another store appends
        // to them afterwards.
        h.reset();
        h = f.open();
        if (mode == StorageMode::encrypted) {
            ASSERT_TRUE(h->Unlock(testing::passphrase));
        }
        EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("s42", "")));
        {
            auto other = f.open();
            if (mode == StorageMode::encrypted) {
                ASSERT_TRUE(other->Unlock(testing::passphrase));
            }
            // Written by a second store while the first stays open and has already answered a
            // question. The first has to notice that the file has grown, or it would take this
            // message for a new one.
            other->Append("a1", "bob@example.org", "chat", "Bob", with("s-elsewhere", ""));
        }
        EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("s-elsewhere", "")));
        EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("s-late", "")));
        if (mode == StorageMode::encrypted) {
            // Locked: what waits for the unlock is known, what is only on disk is not yet.
            h->Lock();
            h->Append("a1", "bob@example.org", "chat", "Bob", with("s-pending", ""));
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("s-pending", "")));
            // The same id was known a moment ago. After Lock the saved messages cannot be
            // consulted, so "not known" here means only that the store cannot tell yet.
            EXPECT_FALSE(h->Knows("a1", "bob@example.org", with("s42", "")));
        }
    }
}

// However the file is held when the question comes (only the ids' hashes, a tail window of its
// newest messages, the whole file, or a cut-short frame at its end that the readers stop at),
// every message in it is known by its ids, the oldest as well as the newest, and nothing else
// is; so are messages appended after the question.
TEST(HistoryKnows, WhereverTheMessageLiesInTheFile) {
    enum class Held { hashesOnly, tailWindow, wholeFile, cutShortEnd };
    const std::pair<Held, const char*> helds[] = {
        {Held::hashesOnly, "only the hashes"},
        {Held::tailWindow, "a tail window of 20"},
        {Held::wholeFile, "the whole file"},
        {Held::cutShortEnd, "a frame cut short at the end"},
    };
    auto with = [](std::string id, std::string originID, std::string from = "bob@example.org/phone") {
        Msg m = testing::msgAt("copy", 900, std::move(id));
        m.OID = std::move(originID);
        m.FromJID = std::move(from);
        return m;
    };
    for (const auto mode : {StorageMode::plain, StorageMode::encrypted}) {
        // Each way of holding the file gets its own fixture, since one question or one read could
        // change how the next is answered.
        for (const auto& [held, what] : helds) {
            SCOPED_TRACE(std::string(mode == StorageMode::plain ? "plain, " : "encrypted, ") + what);
            StoreFixture f;
            auto h = mode == StorageMode::plain ? f.openPlain() : f.openSealed();
            for (int i = 0; i < 500; ++i) {
                Msg m = testing::msgAt("saved " + std::to_string(i), i, "s" + std::to_string(i));
                // Origin ids go to every third message, from o0 to o498. So o3 and o498 exist,
                // while o4 was never given out although message 4 was saved.
                if (i % 3 == 0) m.OID = "o" + std::to_string(i);
                h->Append("a1", "bob@example.org", "chat", "Bob", m);
            }
            // A store of its own over the files, which has read nothing of them yet.
            h.reset();
            h = f.open();
            if (mode == StorageMode::encrypted) {
                ASSERT_TRUE(h->Unlock(testing::passphrase));
            }
            if (held == Held::tailWindow) {
                // The window covers s480 to s499, so s0 and s250 below must be found outside what
                // is in memory.
                ASSERT_EQ(h->Load("a1", "bob@example.org", 20).size(), 20u);
            } else if (held == Held::wholeFile) {
                ASSERT_EQ(h->All("a1", "bob@example.org").size(), 500u);
            } else if (held == Held::cutShortEnd) {
                for (const auto& entry : std::filesystem::directory_iterator(f.dir())) {
                    // The length of 6 has to be given, because the text starts with null bytes and
                    // would otherwise count as empty. It takes the four leading bytes and two
                    // more, leaving out the last letter. The extension check keeps meta.json
                    // untouched.
                    if (entry.path().extension() == ".log") std::ofstream(entry.path(), std::ios::app) << std::string("\0\0\0\x30{\"t", 6);
                }
            }
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("s0", "")));
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("s250", "")));
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("s499", "")));
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("", "o3")));
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("", "o498")));
            EXPECT_FALSE(h->Knows("a1", "bob@example.org", with("s500", "")));
            EXPECT_FALSE(h->Knows("a1", "bob@example.org", with("", "o4")));
            EXPECT_FALSE(h->Knows("a1", "bob@example.org", with("", "o3", "carol@example.org/x")));
            // With the cut-short end in place this message is written after a broken frame. It
            // must be readable all the same, and s1 shows that the older messages are not lost by
            // it.
            h->Append("a1", "bob@example.org", "chat", "Bob", with("s-after", "o-after"));
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("s-after", "")));
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("", "o-after")));
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", with("s1", "")));
            EXPECT_FALSE(h->Knows("a1", "bob@example.org", with("s-before", "")));
        }
    }
}

// A file larger than the parts it is read in (8 MiB) is read through: the ids of the messages
// in each part, and of the one that straddles two, are known, when looked for through the
// whole file (older than the newest few hundred) as when they are among the newest.
TEST(HistoryKnows, AFileReadInParts) {
    // 16 KiB of text for each message: 900 of them make a little over 14 MiB, so the file takes
    // two parts.
    const std::string body(16 << 10, 'x');
    for (const auto mode : {StorageMode::plain, StorageMode::encrypted}) {
        SCOPED_TRACE(mode == StorageMode::plain ? "plain" : "encrypted");
        StoreFixture f;
        auto h = mode == StorageMode::plain ? f.openPlain() : f.openSealed();
        for (int i = 0; i < 900; ++i) {
            h->Append("a1", "bob@example.org", "chat", "Bob", testing::msgAt(body, i, "s" + std::to_string(i)));
        }
        // The new store is opened before the old one is let go, as the right side is evaluated
        // first; it has still read none of the messages.
        h = f.open();
        if (mode == StorageMode::encrypted) {
            ASSERT_TRUE(h->Unlock(passphrase));
        }
        std::vector<int> known{0, 1, 300, 643, 644, 899};
        // 8 MiB divided by 16 KiB is 512, and the other fields in each record move the boundary to
        // a somewhat lower number. The range finds the straddling message for records up to about
        // 560 bytes longer than their text; with more overhead than that it would need to start
        // earlier.
        for (int i = 495; i < 525; ++i) known.push_back(i);  // about where the first 8 MiB end
        for (const int i : known) {
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", testing::msgAt("copy", 1, "s" + std::to_string(i)))) << i;
        }
        // One past the last saved id, so reading the file through must also be able to end in "not
        // known".
        EXPECT_FALSE(h->Knows("a1", "bob@example.org", testing::msgAt("new", 1, "s900")));
    }
}

// Of a long file only the ids of its newest-stamped messages are kept: a copy of an older one
// (stamped about as the message it copies, a day apart at most) is known all the same, wherever
// it lies in the file and whichever came first, and a new id stamped as far back is new.
TEST(HistoryKnows, ALongFileKeepsTheNewestIdsAndStillKnowsTheOldest) {
    constexpr double day = 86400;
    // The copy keeps the id of message i, and its stamp is moved by off seconds from that of the
    // message.
    auto copyOf = [&](int i, double off) { return testing::msgAt("copy", i * day + off, "s" + std::to_string(i)); };
    struct Case {
        const char* what;
        std::vector<std::pair<Msg, bool>> asked;  // in this order, each with whether it is known
    };
    // The questions of a row go to the same store one after another, so the order matters: what
    // was read to answer one may be what is held when the next comes. The 61st day lies after the
    // newest saved message, and day - 60 is one minute short of a full day.
    const Case cases[] = {
        {"newest first, then older and older",
         {{copyOf(59, 0), true}, {copyOf(40, 30), true}, {copyOf(10, 0), true}, {copyOf(0, -3600), true},
          {testing::msgAt("new", 0, "s-new"), false}}},
        {"the oldest first, then the newest",
         {{copyOf(0, 0), true}, {copyOf(59, 0), true}, {testing::msgAt("new", 61 * day, "s-new"), false}}},
        {"a live message, then a copy stamped a day later than its message",
         {{testing::msgAt("new", 61 * day, "s-new"), false}, {copyOf(5, day - 60), true}}},
        {"new ids stamped among the old ones",
         {{testing::msgAt("new", 3 * day, "s-new"), false}, {testing::msgAt("new", 30 * day, "s-newer"), false}}},
    };
    for (const auto mode : {StorageMode::plain, StorageMode::encrypted}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode == StorageMode::plain ? "plain, " : "encrypted, ") + c.what);
            StoreFixture f;
            HistoryOptions options = f.options();
            // With 60 messages and room for 8, only the ids of days 52 to 59 are kept, and the
            // questions about days 0 to 40 have to go back to the file.
            options.knownIDsKept = 8;
            auto h = History::OpenHistory(f.data.path(), Remembering::allowed, options);
            ASSERT_TRUE(mode == StorageMode::plain ? h->SetupPlain() : h->Setup(passphrase, Remembering::notAllowed));
            // A message a day, stored out of order at the end: a catch-up's copies come last.
            for (int i = 0; i < 60; ++i) {
                // Days 10 to 59 are written first, then days 0 to 9. So the newest stamps lie in
                // the middle of the file and the oldest at its end, and taking the last records
                // for the newest would go wrong.
                const int at = i < 50 ? i + 10 : i - 50;
                h->Append("a1", "bob@example.org", "chat", "Bob",
                          testing::msgAt("saved", at * day, "s" + std::to_string(at)));
            }
            // Opened with the same options again, so that the limit of 8 also holds for the store
            // that is asked.
            h = History::OpenHistory(f.data.path(), Remembering::allowed, options);
            if (mode == StorageMode::encrypted) {
                ASSERT_TRUE(h->Unlock(passphrase));
            }
            for (const auto& [msg, known] : c.asked) {
                EXPECT_EQ(h->Knows("a1", "bob@example.org", msg), known) << msg.ID << " " << msg.TS.utc().rfc3339();
            }
        }
    }
}

// An id whose short hash meets a stored message's is a new message all the same: the check
// finds the ids themselves among the file's messages before it takes one for known, wherever
// the stored one lies.
TEST(HistoryKnows, AnIdWhoseShortHashMeetsAStoredOnesIsNew) {
    // A fixed key, handed to the store below through knownIDKey, so that the hashes worked out
    // here are the ones the store computes.
    ShortHashKey hashKey{};
    for (std::size_t i = 0; i < hashKey.size(); ++i) hashKey[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // As many of the hash's top bits as the duplicate check keeps for a file of ten ids.
    const unsigned width = CompactKeys::widthFor(10);
    // Keeps the top bits of the 64-bit hash. The key, the "archive\n" prefix and the width must
    // match what the store uses; if one of them changes there, the twin no longer meets s5 and the
    // test would pass without testing a collision.
    auto kept = [&](const std::string& id) { return shortHash(hashKey, "archive\n" + id) >> (64 - width); };
    std::string twin;
    // Tries t0, t1 and so on until one agrees with s5 in the kept bits. It ends because the kept
    // part of the hash is short, and the different first letter ensures that the twin is never the
    // same id.
    for (int i = 0; twin.empty(); ++i) {
        if (kept("t" + std::to_string(i)) == kept("s5")) twin = "t" + std::to_string(i);
    }
    enum class Held { hashesOnly, tailWindow, wholeFile };
    const std::pair<Held, const char*> helds[] = {
        {Held::hashesOnly, "only the hashes"},
        {Held::tailWindow, "a tail window of 3"},
        {Held::wholeFile, "the whole file"},
    };
    for (const auto mode : {StorageMode::plain, StorageMode::encrypted}) {
        for (const auto& [held, what] : helds) {
            SCOPED_TRACE(std::string(mode == StorageMode::plain ? "plain, " : "encrypted, ") + what);
            StoreFixture f;
            HistoryOptions options = f.options();
            options.knownIDKey = hashKey;
            auto h = History::OpenHistory(f.data.path(), Remembering::allowed, options);
            ASSERT_TRUE(mode == StorageMode::plain ? h->SetupPlain() : h->Setup(passphrase, Remembering::notAllowed));
            for (int i = 0; i < 10; ++i) {
                h->Append("a1", "bob@example.org", "chat", "Bob", testing::msgAt("saved", i, "s" + std::to_string(i)));
            }
            h = History::OpenHistory(f.data.path(), Remembering::allowed, options);
            if (mode == StorageMode::encrypted) {
                ASSERT_TRUE(h->Unlock(passphrase));
            }
            if (held == Held::tailWindow) {
                // The window holds s7 to s9, so the message the twin collides with lies outside
                // it.
                ASSERT_EQ(h->Load("a1", "bob@example.org", 3).size(), 3u);
            } else if (held == Held::wholeFile) {
                ASSERT_EQ(h->All("a1", "bob@example.org").size(), 10u);
            }
            EXPECT_FALSE(h->Knows("a1", "bob@example.org", testing::msgAt("new", 20, twin))) << twin;
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", testing::msgAt("copy", 20, "s5")));
            // Once the twin is saved too, two different ids share one short hash, and it must be
            // found by its own id.
            h->Append("a1", "bob@example.org", "chat", "Bob", testing::msgAt("new", 20, twin));
            EXPECT_TRUE(h->Knows("a1", "bob@example.org", testing::msgAt("copy", 20, twin)));
        }
    }
}

// While locked, messages wait in memory up to the cap; past it each one is turned away (the
// caller has it fetched again), and after unlocking everything held is saved.
TEST(HistoryLocked, HeldUpToTheCapThenTurnedAwayAndSavedOnUnlock) {
    using testing::msgAt;
    StoreFixture f;
    auto h = f.openSealed();
    h->Lock();
    // The cap itself is still accepted: the message that brings the count to pendingCap is held,
    // and only the one after it is refused.
    for (std::size_t i = 0; i < History::pendingCap; ++i) {
        ASSERT_EQ(h->Append("a1", "bob@example.org", "chat", "Bob", msgAt("held " + std::to_string(i), double(i))),
                  History::Stored::held);
    }
    EXPECT_EQ(h->Append("a1", "bob@example.org", "chat", "Bob", msgAt("one too many", 1e6)), History::Stored::full);
    ASSERT_TRUE(h->Unlock(passphrase));
    // Exactly the cap, so the refused message was not slipped in by the unlock, and none of the
    // held ones was dropped.
    EXPECT_EQ(h->All("a1", "bob@example.org").size(), History::pendingCap);
    EXPECT_EQ(h->Append("a1", "bob@example.org", "chat", "Bob", msgAt("after unlock", 2e6)), History::Stored::saved);
    Msg system = msgAt("a notice", 3e6);
    system.System = true;
    // Unlocked and with room to spare, the store still does not save a system message, and it says
    // so with a result of its own, not as an error.
    EXPECT_EQ(h->Append("a1", "bob@example.org", "chat", "Bob", system), History::Stored::notSaved);
}

}  // namespace
}  // namespace velkin
