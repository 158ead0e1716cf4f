/*
 * Pins down the parts of delivery that need no connection: the duplicate and mention tests,
 * insertion into a conversation, its key, the lookup by id and the JSON of the event. Messages
 * come from small helpers that stack, each taking a message by value and returning the altered
 * one. Times are offsets from one fixed moment, so the time windows of the duplicate rules can be
 * tested without a clock.
 */
#include "messages/deliver.h"

#include <gtest/gtest.h>

#include "accounts/conn_conv.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;

const Time t0 = Time::date(2026, 3, 1, 10, 0, 0);

// Sets no id and neither flag, so the result is an id-less live message from someone else unless
// another helper changes it. The third argument is the offset from t0.
Msg msg(std::string from, std::string body, std::chrono::nanoseconds at) {
    Msg m;
    m.FromJID = std::move(from);
    m.Body = std::move(body);
    m.TS = t0.add(at);
    return m;
}

Msg withIDs(Msg m, std::string id, std::string mid, std::string oid = "") {
    m.ID = std::move(id);
    m.MID = std::move(mid);
    m.OID = std::move(oid);
    return m;
}

Msg history(Msg m) {
    m.History = true;
    return m;
}

Msg own(Msg m) {
    m.Out = true;
    return m;
}

TEST(Duplicates, TheFourRules) {
    const std::string bob = "bob@example.org/phone";
    const std::string bobLaptop = "bob@example.org/laptop";
    const std::string room = "ops@muc.example.org/carol";
    struct Case {
        const char* name;
        // The two roles are not interchangeable: an id-less live copy 1 s after the kept message
        // is a duplicate, the same copy 1 s before it is not.
        Msg kept, arriving;
        bool duplicate;
    };
    // The offsets isolate the rules. Pairs whose ids must not count lie 200 s apart, beyond every
    // time window, so nothing else could match them, while the "m1" pair differs in body and lies
    // 500 s apart, so its id alone decides. A history copy may also carry the earlier time: 500 ms
    // against 3 s is a distance of 2.5 s. At 10 s the 3 s window is passed but the 120 s one is
    // not, so the copy is a duplicate of a live message, yet not of another history message.
    const Case cases[] = {
        // rule 1: the same stanza-id or stanza id from the same full JID
        {"same stanza-id, same sender", withIDs(msg(bob, "hi", 0s), "s1", ""), withIDs(msg(bob, "hi", 50s), "s1", ""), true},
        {"same id attribute, same sender", withIDs(msg(bob, "hi", 0s), "", "m1"), withIDs(msg(bob, "other", 500s), "", "m1"),
         true},
        {"same id from another resource", withIDs(msg(bob, "hi", 0s), "s1", "m1"),
         withIDs(msg(bobLaptop, "hi", 200s), "s1", "m1"), false},
        {"only the origin id equal", withIDs(msg(bob, "hi", 0s), "", "", "o1"), withIDs(msg(bob, "hi", 200s), "", "", "o1"),
         false},
        {"empty ids never match", msg(bob, "a", 0s), msg(bob, "b", 0s), false},
        // rule 2: an archive copy of a kept message: same sender and body within 3 s
        {"room history copy within 3 s", withIDs(msg(room, "deploy", 0s), "r1", ""), history(msg(room, "deploy", 2s)),
         true},
        {"room history copy 3 s before", msg(room, "deploy", 3s), history(msg(room, "deploy", 500ms)), true},
        // rule 3: double live copy without ids within 1.5 s
        {"id-less live copy 1 s later", msg(bob, "ping", 0s), msg(bob, "ping", 1s), true},
        {"id-less live copy 2 s later", msg(bob, "ping", 0s), msg(bob, "ping", 2s), false},
        {"id-less live copy earlier than kept", msg(bob, "ping", 1s), msg(bob, "ping", 0s), false},
        {"live copy with an id is not id-less", msg(bob, "ping", 0s), withIDs(msg(bob, "ping", 1s), "", "m9"), false},
        {"own id-less copy", own(msg(bob, "ping", 0s)), own(msg(bob, "ping", 1s)), false},
        // rule 4: once from history and once live, within 120 s, same bare sender
        {"history copy 10 s from live", msg(room, "deploy", 0s), history(msg(room, "deploy", 10s)), true},
        {"history copy 200 s from live", msg(room, "deploy", 0s), history(msg(room, "deploy", 200s)), false},
        {"live copy of a history message, other resource", history(msg(bob, "hi", 0s)), msg(bobLaptop, "hi", 100s), true},
        {"both history, 10 s apart", history(msg(room, "x", 0s)), history(msg(room, "x", 10s)), false},
        {"history copy, direction differs", own(msg(room, "x", 0s)), history(msg(room, "x", 10s)), false},
        {"history copy, body differs", msg(room, "x", 0s), history(msg(room, "y", 1s)), false},
        // one-to-one archive copies and carbons are live: only ids and the id-less rule apply
        {"archive copy of a chat message by its stanza-id", withIDs(msg(bob, "hi", 0s), "s7", "m7"),
         withIDs(msg(bob, "hi", 0s), "s7", ""), true},
        {"carbon of a kept message, no ids, 10 s later", msg(bob, "hi", 0s), msg(bob, "hi", 10s), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(duplicateOf(c.kept, c.arriving), c.duplicate);
    }
}

TEST(Mentions, NamesAndRoomCalls) {
    // The empty name must match nothing, or every text would be a mention. The dot in "Al.B"
    // belongs to the name: "al.b says" matches, "alb says" does not.
    const std::vector<std::string> names = {"alice", "", "Al.B"};
    struct Case {
        const char* text;
        bool name, room;
    };
    const Case cases[] = {
        {"hi alice", true, false},     {"hi ALICE!", true, false},     {"malice", false, false},
        {"alice_x", false, false},     {"ping @here", false, true},    {"mail@here.org", false, false},
        {"@Everyone look", false, true}, {"here", false, false},       {"alb says", false, false},
        {"al.b says", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mentionsAny(c.text, names), c.name);
        EXPECT_EQ(mentionsRoom(c.text), c.room);
    }
}

TEST(Insertion, HistoryByTimeLiveAtEndAndTheCap) {
    Conv conv;
    insertMsg(conv, msg("a", "1", 10s), Placement::atEnd);
    insertMsg(conv, msg("a", "2", 20s), Placement::atEnd);
    // 5 s is earlier than the first kept message at 10 s, so this one goes to the front.
    insertMsg(conv, history(msg("a", "h5", 5s)), Placement::byTime);
    insertMsg(conv, history(msg("a", "h10", 10s)), Placement::byTime);  // equal time: after the kept one
    insertMsg(conv, history(msg("a", "h30", 30s)), Placement::byTime);
    // Stamped 1 s, it still lands behind "h30". The list is therefore not sorted by time
    // throughout, and code that searches it must not assume so.
    insertMsg(conv, msg("a", "live-early", 1s), Placement::atEnd);  // live messages keep arrival order
    std::vector<std::string> bodies;
    for (const auto& m : conv.Msgs) bodies.push_back(m.Body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"h5", "1", "h10", "2", "h30", "live-early"}));

    Conv full;
    // One insertion more than the cap: message "0" drops off the front and "1" becomes the oldest.
    for (int i = 0; i < 2001; ++i) insertMsg(full, msg("a", std::to_string(i), std::chrono::seconds(i)), Placement::atEnd);
    ASSERT_EQ(full.Msgs.size(), keptMsgs);
    EXPECT_EQ(full.Msgs.front().Body, "1");
    // appendMsg does not enforce the cap, so keptMsgs is no hard limit on the size of the list.
    appendMsg(full, msg("a", "system", 3000s));
    EXPECT_EQ(full.Msgs.size(), keptMsgs + 1);  // the next delivery trims
}

// Only the part before the slash is lower-cased, so two room nicks that differ just in case keep
// separate keys. The last case needs lower-casing beyond ASCII: "É" becomes "é".
TEST(ConvKey, BareLowerCasedResourceKept) {
    EXPECT_EQ(convKey("Bob@Example.ORG"), "bob@example.org");
    EXPECT_EQ(convKey("Ops@Muc.Example.org/Carol"), "ops@muc.example.org/Carol");
    EXPECT_EQ(convKey("ÉLISE@example.org"), "élise@example.org");
}

// "o" is the OID of messages 0 and 2, and the later one is found. "x" is the MID of message 1 and
// the ID of message 3, so position decides and not the kind of id. An empty id gives -1 although
// most id fields here are empty.
TEST(FindMsg, NewestFirstOnAnyId) {
    MsgList msgs(4);
    msgs[0].OID = "o";
    msgs[1].MID = "x";
    msgs[2].OID = "o";
    msgs[3].ID = "x";
    EXPECT_EQ(findMsg(msgs, ""), -1);
    EXPECT_EQ(findMsg(msgs, "o"), 2);
    EXPECT_EQ(findMsg(msgs, "x"), 3);
    EXPECT_EQ(findMsg(msgs, "none"), -1);
}

TEST(MessageEvent, TheImportantPersonMembersOnlyWhenDeliveryGivesThem) {
    Msg m;
    m.UID = "u1";
    m.Body = "hi";
    // The message's own JSON comes from its writer, so the cases check only the members the event
    // puts around it.
    const std::string msg = toJsonText(m);
    struct Case {
        const char* name;
        MessageEvent event;
        std::string json;
    };
    // The second case sets neither counter nor the important-person members: the plain counters
    // are still written as 0, while the unset optional ones leave no trace in the JSON.
    const Case cases[] = {
        {"delivered", {.account = "a1", .jid = "bob@example.org", .kind = "chat", .mentions = 1, .msg = &m,
                       .name = "Bob", .unread = 2, .vipColor = "#f00", .vipUnread = 1},
         R"({"account":"a1","jid":"bob@example.org","kind":"chat","mentions":1,"msg":)" + msg +
             R"(,"name":"Bob","unread":2,"vipColor":"#f00","vipUnread":1})"},
        {"own echo or notice", {.account = "a1", .jid = "bob@example.org", .kind = "chat", .msg = &m, .name = "Bob"},
         R"({"account":"a1","jid":"bob@example.org","kind":"chat","mentions":0,"msg":)" + msg +
             R"(,"name":"Bob","unread":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toJsonText(c.event), c.json);
    }
}

}  // namespace
}  // namespace velkin
