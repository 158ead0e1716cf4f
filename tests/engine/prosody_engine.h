// The set-up the engine-over-HTTP suites against Prosody share: a throwaway Prosody with alice
// and bob, the real velkin-server serving on loopback, and its event stream read by the test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/prosody_fixture.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {

class EngineAgainstProsody : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServer());
        ASSERT_NO_FATAL_FAILURE(serve());
    }
    void TearDown() override { events.reset(); }

    // The Prosody alone, for suites that start the engine themselves.
    void startServer() {
        auto started = testsupport::ProsodyFixture::start({.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
    }
    // An engine run as given, and a new event stream read from it.
    void serve(EngineRun run = {}) {
        auto serving = ServingEngine::start({}, std::move(run));
        ASSERT_TRUE(serving) << serving.error().message();
        engine = std::move(*serving);
        events = std::make_unique<accounts_test::EventStream>(base() + "/api/events");
    }

    // The session bus of tests/support/keychain-session; empty outside it (suites that need
    // the keychain then skip).
    static std::string keychainBus() {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return bus ? bus : "";
    }
    // Removes one of the engine's secrets from that session's keychain; true when it was there.
    static bool clearKeychainSecret(const std::string& name) {
        const std::string script =
            "import gi, sys; gi.require_version('Secret', '1'); from gi.repository import Secret; "
            "s = Secret.Schema.new('org.freedesktop.Secret.Generic', Secret.SchemaFlags.DONT_MATCH_NAME, "
            "{'service': Secret.SchemaAttributeType.STRING, 'username': Secret.SchemaAttributeType.STRING}); "
            "sys.exit(0 if Secret.password_clear_sync(s, {'service': 'skellion', 'username': sys.argv[1]}, None) else 1)";
        return std::system(("/usr/bin/python3 -c \"" + script + "\" " + name).c_str()) == 0;
    }
    // An engine that keeps its secrets in that session's keychain, on `dataDir` when given.
    void serveWithKeychain(const std::string& bus, const std::filesystem::path& dataDir = {}) {
        EngineRun run;
        run.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
        if (!dataDir.empty()) run.env.emplace_back("JABBER_DATA_DIR", dataDir.string());
        serve(std::move(run));
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(engine->port()); }
    std::string base() const { return "http://" + host(); }
    // One request with the engine's Host, and the body's type when one is given.
    Reply call(std::string_view method, std::string_view path, std::string_view type, std::string_view body) {
        std::vector<std::pair<std::string, std::string>> headers{{"Host", host()}};
        if (!type.empty()) headers.emplace_back("Content-Type", std::string(type));
        auto reply = fetch(engine->port(), method, path, headers, body);
        EXPECT_TRUE(reply) << method << " " << path << ": " << reply.error().message();
        return reply ? *reply : Reply{};
    }
    // Adds the fixture user alice and waits until her account is online; its id.
    std::string addAlice() {
        Reply r = call("POST", "/api/accounts", "application/json", accountBody("alice"));
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string id = accounts_test::str(boost::json::parse(r.body), "id");
        EXPECT_TRUE(events->waitFor(
            "account",
            [&](const auto& d) { return accounts_test::str(d, "id") == id && accounts_test::str(d, "state") == "online"; },
            std::chrono::seconds(30)))
            << engine->process().output();
        return id;
    }
    // The account route's body for a fixture user, trusting the fixture's certificate.
    std::string accountBody(const std::string& user) const {
        boost::json::object a;
        a["jid"] = server->jid(user);
        a["password"] = user + "-pw";
        a["server"] = server->host() + ":" + std::to_string(server->c2sPort());
        a["caCert"] = accounts_test::readFile(server->caPath());
        a["enabled"] = true;
        return boost::json::serialize(a);
    }

    std::unique_ptr<testsupport::ProsodyFixture> server;
    std::unique_ptr<ServingEngine> engine;
    std::unique_ptr<accounts_test::EventStream> events;
};

}  // namespace velkin::enginetest
