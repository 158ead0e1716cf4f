// The real velkin-server restarted on its data folder against a Prosody that keeps no offline
// messages, with saved history off (the default): what a chat held, what was unread in it and
// what was said while the engine was down all come from the server's archive after the
// restart. Its secrets live in a real keychain (tests/support/keychain-session), so the
// account's password survives the restarts.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/engine/prosody_engine.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::eventually;
using accounts_test::Peer;
using accounts_test::readFile;
using accounts_test::str;

const std::string ok = "{\"ok\":true}\n";

class ArchiveAcrossRestarts : public EngineAgainstProsody {
protected:
    void SetUp() override {
        bus = keychainBus();
        if (bus.empty()) GTEST_SKIP() << "needs tests/support/keychain-session";
        auto started = testsupport::ProsodyFixture::start(
            {.offline = testsupport::OfflineStorage::off, .users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        serveWithKeychain(bus);
    }
    void TearDown() override {
        events.reset();
        engine.reset();
        earlier.clear();
    }
    // SIGKILL, as a crash: nothing is written on the way out. Then a new engine on the first
    // engine's data folder.
    void killAndRestart() {
        events.reset();
        engine->process().sendSignal(SIGKILL);
        ASSERT_TRUE(engine->process().waitExit(10s)) << "the engine outlived SIGKILL";
        earlier.push_back(std::move(engine));
        ASSERT_NO_FATAL_FAILURE(serveWithKeychain(bus, earlier.front()->dataDir()));
    }

    // Alice's account added and online, and Bob connected as her peer.
    void aliceOnlineWithBob() {
        Reply added = post("/api/accounts", accountBody("alice"));
        ASSERT_EQ(added.status, 200) << added.body;
        account = str(boost::json::parse(added.body), "id");
        ASSERT_TRUE(online(account)) << engine->process().output();
        bob = Peer::connect(*server, "bob", "bob-pw", "desk");
        ASSERT_TRUE(bob);
    }

    using EngineAgainstProsody::call;
    Reply post(std::string_view path, std::string_view body) { return call("POST", path, "application/json", body); }
    bool online(const std::string& id) {
        return events
            ->waitFor("account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == "online"; }, 60s)
            .has_value();
    }
    std::string convBody(const std::string& jid) const {
        return fmt::format(R"({{"account":"{}","jid":"{}"}})", account, jid);
    }
    // The chat's messages as the page reads them.
    boost::json::array messages(const std::string& jid) {
        Reply r = post("/api/conv/messages", convBody(jid));
        if (r.status != 200) return {};
        auto doc = boost::json::parse(r.body);
        const auto* msgs = doc.is_object() ? doc.as_object().if_contains("msgs") : nullptr;
        return msgs && msgs->is_array() ? msgs->as_array() : boost::json::array{};
    }
    std::vector<std::string> bodies(const std::string& jid) {
        std::vector<std::string> out;
        for (const auto& m : messages(jid)) out.push_back(str(m, "body"));
        return out;
    }
    // The chat's unread count in the snapshot of a new event stream (its accounts' views).
    std::int64_t unreadInSnapshot(const std::string& jid) {
        accounts_test::EventStream fresh(base() + "/api/events");
        auto frames = fresh.of("snapshot");
        if (frames.empty()) return -1;
        const auto* accounts = frames.front().data.as_object().if_contains("state");
        if (!accounts || !accounts->is_array()) return -1;
        for (const auto& a : accounts->as_array()) {
            const auto* convs = a.as_object().if_contains("convs");
            if (str(a, "id") != account || !convs || !convs->is_array()) continue;
            for (const auto& c : convs->as_array()) {
                const auto* unread = c.as_object().if_contains("unread");
                if (str(c, "jid") == jid && unread) return unread->to_number<std::int64_t>();
            }
        }
        return -1;
    }
    void say(const std::string& to, const std::string& body) {
        bob->send(fmt::format("<message to='{}' type='chat' id='{}'><body>{}</body></message>", to, nextID++, body));
    }
    // How many "message" events carried this body.
    std::size_t eventsWith(const std::string& body) {
        std::size_t n = 0;
        for (const auto& e : events->of("message")) n += str(e.data.at("msg"), "body") == body;
        return n;
    }

    std::string bus, account;
    std::unique_ptr<Peer> bob;
    int nextID = 1;
    std::vector<std::unique_ptr<ServingEngine>> earlier;
};

// Bob's chat was read up to its eighth message, then two more came while Alice looked at
// another chat; the engine is killed and started again. The chat comes back with all ten, once
// each and in order, and the two unread ones are unread again; the eight read ones are not.
TEST_F(ArchiveAcrossRestarts, ARestoredChatComesBackWholeWithItsUnreadOnes) {
    ASSERT_NO_FATAL_FAILURE(aliceOnlineWithBob());

    const std::string chat = "bob@localhost";
    ASSERT_EQ(post("/api/chat/open", convBody(chat)).body, ok);
    ASSERT_EQ(post("/api/focus", fmt::format(R"({{"focused":true,"account":"{}","jid":"{}"}})", account, chat)).body,
              ok);
    std::vector<std::string> want;
    // The session's catch-up is done once a first message has moved the archive position.
    const auto positionFile = engine->dataDir() / "archive-position" / (account + ".json");
    want.push_back("read 1");
    say("alice@localhost", want.back());
    ASSERT_TRUE(eventually([&] { return readFile(positionFile).find("\"own\":") != std::string::npos; }, 30s))
        << readFile(positionFile);
    for (int i = 2; i <= 8; ++i) {
        want.push_back(fmt::format("read {}", i));
        say("alice@localhost", want.back());
    }
    ASSERT_TRUE(eventually([&] { return bodies(chat).size() == 8; }, 30s))
        << testing::PrintToString(bodies(chat)) << engine->process().output();
    ASSERT_EQ(post("/api/read", convBody(chat)).body, ok);
    // The read position reaches the file by itself, with no further message to carry it.
    const auto shown = messages(chat);
    ASSERT_FALSE(shown.empty());
    const std::string lastRead = str(shown.back(), "ts");
    ASSERT_TRUE(eventually([&] { return readFile(positionFile).find(lastRead) != std::string::npos; }, 10s))
        << "the read position " << lastRead << " was not written: " << readFile(positionFile);

    // The archive stamps whole seconds: what comes unread starts in a later second than what
    // was read, so the two can be told apart after the restart.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 200ms);
    // Alice looks at another chat: what comes now is unread.
    ASSERT_EQ(post("/api/chat/open", convBody("carol@localhost")).body, ok);
    ASSERT_EQ(post("/api/focus",
                   fmt::format(R"({{"focused":true,"account":"{}","jid":"carol@localhost"}})", account))
                  .body,
              ok);
    for (int i = 1; i <= 2; ++i) {
        want.push_back(fmt::format("unread {}", i));
        say("alice@localhost", want.back());
    }
    ASSERT_TRUE(events->waitFor("message", [&](const auto& d) {
        const auto* unread = d.as_object().if_contains("unread");
        return str(d, "jid") == chat && unread && unread->template to_number<int>() == 2;
    }, 30s));

    ASSERT_NO_FATAL_FAILURE(killAndRestart());
    ASSERT_TRUE(online(account)) << engine->process().output();
    EXPECT_TRUE(eventually([&] { return bodies(chat).size() >= want.size(); }, 60s))
        << testing::PrintToString(bodies(chat));
    // A late second copy would come with the catch-up's last page, which the fill follows.
    ASSERT_TRUE(events->waitFor("conv-msgs", [&](const auto& d) { return str(d, "jid") == chat; }, 30s));
    EXPECT_EQ(bodies(chat), want) << "each once, in order";
    EXPECT_EQ(unreadInSnapshot(chat), 2) << "the two that came after the read position, and no read one";
}

// A new account takes one message live and the engine stops before its first catch-up; three
// messages come while it is down (into the archive only). At the next start all three arrive,
// once each.
TEST_F(ArchiveAcrossRestarts, TheFirstSessionLeavesACatchUpPoint) {
    ASSERT_NO_FATAL_FAILURE(aliceOnlineWithBob());

    say("alice@localhost", "live");
    ASSERT_TRUE(events->waitFor("message", [](const auto& d) { return str(d.at("msg"), "body") == "live"; }, 30s));
    // What this test is about: the session ends before its catch-up ever ran, so no catch-up
    // moved a position.
    const auto states = events->of("account");
    ASSERT_TRUE(std::none_of(states.begin(), states.end(),
                             [](const auto& e) { return e.data.as_object().contains("mam"); }))
        << "the catch-up ran before the stop";

    events.reset();
    engine->process().sendSignal(SIGKILL);
    ASSERT_TRUE(engine->process().waitExit(10s));
    for (int i = 1; i <= 3; ++i) say("alice@localhost", fmt::format("away {}", i));
    bob->barrier("localhost");
    earlier.push_back(std::move(engine));
    ASSERT_NO_FATAL_FAILURE(serveWithKeychain(bus, earlier.front()->dataDir()));
    ASSERT_TRUE(online(account)) << engine->process().output();

    for (int i = 1; i <= 3; ++i) {
        const std::string body = fmt::format("away {}", i);
        EXPECT_TRUE(events->waitFor("message", [&](const auto& d) { return str(d.at("msg"), "body") == body; }, 60s))
            << body << " never came\n" << engine->process().output();
    }
    // The catch-up's position is written once its page was taken in: a second copy would be in by then.
    const auto positionFile = earlier.front()->dataDir() / "archive-position" / (account + ".json");
    ASSERT_TRUE(eventually([&] { return readFile(positionFile).find("\"own\":") != std::string::npos; }, 30s))
        << readFile(positionFile);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(eventsWith(fmt::format("away {}", i)), 1u) << "away " << i;
    EXPECT_EQ(bodies("bob@localhost"), (std::vector<std::string>{"live", "away 1", "away 2", "away 3"}));
}

}  // namespace
}  // namespace velkin::enginetest
