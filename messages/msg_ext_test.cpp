// Messages that refer to earlier ones: the reply quote cut by characters, reaction sets, and
// who may change which kept message, on a connection whose stream is scripted.
#include "messages/msg_ext.h"

#include <gtest/gtest.h>

#include "accounts/conn_testing.h"
#include "messages/send.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

using testing_support::ConnFixture;
using testing_support::FakeStream;
using testing_support::msgsOf;
using testing_support::str;

// Sets hasFallback for a range that makes no sense too, which leaves refusing it to stripFallback.
// The end is exclusive: fallback(0, 9) covers characters 0 to 8.
MsgExt fallback(long long start, long long end) {
    MsgExt x;
    x.hasFallback = true;
    x.fbStart = start;
    x.fbEnd = end;
    return x;
}

// stripFallback cuts the range out and drops the newlines that then stand at the front. From ">
// bob: hi\nreply" the range 0 to 9 takes "> bob: hi", "\nreply" remains and "reply" comes out. A
// cut in the middle joins both sides: 7 to 11 takes "> q\n" and gives "before after".
TEST(StripFallback, CountsCharactersNotBytes) {
    struct Case {
        const char* name;
        std::string text;
        MsgExt x;
        std::string want;
    };
    // A range is applied whole or not at all. An end of 40 in a body of nine characters, an empty
    // range 3 to 3 and a start of -1 each return the body untouched, not cut as far as it fits. An
    // end equal to the length is still valid: 11 of 11 characters leaves "".
    const Case cases[] = {
        {"ascii quote and its newline", "> bob: hi\nreply", fallback(0, 9), "reply"},
        {"range 0 to 12 of 20 characters keeps the last 8, newlines dropped", "> quoted abc\n\n345678", fallback(0, 12),
         "345678"},
        // "> é: 👍🏽\n" is 8 characters but 14 bytes; a byte count would cut into the reply.
        {"emoji with a skin tone", "> \u00e9: \U0001F44D\U0001F3FD\nok", fallback(0, 8), "ok"},
        // e + combining acute counts as two characters, as XEP-0428 counts code points.
        {"combining mark", "> e\u0301\nsure", fallback(0, 5), "sure"},
        {"family emoji joined by ZWJ", "> \U0001F468\u200D\U0001F469\u200D\U0001F467\nyes", fallback(0, 8), "yes"},
        {"quote in the middle", "before > q\nafter", fallback(7, 11), "before after"},
        {"range ends at the last character", "> all of it", fallback(0, 11), ""},
        {"range beyond the body", "> short\nx", fallback(0, 40), "> short\nx"},
        {"start not below end", "> q\nx", fallback(3, 3), "> q\nx"},
        {"number too large to hold", "> q\nx", fallback(-1, 4), "> q\nx"},
        {"no fallback", "> q\nx", MsgExt{}, "> q\nx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stripFallback(c.text, c.x), c.want);
    }
}

// Here the range comes through parseExt, so its numbers must fit the decoded body. "&gt;" counts
// as the one character it stands for: the quote has 15 characters and its newline makes 16. The
// same text takes 20 bytes, so an end of 16 counted in bytes would fall inside the quote.
TEST(StripFallback, RangesReadFromTheStanza) {
    auto chat = [](std::string_view xml) { return std::get<xmpp::Chat>(testing_support::stanza(xml)); };
    const xmpp::Chat c = chat(
        "<message><body>&gt; \u00e9mile: caf\u00e9 \u2615\nmerci</body><reply xmlns='urn:xmpp:reply:0' id='r1'/>"
        "<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'><body start=\"0\" end=\"16\"/></fallback></message>");
    const MsgExt x = parseExt(c);
    // Without the flag stripFallback returns the body as it is, so stopping here names the cause
    // instead of the symptom.
    ASSERT_TRUE(x.hasFallback);
    EXPECT_EQ(stripFallback(c.Text, x), "merci");
}

// The set passed in is the reactor's whole new state, not an addition. Bob sending only the heart
// leaves U+1F44D to carol, removes U+1F389 because he was its one reactor, and adds the heart with
// him.
TEST(Reactions, ASetReplacesOnlyItsSendersReactions) {
    const ReactionMap start{{"\U0001F44D", {"bob", "carol"}}, {"\U0001F389", {"bob"}}};
    struct Case {
        const char* name;
        std::string reactor;
        std::vector<std::string> set;
        ReactionMap want;
    };
    const Case cases[] = {
        {"a new set replaces the old one", "bob", {"\u2764"},
         {{"\U0001F44D", {"carol"}}, {"\u2764", {"bob"}}}},
        {"an empty set withdraws; a reaction without reactors disappears", "bob", {}, {{"\U0001F44D", {"carol"}}}},
        {"another reactor joins at the end", "dave", {"\U0001F44D"},
         {{"\U0001F44D", {"bob", "carol", "dave"}}, {"\U0001F389", {"bob"}}}},
        {"a text twice in the set counts once", "carol", {"\U0001F389", "\U0001F389"},
         {{"\U0001F44D", {"bob"}}, {"\U0001F389", {"bob", "carol"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withReactions(start, c.reactor, c.set), c.want);
    }
    EXPECT_TRUE(withReactions({{"x", {"bob"}}}, "bob", {}).empty());
    // The lookup from reactor to texts follows the map's key order, so U+1F389 comes before
    // U+1F44D although the literal above lists them the other way round.
    EXPECT_EQ(reactionsOf(start, "bob"), (std::vector<std::string>{"\U0001F389", "\U0001F44D"}));
}

// Of r1 to r13 the last is dropped and r12 is the final one kept. A set that is too long is
// shortened, not refused.
TEST(Reactions, OnlyTheFirstTwelveElementsAreRead) {
    std::string inner;
    for (int i = 1; i <= 13; ++i) inner += "<reaction>r" + std::to_string(i) + "</reaction>";
    const MsgExt x = parseExt(std::get<xmpp::Chat>(
        testing_support::stanza("<message><reactions xmlns='urn:xmpp:reactions:0' id='m'>" + inner + "</reactions></message>")));
    ASSERT_EQ(x.reactions.size(), 12u);
    EXPECT_EQ(x.reactions.back(), "r12");
}

// The limit on length lies between sixteen and seventeen of a four-byte emoji, so between 64 and
// 68 bytes. A family emoji of five code points passes, and so does plain text like "ok!". The
// empty string, text with a space, even a no-break one, and the characters <, &, ' and ", which
// mean something in XML, are refused.
TEST(Reactions, WhatTheUserMaySend) {
    std::string sixteen, seventeen;
    for (int i = 0; i < 16; ++i) sixteen += "\U0001F600";
    seventeen = sixteen + "\U0001F600";
    const std::pair<std::string, bool> cases[] = {
        {"\U0001F44D", true},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", true},
        {sixteen, true},
        {seventeen, false},
        {"", false},
        {"a b", false},
        {"\u00a0", false},
        {"<3", false},
        {"&", false},
        {"'", false},
        {"\"", false},
        {"ok!", true},
    };
    for (const auto& [reaction, valid] : cases) {
        SCOPED_TRACE(reaction);
        EXPECT_EQ(validReaction(reaction), valid);
    }
}

// Which of a message's ids another stanza names depends on the action and the kind of
// conversation. A correction takes MID and gives "" without one, with no fallback to another id. A
// reaction takes ID in a room, but in a chat MID first and ID if that is missing. A reply takes ID
// in a room, and OID in a chat for a message without MID. A retraction takes OID in both.
TEST(ReferenceID, ByActionAndKind) {
    Msg all;
    all.ID = "sid";
    all.MID = "mid";
    all.OID = "oid";
    Msg noMID = all;
    noMID.MID.clear();
    Msg onlyOID;
    onlyOID.OID = "oid";
    struct Case {
        MsgAction action;
        ConvKind kind;
        const Msg* m;
        const char* want;
    };
    const Case cases[] = {
        {MsgAction::edit, ConvKind::room, &all, "mid"},     {MsgAction::edit, ConvKind::chat, &noMID, ""},
        {MsgAction::react, ConvKind::room, &all, "sid"},    {MsgAction::react, ConvKind::chat, &all, "mid"},
        {MsgAction::react, ConvKind::chat, &noMID, "sid"},  {MsgAction::reply, ConvKind::room, &all, "sid"},
        {MsgAction::reply, ConvKind::chat, &noMID, "oid"},  {MsgAction::reply, ConvKind::chat, &onlyOID, "oid"},
        {MsgAction::retract, ConvKind::room, &all, "oid"},  {MsgAction::retract, ConvKind::chat, &noMID, "oid"},
    };
    for (const auto& c : cases) {
        // Action and kind make one number for the trace. Rows that share both, such as the two
        // reactions in a chat, show the same number and are told apart by the value returned.
        SCOPED_TRACE(int(c.action) * 10 + int(c.kind));
        EXPECT_EQ(referenceID(c.action, c.kind, *c.m), c.want);
    }
}

// ---- who may change which message, through the receive road ----

// A chat with bob holding one of his messages ("b1") and one of the account's own.
struct ChatWithBob {
    ChatWithBob() {
        c = &f.start();
        s = f.online();
        s->deliver("<message from='bob@example.org/phone' type='chat' id='b1'><body>bob's words</body></message>");
        // A fatal assertion returns from the function, which a constructor does not allow, so the
        // setup uses EXPECT. The own message is sent after bob's has arrived, which makes it the
        // back() read below.
        EXPECT_TRUE(c->sender().sendWith("bob@example.org", "chat", "my words", Markdown::no, ""));
        auto conv = c->conversations().copy("bob@example.org");
        EXPECT_EQ(conv->Msgs.size(), 2u);
        // sendWith is given no id, so the one the message got is read back here for the stanzas
        // that aim at it.
        ownMID = conv->Msgs.back().MID;
        // What the setup sent and announced is thrown away, so the tests count only events they
        // caused.
        s->takeSent();
        f.tap->forget();
    }
    // Takes "bob" or "mine", not a body. The lookup goes by UID, so it finds the message again
    // after a correction has changed its text; without a match it returns an empty Msg.
    Msg msg(std::string_view body0) {
        for (const auto& m : msgsOf(*c, "bob@example.org")) {
            if (m.UID == uidOf(body0)) return m;
        }
        return {};
    }
    // The UIDs are noted at the first call and kept, so that call must come before the stanza
    // under test. A refused correction adds a second message from bob, and a table filled after it
    // would point "bob" at the new one, because the last match wins.
    std::string uidOf(std::string_view body0) {
        if (uids.empty()) {
            for (const auto& m : msgsOf(*c, "bob@example.org")) uids[m.Out ? "mine" : "bob"] = m.UID;
        }
        return uids[std::string(body0)];
    }
    ConnFixture f;
    Conn* c = nullptr;
    std::shared_ptr<FakeStream> s;
    std::string ownMID;
    std::map<std::string, std::string> uids;
};

// Each row sends one stanza into a fresh chat, then checks both messages, the updates and the new
// messages announced. Corrections and retractions count only from the author of the message they
// name, and the address without its device decides: bob's tablet may change what his phone sent.
// Both sides of the chat may react to either message, but carol, who is not in it, may not.
TEST(MsgExtSender, OnlyTheAuthorChangesAMessageAndReactorsSpeakForThemselves) {
    struct Case {
        const char* name;
        Out out;               // yes: the account's own copy (a sent carbon), naming bob
        std::string stanza;    // "OWN" stands for the own message's id
        std::string changed;   // "bob", "mine" or "" (neither changes)
        std::string body;      // the changed message's body afterwards
        bool deleted;
        ReactionMap reactions;
        std::size_t shown;  // new "message" events
    };
    const std::string bob = "<message from='bob@example.org/phone' type='chat'";
    const std::string bobTablet = "<message from='bob@example.org/tablet' type='chat'";
    const std::string carol = "<message from='carol@example.org/x' type='chat'";
    const Case cases[] = {
        {"bob corrects his own message", Out::no,
         bob + "><body>bob's better words</body><replace xmlns='urn:xmpp:message-correct:0' id='b1'/></message>", "bob",
         "bob's better words", false, {}, 0},
        {"from another of bob's devices", Out::no,
         bobTablet + "><body>fixed</body><replace xmlns='urn:xmpp:message-correct:0' id='b1'/></message>", "bob",
         "fixed", false, {}, 0},
        {"bob cannot correct the account's message: it shows as new", Out::no,
         bob + "><body>you said</body><replace xmlns='urn:xmpp:message-correct:0' id='OWN'/></message>", "", "", false,
         {}, 1},
        {"carol cannot correct bob's message: new message in her chat", Out::no,
         carol + "><body>sneaky</body><replace xmlns='urn:xmpp:message-correct:0' id='b1'/></message>", "", "", false,
         {}, 1},
        {"the account's own copy corrects its own message", Out::yes,
         bob + "><body>my better words</body><replace xmlns='urn:xmpp:message-correct:0' id='OWN'/></message>",
         "mine", "my better words", false, {}, 0},
        {"the account's own copy never corrects bob's", Out::yes,
         bob + "><body>not yours</body><replace xmlns='urn:xmpp:message-correct:0' id='b1'/></message>", "", "",
         false, {}, 1},
        {"bob retracts his message", Out::no,
         bob + "><body>fallback</body><retract xmlns='urn:xmpp:message-retract:1' id='b1'/></message>", "bob", "",
         true, {}, 0},
        {"bob retracts in the older fastening form", Out::no,
         bob + "><body>fallback</body><apply-to xmlns='urn:xmpp:fasten:0' id='b1'>"
               "<retract xmlns='urn:xmpp:message-retract:0'/></apply-to><fallback xmlns='urn:xmpp:fallback:0'/></message>",
         "bob", "", true, {}, 0},
        {"a fastening of something else is an ordinary message", Out::no,
         bob + "><body>liked</body><apply-to xmlns='urn:xmpp:fasten:0' id='b1'><external name='x'/></apply-to></message>",
         "", "", false, {}, 1},
        {"bob cannot retract the account's message", Out::no,
         bob + "><retract xmlns='urn:xmpp:message-retract:1' id='OWN'/></message>", "", "", false, {}, 0},
        {"carol cannot retract bob's", Out::no,
         carol + "><retract xmlns='urn:xmpp:message-retract:0' id='b1'/></message>", "", "", false, {}, 0},
        {"the account's own copy retracts its own message", Out::yes,
         bob + "><retract xmlns='urn:xmpp:message-retract:1' id='OWN'/></message>", "mine", "", true, {}, 0},
        {"the account's own copy never retracts bob's", Out::yes,
         bob + "><retract xmlns='urn:xmpp:message-retract:1' id='b1'/></message>", "", "", false, {}, 0},
        {"bob reacts to the account's message as bob", Out::no,
         bob + "><reactions xmlns='urn:xmpp:reactions:0' id='OWN'><reaction>\U0001F44D</reaction></reactions></message>",
         "mine", "my words", false, {{"\U0001F44D", {"bob@example.org"}}}, 0},
        {"the account's own reaction counts as the account's, not bob's", Out::yes,
         bob + "><reactions xmlns='urn:xmpp:reactions:0' id='b1'><reaction>\U0001F389</reaction></reactions></message>",
         "bob", "bob's words", false, {{"\U0001F389", {"alice@example.org"}}}, 0},
        {"carol's reaction naming bob's message changes nothing", Out::no,
         carol + "><reactions xmlns='urn:xmpp:reactions:0' id='b1'><reaction>\U0001F44E</reaction></reactions></message>",
         "", "", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatWithBob chat;
        // Taking these copies also fixes the UIDs before the stanza arrives.
        const Msg bobBefore = chat.msg("bob"), mineBefore = chat.msg("mine");
        std::string stanza = c.stanza;
        if (auto at = stanza.find("OWN"); at != std::string::npos) stanza.replace(at, 3, chat.ownMID);
        if (c.out == Out::no) {
            chat.s->deliver(stanza);
        } else {
            // The account's own copies skip the stream, where they would arrive as bob's messages,
            // and go straight to the receiver marked as sent.
            chat.c->chatReceiver().receive(Out::yes, Retried::no, std::get<xmpp::Chat>(testing_support::stanza(stanza)));
        }
        const Msg bobAfter = chat.msg("bob"), mineAfter = chat.msg("mine");
        const Msg& changed = c.changed == "bob" ? bobAfter : mineAfter;
        if (c.changed.empty()) {
            EXPECT_EQ(bobAfter, bobBefore);
            EXPECT_EQ(mineAfter, mineBefore);
            EXPECT_TRUE(chat.f.tap->of("msg-update").empty());
        } else {
            EXPECT_EQ(c.changed == "bob" ? mineAfter : bobAfter, c.changed == "bob" ? mineBefore : bobBefore);
            EXPECT_EQ(changed.Body, c.body);
            EXPECT_EQ(changed.Deleted, c.deleted);
            // Edited is for corrections: a retraction sets Deleted instead, and a reaction leaves
            // both flags alone.
            EXPECT_EQ(changed.Edited, !c.deleted && c.reactions.empty());
            EXPECT_EQ(changed.Reactions(), c.reactions);
            auto updates = chat.f.tap->of("msg-update");
            ASSERT_EQ(updates.size(), 1u);
            EXPECT_EQ(str(updates[0].data, "jid"), "bob@example.org");
            EXPECT_EQ(str(updates[0].data.at("patch"), "uid"), changed.UID);
            // The patch carries the whole body even if it did not change: a reaction to the own
            // message announces "my words", a retraction an empty text.
            EXPECT_EQ(str(updates[0].data.at("patch"), "body"), c.body);
        }
        EXPECT_EQ(chat.f.tap->of("message").size(), c.shown);
    }
}

// Forgetting with FromChat::keep leaves the message in the open chat but out of the stored
// history. A later correction must respect both: the chat shows the new text and one update goes
// out, while the store holds neither the message nor its words.
TEST(MsgExtSender, AForgottenMessagesChangesAreShownButNotStored) {
    ChatWithBob chat;
    ASSERT_TRUE(chat.f.app->hist->SetupPlain());
    chat.s->deliver("<message from='bob@example.org/phone' type='chat' id='b2'><body>secret</body></message>");
    const Msg secret = msgsOf(*chat.c, "bob@example.org").back();
    ASSERT_EQ(secret.Body, "secret");
    ASSERT_TRUE(chat.c->conversations().forgetMsg("bob@example.org", secret.UID, Conversations::FromChat::keep));
    chat.f.tap->forget();
    chat.s->deliver("<message from='bob@example.org/phone' type='chat'><body>still secret</body>"
                    "<replace xmlns='urn:xmpp:message-correct:0' id='b2'/></message>");
    EXPECT_EQ(chat.f.tap->of("msg-update").size(), 1u);
    EXPECT_EQ(msgsOf(*chat.c, "bob@example.org").back().Body, "still secret");
    for (const auto& m : chat.f.app->hist->Load("acct1", "bob@example.org", 50)) {
        EXPECT_NE(m.UID, secret.UID) << "the forgotten message came back through its patch";
        // The UID check alone would miss the text stored under another UID. "still secret"
        // contains "secret", so one search covers the old and the new body.
        EXPECT_EQ(m.Body.find("secret"), std::string::npos);
    }
}

// A room joined as "al", with one message of bob's and one of the account's own come back.
struct RoomWithBob {
    static constexpr std::string_view room = "team@conference.example.org";
    // The order matters. After the join, the presence with status 110, the mark of one's own
    // presence in XEP-0045, confirms the nick "al", and only then do messages arrive, so that the
    // second one can be taken as the account's own.
    RoomWithBob() {
        c = &f.start();
        s = f.online();
        c->rooms().join(room, "al", "");
        s->deliver(fmt::format("<presence from='{}/al'><x xmlns='http://jabber.org/protocol/muc#user'>"
                               "<item affiliation='member' role='participant'/><status code='110'/></x></presence>",
                               room));
        // A room message has two ids, the sender's r1 and the room's s1. The corrections and
        // retractions below name the first kind, the reactions the second.
        s->deliver(fmt::format("<message from='{}/bob' type='groupchat' id='r1'><body>bob here</body>"
                               "<stanza-id xmlns='urn:xmpp:sid:0' by='{}' id='s1'/></message>",
                               room, room));
        s->deliver(fmt::format("<message from='{}/al' type='groupchat' id='r2'><body>al here</body>"
                               "<stanza-id xmlns='urn:xmpp:sid:0' by='{}' id='s2'/></message>",
                               room, room));
        EXPECT_EQ(c->conversations().copy(room)->Msgs.size(), 2u);
        f.tap->forget();
    }
    void from(std::string_view nick, std::string_view inner) {
        s->deliver(fmt::format("<message from='{}/{}' type='groupchat'>{}</message>", room, nick, inner));
    }
    // Each call replaces conv, so the returned reference is good only until the next one. Index 0
    // is bob's message and 1 the account's; later messages go behind them.
    const Msg& at(std::size_t i) {
        conv = *c->conversations().copy(room);
        return conv.Msgs[i];
    }
    ConnFixture f;
    Conn* c = nullptr;
    std::shared_ptr<FakeStream> s;
    Conv conv;
};

TEST(MsgExtSender, InARoomTheNickDecidesAndOwnMessagesStayTheAccounts) {
    RoomWithBob r;
    ASSERT_TRUE(r.at(1).Out);
    // Carol cannot correct bob's words: her text is a new message.
    r.from("carol", "<body>carol edits</body><replace xmlns='urn:xmpp:message-correct:0' id='r1'/>");
    EXPECT_EQ(r.at(0).Body, "bob here");
    EXPECT_EQ(r.f.tap->of("message").size(), 1u);
    // Bob can, and may retract them.
    r.from("bob", "<body>bob, better</body><replace xmlns='urn:xmpp:message-correct:0' id='r1'/>");
    EXPECT_EQ(r.at(0).Body, "bob, better");
    EXPECT_TRUE(r.at(0).Edited);
    r.from("carol", "<retract xmlns='urn:xmpp:message-retract:1' id='r1'/>");
    EXPECT_FALSE(r.at(0).Deleted);
    // Reactions from two nicks live side by side; each nick's set replaces only its own.
    r.from("carol", "<reactions xmlns='urn:xmpp:reactions:0' id='s1'><reaction>\U0001F44D</reaction></reactions>");
    r.from("dave", "<reactions xmlns='urn:xmpp:reactions:0' id='s1'><reaction>\U0001F44D</reaction></reactions>");
    // An empty element withdraws carol's reaction. Dave chose the same text, so its key stays with
    // him alone.
    r.from("carol", "<reactions xmlns='urn:xmpp:reactions:0' id='s1'/>");
    EXPECT_EQ(r.at(0).Reactions(), (ReactionMap{{"\U0001F44D", {"dave"}}}));

    // The account moves to another nick and someone else takes up "al": the account's own
    // message is still only the account's to change.
    ASSERT_TRUE(r.c->rooms().changeNick(r.room, "al2"));
    // The counts below start from zero here and cover only the stanzas that name r2.
    r.f.tap->forget();
    r.from("al", "<body>impostor</body><replace xmlns='urn:xmpp:message-correct:0' id='r2'/>");
    r.from("al", "<retract xmlns='urn:xmpp:message-retract:1' id='r2'/>");
    EXPECT_EQ(r.at(1).Body, "al here");
    EXPECT_FALSE(r.at(1).Deleted);
    // The impostor sent two stanzas but one message shows, because the retraction has no body.
    EXPECT_EQ(r.f.tap->of("message").size(), 1u) << "the impostor's correction shows as a new message";
    EXPECT_TRUE(r.f.tap->of("msg-update").empty());
    // The account's own echo under its new nick still may.
    r.from("al2", "<body>mine now</body><replace xmlns='urn:xmpp:message-correct:0' id='r2'/>");
    EXPECT_EQ(r.at(1).Body, "mine now");
    r.from("al2", "<retract xmlns='urn:xmpp:message-retract:1' id='r2'/>");
    EXPECT_TRUE(r.at(1).Deleted);
    EXPECT_EQ(r.f.tap->of("msg-update").size(), 2u);
}

TEST(MsgExtReplies, TheQuotedMessageFillsTheReplyFields) {
    ChatWithBob chat;
    // The quote is 2 + 3 + 2 + 11 + 1 = 19 characters with its newline, which is the end given in
    // the fallback below.
    const std::string body = "> bob: bob's words\nindeed \U0001F44D";
    chat.s->deliver("<message from='bob@example.org/phone' type='chat' id='b2'><body>" + body +
                    "</body><reply xmlns='urn:xmpp:reply:0' to='alice@example.org' id='b1'/>"
                    "<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'><body start='0' end='19'/></fallback>"
                    "</message>");
    const Msg m = chat.c->conversations().copy("bob@example.org")->Msgs.back();
    EXPECT_EQ(m.Body, "indeed \U0001F44D");
    EXPECT_EQ(m.ReplyTo(), "b1");
    // The reply element says to alice, yet the name is bob's: the author comes from the kept
    // message b1, not from that attribute.
    EXPECT_EQ(m.ReplyFrom(), "bob");
    EXPECT_EQ(m.ReplyText(), "bob's words");

    // A reply to a message not in memory keeps its id but no quote fields.
    chat.s->deliver("<message from='bob@example.org/phone' type='chat' id='b3'><body>later</body>"
                    "<reply xmlns='urn:xmpp:reply:0' id='gone'/></message>");
    const Msg later = chat.c->conversations().copy("bob@example.org")->Msgs.back();
    EXPECT_EQ(later.Body, "later");
    EXPECT_EQ(later.ReplyTo(), "gone");
    EXPECT_EQ(later.ReplyFrom(), "");
}

}  // namespace
}  // namespace velkin
