// The server's archive and carbons through an App in this process against a real Prosody:
// what was said while the engine was stopped comes back at the next login, once each and in
// order; older messages are loaded from the archive once saved history has none; what the
// account's phone sends and receives shows here as carbons; a room's older lines come from the
// room's own archive.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "core/seen.h"
#include "messages/archive.h"
#include "messages/incoming.h"
#include "xmpp/namespaces.h"
#include "platform/id.h"
#include "tests/xmpp/accounts/harness.h"
#include "tests/xmpp/accounts/in_process_engine.h"

namespace velkin::accounts_test {
namespace {

class ArchiveProsody : public InProcessEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            startEngine({{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}}, "velkin-archive-"));
        ASSERT_TRUE(app->hist->SetupPlain());
        ASSERT_TRUE(app->store().UpsertAccount(fixtureAccount("a1", "alice")));
    }
    void TearDown() override {
        phone.reset();
        bob.reset();
        InProcessEngine::TearDown();
    }

    // Starts the account and waits until it is online and its catch-up has asked the server.
    std::shared_ptr<Conn> connect() {
        const std::size_t from = events->count();
        app->ApplyAccount(*app->store().Account("a1"));
        EXPECT_TRUE(events->waitFor("account", [](const auto& d) { return str(d, "state") == "online"; }, 30s, from));
        EXPECT_TRUE(events->waitFor(
            "account", [](const auto& d) { return d.as_object().contains("mam"); }, 30s, from))
            << "no catch-up";
        return std::static_pointer_cast<Conn>(app->conn("a1"));
    }
    // Ends this App and starts another over the same data folder, as a restart of the engine;
    // without a last-seen time, state.json is removed.
    void restart(std::optional<Time> lastSeen) {
        events.reset();
        http->stop();
        http.reset();
        app->Close();
        app.reset();
        if (lastSeen) {
            ASSERT_TRUE(writeLastSeen(data->path() / stateFileName, *lastSeen));
        } else {
            std::filesystem::remove(data->path() / stateFileName);
        }
        ASSERT_NO_FATAL_FAILURE(makeApp());
    }
    void say(Peer& from, const std::string& to, const std::string& body) {
        from.send(fmt::format("<message to='{}' type='chat' id='{}'><body>{}</body></message>", to, newID(), body));
    }
    // The bodies of the chat's messages in memory, in order.
    std::vector<std::string> bodies(const std::string& jid) {
        std::vector<std::string> out;
        auto conn = app->liveConn("a1");
        if (!conn) return out;
        auto msgs = (*conn)->conversations().messages(jid);
        if (!msgs) return out;
        for (const auto& m : *msgs) out.push_back(m.Body);
        return out;
    }
    std::vector<std::string> saved(const std::string& jid) {
        std::vector<std::string> out;
        for (const auto& m : app->hist->Load("a1", jid, 100)) out.push_back(m.Body);
        return out;
    }

    std::unique_ptr<Peer> bob, phone;
};

TEST_F(ArchiveProsody, WhatWasSaidWhileStoppedComesBackOnceAndInOrder) {
    // Alice's phone is online the whole time, so the server hands nothing to offline storage:
    // what the engine missed is only in the archive.
    phone = Peer::connect(*server, "alice", "alice-pw", "phone");
    bob = Peer::connect(*server, "bob", "bob-pw", "desk");
    ASSERT_TRUE(phone && bob);
    for (int i = 1; i <= 3; ++i) say(*bob, "alice@localhost/phone", fmt::format("old {}", i));
    bob->barrier("localhost");

    // First start: no last-seen time, so the own archive is not read.
    auto alice = connect();
    ASSERT_TRUE(alice);
    say(*bob, alice->fullJID(), "live 1");
    ASSERT_TRUE(events->waitFor("message", [](const auto& d) { return str(d.at("msg"), "body") == "live 1"; }));
    EXPECT_EQ(bodies("bob@localhost"), (std::vector<std::string>{"live 1"}));

    // Older messages: none saved before "live 1", so the archive gives its last page.
    auto earlier = alice->archive().loadEarlier("bob@localhost");
    ASSERT_TRUE(earlier) << earlier.error().message();
    EXPECT_EQ(earlier->added, 3u);
    EXPECT_EQ(bodies("bob@localhost"), (std::vector<std::string>{"old 1", "old 2", "old 3", "live 1"}));
    EXPECT_TRUE(events->waitFor("conv-msgs", [](const auto& d) {
        return str(d, "jid") == "bob@localhost" && d.at("msgs").as_array().size() == 4;
    }));
    auto again = alice->archive().loadEarlier("bob@localhost");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->added, 0u) << "what the archive gave is not added twice";
    EXPECT_EQ(bodies("bob@localhost").size(), 4u);

    // Stopped: Bob goes on talking to the phone. Nothing may hold the connection past its App:
    // the App's end joins the account's task only when it lets go of the last share.
    alice.reset();
    ASSERT_NO_FATAL_FAILURE(restart(Time::now()));
    for (int i = 1; i <= 3; ++i) say(*bob, "alice@localhost/phone", fmt::format("away {}", i));
    bob->barrier("localhost");

    connect();
    const std::vector<std::string> want = {"old 1", "old 2", "old 3", "live 1", "away 1", "away 2", "away 3"};
    EXPECT_TRUE(eventually([&] { return saved("bob@localhost").size() >= want.size(); }, 30s));
    EXPECT_EQ(saved("bob@localhost"), want) << "the copies of known messages were dropped";
    EXPECT_EQ(bodies("bob@localhost"), want);
    auto awayEvents = [&] {
        std::size_t n = 0;
        for (const auto& e : events->of("message")) n += str(e.data.at("msg"), "body").starts_with("away ");
        return n;
    };
    EXPECT_TRUE(eventually([&] { return awayEvents() >= 3; }));
    bob->barrier("localhost");  // a late extra copy would have come by now
    EXPECT_EQ(awayEvents(), 3u);
}

// A restart with no last-seen time: the catch-up reads on from the archive position, past
// any page cap, and what was taken in before the restart is neither saved twice, nor unread,
// nor answered with a second receipt.
// A fresh device pages back through a burst that the archive stamps within a few seconds
// (ejabberd to the microsecond): every message comes back, in order, once.
TEST_F(ArchiveProsody, LoadingEarlierBringsBackABurstOnceAndInOrder) {
    phone = Peer::connect(*server, "alice", "alice-pw", "phone");
    bob = Peer::connect(*server, "bob", "bob-pw", "desk");
    ASSERT_TRUE(phone && bob);
    std::vector<std::string> want;
    for (int i = 1; i <= 70; ++i) {
        want.push_back(fmt::format("burst {}", i));
        say(*bob, "alice@localhost/phone", want.back());
    }
    bob->barrier("localhost");

    auto alice = connect();
    ASSERT_TRUE(alice);
    alice->conversations().open("bob@localhost");
    bool more = true;
    for (int call = 0; more && call < 6; ++call) {
        auto earlier = alice->archive().loadEarlier("bob@localhost");
        ASSERT_TRUE(earlier) << earlier.error().message();
        more = earlier->more;
    }
    EXPECT_FALSE(more);
    EXPECT_EQ(bodies("bob@localhost"), want);
}

TEST_F(ArchiveProsody, ARestartCatchesUpFromThePositionOnce) {
    phone = Peer::connect(*server, "alice", "alice-pw", "phone");
    bob = Peer::connect(*server, "bob", "bob-pw", "desk");
    ASSERT_TRUE(phone && bob);
    auto ask = [&](const std::string& to, const std::string& id, const std::string& body) {
        bob->send(fmt::format("<message to='{}' type='chat' id='{}'><body>{}</body>"
                              "<request xmlns='urn:xmpp:receipts'/></message>",
                              to, id, body));
    };

    auto alice = connect();
    ASSERT_TRUE(alice);
    for (int i = 1; i <= 3; ++i) ask(alice->fullJID(), fmt::format("b{}", i), fmt::format("before {}", i));
    ASSERT_TRUE(eventually([&] { return bodies("bob@localhost").size() == 3; }, 30s));
    alice->conversations().markRead("bob@localhost");

    alice.reset();
    ASSERT_NO_FATAL_FAILURE(restart(std::nullopt));
    // The archive stamps whole seconds: what is sent while away starts in a later second than
    // what was read, so the time order of the saved history is the order sent. The server reads
    // a coarse clock that can lag the fine one by a tick past the boundary: start well after it.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 200ms);
    constexpr int away = 620;  // more than the old cap of five pages
    for (int i = 1; i <= away; ++i) ask("alice@localhost/phone", fmt::format("a{}", i), fmt::format("away {}", i));
    bob->barrier("localhost");

    alice = connect();
    ASSERT_TRUE(alice);
    std::vector<std::string> want = {"before 1", "before 2", "before 3"};
    for (int i = 1; i <= away; ++i) want.push_back(fmt::format("away {}", i));
    auto all = [&] {
        std::vector<std::string> out;
        for (const auto& m : app->hist->All("a1", "bob@localhost")) out.push_back(m.Body);
        return out;
    };
    EXPECT_TRUE(eventually([&] { return all().size() >= want.size(); }, 60s));
    EXPECT_EQ(all(), want) << "everything after the position, once and in order";
    auto conv = alice->conversations().copy("bob@localhost");
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->Unread, away) << "what was read before the restart is not unread again";

    // Every message got exactly one receipt, the first time it came. The last receipts may
    // still be on their way when the history holds everything: wait until each message has one
    // (a busy machine can pause longer than the quiet time), then a quiet time for repeats.
    bob->barrier(alice->fullJID());
    std::map<std::string, int> receipts;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto s = bob->waitFor(
            [](const xmpp::Stanza& s) {
                auto* chat = std::get_if<xmpp::Chat>(&s);
                return chat && findElem(chat->OtherElem, xmpp::ns::receipts, "received");
            },
            500ms);
        if (!s) {
            if (receipts.size() >= want.size() || std::chrono::steady_clock::now() > deadline) break;
            continue;
        }
        const auto& chat = std::get<xmpp::Chat>(*s);
        ++receipts[std::string(findElem(chat.OtherElem, xmpp::ns::receipts, "received")->attr("id"))];
    }
    EXPECT_EQ(receipts.size(), want.size());
    for (const auto& [id, n] : receipts) EXPECT_EQ(n, 1) << id;
}

TEST_F(ArchiveProsody, TheOtherDeviceShowsHereThroughCarbons) {
    auto alice = connect();
    ASSERT_TRUE(alice);
    ASSERT_TRUE(eventually([&] {
        JsonWriter w;
        alice->writeView(w);
        return w.text().find("\"carbons\":true") != std::string::npos;
    })) << "carbons were not switched on";
    phone = Peer::connect(*server, "alice", "alice-pw", "phone");
    bob = Peer::connect(*server, "bob", "bob-pw", "desk");
    ASSERT_TRUE(phone && bob);

    say(*phone, "bob@localhost", "sent from the phone");
    auto sent = events->waitFor("message", [](const auto& d) { return str(d.at("msg"), "body") == "sent from the phone"; });
    ASSERT_TRUE(sent);
    EXPECT_EQ(str(sent->data, "jid"), "bob@localhost");
    EXPECT_TRUE(sent->data.at("msg").at("out").as_bool());
    EXPECT_EQ(str(sent->data.at("msg"), "from"), "Me");
    EXPECT_EQ(sent->data.at("unread").as_int64(), 0);

    say(*bob, "alice@localhost/phone", "only to the phone");
    auto received = events->waitFor("message", [](const auto& d) { return str(d.at("msg"), "body") == "only to the phone"; });
    ASSERT_TRUE(received);
    EXPECT_FALSE(received->data.at("msg").at("out").as_bool());
    EXPECT_EQ(str(received->data.at("msg"), "fromJid"), "bob@localhost/desk");
    EXPECT_EQ(bodies("bob@localhost"), (std::vector<std::string>{"sent from the phone", "only to the phone"}));

    // Switched off, the phone's messages no longer come here.
    ASSERT_TRUE(app->store().UpdateSettings([](Settings& s) -> Result<void> {
        s.Privacy.Carbons = false;
        return {};
    }));
    app->applyCarbons();
    ASSERT_TRUE(events->waitFor("account", [](const auto& d) {
        const auto& o = d.as_object();
        return o.contains("carbons") && !o.at("carbons").as_bool();
    }));
    say(*phone, "bob@localhost", "private again");
    bob->barrier("localhost");
    phone->barrier(alice->fullJID());
    EXPECT_EQ(bodies("bob@localhost").size(), 2u);
}

TEST_F(ArchiveProsody, ARoomsEarlierLinesComeFromItsArchive) {
    const std::string room = "archive@" + server->mucDomain();
    auto carol = Peer::connect(*server, "carol", "carol-pw");
    ASSERT_TRUE(carol);
    ASSERT_NO_FATAL_FAILURE(makeInstantRoom(*carol, room, "carol"));
    // More lines than the room replays on joining, in two runs a second apart: the room's
    // stamps count whole seconds, and only lines of distinct seconds have an order to check.
    constexpr int lines = 40;
    for (int i = 1; i <= lines; ++i) {
        if (i == lines / 2 + 1) std::this_thread::sleep_for(1100ms);
        carol->send(fmt::format("<message to='{}' type='groupchat' id='{}'><body>line {}</body></message>", room, newID(),
                                i));
    }
    carol->barrier(room);

    auto alice = connect();
    ASSERT_TRUE(alice);
    alice->rooms().join(room, "al", "");
    ASSERT_TRUE(events->waitFor("message", [&](const auto& d) {
        return str(d, "jid") == room && str(d.at("msg"), "body") == fmt::format("line {}", lines);
    }));
    auto joined = alice->conversations().messages(room);
    ASSERT_TRUE(joined);
    ASSERT_LT(joined->size(), std::size_t(lines)) << "the room replayed everything; nothing left to load";
    const std::size_t replayed = joined->size();

    auto earlier = alice->archive().loadEarlier(room);
    ASSERT_TRUE(earlier) << earlier.error().message();
    EXPECT_EQ(earlier->added, lines - replayed);
    auto all = alice->conversations().messages(room);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), std::size_t(lines));
    for (int i = 0; i < lines; ++i) {
        EXPECT_EQ((*all)[std::size_t(i)].Body, fmt::format("line {}", i + 1));
        EXPECT_TRUE((*all)[std::size_t(i)].History);
        EXPECT_EQ((*all)[std::size_t(i)].From, "carol");
    }
}

}  // namespace
}  // namespace velkin::accounts_test
