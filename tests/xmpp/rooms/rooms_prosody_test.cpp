// Rooms of an App's account against a real Prosody and its chat-room service: finding the
// service, its directory and the rooms' facts; joining; the subject, invitations (read back by
// the invitee's own client) and nick changes, a taken nick included. Bob owns the rooms and
// configures them with his own client; Carol is invited.
#include <gtest/gtest.h>

#include "accounts/conn.h"
#include "api/events.h"
#include "core/app.h"
#include "messages/rooms.h"
#include "platform/http/server.h"
#include "tests/xmpp/accounts/harness.h"
#include "tests/xmpp/accounts/in_process_engine.h"
#include "xmpp/namespaces.h"

namespace velkin::accounts_test {
namespace {

using testsupport::ProsodyFixture;

std::string field(std::string_view var, std::string_view value) {
    return fmt::format("<field var='{}'><value>{}</value></field>", var, value);
}

bool isChat(const xmpp::Stanza& s, const std::function<bool(const xmpp::Chat&)>& pred) {
    auto* c = std::get_if<xmpp::Chat>(&s);
    return c && pred(*c);
}

class RoomsProsody : public InProcessEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            startEngine({{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}}, "velkin-rooms-"));

        bob = Peer::connect(*server, "bob", "bob-pw");
        ASSERT_TRUE(bob);
        makeRoom("team", field("muc#roomconfig_roomname", "Team Room") +
                             field("muc#roomconfig_roomdesc", std::string(250, 'd')) +
                             field("muc#roomconfig_changesubject", "1"));
        makeRoom("vault", field("muc#roomconfig_roomname", "Vault") + field("muc#roomconfig_roomsecret", "open sesame") +
                              field("muc#roomconfig_membersonly", "1"));
    }
    // Bob makes a public, persistent room and configures it with the given fields.
    void makeRoom(const std::string& name, const std::string& fields) {
        const std::string room = name + "@" + server->mucDomain();
        bob->send(fmt::format("<presence to='{}/bob'><x xmlns='{}'/></presence>", room, xmpp::ns::muc));
        ASSERT_TRUE(bob->waitForPresence([&](const xmpp::Presence& p) { return p.From == room + "/bob"; }));
        const std::string id = "config-" + name;
        bob->send(fmt::format("<iq type='set' id='{}' to='{}'><query xmlns='{}#owner'><x xmlns='jabber:x:data' "
                              "type='submit'>{}{}{}{}</x></query></iq>",
                              id, room, xmpp::ns::muc, field("FORM_TYPE", "http://jabber.org/protocol/muc#roomconfig"),
                              field("muc#roomconfig_publicroom", "1"), field("muc#roomconfig_persistentroom", "1"),
                              fields));
        auto done = bob->waitForIQ([&](const xmpp::IQ& iq) { return iq.ID == id; });
        ASSERT_TRUE(done);
        ASSERT_EQ(done->Type, "result") << done->Error.Condition;
    }

    Conn& online(const std::string& user) {
        const Account a = fixtureAccount("a1", user);
        EXPECT_TRUE(app->store().UpsertAccount(a));
        app->ApplyAccount(*app->store().Account(a.ID));
        Conn& c = *std::static_pointer_cast<Conn>(app->conn(a.ID));
        EXPECT_TRUE(eventually([&] { return c.stateNow() == ConnState::online; }, 30s));
        return c;
    }

    std::string tabNick(const std::string& room) {
        for (const auto& t : app->store().Settings().Tabs.value_or(std::vector<TabRef>{}))
            if (t.JID == room) return t.Nick;
        return "(no tab)";
    }

    std::unique_ptr<Peer> bob;
};

TEST_F(RoomsProsody, ServiceDirectoryAndRoomFacts) {
    Conn& alice = online("alice");

    auto services = alice.rooms().services();
    ASSERT_TRUE(services) << services.error().message();
    ASSERT_EQ(services->size(), 1u);  // the upload service is no chat-room service
    EXPECT_EQ(services->front().jid, "conference.localhost");
    EXPECT_FALSE(services->front().name.empty());
    EXPECT_TRUE(alice.rooms().knownService("Conference.Localhost"));
    EXPECT_FALSE(alice.rooms().knownService("upload.localhost"));

    auto list = alice.rooms().list(" Conference.LOCALHOST ");
    ASSERT_TRUE(list) << list.error().message();
    const std::vector<RoomEntry> want = {{"team@conference.localhost", "Team Room"},
                                         {"vault@conference.localhost", "Vault"}};
    EXPECT_EQ(*list, want);
    auto notService = alice.rooms().list("upload.localhost");
    ASSERT_FALSE(notService);
    EXPECT_EQ(notService.error().message(), "that isn't a chat-room service on your server");

    const auto infos = alice.rooms().infos({}, {"Team@Conference.Localhost", "vault@conference.localhost",
                                                "ghost@conference.localhost", "team@upload.localhost", "team"});
    ASSERT_EQ(infos.size(), 5u);
    const RoomInfo& team = infos[0];
    EXPECT_EQ(team.jid, "team@conference.localhost");
    EXPECT_EQ(team.name, "Team Room");
    EXPECT_TRUE(team.known);
    EXPECT_FALSE(team.passwordProtected);
    EXPECT_FALSE(team.membersOnly);
    EXPECT_TRUE(team.persistent);
    EXPECT_EQ(team.occupants, 1);  // Bob
    EXPECT_EQ(team.description, std::string(200, 'd') + "…");
    EXPECT_EQ(team.error, "");
    const RoomInfo& vault = infos[1];
    EXPECT_EQ(vault.name, "Vault");
    EXPECT_TRUE(vault.known);
    EXPECT_TRUE(vault.passwordProtected);
    EXPECT_TRUE(vault.membersOnly);
    // A room that does not exist is refused by the service.
    EXPECT_EQ(infos[2], (RoomInfo{.jid = "ghost@conference.localhost", .error = "no answer"}));
    EXPECT_EQ(infos[3], (RoomInfo{.jid = "team@upload.localhost", .error = "not on a known chat service"}));
    EXPECT_EQ(infos[4], (RoomInfo{.jid = "team", .error = "not on a known chat service"}));
}

TEST_F(RoomsProsody, JoinTopicInviteAndNickChanges) {
    Conn& alice = online("alice");
    auto carol = Peer::connect(*server, "carol", "carol-pw");
    ASSERT_TRUE(carol);
    const std::string room = "team@conference.localhost";

    // Nothing works in a room before it is joined; a bad nick is refused even then.
    EXPECT_EQ(alice.rooms().setTopic(room, "x").error().message(), "you are not in that room");
    EXPECT_EQ(alice.rooms().changeNick(room, "a/b").error().message(), "that nickname isn't allowed");

    alice.rooms().join("Team@Conference.localhost", "al", "");
    ASSERT_TRUE(eventually([&] {
        auto conv = alice.conversations().copy(room);
        return conv && conv->Joined && conv->Occupants.contains("bob");
    }));
    ASSERT_TRUE(bob->waitForPresence([&](const xmpp::Presence& p) { return p.From == room + "/al"; }));

    // The subject reaches the other occupants.
    ASSERT_TRUE(alice.rooms().setTopic(room, "  Release day  "));
    auto subject = bob->waitFor([&](const xmpp::Stanza& s) {
        return isChat(s, [&](const xmpp::Chat& c) { return c.Remote == room + "/al" && !c.Subject.empty(); });
    });
    ASSERT_TRUE(subject);
    EXPECT_EQ(std::get<xmpp::Chat>(*subject).Subject, "Release day");

    // An invitation through the room, read by Carol's client as the engine reads one.
    EXPECT_EQ(alice.rooms().invite(room, "carol", "").error().message(), "enter the person's full address");
    ASSERT_TRUE(alice.rooms().invite(room, " Carol@Localhost ", "come and see"));
    auto invited = carol->waitFor([&](const xmpp::Stanza& s) {
        return isChat(s, [&](const xmpp::Chat& c) { return c.Remote == room; });
    });
    ASSERT_TRUE(invited);
    auto invite = parseInvite(std::get<xmpp::Chat>(*invited));
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->Room, room);
    EXPECT_EQ(invite->From, room + "/al");  // a room that hides real addresses names the occupant
    EXPECT_EQ(invite->Reason, "come and see");
    EXPECT_EQ(invite->Password, "");
    // And a direct one, from Bob's client.
    bob->send(fmt::format("<message to='carol@localhost'><x xmlns='jabber:x:conference' jid='{}' "
                          "password='open sesame' reason='the vault'/></message>",
                          "Vault@conference.localhost"));
    auto direct = carol->waitFor([&](const xmpp::Stanza& s) {
        return isChat(s, [&](const xmpp::Chat& c) { return c.Remote == bob->jid(); });
    });
    ASSERT_TRUE(direct);
    EXPECT_EQ(parseInvite(std::get<xmpp::Chat>(*direct)),
              (inviteInfo{"vault@conference.localhost", bob->jid(), "the vault", "open sesame"}));

    // A new nick: the room confirms it and the occupant list follows.
    ASSERT_TRUE(alice.rooms().changeNick(room, " alice2 "));
    ASSERT_TRUE(eventually([&] {
        auto conv = alice.conversations().copy(room);
        return conv->Nick == "alice2" && conv->PrevNick.empty() && conv->Occupants.contains("alice2") &&
               !conv->Occupants.contains("al");
    }));
    EXPECT_TRUE(alice.conversations().copy(room)->Joined);
    EXPECT_EQ(tabNick(room), "alice2");
    ASSERT_TRUE(bob->waitForPresence([&](const xmpp::Presence& p) { return p.From == room + "/alice2"; }));

    // Bob's nick is taken: the room refuses, and the nick in use comes back. (The refusal may
    // be in before the call returns, so the nick asked for is not looked at here: the
    // scripted room of messages/rooms_test.cpp shows it in force meanwhile.)
    ASSERT_TRUE(alice.rooms().changeNick(room, "bob"));
    ASSERT_TRUE(eventually([&] {
        auto conv = alice.conversations().copy(room);
        return conv->Nick == "alice2" && conv->PrevNick.empty();
    }));
    // The room says why, in a line of its own.
    ASSERT_TRUE(eventually([&] {
        auto conv = alice.conversations().copy(room);
        return !conv->Msgs.empty() && conv->Msgs.back().System;
    }));
    auto conv = alice.conversations().copy(room);
    EXPECT_EQ(conv->Msgs.back().Body, "That nickname isn't available: conflict");
    EXPECT_TRUE(conv->Joined);
    EXPECT_TRUE(conv->Occupants.contains("alice2"));
    EXPECT_TRUE(conv->Occupants.contains("bob"));
    EXPECT_EQ(tabNick(room), "alice2");
    // The room still knows Alice by the nick she kept: her next subject comes from it.
    ASSERT_TRUE(alice.rooms().setTopic(room, "Still here"));
    auto again = bob->waitFor([&](const xmpp::Stanza& s) {
        return isChat(s, [&](const xmpp::Chat& c) { return c.Subject == "Still here"; });
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<xmpp::Chat>(*again).Remote, room + "/alice2");
}

// Invitations to the account, through a room and directly, reach the page as "invite"; a
// join the room refuses, the same join with the password; the account then leaves a room.
TEST_F(RoomsProsody, InvitationsReceivedAndLeaving) {
    Conn& alice = online("alice");
    const std::string me = alice.fullJID();

    bob->send("<message to='vault@conference.localhost'><x xmlns='http://jabber.org/protocol/muc#user'>"
              "<invite to='alice@localhost'><reason>members only</reason></invite></x></message>");
    auto mediated = events->waitFor("invite", [](const auto& d) { return str(d, "room") == "vault@conference.localhost"; });
    ASSERT_TRUE(mediated);
    EXPECT_EQ(str(mediated->data, "account"), "a1");
    EXPECT_EQ(str(mediated->data, "reason"), "members only");

    bob->send("<message to='" + me + "'><x xmlns='jabber:x:conference' jid='Team@Conference.localhost' "
              "reason='the team' password=''/></message>");
    auto direct = events->waitFor("invite", [](const auto& d) { return str(d, "room") == "team@conference.localhost"; });
    ASSERT_TRUE(direct);
    EXPECT_EQ(str(direct->data, "from"), "bob");  // shown by name
    EXPECT_EQ(str(direct->data, "reason"), "the team");

    // A direct invitation without a room names nothing.
    bob->send("<message to='" + me + "'><x xmlns='jabber:x:conference' reason='no room'/></message>");
    bob->barrier(me);
    for (const auto& e : events->all()) EXPECT_TRUE(e.type != "invite" || str(e.data, "reason") != "no room");

    // The invitation made Alice a member of the vault; without its password the room refuses
    // her, and the refusal reaches the page; with it she is in.
    const std::string vault = "vault@conference.localhost";
    alice.rooms().join(vault, "al", "");
    auto refused = events->waitFor("room", [&](const auto& d) { return str(d, "jid") == vault; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(str(refused->data, "error"), "not-authorized");
    EXPECT_FALSE(alice.conversations().copy(vault)->Joined);
    EXPECT_EQ(alice.rooms().changeNick(vault, "al2").error().message(), "you are not in that room");
    alice.rooms().join(vault, "al", "open sesame");
    ASSERT_TRUE(eventually([&] { return alice.conversations().copy(vault)->Joined; }));
    EXPECT_EQ(alice.conversations().copy(vault)->Occupants.at("al").Affil, "member");

    const std::string room = "team@conference.localhost";
    alice.rooms().join(room, "al", "");
    ASSERT_TRUE(eventually([&] {
        auto conv = alice.conversations().copy(room);
        return conv && conv->Joined;
    }));
    ASSERT_TRUE(bob->waitForPresence([&](const xmpp::Presence& p) { return p.From == room + "/al"; }));
    alice.conversations().close(room);
    ASSERT_TRUE(bob->waitForPresence(
        [&](const xmpp::Presence& p) { return p.From == room + "/al" && p.Type == "unavailable"; }));
    EXPECT_FALSE(alice.conversations().copy(room));
    EXPECT_EQ(tabNick(room), "(no tab)");
    EXPECT_EQ(alice.rooms().setTopic(room, "x").error().message(), "you are not in that room");
    ASSERT_TRUE(events->waitFor("conv-closed", [&](const auto& d) { return str(d, "jid") == room; }));
}

// Back in a room after the connection was gone, the account asks the room only for what came
// after the newest message it has (with a little overlap): what it missed arrives once, and
// nothing it had comes twice.
TEST_F(RoomsProsody, RejoinedRoomFillsInWhatWasMissed) {
    online("alice");
    const std::string room = "team@conference.localhost";
    bob->send("<message to='" + room + "' type='groupchat'><body>before you came</body></message>");
    auto alice = [&] { return std::static_pointer_cast<Conn>(app->conn("a1")); };
    alice()->rooms().join(room, "al", "");
    auto bodies = [&](std::string_view body) {
        auto conv = alice()->conversations().copy(room);
        std::size_t n = 0;
        if (conv)
            for (const auto& m : conv->Msgs) n += m.Body == body;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return alice()->conversations().copy(room)->Joined && bodies("before you came") == 1; }));
    bob->send("<message to='" + room + "' type='groupchat'><body>while you were here</body></message>");
    ASSERT_TRUE(eventually([&] { return bodies("while you were here") == 1; }));

    Account a = *app->store().Account("a1");
    a.Enabled = false;
    ASSERT_TRUE(app->store().UpsertAccount(a));
    app->ApplyAccount(*app->store().Account("a1"));
    ASSERT_TRUE(bob->waitForPresence(
        [&](const xmpp::Presence& p) { return p.From == room + "/al" && p.Type == "unavailable"; }));
    bob->send("<message to='" + room + "' type='groupchat'><body>while you were away</body></message>");
    ASSERT_TRUE(bob->waitFor([&](const xmpp::Stanza& st) {
        return isChat(st, [&](const xmpp::Chat& c) { return c.Text == "while you were away"; });
    }));

    a.Enabled = true;
    ASSERT_TRUE(app->store().UpsertAccount(a));
    app->ApplyAccount(*app->store().Account("a1"));
    ASSERT_TRUE(eventually([&] { return alice()->stateNow() == ConnState::online; }, 30s));
    ASSERT_TRUE(eventually([&] { return bodies("while you were away") == 1; }))
        << "the rejoined room never gave what was missed";
    auto conv = alice()->conversations().copy(room);
    EXPECT_TRUE(conv->Joined);
    EXPECT_EQ(conv->Nick, "al");
    EXPECT_EQ(bodies("before you came"), 1u);
    EXPECT_EQ(bodies("while you were here"), 1u);
    for (const auto& m : conv->Msgs) {
        if (m.Body == "while you were away") {
            EXPECT_TRUE(m.History);
        }
    }
}

// A room that does not exist yet is made by joining it. The server holds a new room locked
// (nobody else may enter) until its owner opens it, so the engine opens it as an instant room
// with the service's defaults.
TEST_F(RoomsProsody, RoomTheAccountMakesIsOpenToOthers) {
    Conn& alice = online("alice");
    const std::string room = "fresh@conference.localhost";
    alice.rooms().join(room, "al", "");
    ASSERT_TRUE(eventually([&] {
        auto conv = alice.conversations().copy(room);
        return conv && conv->Joined && conv->Occupants.contains("al");
    }));
    EXPECT_EQ(alice.conversations().copy(room)->Occupants.at("al").Affil, "owner");

    // Bob walks in: a locked room refuses him as not found. The engine opens the room right
    // after the room's welcome, so Bob may be a moment early; locked for good, he never gets in.
    std::optional<xmpp::Presence> entered;
    for (int attempt = 0; attempt < 50; ++attempt) {
        bob->send(fmt::format("<presence to='{}/bob'><x xmlns='{}'/></presence>", room, xmpp::ns::muc));
        entered = bob->waitForPresence([&](const xmpp::Presence& p) { return p.From == room + "/bob"; });
        ASSERT_TRUE(entered);
        if (entered->Type != "error") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(entered->Type, "") << entered->Error;
    ASSERT_TRUE(eventually([&] { return alice.conversations().copy(room)->Occupants.contains("bob"); }));

    // The room answers questions about itself, with the service's defaults (not kept once
    // empty).
    const auto infos = alice.rooms().infos({}, {room});
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos.front().error, "");
    EXPECT_EQ(infos.front().occupants, 2);
    EXPECT_FALSE(infos.front().persistent);

    // Opening it went without a word in the room.
    auto conv = alice.conversations().copy(room);
    for (const auto& m : conv->Msgs) EXPECT_FALSE(m.System) << m.Body;
}

}  // namespace
}  // namespace velkin::accounts_test
