// The real velkin-server with two accounts in its config.json (passwords in the test's own
// keyring) against a real Prosody, watched on GET /api/events: both come online, a killed
// server sends them to the error state and back online after the first back-off, and a second
// login with the same resource stops an account with the conflict text.
//
// Runs inside tests/support/keychain-session, which gives it a private Secret Service; outside
// one it skips.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/secrets.h"
#include "core/store.h"
#include "tests/xmpp/accounts/harness.h"

#ifndef VELKIN_SERVER
#error "VELKIN_SERVER must name the engine binary"
#endif

namespace velkin::accounts_test {
namespace {

using testsupport::ProsodyFixture;

const std::string conflictText = "Signed in elsewhere with the same resource; click Connect to take over again";

class EngineAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs tests/support/keychain-session";
        auto started = ProsodyFixture::start({.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        auto dir = testsupport::TempDir::create("velkin-engine-accounts-");
        ASSERT_TRUE(dir);
        data = std::make_unique<testsupport::TempDir>(std::move(*dir));

        // config.json as the user's edits leave it; the passwords go to the keyring.
        auto store = OpenStoreAt(data->path(), keychainSecrets());
        ASSERT_TRUE(store) << store.error().message();
        for (auto [id, user] : {std::pair{"a1", "alice"}, std::pair{"a2", "bob"}}) {
            Account a;
            a.ID = id;
            a.Label = user;
            a.JID = server->jid(user);
            a.Password = std::string(user) + "-pw";
            a.Server = server->host() + ":" + std::to_string(server->c2sPort());
            a.CACert = readFile(server->caPath());
            a.Enabled = true;
            ASSERT_TRUE((*store)->UpsertAccount(a));
        }
        ASSERT_EQ(readFile(data->path() / "config.json").find("-pw"), std::string::npos);

        auto port = testsupport::freeTcpPort();
        ASSERT_TRUE(port);
        base = "http://127.0.0.1:" + std::to_string(*port);
        engine = std::make_unique<Background>(
            std::vector<std::string>{VELKIN_SERVER, "-addr", "127.0.0.1:" + std::to_string(*port), "-open", "none",
                                     "-share-addr", "off"},
            std::vector<std::pair<std::string, std::string>>{{"JABBER_DATA_DIR", data->path().string()}},
            data->path() / "engine.log");
        ASSERT_TRUE(eventually([&] { return testsupport::tcpAccepts(*port, 200ms); }))
            << readFile(data->path() / "engine.log");
        ASSERT_TRUE(testsupport::rememberLaunchTokenOf(*port, data->path())) << readFile(data->path() / "engine.log");
        events = std::make_unique<EventStream>(base + "/api/events");
    }
    void TearDown() override {
        events.reset();
        if (engine) engine->stop();
    }

    // Whether the account is in the state now: by the events since the stream opened, or by
    // the snapshot when none came. An "account" event without a state (a new avatar) says
    // nothing about it.
    bool inState(const std::string& id, const std::string& state, std::size_t from = 0) {
        auto all = events->all();
        std::string last;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].type == "snapshot" && i >= from) {
                for (const auto& a : all[i].data.as_object().at("state").as_array())
                    if (str(a, "id") == id) last = str(a, "state");
            } else if (all[i].type == "account" && i >= from && str(all[i].data, "id") == id &&
                       all[i].data.as_object().contains("state")) {
                last = str(all[i].data, "state");
            }
        }
        return last == state;
    }
    bool becomes(const std::string& id, const std::string& state, std::chrono::milliseconds limit = 30s) {
        return eventually([&] { return inState(id, state); }, limit);
    }
    std::string fullJID(const std::string& id) {
        EventStream fresh(base + "/api/events");
        const auto snapshots = fresh.of("snapshot");
        for (const auto& a : snapshots.at(0).data.as_object().at("state").as_array())
            if (str(a, "id") == id) return str(a, "fullJid");
        return {};
    }

    std::unique_ptr<ProsodyFixture> server;
    std::unique_ptr<testsupport::TempDir> data;
    std::string base;
    std::unique_ptr<Background> engine;
    std::unique_ptr<EventStream> events;
};

TEST_F(EngineAccounts, ComeOnlineReconnectAfterAKilledServerAndStopOnAConflict) {
    ASSERT_TRUE(becomes("a1", "online")) << readFile(data->path() / "engine.log");
    ASSERT_TRUE(becomes("a2", "online"));

    // Killed: both go to the error state, and come back after the first wait of 2 s once the
    // server is up again.
    ProsodyKiller prosody(*server);
    prosody.kill();
    ASSERT_TRUE(becomes("a1", "error"));
    ASSERT_TRUE(becomes("a2", "error"));
    const auto down = std::chrono::steady_clock::now();
    prosody.restart();
    ASSERT_TRUE(becomes("a1", "online", 20s));
    ASSERT_TRUE(becomes("a2", "online", 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - down, 1s);  // it waited before trying again

    // Alice signs in elsewhere with the engine's own resource: Prosody replaces the engine's
    // session, and the account stops instead of taking the resource back.
    const std::string jid = fullJID("a1");
    ASSERT_NE(jid.find('/'), std::string::npos) << jid;
    const std::size_t mark = events->count();
    auto other = Peer::connect(*server, "alice", "alice-pw", jid.substr(jid.find('/') + 1));
    ASSERT_TRUE(other);
    auto stopped = events->waitFor(
        "account", [](const auto& d) { return str(d, "id") == "a1" && str(d, "state") == "error"; }, 20s, mark);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(str(stopped->data, "error"), conflictText);
    // No attempt follows (the first would come after 2 s), and Bob's account is unaffected.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(inState("a1", "error"));
    EXPECT_TRUE(inState("a2", "online"));
}

}  // namespace
}  // namespace velkin::accounts_test
