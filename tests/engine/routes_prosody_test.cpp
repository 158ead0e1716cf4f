// The real velkin-server over HTTP against a throwaway Prosody, driven through the account,
// contact, conversation, history, directory and search routes as the page calls them, and
// watched on its event stream.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/prosody_fixture.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::EventStream;
using accounts_test::Peer;
using accounts_test::readFile;
using accounts_test::str;
using testsupport::ProsodyFixture;

class RoutesAgainstProsody : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = ProsodyFixture::start({.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        auto serving = ServingEngine::start();
        ASSERT_TRUE(serving) << serving.error().message();
        engine = std::move(*serving);
        events = std::make_unique<EventStream>(base() + "/api/events");
    }
    void TearDown() override { events.reset(); }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(engine->port()); }
    Reply call(std::string_view method, std::string_view path, std::string_view body) {
        auto reply = fetch(engine->port(), method, path,
                           {{"Host", "127.0.0.1:" + std::to_string(engine->port())}, {"Content-Type", "application/json"}},
                           body);
        EXPECT_TRUE(reply) << method << " " << path << ": " << reply.error().message();
        return reply ? *reply : Reply{};
    }
    Reply post(std::string_view path, std::string_view body) { return call("POST", path, body); }

    // Adds the user's account through the route and returns its id.
    std::string addAccount(const std::string& user) {
        boost::json::object a;
        a["jid"] = server->jid(user);
        a["password"] = user + "-pw";
        a["server"] = server->host() + ":" + std::to_string(server->c2sPort());
        a["caCert"] = readFile(server->caPath());
        a["enabled"] = true;
        Reply r = post("/api/accounts", boost::json::serialize(a));
        EXPECT_EQ(r.status, 200) << r.body;
        auto saved = boost::json::parse(r.body);
        EXPECT_EQ(str(saved, "password"), "");
        return str(saved, "id");
    }
    bool becomes(const std::string& id, const std::string& state, std::size_t from = 0) {
        return events
            ->waitFor("account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == state; }, 30s, from)
            .has_value();
    }
    // The first event of the type after `from` whose JSON holds every text.
    bool sees(std::string_view type, std::vector<std::string> texts, std::size_t from) {
        return events
            ->waitFor(type,
                      [&](const auto& d) {
                          std::string json = boost::json::serialize(d);
                          for (const auto& t : texts)
                              if (json.find(t) == std::string::npos) return false;
                          return true;
                      },
                      20s, from)
            .has_value();
    }

    std::unique_ptr<ProsodyFixture> server;
    std::unique_ptr<ServingEngine> engine;
    std::unique_ptr<EventStream> events;
};

const std::string ok = "{\"ok\":true}\n";

TEST_F(RoutesAgainstProsody, AccountsRosterBlockingChatsHistoryAndSearch) {
    const std::string alice = addAccount("alice");
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    const std::string acct = R"("account":")" + alice + "\"";

    // Roster: add (the address lower-cased, the one group), rename, remove.
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/contacts/add", "{" + acct + R"(,"jid":"Bob@Localhost","name":"Bob","group":"Friends"})").body, ok);
    EXPECT_TRUE(sees("account-sync", {"bob@localhost", "Friends"}, mark)) << "no roster push reached the page";
    mark = events->count();
    ASSERT_EQ(post("/api/contacts/update", "{" + acct + R"(,"jid":"bob@localhost","name":"Robert","groups":["Work","Friends"]})").body, ok);
    EXPECT_TRUE(sees("account-sync", {"Robert", "Work"}, mark));
    mark = events->count();
    ASSERT_EQ(post("/api/contacts/remove", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);
    EXPECT_TRUE(events->waitFor("account-sync",
                                [](const auto& d) { return boost::json::serialize(d).find("Robert") == std::string::npos; },
                                20s, mark));

    // Blocking: Prosody supports it, so the note is empty and the list comes back.
    mark = events->count();
    EXPECT_EQ(post("/api/user/block", "{" + acct + R"(,"jid":"spam@localhost"})").body, "{\"note\":\"\"}\n");
    EXPECT_TRUE(sees("blocked", {"spam@localhost"}, mark));
    mark = events->count();
    EXPECT_EQ(post("/api/user/unblock", "{" + acct + R"(,"jid":"spam@localhost"})").body, ok);
    EXPECT_TRUE(events->waitFor("blocked", [](const auto& d) { return boost::json::serialize(d).find("spam") == std::string::npos; },
                                20s, mark));

    ASSERT_EQ(post("/api/history/setup", R"({"mode":"plaintext"})").body, ok);

    // A chat: opened by its address in other letters, an incoming message shows in it.
    mark = events->count();
    ASSERT_EQ(post("/api/chat/open", "{" + acct + R"(,"jid":"BOB@localhost"})").body, ok);
    EXPECT_TRUE(sees("conv", {"\"jid\":\"bob@localhost\""}, mark));
    EXPECT_EQ(post("/api/conv/messages", "{" + acct + R"(,"jid":"bob@localhost"})").body, "{\"msgs\":null}\n");
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    mark = events->count();
    bob->send("<message to='alice@localhost' type='chat' id='m1'><body>find the haystack needle</body></message>");
    ASSERT_TRUE(sees("message", {"haystack needle"}, mark));
    Reply msgs = post("/api/conv/messages", "{" + acct + R"(,"jid":"bob@localhost"})");
    EXPECT_NE(msgs.body.find("find the haystack needle"), std::string::npos) << msgs.body;
    EXPECT_EQ(post("/api/read", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);

    // The search finds it in the open chat and in the saved history, answered once.
    Reply hits = post("/api/search", R"({"q":"Haystack"})");
    ASSERT_EQ(hits.status, 200);
    ASSERT_EQ(boost::json::parse(hits.body).as_array().size(), 1u) << hits.body;
    EXPECT_NE(hits.body.find("find the haystack needle"), std::string::npos) << hits.body;
    EXPECT_EQ(post("/api/search", R"({"q":"haystack","jid":"carol@localhost"})").body, "null\n");

    mark = events->count();
    ASSERT_EQ(post("/api/chat/close", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);
    EXPECT_TRUE(sees("conv-closed", {"bob@localhost"}, mark));

    // The account's own people list, then the merged directory search.
    mark = events->count();
    EXPECT_EQ(post("/api/accounts/people", "{" + acct + R"(,"rows":[{"jid":"Zed@Example.org/x","name":"Zed Person"},{"jid":"nobody","name":"x"}]})").body,
              "{\"count\":1}\n");
    EXPECT_TRUE(sees("account-sync", {alice}, mark));
    EXPECT_EQ(call("GET", "/api/directory?q=zed&account=" + alice, "").body,
              "[{\"jid\":\"zed@example.org\",\"name\":\"Zed Person\"}]\n");

    // Disconnect and connect again.
    mark = events->count();
    EXPECT_EQ(post("/api/accounts/" + alice + "/disconnect", "").body, ok);
    EXPECT_TRUE(becomes(alice, "offline", mark));
    mark = events->count();
    EXPECT_EQ(post("/api/accounts/" + alice + "/connect", "").body, ok);
    EXPECT_TRUE(becomes(alice, "online", mark));

    mark = events->count();
    EXPECT_EQ(call("DELETE", "/api/accounts/" + alice, "").body, ok);
    EXPECT_TRUE(sees("account-removed", {alice}, mark));
}

TEST_F(RoutesAgainstProsody, HistoryEncryptedLockedUnlockedAndBackToPlain) {
    auto status = [&](std::size_t from) {
        auto e = events->waitFor("history", [](const auto&) { return true; }, 60s, from);
        return e ? boost::json::serialize(e->data) : std::string();
    };
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/history/setup", R"({"pass":"correct horse battery"})").body, ok);
    EXPECT_NE(status(mark).find("\"encrypted\":true"), std::string::npos);
    mark = events->count();
    ASSERT_EQ(post("/api/history/lock", "").body, ok);
    EXPECT_NE(status(mark).find("\"unlocked\":false"), std::string::npos);
    Reply wrong = post("/api/history/unlock", R"({"pass":"wrong horse"})");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_NE(wrong.body.find("\"error\""), std::string::npos);
    mark = events->count();
    ASSERT_EQ(post("/api/history/unlock", R"({"pass":"correct horse battery"})").body, ok);
    EXPECT_NE(status(mark).find("\"unlocked\":true"), std::string::npos);
    mark = events->count();
    ASSERT_EQ(post("/api/history/mode", R"({"mode":"plaintext"})").body, ok);
    EXPECT_NE(status(mark).find("\"encrypted\":false"), std::string::npos);
    EXPECT_EQ(post("/api/history/reset", R"({"confirm":"RESET"})").body, ok);
}

TEST_F(RoutesAgainstProsody, FrameRulesOverTheseRoutes) {
    EXPECT_EQ(post("/api/status", "").body, "{\"error\":\"EOF\"}\n");
    EXPECT_EQ(post("/api/status", R"({"SHOW":"dnd","MESSAGE":"<script>"})").body, ok);
    Reply label = post("/api/accounts", R"({"jid":"x@localhost","password":"p","label":"<script>"})");
    EXPECT_NE(label.body.find("\\u003cscript\\u003e"), std::string::npos) << label.body;
    EXPECT_EQ(post("/api/no-such-route", "{}").status, 405);
    Reply large = post("/api/status", "{\"show\":\"" + std::string(8 * 1024 * 1024 + 16, 'a') + "\"}");
    EXPECT_EQ(large.status, 400);
    EXPECT_EQ(large.body, "{\"error\":\"http: request body too large\"}\n");
}

}  // namespace
}  // namespace velkin::enginetest
