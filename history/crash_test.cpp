// Crash tests: a writer in a child process is killed with SIGKILL at random moments, and the
// store it leaves behind is checked from the parent.
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "history/records.h"
#include "history/test_support.h"
#include "platform/files.h"
#include "tests/support/child_process.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::msgAt;
using testing::passphrase;
using testing::StoreFixture;

const std::string acct = "a1";

std::unique_ptr<History> openReady(StoreFixture& f, bool sealed) {
    auto h = f.open();
    if (sealed && !h->Unlock(passphrase)) std::abort();
    return h;
}

// Every seventh message is large, so that its single write spans many pages and a kill can
// land inside it.
Msg numbered(std::uint64_t i) {
    std::string body = fmt::format("m{}-", i);
    if (i % 7 == 3) body.append(60000 + (i * 7919) % 200000, 'x');
    return msgAt(std::move(body), static_cast<double>(i));
}

TEST(HistoryCrash, KilledAppenderLeavesAPrefixAndTheNextAppendReads) {
    for (bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        StoreFixture f;
        { auto h = sealed ? f.openSealed() : f.openPlain(); }
        std::mt19937 rng(sealed ? 11 : 5);
        int torn = 0;
        for (int round = 0; round < 16; ++round) {
            SCOPED_TRACE(round);
            const std::string jid = fmt::format("peer{}@example.org", round);
            ChildProcess child([&](auto report) {
                auto h = openReady(f, sealed);
                for (std::uint64_t i = 0; i < 100000; ++i) {
                    h->Append(acct, jid, "chat", "Peer", numbered(i));
                    report(i);
                }
            });
            std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
            child.kill();
            const std::size_t done = child.reports().size();

            for (const auto& e : fs::directory_iterator(f.dir())) {
                if (e.path().extension() != ".log") continue;
                const std::string data = *readFile(e.path());
                torn += scanFrames(data).end != data.size();
            }
            auto h = openReady(f, sealed);
            auto msgs = h->All(acct, jid);
            // Every append that returned is there, and at most the one after it.
            ASSERT_GE(msgs.size(), done);
            ASSERT_LE(msgs.size(), done + 1);
            for (std::size_t i = 0; i < msgs.size(); ++i) ASSERT_EQ(msgs[i].Body, numbered(i).Body);
            h->Append(acct, jid, "chat", "Peer", msgAt("after the crash", 1e7));
            auto again = h->All(acct, jid);
            ASSERT_EQ(again.size(), msgs.size() + 1);
            EXPECT_EQ(again.back().Body, "after the crash");
        }
        // How many rounds left a frame cut short (the case the cut before appending is for).
        RecordProperty(sealed ? "tornSealed" : "tornPlain", torn);
    }
}

const std::vector<std::string> peers = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 6; ++i) v.push_back(fmt::format("peer{}@example.org", i));
    return v;
}();

void fillStore(History& h) {
    for (std::size_t p = 0; p < peers.size(); ++p) {
        for (int k = 0; k < 40; ++k) {
            h.Append(acct, peers[p], "chat", "Peer",
                     msgAt(fmt::format("{}:{} {}", p, k, std::string(100 + k % 50, 'y')), k, "", fmt::format("u{}-{}", p, k)));
        }
        h.AppendPatch(acct, peers[p], "chat", "Peer",
                      MsgPatch{.UID = fmt::format("u{}-7", p), .Body = "edited", .Edited = true, .Deleted = false,
                               .Reactions = {{"+1", {"x"}}}, .Status = ""});
    }
    Msg gone;
    gone.ID = "gone";
    (void)h.Forget(acct, peers[0], gone);
}

std::vector<std::vector<Msg>> contents(History& h) {
    std::vector<std::vector<Msg>> all;
    for (const auto& p : peers) all.push_back(h.All(acct, p));
    return all;
}

TEST(HistoryCrash, KilledConversionLeavesExactlyTheOldOrTheNewStore) {
    // Two pristine stores with the same messages, one of each mode.
    // On /dev/shm where there is one: what is tested is the order of the steps, and flushing
    // to a real disk would only make each round slower.
    const auto memory = testing::TempDir::Where::memory;
    StoreFixture plain(memory), sealed(memory);
    {
        auto h = plain.openPlain();
        fillStore(*h);
        auto s = sealed.openPlain();
        fillStore(*s);
        ASSERT_TRUE(s->Convert(StorageMode::encrypted, passphrase, Remembering::notAllowed));
    }
    std::vector<std::vector<Msg>> expected;
    {
        auto h = plain.open();
        expected = contents(*h);
        ASSERT_EQ(expected[0].size(), 40u);
    }

    auto runChild = [](StoreFixture& f, bool fromSealed) {
        return std::make_unique<ChildProcess>([&f, fromSealed](auto report) {
            auto h = openReady(f, fromSealed);
            auto r = h->Convert(fromSealed ? StorageMode::plain : StorageMode::encrypted, passphrase, Remembering::notAllowed);
            report(r ? 1 : 2);
        });
    };
    auto copyStore = [](const StoreFixture& from, StoreFixture& to) {
        fs::copy(from.dir(), to.dir(), fs::copy_options::recursive);
    };

    // How long one conversion takes here, each way, when nothing stops it.
    std::chrono::microseconds took[2];
    for (bool fromSealed : {false, true}) {
        StoreFixture f(memory);
        copyStore(fromSealed ? sealed : plain, f);
        const auto start = std::chrono::steady_clock::now();
        auto child = runChild(f, fromSealed);
        ASSERT_TRUE(child->waitExit(20s));
        took[fromSealed] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_EQ(child->reports(), std::vector<std::uint64_t>{1});
    }

    std::mt19937 rng(3);
    int outcomes[2][2] = {};  // [from sealed][ended as the new store]
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        const bool fromSealed = round % 2 == 1;
        StoreFixture f(memory);
        copyStore(fromSealed ? sealed : plain, f);
        auto child = runChild(f, fromSealed);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (took[fromSealed].count() * 11 / 10 + 1)));
        child->kill();
        const auto reports = child->reports();

        auto h = f.open();
        // Never both folders: recovery leaves the store's folder alone.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(f.data.path())) names.push_back(e.path().filename().string());
        ASSERT_EQ(names, std::vector<std::string>{"history"});
        const bool nowSealed = h->Status().encrypted;
        if (nowSealed) {
            ASSERT_TRUE(h->Unlock(passphrase));
        }
        const bool isNew = nowSealed != fromSealed;
        if (!reports.empty()) {
            ASSERT_TRUE(isNew) << "a conversion that finished must have taken effect";
        }
        ASSERT_EQ(contents(*h), expected);
        Msg gone;
        gone.ID = "gone";
        EXPECT_TRUE(h->Forgotten(acct, gone));
        ++outcomes[fromSealed][isNew];
    }
    RecordProperty("plainKeptOld", outcomes[0][0]);
    RecordProperty("plainBecameNew", outcomes[0][1]);
    RecordProperty("sealedKeptOld", outcomes[1][0]);
    RecordProperty("sealedBecameNew", outcomes[1][1]);
}

}  // namespace
}  // namespace velkin
