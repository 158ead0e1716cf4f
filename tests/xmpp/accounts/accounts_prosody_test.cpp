// Accounts of an App against a real Prosody, driven as the Web API drives them and watched on
// the App's event stream over HTTP: presence and subscriptions, the roster, blocking,
// certificates, pushes and replies from senders that may not make them, and reconnecting
// after the server was killed (with the App's clock in the test's hand).
#include <gtest/gtest.h>

#include "accounts/blocking.h"
#include "accounts/conn.h"
#include "accounts/roster.h"
#include "api/events.h"
#include "core/app.h"
#include "platform/http/server.h"
#include "tests/xmpp/accounts/harness.h"
#include "tests/xmpp/accounts/in_process_engine.h"

namespace velkin::accounts_test {
namespace {

using testsupport::ProsodyFixture;

class AccountsProsody : public InProcessEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServer(
            {.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"mallory", "mallory-pw"}, {"dave", "dave-pw"}}},
            "velkin-accounts-"));
    }
    void makeApp(Clock* clock = nullptr) {
        AppOptions options;
        options.clock = clock;
        InProcessEngine::makeApp(options);
    }
    Account account(const std::string& id, const std::string& user) const { return fixtureAccount(id, user); }

    // Saves the account (password to the secret store) and (re)starts its connection.
    Conn& apply(const Account& a) {
        EXPECT_TRUE(app->store().UpsertAccount(a));
        Account stored = *app->store().Account(a.ID);
        app->ApplyAccount(stored);
        return conn(a.ID);
    }
    Conn& conn(const std::string& id) { return *std::static_pointer_cast<Conn>(app->conn(id)); }

    std::optional<SeenEvent> accountState(const std::string& id, const std::string& state, std::size_t from = 0) {
        return events->waitFor(
            "account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == state; }, 30s, from);
    }
    // The account's contacts in its latest view, by JID.
    std::optional<boost::json::object> contactInSync(const std::string& jid,
                                                     const std::function<bool(const boost::json::object&)>& pred) {
        std::optional<boost::json::object> found;
        events->waitFor("account-sync", [&](const auto& d) {
            for (const auto& c : d.as_object().at("contacts").as_array()) {
                if (str(c, "jid") == jid && pred(c.as_object())) {
                    found = c.as_object();
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    bool syncLacks(const std::string& jid, std::size_t from) {
        return events
            ->waitFor(
                "account-sync",
                [&](const auto& d) {
                    for (const auto& c : d.as_object().at("contacts").as_array())
                        if (str(c, "jid") == jid) return false;
                    return true;
                },
                20s, from)
            .has_value();
    }

    FakeClock fakeClock;  // TearDown ends the App, whose threads may use it to the end, before this goes
};

TEST_F(AccountsProsody, SubscriptionApprovalAndPresenceChanges) {
    makeApp();
    Conn& alice = apply(account("a1", "alice"));
    ASSERT_TRUE(accountState("a1", "online"));
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);

    bob->send("<presence to='alice@localhost' type='subscribe'/>");
    auto asked = events->waitFor("subscribe", [](const auto& d) { return str(d, "jid") == "bob@localhost"; });
    ASSERT_TRUE(asked);
    EXPECT_EQ(str(asked->data, "account"), "a1");

    ASSERT_TRUE(alice.roster().answerSubscription("bob@localhost", SubscriptionAnswer::approve));
    // Alice asks back; Bob agrees.
    ASSERT_TRUE(bob->waitForPresence([](const xmpp::Presence& p) { return p.Type == "subscribe"; }));
    bob->send("<presence to='alice@localhost' type='subscribed'/>");
    ASSERT_TRUE(contactInSync("bob@localhost", [](const auto&) { return true; }));

    bob->send("<presence><show>away</show><status>out for lunch</status></presence>");
    auto away = events->waitFor("contact", [](const auto& d) {
        const auto& c = d.as_object().at("contact");
        return str(c, "jid") == "bob@localhost" && str(c, "show") == "away";
    });
    ASSERT_TRUE(away);
    EXPECT_EQ(str(away->data.as_object().at("contact"), "status"), "out for lunch");

    bob->send("<presence type='unavailable'/>");
    ASSERT_TRUE(events->waitFor("contact", [](const auto& d) {
        const auto& c = d.as_object().at("contact");
        return str(c, "jid") == "bob@localhost" && str(c, "show") == "offline";
    }));
}

TEST_F(AccountsProsody, RosterAddRenameRegroupRemove) {
    makeApp();
    Conn& alice = apply(account("a1", "alice"));
    ASSERT_TRUE(accountState("a1", "online"));

    ASSERT_TRUE(alice.roster().addContact(" Carol@Localhost/phone", "Carol", {"Work"}));
    auto added = contactInSync("carol@localhost", [](const auto& c) {
        return str(c, "rosterName") == "Carol" && boost::json::serialize(c.at("groups")) == R"(["Work"])";
    });
    ASSERT_TRUE(added);

    ASSERT_TRUE(alice.roster().setItem("carol@localhost", "Caroline", {"Work"}));
    ASSERT_TRUE(contactInSync("carol@localhost", [](const auto& c) { return str(c, "name") == "Caroline"; }));

    ASSERT_TRUE(alice.roster().renameGroup("Work", "Office"));
    ASSERT_TRUE(contactInSync("carol@localhost",
                              [](const auto& c) { return boost::json::serialize(c.at("groups")) == R"(["Office"])"; }));

    const std::size_t before = events->count();
    ASSERT_TRUE(alice.roster().removeContact("carol@localhost"));
    EXPECT_TRUE(syncLacks("carol@localhost", before));
    EXPECT_FALSE(alice.roster().contact("carol@localhost"));
}

TEST_F(AccountsProsody, PresenceBeforeTheRosterEntryIsKept) {
    makeApp();
    Conn& alice = apply(account("a1", "alice"));
    ASSERT_TRUE(accountState("a1", "online"));
    auto dave = Peer::connect(*server, "dave", "dave-pw");
    ASSERT_TRUE(dave);
    // Dave is nobody to Alice yet: his presence waits in the early buffer, no event. (Alice's
    // own presence, echoed by the server, waits there too.)
    ASSERT_TRUE(eventually([&] { return alice.roster().earlyCount() == 1; }));
    dave->send("<presence to='" + alice.fullJID() + "'><show>dnd</show><status>focus</status></presence>");
    dave->barrier(alice.fullJID());
    EXPECT_EQ(alice.roster().earlyCount(), 2u);

    ASSERT_TRUE(alice.roster().addContact("dave@localhost", "Dave", {}));
    auto view = contactInSync("dave@localhost", [](const auto& c) { return str(c, "show") == "dnd"; });
    ASSERT_TRUE(view);
    EXPECT_EQ(str(*view, "status"), "focus");
    EXPECT_EQ(alice.roster().earlyCount(), 1u);
}

TEST_F(AccountsProsody, BlockAndUnblockOnTheServerAndOnThisDevice) {
    makeApp();
    Conn& alice = apply(account("a1", "alice"));
    ASSERT_TRUE(accountState("a1", "online"));

    auto notice = alice.blocking().block("Mallory@localhost");
    ASSERT_TRUE(notice) << notice.error().message();
    EXPECT_EQ(*notice, "");
    ASSERT_TRUE(events->waitFor("blocked", [](const auto& d) {
        return boost::json::serialize(d.as_object().at("blocked")) == R"(["mallory@localhost"])";
    }));
    // The server keeps it: a new session reads it back.
    app->ApplyAccount(*app->store().Account("a1"));
    Conn& again = conn("a1");
    ASSERT_TRUE(eventually([&] { return again.blocking().isBlocked("mallory@localhost/x"); }));

    ASSERT_TRUE(again.blocking().unblock("mallory@localhost"));
    ASSERT_TRUE(events->waitFor("blocked", [](const auto& d) {
        return str(d, "account") == "a1" && d.as_object().at("blocked").as_array().empty();
    }));
    EXPECT_FALSE(again.blocking().isBlocked("mallory@localhost"));

    // Without the server: this device only, kept with the account.
    again.Stop();
    again.join();
    auto local = again.blocking().block("spam@localhost");
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, noticeServerUnreachable);
    EXPECT_TRUE(again.blocking().isBlocked("spam@localhost/any"));
    auto stored = app->store().Account("a1");
    ASSERT_TRUE(stored && stored->Blocked);
    EXPECT_EQ(*stored->Blocked, std::vector<std::string>{"spam@localhost"});
    ASSERT_TRUE(events->waitFor("blocked", [](const auto& d) {
        return boost::json::serialize(d.as_object().at("blocked")) == R"(["spam@localhost"])";
    }));
    ASSERT_TRUE(again.blocking().unblock("spam@localhost"));
    EXPECT_FALSE(app->store().Account("a1")->Blocked.value_or(std::vector<std::string>{}).size());
}

TEST_F(AccountsProsody, CertificatesUntrustedPinnedAndForAnotherName) {
    makeApp();
    auto pem = Certificate::fromPem(readFile(server->certPath()));
    ASSERT_TRUE(pem && !pem->empty());
    const std::string fingerprint = pem->front().sha256Hex();

    // Without the test CA the server's certificate is unknown.
    Account untrusted = account("a1", "alice");
    untrusted.CACert.clear();
    apply(untrusted);
    auto refused = events->waitFor("account", [](const auto& d) {
        return str(d, "id") == "a1" && str(d, "state") == "error" && d.as_object().at("cert").is_object();
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(str(refused->data, "error"), "The server's certificate could not be verified");
    const auto& cert = refused->data.as_object().at("cert");
    EXPECT_EQ(str(cert, "host"), "localhost");
    EXPECT_EQ(str(cert, "name"), "localhost");
    EXPECT_EQ(str(cert, "issuer"), "Velkin test CA");
    EXPECT_EQ(str(cert, "fingerprint"), fingerprint);
    EXPECT_EQ(str(cert, "reason"), "The certificate was not issued by an authority this computer trusts.");
    ASSERT_TRUE(conn("a1").certNow());

    // The user trusts it: the pin goes with the account, and the account is applied again.
    Account pinned = *app->store().Account("a1");
    pinned.TrustedCerts.push_back(fingerprint);
    const std::size_t before = events->count();
    apply(pinned);
    ASSERT_TRUE(accountState("a1", "online", before));
    EXPECT_FALSE(conn("a1").certNow());

    // A certificate for another name is refused with that reason, even from a trusted CA.
    // Prosody ends a handshake that names a host it does not serve, so the other name is an
    // address, which the client sends no server name for: the server shows its certificate
    // for localhost and 127.0.0.1.
    Account other = account("a2", "alice");
    other.JID = "alice@127.0.0.2";
    other.Server = server->host() + ":" + std::to_string(server->tlsPort());
    other.Security = "tls";
    apply(other);
    auto wrongName = events->waitFor("account", [](const auto& d) {
        return str(d, "id") == "a2" && d.as_object().at("cert").is_object();
    });
    ASSERT_TRUE(wrongName);
    EXPECT_EQ(str(wrongName->data.as_object().at("cert"), "reason"),
              "The certificate is for a different name than 127.0.0.2.");
    EXPECT_EQ(str(wrongName->data, "error"), "The server's certificate could not be verified");
}

// Stanzas only the server may send, sent by a contact instead (Prosody routes them to the
// account's full JID): each is ignored, goes unanswered and changes nothing.
TEST_F(AccountsProsody, SenderChecks) {
    makeApp();
    Conn& alice = apply(account("a1", "alice"));
    ASSERT_TRUE(accountState("a1", "online"));
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    auto mallory = Peer::connect(*server, "mallory", "mallory-pw");
    ASSERT_TRUE(bob && mallory);
    const std::string me = alice.fullJID();
    ASSERT_FALSE(me.empty());

    // A reply from the wrong sender: Alice asks Bob; Mallory, who learned the id, answers.
    std::optional<IQOutcome> answer;
    std::thread asking([&] { answer = alice.iqWait("get", bob->jid(), "<query xmlns='jabber:iq:last'/>", 15s); });
    auto request = bob->waitForIQ([](const xmpp::IQ& iq) { return iq.Query.find("jabber:iq:last") != std::string::npos; });
    ASSERT_TRUE(request);
    mallory->send("<iq type='result' id='" + request->ID + "' to='" + me +
                  "'><query xmlns='jabber:iq:last' seconds='999'/></iq>");
    mallory->barrier(me);
    EXPECT_FALSE(answer);
    bob->send("<iq type='result' id='" + request->ID + "' to='" + me + "'><query xmlns='jabber:iq:last' seconds='5'/></iq>");
    asking.join();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->error) << answer->error->message();
    EXPECT_NE(answer->iq.Query.find("seconds='5'"), std::string::npos) << answer->iq.Query;

    // A spoofed roster push, and a block push, from a contact's full JID.
    const std::size_t before = events->count();
    mallory->send("<iq type='set' id='spoof1' to='" + me +
                  "'><query xmlns='jabber:iq:roster'><item jid='evil@localhost' name='Evil'/></query></iq>");
    mallory->send("<iq type='set' id='spoof2' to='" + me +
                  "'><block xmlns='urn:xmpp:blocking'><item jid='bob@localhost'/></block></iq>");
    mallory->barrier(me);
    EXPECT_FALSE(alice.roster().contact("evil@localhost"));
    EXPECT_FALSE(alice.blocking().isBlocked("bob@localhost"));
    EXPECT_FALSE(mallory->gotIQ("spoof1"));
    EXPECT_FALSE(mallory->gotIQ("spoof2"));
    const auto after = events->all();
    for (std::size_t i = before; i < after.size(); ++i) {
        EXPECT_NE(after[i].type, "account-sync");
        EXPECT_NE(after[i].type, "blocked");
    }

    // The same push from the account's own server is applied (Alice adds Evil herself).
    ASSERT_TRUE(alice.roster().addContact("evil@localhost", "Evil", {}));
    ASSERT_TRUE(eventually([&] { return alice.roster().contact("evil@localhost").has_value(); }));
}

TEST_F(AccountsProsody, KilledServerBackOffAndReconnect) {
    FakeClock& clock = fakeClock;
    makeApp(&clock);
    apply(account("a1", "alice"));
    ASSERT_TRUE(accountState("a1", "online"));
    ProsodyKiller prosody(*server);

    std::size_t mark = events->count();
    prosody.kill();
    ASSERT_TRUE(accountState("a1", "error", mark));
    // The first wait is 2 s; the server is still down, so the next is 4 s.
    ASSERT_TRUE(clock.awaitWaiters(1));
    mark = events->count();
    clock.advance(2s);
    ASSERT_TRUE(accountState("a1", "connecting", mark));
    auto down = accountState("a1", "error", mark);
    ASSERT_TRUE(down);
    EXPECT_NE(str(down->data, "error"), "");

    prosody.restart();
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(3s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(conn("a1").stateNow(), ConnState::error);  // 3 s of 4: still waiting
    mark = events->count();
    clock.advance(1s);
    ASSERT_TRUE(accountState("a1", "online", mark));
    std::vector<std::string> log;
    for (const auto& e : app->events->List("system", "", 10)) log.push_back(e.Text);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "connected");
    EXPECT_TRUE(log[2].starts_with("disconnected")) << log[2];
}

}  // namespace
}  // namespace velkin::accounts_test
