// The set-up the in-process Prosody suites share: a throwaway Prosody with the suite's users,
// an App of the engine in this process over a temp data folder (secrets in memory), and its
// live event stream served on a loopback port and read over HTTP.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accounts/conn.h"
#include "api/events.h"
#include "core/app.h"
#include "core/secrets.h"
#include "core/store.h"
#include "platform/http/server.h"
#include "tests/support/process.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::accounts_test {

class InProcessEngine : public ::testing::Test {
protected:
    // Call from SetUp (under ASSERT_NO_FATAL_FAILURE).
    void startEngine(std::vector<std::pair<std::string, std::string>> users, const std::string& dataPrefix) {
        startServer({.users = std::move(users)}, dataPrefix);
        makeApp();
    }
    // The Prosody and the data folder alone, for suites that make the App in the test (with a
    // clock of their own, or twice over one folder).
    void startServer(testsupport::ProsodyOptions options, const std::string& dataPrefix) {
        auto started = testsupport::ProsodyFixture::start(std::move(options));
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        auto dir = testsupport::TempDir::create(dataPrefix);
        ASSERT_TRUE(dir);
        data = std::make_unique<testsupport::TempDir>(std::move(*dir));
    }
    // The App, an HTTP server carrying its event stream, and the stream read by the test.
    void makeApp(AppOptions options = {}) {
        auto store = OpenStoreAt(data->path(), secrets);
        ASSERT_TRUE(store);
        app = App::NewApp(std::move(*store), data->path(), Native::yes, ServerMode::no, Directory(), options);
        auto listening = HttpServer::listen("127.0.0.1:0");
        ASSERT_TRUE(listening) << listening.error().message();
        http = std::move(*listening);
        ASSERT_TRUE(http->start([this](HttpRequest& r) { return serveEvents(*app, r); }));
        events = std::make_unique<EventStream>("http://" + http->address() + "/api/events");
    }
    // A fixture user's account record as the user's edits would leave it.
    Account fixtureAccount(const std::string& id, const std::string& user) const {
        Account a;
        a.ID = id;
        a.Label = user;
        a.JID = server->jid(user);
        a.Password = user + "-pw";
        a.Server = server->host() + ":" + std::to_string(server->c2sPort());
        a.CACert = readFile(server->caPath());
        a.Enabled = true;
        return a;
    }
    // Saves and starts the fixture user's account, waiting until it is online.
    Conn& online(const std::string& id, const std::string& user) {
        EXPECT_TRUE(app->store().UpsertAccount(fixtureAccount(id, user)));
        app->ApplyAccount(*app->store().Account(id));
        EXPECT_TRUE(events->waitFor(
            "account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == "online"; },
            std::chrono::seconds(30)));
        return *std::static_pointer_cast<Conn>(app->conn(id));
    }
    // The peer makes the room, joined under the nick, and unlocks it as an instant room (call under
    // ASSERT_NO_FATAL_FAILURE).
    static void makeInstantRoom(Peer& owner, const std::string& room, const std::string& nick) {
        owner.send("<presence to='" + room + "/" + nick + "'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
        ASSERT_TRUE(owner.waitForPresence([&](const xmpp::Presence& p) { return p.From == room + "/" + nick; }));
        owner.send("<iq type='set' id='cfg1' to='" + room + "'><query xmlns='http://jabber.org/protocol/muc#owner'>"
                   "<x xmlns='jabber:x:data' type='submit'/></query></iq>");
        auto configured = owner.waitForIQ([](const xmpp::IQ& iq) { return iq.ID == "cfg1"; });
        ASSERT_TRUE(configured);
        ASSERT_EQ(configured->Type, "result");
    }
    void TearDown() override {
        if (app) {
            for (auto& c : app->connections()) c->Stop();
        }
        events.reset();
        if (http) http->stop();
        app.reset();
    }

    std::unique_ptr<testsupport::ProsodyFixture> server;
    std::unique_ptr<testsupport::TempDir> data;
    std::shared_ptr<Secrets> secrets = memSecrets();
    std::unique_ptr<App> app;
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<EventStream> events;
};

}  // namespace velkin::accounts_test
