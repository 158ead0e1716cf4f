// Sending, room messages and chat states against a real Prosody: two engine accounts of one
// App (and a plain client in a room), watched on the App's event stream over HTTP.
#include <gtest/gtest.h>

#include "accounts/conn.h"
#include "api/events.h"
#include "core/app.h"
#include "messages/send.h"
#include "messages/typing.h"
#include "platform/http/server.h"
#include "platform/id.h"
#include "tests/xmpp/accounts/harness.h"
#include "tests/xmpp/accounts/in_process_engine.h"

namespace velkin::accounts_test {
namespace {

using testsupport::ProsodyFixture;

// Throws when the key is missing or holds another type, as num does, so a malformed event fails
// the test loudly. The result refers into v, which must outlive it.
const boost::json::object& obj(const boost::json::value& v, std::string_view key) { return v.as_object().at(key).as_object(); }
// Unlike obj and num this never throws for a missing key or a value that isn't a bool: both read
// as false. An EXPECT_FALSE on a flag therefore also passes when the field is absent.
bool flag(const boost::json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o) return false;
    auto it = o->find(key);
    return it != o->end() && it->value().is_bool() && it->value().as_bool();
}
std::int64_t num(const boost::json::value& v, std::string_view key) { return v.as_object().at(key).as_int64(); }

class SendProsody : public InProcessEngine {
protected:
    void SetUp() override {
        // A fatal failure inside startEngine only returns from startEngine; the macro carries it
        // out of SetUp as well.
        ASSERT_NO_FATAL_FAILURE(
            startEngine({{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}}, "velkin-send-"));
    }

    // Account and chat are compared before pred runs, so pred only sees messages of that chat.
    // Pass a count taken before the action as from when an earlier event could match too.
    std::optional<SeenEvent> message(const std::string& account, const std::string& jid,
                                     const std::function<bool(const boost::json::value& msg)>& pred,
                                     std::size_t from = 0) {
        return events->waitFor(
            "message",
            [&](const auto& d) { return str(d, "account") == account && str(d, "jid") == jid && pred(d.at("msg")); },
            20s, from);
    }
    // Finds an event by type and data, so of two identical events the first one's index is
    // returned. An event that isn't in the log gets the log's size, which sorts after every real
    // index.
    std::size_t indexOf(const SeenEvent& e) {
        auto all = events->all();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].type == e.type && all[i].data == e.data) return i;
        }
        return all.size();
    }
};

TEST_F(SendProsody, OneToOneEchoThenReceiptThenSeen) {
    Conn& alice = online("a1", "alice");
    Conn& bob = online("b1", "bob");

    // The address in mixed case and the padded body are deliberate: the checks below expect the
    // chat under the lowercase address and the body trimmed.
    ASSERT_TRUE(alice.sender().sendWith("Bob@Localhost", "chat", "  hello bob  ", Markdown::no, ""));
    auto echo = message("a1", "bob@localhost", [](const auto& m) { return flag(m, "out"); });
    ASSERT_TRUE(echo);
    const auto& m = echo->data.at("msg");
    EXPECT_EQ(str(m, "body"), "hello bob");
    EXPECT_EQ(str(m, "from"), "Me");
    EXPECT_EQ(str(m, "fromJid"), "alice@localhost");
    EXPECT_EQ(str(m, "mid"), str(m, "oid"));
    // Later updates carry only a patch, matched to this message by its uid.
    const std::string uid = str(m, "uid");

    // Bob's side gets it, and his engine answers with a receipt that marks Alice's copy.
    auto got = message("b1", "alice@localhost", [](const auto& m) { return str(m, "body") == "hello bob"; });
    ASSERT_TRUE(got);
    EXPECT_FALSE(flag(got->data.at("msg"), "out"));
    EXPECT_EQ(str(got->data.at("msg"), "oid"), str(m, "oid"));
    // The same uid gets more than one update, so the status has to be part of the match: delivered
    // here, seen further down.
    auto delivered = events->waitFor("msg-update", [&](const auto& d) {
        return str(d, "account") == "a1" && str(obj(d, "patch"), "uid") == uid && str(obj(d, "patch"), "status") == "delivered";
    });
    ASSERT_TRUE(delivered);
    EXPECT_EQ(str(delivered->data, "jid"), "bob@localhost");
    // The echo has to come first, since the update refers to a message by a uid that the echo
    // introduces.
    EXPECT_LT(indexOf(*echo), indexOf(*delivered));

    // Bob reads the chat: a displayed marker makes it seen.
    bob.conversations().markRead("alice@localhost");
    auto seen = events->waitFor("msg-update", [&](const auto& d) {
        return str(d, "account") == "a1" && str(obj(d, "patch"), "uid") == uid && str(obj(d, "patch"), "status") == "seen";
    });
    EXPECT_TRUE(seen);
}

TEST_F(SendProsody, TypingShowsAndClearsOnTheReceiversSide) {
    Conn& alice = online("a1", "alice");
    online("b1", "bob");
    const auto typing = [&](const std::string& state, std::size_t from) {
        return events->waitFor(
            "typing",
            [&](const auto& d) {
                return str(d, "account") == "b1" && str(d, "jid") == "alice@localhost" && str(d, "state") == state;
            },
            20s, from);
    };
    // Taken before the first send, so neither state can be missed. Both waits can share it because
    // they differ in the state they look for.
    const std::size_t start = events->count();
    ASSERT_TRUE(alice.typing().send("bob@localhost", "chat", "composing"));
    auto composing = typing("composing", start);
    ASSERT_TRUE(composing);
    EXPECT_EQ(str(composing->data, "who"), "alice");
    ASSERT_TRUE(alice.typing().send("bob@localhost", "chat", "active"));
    EXPECT_TRUE(typing("active", start));

    // "typing" is the event's name, not a chat state, so send refuses it.
    auto bad = alice.typing().send("bob@localhost", "chat", "typing");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "bad state");
    auto unknown = app->liveConn("nobody");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown account");
}

TEST_F(SendProsody, RoomEchoMentionsAndRoomWideCalls) {
    const std::string room = "lounge@" + server->mucDomain();
    // Carol makes the room and unlocks it as an instant room.
    auto carol = Peer::connect(*server, "carol", "carol-pw");
    ASSERT_TRUE(carol);
    ASSERT_NO_FATAL_FAILURE(makeInstantRoom(*carol, room, "carol"));

    Conn& alice = online("a1", "alice");
    // The nick differs from the account's local part, so the cases below can test a mention by
    // either one.
    alice.rooms().join(room, "al", "");
    // A room takes messages only from its occupants, so the send has to wait for the join.
    ASSERT_TRUE(events->waitFor("conv", [&](const auto& d) {
        return str(d, "account") == "a1" && str(obj(d, "conv"), "jid") == room && flag(obj(d, "conv"), "joined");
    }));

    const std::size_t beforeSend = events->count();
    ASSERT_TRUE(alice.sender().sendWith(room, "muc", "hi room", Markdown::no, ""));
    auto own = message("a1", room, [](const auto& m) { return str(m, "body") == "hi room"; }, beforeSend);
    ASSERT_TRUE(own);
    EXPECT_EQ(str(own->data, "kind"), "muc");
    EXPECT_TRUE(flag(own->data.at("msg"), "out"));
    EXPECT_FALSE(flag(own->data.at("msg"), "mention"));
    EXPECT_EQ(str(own->data.at("msg"), "from"), "al");
    EXPECT_EQ(str(own->data.at("msg"), "fromJid"), room + "/al");
    // An own message doesn't count as unread, so the cases below start from zero.
    EXPECT_EQ(num(own->data, "unread"), 0);

    struct Case {
        const char* name;
        std::string body;
        bool mention;
        std::int64_t unread, mentions;
    };
    // The counters run on from case to case, so the order matters. "also unrelated" takes unread
    // from 2 to 3 but leaves mentions at 2, as "al" is only the start of a word there; "ask alice"
    // then makes it 4 and 3.
    const Case cases[] = {
        {"the nick as a word", "AL: look at this", true, 1, 1},
        {"a room-wide call", "@here standup in 5", true, 2, 2},
        {"the nick inside a word", "also unrelated", false, 3, 2},
        {"the account's local part", "ask alice", true, 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = events->count();
        // The body goes into the XML unescaped, so a case must not contain markup characters such
        // as & or <.
        carol->send("<message to='" + room + "' type='groupchat' id='" + newID() + "'><body>" + c.body + "</body></message>");
        auto got = message("a1", room, [&](const auto& m) { return str(m, "body") == c.body; }, from);
        ASSERT_TRUE(got);
        EXPECT_EQ(flag(got->data.at("msg"), "mention"), c.mention);
        EXPECT_FALSE(flag(got->data.at("msg"), "out"));
        EXPECT_EQ(num(got->data, "unread"), c.unread);
        EXPECT_EQ(num(got->data, "mentions"), c.mentions);
    }

    // By now the room has long sent everything back: the own message came exactly once.
    std::size_t echoes = 0;
    // Goes through the whole log rather than from beforeSend, so a second copy counts wherever it
    // landed.
    for (const auto& e : events->of("message")) {
        if (str(e.data, "account") == "a1" && str(e.data.at("msg"), "body") == "hi room") ++echoes;
    }
    EXPECT_EQ(echoes, 1u);

    // Chat states in the room: Carol's shows with her nick; the room's copy of Alice's own
    // state shows nothing.
    const std::size_t beforeTyping = events->count();
    ASSERT_TRUE(alice.typing().send(room, "muc", "composing"));
    carol->send("<message to='" + room + "' type='groupchat'><composing xmlns='http://jabber.org/protocol/chatstates'/></message>");
    // The match leaves out who on purpose: if Alice's own state were reported first, it would be
    // caught here and fail the check for "carol".
    auto carolTyping = events->waitFor(
        "typing", [&](const auto& d) { return str(d, "jid") == room; }, 20s, beforeTyping);
    ASSERT_TRUE(carolTyping);
    EXPECT_EQ(str(carolTyping->data, "who"), "carol");
    std::size_t typingEvents = 0;
    // Each comparison adds 0 or 1. The room had no chat states before this step, so the total over
    // the whole log must be Carol's one.
    for (const auto& e : events->of("typing")) typingEvents += str(e.data, "jid") == room;
    EXPECT_EQ(typingEvents, 1u);
}

}  // namespace
}  // namespace velkin::accounts_test
