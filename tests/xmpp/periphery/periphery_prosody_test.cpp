// Avatars, contact cards, in-band registration, account management and bulk import of an App
// against a real Prosody (plain vCard storage), driven as the Web API drives them and watched
// on the App's event stream over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "accounts/account_mgmt.h"
#include "accounts/avatars.h"
#include "accounts/bulk_import.h"
#include "accounts/conn.h"
#include "accounts/contact_card.h"
#include "accounts/register.h"
#include "accounts/roster.h"
#include "accounts/server_features.h"
#include "api/account_routes.h"
#include "api/events.h"
#include "core/app.h"
#include "platform/http/http_testing.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "server/host.h"
#include "tests/xmpp/accounts/harness.h"
#include "tests/xmpp/accounts/in_process_engine.h"

namespace velkin::accounts_test {
namespace {

using testsupport::ProsodyFixture;

// Enough of a PNG for every content sniffer, and different each time it is asked for.
std::string pngBytes(std::string_view tag) {
    // The explicit length of 16 matters: the literal holds NUL bytes, and without a count the
    // string would end after the 8-byte signature. The bytes depend on the tag alone, so a test
    // can call this again with the same tag and compute the same avatar name, as the contact card
    // test does.
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(tag) + std::string(40, '\x01');
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Whether the user can sign in with the password (without failing the test when not).
bool signsIn(const ProsodyFixture& server, const std::string& user, const std::string& password) {
    // Any failed connection gives false, not just a wrong password. A false result therefore says
    // most when the same credentials gave true earlier, as with alice and changed-pw before and
    // after the remote deletion.
    auto client = xmpp::Client::NewClient(testsupport::fixtureClientOptions(server, user, password, "check"));
    if (client) (void)(*client)->Close();
    return client.has_value();
}

// Each test gets its own server with the same four accounts, whose passwords are the user name
// plus "-pw". Tests that need an App call makeApp themselves; the registration test works without
// one.
class PeripheryProsody : public InProcessEngine {
protected:
    void SetUp() override {
        // An ASSERT that fails inside startServer returns from that function alone. The macro
        // passes the failure on and ends SetUp, and gtest then skips the test body instead of
        // running it without a server.
        ASSERT_NO_FATAL_FAILURE(startServer(
            {.vcard = "plain",
             .users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}, {"dave", "dave-pw"}}},
            "velkin-periphery-"));
    }
    void TearDown() override {
        // The side clients are dropped before the base tears down, so none outlives the server it
        // is connected to or the data directory that holds its log.
        sides.clear();
        InProcessEngine::TearDown();
    }
    // The account must exist, because an unknown id gives a null pointer that is dereferenced
    // here. The reference owns nothing: it is valid while the App keeps that connection, so don't
    // use it after the account is removed.
    Conn& conn(const std::string& id) { return *std::static_pointer_cast<Conn>(app->conn(id)); }

    // The slixmpp client of side_peer.py as user/slix; its log collects the photo lines.
    std::filesystem::path side(const std::string& user, int priority) {
        // The log is named after the user alone, so start at most one side client per user in a
        // test; a second would use the same file, and its "online" check could be met by the first
        // one's line.
        const auto log = data->path() / ("side-" + user + ".log");
        sides.push_back(std::make_unique<Background>(
            std::vector<std::string>{VELKIN_SYSTEM_PYTHON, VELKIN_SIDE_PEER, server->host(),
                                     std::to_string(server->c2sPort()), server->caPath().string(), user,
                                     user + "-pw", std::to_string(priority)},
            std::vector<std::pair<std::string, std::string>>{{"PYTHONDONTWRITEBYTECODE", "1"}}, log));
        // Returning before the client is online would let a test miss presence it wants to see in
        // the log. This is an EXPECT because gtest's ASSERT macros can't be used in a function
        // that returns a value; on failure the log is printed.
        EXPECT_TRUE(eventually([&] { return contains(readFile(log), "online\n"); }, 30s)) << readFile(log);
        return log;
    }

    // An iq from a peer, answered: returns the reply.
    std::optional<xmpp::IQ> ask(Peer& peer, const std::string& id, const std::string& stanza) {
        // The id argument must equal the id written in the stanza, as the reply is matched by it
        // alone; use a new id for each request of a peer. An error reply is returned too, so
        // callers that need success check that Type is "result".
        peer.send(stanza);
        return peer.waitForIQ([&](const xmpp::IQ& iq) { return iq.ID == id; });
    }

    // Alice's account and Bob's client see each other's presence.
    void befriend(Conn& alice, Peer& bob) {
        // The order counts. Bob's request must have reached the App before it can be approved, and
        // the approval makes Alice's account ask Bob in return, which his client then grants. Bob
        // must already be connected: the last wait ends when the roster shows one of his
        // resources.
        bob.send("<presence to='alice@localhost' type='subscribe'/>");
        ASSERT_TRUE(events->waitFor("subscribe", [](const auto& d) { return str(d, "jid") == "bob@localhost"; }));
        ASSERT_TRUE(alice.roster().answerSubscription("bob@localhost", SubscriptionAnswer::approve));
        ASSERT_TRUE(bob.waitForPresence([](const xmpp::Presence& p) { return p.Type == "subscribe"; }));
        bob.send("<presence to='alice@localhost' type='subscribed'/>");
        ASSERT_TRUE(eventually([&] {
            auto c = alice.roster().contact("bob@localhost");
            return c && !c->Res.empty();
        }));
    }

    // Holding the objects keeps the side processes running for the whole test; clearing the vector
    // is also how a test takes those clients offline.
    std::vector<std::unique_ptr<Background>> sides;
};

TEST_F(PeripheryProsody, AvatarRoundTripKeepsTheOtherVCardFields) {
    makeApp();
    auto setter = Peer::connect(*server, "alice", "alice-pw", "setter");
    ASSERT_TRUE(setter);
    // The card is filled before the account sets a picture, so reading it back later shows whether
    // the picture was merged into the existing fields or replaced them.
    auto stored = ask(*setter, "v1",
                      "<iq type='set' id='v1'><vCard xmlns='vcard-temp'><FN>Alice Liddell</FN>"
                      "<NICKNAME>al</NICKNAME></vCard></iq>");
    ASSERT_TRUE(stored && stored->Type == "result");
    // The watcher has to be online before the picture is set, since its log records the presences
    // it receives from then on.
    const auto watcher = side("alice", 0);

    Conn& alice = online("a1", "alice");
    const std::string picture = pngBytes("alice");
    const std::string name = avatarName(picture);
    ASSERT_TRUE(alice.avatars().setOwn(picture));

    EXPECT_EQ(readFile(app->avatarDir / name), picture);
    // The mask keeps the nine permission bits, so this demands exactly 0600: the owner can read
    // and write, and nobody else has access.
    EXPECT_EQ(std::filesystem::status(app->avatarDir / name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "id") == "a1" && str(d, "avatar") == name; }));
    EXPECT_EQ(alice.avatars().own(), name);
    // Alice's other client sees the hash in the presence the account sends again.
    EXPECT_TRUE(eventually([&] { return contains(readFile(watcher), "photo " + alice.fullJID() + " " + name); }))
        << readFile(watcher);
    auto card = ask(*setter, "v2", "<iq type='get' id='v2'><vCard xmlns='vcard-temp'/></iq>");
    ASSERT_TRUE(card);
    EXPECT_TRUE(contains(card->Query, "Alice Liddell")) << card->Query;
    EXPECT_TRUE(contains(card->Query, "<NICKNAME>al</NICKNAME>")) << card->Query;
    // setOwn was given nothing but the bytes, so the type in the card can't have come from the
    // caller.
    EXPECT_TRUE(contains(card->Query, "<TYPE>image/png</TYPE>")) << card->Query;

    // Bob's account fetches the picture when Alice's presence first reaches it.
    Conn& bob = online("b1", "bob");
    ASSERT_TRUE(alice.roster().addContact("bob@localhost", "Bob", {}));
    // Both accounts live in one App and share its event stream, so the waits here also filter on
    // the account; otherwise an event of Alice's could satisfy a wait meant for Bob's.
    ASSERT_TRUE(events->waitFor("subscribe", [](const auto& d) { return str(d, "account") == "b1"; }));
    ASSERT_TRUE(bob.roster().answerSubscription("alice@localhost", SubscriptionAnswer::approve));
    auto seen = events->waitFor("contact", [&](const auto& d) {
        const auto& c = d.as_object().at("contact");
        return str(d, "account") == "b1" && str(c, "jid") == "alice@localhost" && str(c, "avatar") == name;
    });
    EXPECT_TRUE(seen);

    // Removing the picture keeps the other fields and announces an empty hash.
    ASSERT_TRUE(alice.avatars().setOwn(""));
    // The field must be present and empty. An account event that says nothing about the avatar
    // must not pass for the removal.
    EXPECT_TRUE(events->waitFor("account", [&](const auto& d) {
        return str(d, "id") == "a1" && d.as_object().contains("avatar") && str(d, "avatar").empty();
    }));
    // The newline right after the space is what proves the hash is empty: without it, the line
    // logged earlier with the real hash would match as well.
    EXPECT_TRUE(eventually([&] { return contains(readFile(watcher), "photo " + alice.fullJID() + " \n"); }))
        << readFile(watcher);
    card = ask(*setter, "v3", "<iq type='get' id='v3'><vCard xmlns='vcard-temp'/></iq>");
    ASSERT_TRUE(card);
    EXPECT_TRUE(contains(card->Query, "Alice Liddell")) << card->Query;
    EXPECT_FALSE(contains(card->Query, "PHOTO")) << card->Query;
    EXPECT_TRUE(std::filesystem::exists(app->avatarDir / name));  // avatar files are never deleted

    EXPECT_EQ(app->liveConn("nobody").error().message(), "unknown account");
}

TEST_F(PeripheryProsody, ContactCardAsksEveryResourceAndTheServer) {
    makeApp();
    Conn& alice = online("a1", "alice");
    auto bob = Peer::connect(*server, "bob", "bob-pw", "peer");
    ASSERT_TRUE(bob);
    // The card is untidy on purpose. The name has spaces around it, there are two addresses of
    // which the second is expected to be shown, the empty region must leave no stray comma in the
    // location, and the photo's declared type doesn't fit its bytes.
    auto stored = ask(*bob, "v1",
                      "<iq type='set' id='v1'><vCard xmlns='vcard-temp'><FN>  Bob Builder </FN>"
                      "<EMAIL><USERID>bob@old.example</USERID></EMAIL><EMAIL><USERID>bob@new.example</USERID></EMAIL>"
                      "<ADR><LOCALITY>Springfield</LOCALITY><REGION></REGION><CTRY>USA</CTRY></ADR>"
                      "<PHOTO><TYPE>image/jpeg</TYPE><BINVAL>" +
                          base64Encode(asBytes(pngBytes("bob"))) + "</BINVAL></PHOTO></vCard></iq>");
    ASSERT_TRUE(stored && stored->Type == "result");
    befriend(alice, *bob);
    bob->send("<presence><priority>5</priority></presence>");
    side("bob", 10);
    // befriend waits for just one resource, and presence arrives in its own time. Asking for the
    // card before both resources and the priority of 5 are known would make the checks on number
    // and order depend on timing.
    ASSERT_TRUE(eventually([&] {
        auto c = alice.roster().contact("bob@localhost");
        return c && c->Res.size() == 2 && c->Res.at("peer").Priority == 5;
    }));

    // card() waits for answers that this thread has to give as Bob, so it runs on another thread;
    // called directly it would wait in vain. If an ASSERT below returns early, the future's
    // destructor still waits for the call, so its references to locals stay valid. The spaces
    // around the address test that it is trimmed.
    auto pending = std::async(std::launch::async, [&] { return alice.contactCards().card(" bob@localhost ", ""); });
    // Bob's own client answers the local time and the idle time exactly; its version answer
    // is a refusal (the project's stream client never tells its software).
    auto timeAsk = bob->waitForIQ([](const xmpp::IQ& iq) { return contains(iq.Query, "urn:xmpp:time"); });
    ASSERT_TRUE(timeAsk);
    // A reply is matched to its request by id and must go to the full address that asked, so both
    // are copied from the request.
    bob->send("<iq type='result' id='" + timeAsk->ID + "' to='" + timeAsk->From +
              "'><time xmlns='urn:xmpp:time'><tzo>-05:00</tzo><utc>2026-12-21T20:07:00Z</utc></time></iq>");
    auto idleAsk = bob->waitForIQ([](const xmpp::IQ& iq) { return contains(iq.Query, "jabber:iq:last"); });
    ASSERT_TRUE(idleAsk);
    bob->send("<iq type='result' id='" + idleAsk->ID + "' to='" + idleAsk->From +
              "'><query xmlns='jabber:iq:last' seconds='3725'/></iq>");
    auto card = pending.get();

    EXPECT_EQ(card.JID, "bob@localhost");
    EXPECT_TRUE(card.InRoster);
    EXPECT_EQ(card.Show, "available");
    EXPECT_EQ(card.ObservedStateSince, card.StateSince);
    EXPECT_EQ(card.LastSeen, "just now");  // the server's answer for an online contact
    EXPECT_EQ(card.Software, "Card Peer 2.1 · Linux");
    ASSERT_EQ(card.Resources.size(), 2u);
    // Resources are listed by falling priority: slix has 10 and peer has 5, although peer
    // connected first.
    EXPECT_EQ(card.Resources[0].Resource, "slix");
    EXPECT_EQ(card.Resources[0].Client, "Card Peer 2.1 · Linux");
    EXPECT_EQ(card.Resources[0].Time, "");  // that client does not tell its time
    EXPECT_EQ(card.Resources[1].Resource, "peer");
    EXPECT_EQ(card.Resources[1].Priority, 5);
    // 20:07 UTC at an offset of -05:00 is 15:07, shown as 3:07 PM. The sign in the expected text
    // is the Unicode minus, not a hyphen.
    EXPECT_EQ(card.Resources[1].Time, "3:07 PM (UTC\u221205:00)");
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds: the minutes are padded to two digits and
    // the seconds dropped.
    EXPECT_EQ(card.Resources[1].Idle, "idle 1h 02m");
    EXPECT_EQ(card.Resources[1].Client, "");
    const std::map<std::string, std::string> vcard{
        {"Full name", "Bob Builder"}, {"Email", "bob@new.example"}, {"Location", "Springfield, USA"}};
    EXPECT_EQ(card.VCard, vcard);
    EXPECT_EQ(card.Avatar, avatarName(pngBytes("bob")));  // a PNG declared as JPEG is kept
    EXPECT_TRUE(std::filesystem::exists(app->avatarDir / card.Avatar));
    EXPECT_FALSE(card.Blocked);

    // Offline: the server's last activity tells since when, with the status Bob left with.
    sides.clear();
    // The side client must be gone before Bob's own client leaves, so that the status he sends is
    // that of his last resource to go offline.
    ASSERT_TRUE(eventually([&] { return alice.roster().contact("bob@localhost")->Res.size() == 1; }));
    bob->send("<presence type='unavailable'><status>gone fishing</status></presence>");
    ASSERT_TRUE(eventually([&] { return alice.roster().contact("bob@localhost")->Res.empty(); }));
    std::this_thread::sleep_for(1200ms);  // the server counts whole seconds
    auto later = alice.contactCards().card("bob@localhost", "");
    EXPECT_EQ(later.Show, "offline");
    EXPECT_EQ(later.StateSource, "server-offline");
    EXPECT_EQ(later.LastSeen, "just now (gone fishing)");
    EXPECT_TRUE(later.Resources.empty());
    EXPECT_EQ(later.Software, "");

    // Someone outside the roster: zero times, empty lists.
    auto stranger = alice.contactCards().card("dave@localhost", "");
    EXPECT_FALSE(stranger.InRoster);
    // Position 1 is directly after the opening brace, so this also fixes these two as the first
    // fields of the JSON. The year 1 date is how an unset time is written.
    EXPECT_EQ(toJsonText(stranger).find(R"("stateSource":"","observedStateSince":"0001-01-01T00:00:00Z")"), 1u)
        << toJsonText(stranger);
    EXPECT_TRUE(contains(toJsonText(stranger), R"("groups":[],"avatar":"","resources":[],"vcard":{})"))
        << toJsonText(stranger);
}

TEST_F(PeripheryProsody, RegistrationWithAndWithoutAnInvitation) {
    const std::string ca = readFile(server->caPath());
    const std::string starttls = server->host() + ":" + std::to_string(server->c2sPort());
    // caCert takes the certificate's text, not its path. Every request carries the password
    // new-pw, the one canLogIn tries, so a refused sign-in afterwards means that no such account
    // was made.
    auto request = [&](std::string user, std::string invite = "", std::string domain = "localhost") {
        return RegistrationRequest{.domain = std::move(domain), .server = starttls, .security = "starttls",
                                   .caCert = ca, .username = std::move(user), .password = "new-pw",
                                   .invite = std::move(invite)};
    };
    auto canLogIn = [&](const std::string& user) { return signsIn(*server, user, "new-pw"); };

    // Open registration, over STARTTLS and over direct TLS; the name is lower-cased.
    ASSERT_TRUE(registerAccount(request("Erin")));
    EXPECT_TRUE(canLogIn("erin"));
    auto direct = request("frank");
    direct.security = "tls";
    direct.server = server->host() + ":" + std::to_string(server->tlsPort());
    ASSERT_TRUE(registerAccount(direct));
    EXPECT_TRUE(canLogIn("frank"));

    // With an invitation that names the domain; a used invitation is refused as such.
    auto invite = server->invite();
    ASSERT_TRUE(invite) << invite.error().message();
    // The domain is left empty, so localhost in the registered address can come from nowhere but
    // the invitation.
    const auto invited = request("grace", *invite, "");
    EXPECT_EQ(registeredAddress(invited), "grace@localhost");
    ASSERT_TRUE(registerAccount(invited));
    EXPECT_TRUE(canLogIn("grace"));

    struct Case {
        const char* name;
        RegistrationRequest request;
        std::string error;
    };
    // This case and the next stand outside the table because part of their message comes from the
    // TLS or network layer and varies; just the fixed parts are compared.
    auto untrusted = request("heidi");
    untrusted.caCert = "";
    auto unreachable = request("judy");
    unreachable.server = "127.0.0.1:1";
    // The rows rely on what came before: erin is taken by the first registration, and the
    // invitation was used up by grace.
    const Case cases[] = {
        {"taken name", request("erin"), "that user name is taken: choose another"},
        {"used invitation", request("mallory", *invite, ""),
         "the server doesn't accept that invitation: it may have been used already or have expired. Ask for a new "
         "one"},
        {"unknown token", request("mallory", "xmpp:localhost?register;preauth=NoSuchToken42"),
         "the server doesn't accept that invitation: it may have been used already or have expired. Ask for a new "
         "one"},
        {"not an invitation", request("mallory", "hello"),
         "that doesn't look like an invitation: paste the link or code you were sent"},
        {"no domain", request("mallory", "", ""), "which server? Give its address, such as example.org"},
        {"bad user name", request("mal lory"), "choose a user name (letters, digits and . _ -)"},
        {"no password", [&] { auto r = request("x"); r.password = ""; return r; }(),
         "choose a password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = registerAccount(c.request);
        // This must stop the test rather than just note a failure, since error() may not be called
        // on a result that holds success.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_FALSE(canLogIn("mallory"));

    auto r = registerAccount(untrusted);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("the server's certificate isn't trusted (")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(
        ") — if it is a private server, paste its certificate authority under Advanced"));
    r = registerAccount(unreachable);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("couldn't reach localhost: ")) << r.error().message();
}

TEST_F(PeripheryProsody, PasswordChangeAndRemoteDeletion) {
    makeApp();
    Conn& alice = online("a1", "alice");
    // The first need of the session asks the server what it allows, and notes the answer.
    EXPECT_FALSE(alice.accountManagement().canManage());
    auto offer = alice.serverFeatures().offer();
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_TRUE(offer->manage);
    EXPECT_TRUE(alice.accountManagement().canManage());
    const std::vector<ServerContact> contacts{{"admin", "xmpp:admin@localhost"},
                                              {"support", "xmpp:support@localhost"},
                                              {"support", "mailto:support@localhost"}};
    EXPECT_EQ(alice.accountManagement().serverContacts(), contacts);
    auto published = events->waitFor("account-server", [](const auto& d) { return str(d, "id") == "a1"; });
    ASSERT_TRUE(published);
    EXPECT_EQ(boost::json::serialize(published->data.as_object().at("serverContacts")),
              R"([{"role":"admin","address":"xmpp:admin@localhost"},{"role":"support","address":"xmpp:support@localhost"},{"role":"support","address":"mailto:support@localhost"}])");

    // The refusal leaves the session usable: the next change goes through on the same connection.
    EXPECT_EQ(alice.accountManagement().changePassword(std::string(1025, 'p')).error().message(), "choose a new password");
    ASSERT_TRUE(alice.accountManagement().changePassword("changed-pw"));
    // The stored password must follow the server's, or the account's next sign-in would use the
    // old one.
    EXPECT_EQ(app->store().Account("a1")->Password, "changed-pw");
    EXPECT_TRUE(signsIn(*server, "alice", "changed-pw"));

    // The confirmation is the account's address, in any letter case, asked of the account route.
    Router router;
    // The shared pointer is built with an empty owner, so it points to the App without owning it.
    // The fixture keeps ownership, and the router must not be used after the App is gone.
    registerAccountRoutes(router, std::make_shared<singleHost>(std::shared_ptr<App>(std::shared_ptr<App>(), app.get())));
    const auto deleteRemote = [&](std::string body) {
        TestExchange exchange("POST", "/api/accounts/a1/delete-remote", {{"Content-Type", "application/json"}},
                              std::move(body));
        return exchange.run(router.handler());
    };
    // The user name without its domain is not enough, and the account must still be there after
    // the refusal. The accepted body below has spaces around the address and capitals in it.
    HttpResponse refused = deleteRemote(R"({"confirm":"alice"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"error\":\"type the account's address exactly to confirm\"}\n");
    EXPECT_TRUE(app->store().Account("a1"));
    HttpResponse deleted = deleteRemote(R"({"confirm":"  Alice@Localhost "})");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_TRUE(events->waitFor("account-removed", [](const auto& d) { return str(d, "id") == "a1"; }));
    EXPECT_FALSE(app->store().Account("a1"));
    EXPECT_FALSE(app->conn("a1"));
    EXPECT_FALSE(signsIn(*server, "alice", "changed-pw"));
}

TEST_F(PeripheryProsody, BulkPlanAndApplyOnALiveRoster) {
    makeApp();
    Conn& alice = online("a1", "alice");
    ASSERT_TRUE(alice.roster().setItem("carol@localhost", "Carol", {"Work", "Home"}));
    ASSERT_TRUE(alice.roster().setItem("dave@localhost", "Dave", {"Work"}));
    // The plan compares the rows with the roster the App holds, so both contacts must have arrived
    // there first, or they would be planned as additions.
    ASSERT_TRUE(eventually([&] { return alice.roster().contact("carol@localhost") && alice.roster().contact("dave@localhost"); }));

    using Groups = std::optional<std::vector<std::string>>;
    // In the first row the resource, the capitals and the order of the groups make no difference,
    // and the empty name keeps Carol. In the third, the groups come down to a single New once
    // trimmed, with the duplicate and the empty one dropped.
    const std::vector<BulkContact> rows{
        {"Carol@Localhost/phone", "", Groups({"Home", "Work"})},  // same
        {"dave@localhost", "David", std::nullopt},                // new name, groups kept
        {"erin@localhost", "Erin", Groups({" New ", "New", ""})},
        {"Dave <dave@localhost>", "", std::nullopt},  // unreadable
        {"alice@localhost", "me", std::nullopt},      // the account itself
    };
    auto plan = alice.bulkImport().plan(rows, RemoveMissing::yes);
    ASSERT_TRUE(plan);
    // The account's own row appears in no list or count, so same is 1 for Carol alone. The part
    // with the curly quotes is an ordinary literal because a raw one would leave those escapes
    // undecoded; its doubled backslashes keep the escaped angle brackets as they stand in the
    // JSON.
    EXPECT_EQ(toJsonText(*plan),
              R"({"add":[{"jid":"erin@localhost","name":"Erin","groups":["New"]}],)"
              R"("update":[{"jid":"dave@localhost","name":"David","groups":["Work"]}],"remove":[],"same":1,)"
              "\"invalid\":[\"line 4: \u201cDave \\u003cdave@localhost\\u003e\u201d isn't an address like name@server\","
              R"("nothing will be removed until the rows that couldn't be read are fixed"]})");

    // apply takes the rows again, not the plan, and the counts show that planning changed nothing.
    // The unreadable row doesn't stop the others and isn't among the errors.
    auto applied = alice.bulkImport().apply(rows, RemoveMissing::yes, AskSubscription::no);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(toJsonText(*applied), R"({"added":1,"updated":1,"removed":0,"errors":[]})");
    ASSERT_TRUE(eventually([&] {
        auto erin = alice.roster().contact("erin@localhost");
        auto dave = alice.roster().contact("dave@localhost");
        return erin && erin->Groups == std::vector<std::string>{"New"} && dave && dave->Name == "David";
    }));

    // With every row readable, what the rows leave out is removed.
    applied = alice.bulkImport().apply({{"carol@localhost", "", std::nullopt}, {"erin@localhost", "", std::nullopt}},
                                       RemoveMissing::yes, AskSubscription::no);
    ASSERT_TRUE(applied);
    EXPECT_EQ(toJsonText(*applied), R"({"added":0,"updated":0,"removed":1,"errors":[]})");
    ASSERT_TRUE(eventually([&] { return !alice.roster().contact("dave@localhost"); }));

    // Offline the plan still works; applying does not.
    alice.Stop();
    // Stop is followed by a wait because the checks below need the account to be fully offline;
    // applying any earlier might still find a connection.
    ASSERT_TRUE(eventually([&] { return alice.stateNow() == ConnState::offline; }));
    auto offlinePlan = alice.bulkImport().plan({{"zed@localhost", "", std::nullopt}}, RemoveMissing::no);
    ASSERT_TRUE(offlinePlan);
    EXPECT_EQ(offlinePlan->Add.size(), 1u);
    EXPECT_EQ(alice.bulkImport().apply({{"zed@localhost", "", std::nullopt}}, RemoveMissing::no, AskSubscription::no)
                  .error()
                  .message(),
              "the account must be online to change its contacts");
}

}  // namespace
}  // namespace velkin::accounts_test
