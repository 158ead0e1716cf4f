// The account routes of the real velkin-server against a throwaway Prosody, as a user and a
// page that click faster than the engine answers use them: changes of two accounts at once, and
// what an account asks of its server in the first seconds after it logs in.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/http_client.h"
#include "tests/engine/prosody_engine.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::Peer;
using accounts_test::str;

const std::string ok = "{\"ok\":true}\n";

bool signsIn(const testsupport::ProsodyFixture& server, const std::string& user, const std::string& password) {
    auto client = xmpp::Client::NewClient(testsupport::fixtureClientOptions(server, user, password, "check"));
    if (client) (void)(*client)->Close();
    return client.has_value();
}

class AccountRoutesAgainstProsody : public EngineAgainstProsody {
protected:
    using EngineAgainstProsody::call;
    Reply post(std::string_view path, std::string_view body) { return call("POST", path, "application/json", body); }

    std::string addAccount(const std::string& user) {
        Reply r = post("/api/accounts", accountBody(user));
        EXPECT_EQ(r.status, 200) << r.body;
        return str(boost::json::parse(r.body), "id");
    }
    // The first event of the type after `from` whose JSON holds every text.
    bool sees(std::string_view type, const std::vector<std::string>& texts, std::size_t from) {
        return events
            ->waitFor(type,
                      [&](const auto& d) {
                          const std::string json = boost::json::serialize(d);
                          for (const auto& t : texts)
                              if (json.find(t) == std::string::npos) return false;
                          return true;
                      },
                      20s, from)
            .has_value();
    }
    bool becomes(const std::string& id, const std::string& state, std::size_t from = 0) {
        return events
            ->waitFor("account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == state; }, 30s, from)
            .has_value();
    }
    // The account form of the page for a saved account: its id, the fixture user's address and
    // password, and a label.
    std::string editBody(const std::string& id, const std::string& user, const std::string& label) const {
        auto a = boost::json::parse(accountBody(user)).as_object();
        a["id"] = id;
        a["label"] = label;
        return boost::json::serialize(a);
    }
};

// Connect, disconnect and edit of two accounts, several of each sent at once and again: each
// is answered, and afterwards every route answers, a new page gets its snapshot, and both
// accounts connect when asked.
TEST_F(AccountRoutesAgainstProsody, ChangesOfTwoAccountsAtOnceLeaveEveryRouteAnswering) {
    const std::string alice = addAccount("alice");
    const std::string bob = addAccount("bob");
    ASSERT_FALSE(alice.empty() || bob.empty());
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    ASSERT_TRUE(becomes(bob, "online")) << engine->process().output();

    const std::vector<std::pair<std::string, std::string>> accounts{{alice, "alice"}, {bob, "bob"}};
    std::mutex mu;
    std::vector<std::string> unanswered;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::jthread> calls;
        for (const auto& [id, user] : accounts) {
            std::vector<std::pair<std::string, std::string>> requests;
            for (int i = 0; i < 3; ++i) {
                requests.emplace_back("/api/accounts/" + id + "/disconnect", "");
                requests.emplace_back("/api/accounts/" + id + "/connect", "");
            }
            requests.emplace_back("/api/accounts", editBody(id, user, user + " " + std::to_string(round)));
            for (auto& [path, body] : requests) {
                calls.emplace_back([&, path, body] {
                    auto reply = jsonFetch(engine->port(), "POST", path, body);
                    if (reply && reply->status == 200) return;
                    std::lock_guard lock(mu);
                    unanswered.push_back(path + ": " + (reply ? reply->body : reply.error().message()));
                });
            }
        }
    }
    for (const auto& u : unanswered) ADD_FAILURE() << "round of changes: " << u;

    // A page that opens now gets its snapshot, with both accounts in it.
    accounts_test::EventStream page(base() + "/api/events");
    const auto snapshot = page.of("snapshot");
    ASSERT_FALSE(snapshot.empty()) << engine->process().output();
    const std::string shown = boost::json::serialize(snapshot.front().data);
    EXPECT_NE(shown.find(alice), std::string::npos);
    EXPECT_NE(shown.find(bob), std::string::npos);

    // The last change of each account stands, and each connects again when asked.
    for (const auto& [id, user] : accounts) {
        SCOPED_TRACE(user);
        EXPECT_EQ(post("/api/chat/open", R"({"account":")" + id + R"(","jid":"carol@localhost"})").body, ok);
        std::size_t mark = events->count();
        ASSERT_EQ(post("/api/accounts/" + id + "/connect", "").body, ok);
        EXPECT_TRUE(becomes(id, "online", mark)) << engine->process().output();
    }
}

// In the first seconds after login, before the catch-up has asked the server what it offers,
// whatever needs that asks at once: the chat's fill from the archive and "Load earlier" find
// the archive, the password is changed on the server, and after a new login the account is
// removed there.
TEST_F(AccountRoutesAgainstProsody, WhatTheServerOffersIsAskedAtOnceWhenNeededAfterLogin) {
    // Said to alice's phone before the engine ever connected: only the archive has it, more
    // than the newest page that opening the chat fetches by itself.
    auto phone = Peer::connect(*server, "alice", "alice-pw", "phone");
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(phone && bob);
    for (int i = 1; i <= 55; ++i)
        bob->send(fmt::format("<message to='alice@localhost/phone' type='chat'><body>said {:02}</body></message>", i));
    bob->barrier("localhost");

    const std::string alice = addAccount("alice");
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    const std::string acct = R"("account":")" + alice + "\"";
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/chat/open", "{" + acct + R"(,"jid":"bob@localhost"})").body, ok);
    EXPECT_TRUE(sees("conv-msgs", {"said 06", "said 55"}, mark)) << "the chat was not filled from the archive";
    EXPECT_EQ(post("/api/history/earlier", "{" + acct + R"(,"jid":"bob@localhost"})").body,
              "{\"added\":5,\"more\":true}\n");
    EXPECT_EQ(post("/api/accounts/" + alice + "/password", R"({"password":"alice-new"})").body, ok);
    EXPECT_TRUE(signsIn(*server, "alice", "alice-new")) << "the server kept the old password";

    // A new login asks again; its removal is asked at once too.
    mark = events->count();
    ASSERT_EQ(post("/api/accounts/" + alice + "/connect", "").body, ok);
    ASSERT_TRUE(becomes(alice, "online", mark)) << engine->process().output();
    EXPECT_EQ(post("/api/accounts/" + alice + "/delete-remote", R"({"confirm":"alice@localhost"})").body, ok);
    EXPECT_FALSE(signsIn(*server, "alice", "alice-new")) << "the account is still on the server";
}

// An account with OMEMO on that has never connected: its panel shows no device id or
// fingerprint, as none is kept yet (each start would show other ones), and says they come at
// the first connection; once connected, the saved ones show. A chat's mode needs the chat.
TEST_F(AccountRoutesAgainstProsody, OmemoKeysShowOnlyOnceSavedAndAModeNeedsAChat) {
    auto form = boost::json::parse(accountBody("alice")).as_object();
    form["enabled"] = false;
    form["omemo"] = true;
    Reply added = post("/api/accounts", boost::json::serialize(form));
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string alice = str(boost::json::parse(added.body), "id");
    const auto panel = [&] {
        Reply r = call("GET", "/api/omemo?account=" + alice, "", "");
        EXPECT_EQ(r.status, 200) << r.body;
        return boost::json::parse(r.body).as_object();
    };
    for (int look = 0; look < 2; ++look) {
        const auto unsaved = panel();
        EXPECT_FALSE(unsaved.contains("deviceId")) << unsaved;
        EXPECT_FALSE(unsaved.contains("fp")) << unsaved;
        EXPECT_FALSE(unsaved.contains("deviceId1")) << unsaved;
        EXPECT_TRUE(unsaved.contains("keysPending") && unsaved.at("keysPending").as_bool()) << unsaved;
    }
    EXPECT_FALSE(std::filesystem::exists(engine->dataDir() / "omemo" / (alice + ".json")));

    const std::string config = (engine->dataDir() / "config.json").string();
    for (const char* jid : {"", "  "}) {
        Reply r = post("/api/omemo/mode", R"({"account":")" + alice + R"(","jid":")" + jid + R"(","mode":"on"})");
        EXPECT_EQ(r.status, 400) << jid;
        EXPECT_EQ(r.body, "{\"error\":\"no address given\"}\n") << jid;
    }
    EXPECT_EQ(accounts_test::readFile(config).find(alice + "|\""), std::string::npos);

    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/accounts/" + alice + "/connect", "").body, ok);
    ASSERT_TRUE(becomes(alice, "online", mark)) << engine->process().output();
    boost::json::object saved;
    ASSERT_TRUE(accounts_test::eventually([&] {
        saved = panel();
        return saved.contains("deviceId") && saved.contains("deviceId1");
    }, 30s)) << saved;
    EXPECT_FALSE(saved.contains("keysPending")) << saved;
    EXPECT_TRUE(std::filesystem::exists(engine->dataDir() / "omemo" / (alice + ".json")));
    EXPECT_EQ(panel().at("deviceId"), saved.at("deviceId"));
}

// A new topic in a room waits for the room: one it refuses answers with the room's words
// and leaves the topic as it was; one it takes answers ok once it is back; the topic it has
// already answers ok at once.
TEST_F(AccountRoutesAgainstProsody, ARoomsRefusalOfANewTopicIsTheAnswer) {
    const std::string alice = addAccount("alice");
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(becomes(alice, "online")) << engine->process().output();
    // Bob's room, where an occupant who is no moderator may not change the subject.
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    const std::string room = "lobby@" + server->mucDomain();
    bob->send("<presence/>");
    bob->send("<presence to='" + room + "/bob'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
    ASSERT_TRUE(bob->waitFor([&](const xmpp::Stanza& s) {
        const auto* p = std::get_if<xmpp::Presence>(&s);
        return p && p->From == room + "/bob";
    })) << "bob never entered his room";
    bob->send("<iq type='set' id='cfg1' to='" + room +
              "'><query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='submit'>"
              "<field var='FORM_TYPE'><value>http://jabber.org/protocol/muc#roomconfig</value></field>"
              "<field var='muc#roomconfig_changesubject'><value>0</value></field></x></query></iq>");
    ASSERT_TRUE(bob->waitForIQ([](const xmpp::IQ& iq) { return iq.ID == "cfg1" && iq.Type == "result"; }))
        << "bob's room was never configured";

    const std::string inRoom = R"({"account":")" + alice + R"(","jid":")" + room + "\"";
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/rooms/join", inRoom + R"(,"nick":"al"})").body, ok);
    ASSERT_TRUE(sees("conv", {room, "\"joined\":true"}, mark)) << "the room never took alice in";

    Reply refused = post("/api/rooms/topic", inRoom + R"(,"text":"alice's plans"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"error\":\"the room says: You are not allowed to change the subject\"}\n");

    // Made a moderator, she may.
    bob->send("<iq type='set' id='mod1' to='" + room +
              "'><query xmlns='http://jabber.org/protocol/muc#admin'><item nick='al' role='moderator'/></query></iq>");
    ASSERT_TRUE(bob->waitForIQ([](const xmpp::IQ& iq) { return iq.ID == "mod1" && iq.Type == "result"; }));
    mark = events->count();
    EXPECT_EQ(post("/api/rooms/topic", inRoom + R"(,"text":" alice's plans "})").body, ok);
    EXPECT_TRUE(sees("conv", {room, "\"subject\":\"alice's plans\""}, mark));
    EXPECT_TRUE(bob->waitFor([&](const xmpp::Stanza& s) {
        const auto* chat = std::get_if<xmpp::Chat>(&s);
        return chat && chat->Subject == "alice's plans";
    })) << "the new topic never reached bob";
    EXPECT_EQ(post("/api/rooms/topic", inRoom + R"(,"text":"alice's plans"})").body, ok);
}

}  // namespace
}  // namespace velkin::enginetest
