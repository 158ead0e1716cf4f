// The user's actions on a kept message, on a connection whose stream is scripted: what goes on
// the wire, how the local copy changes, and what is refused without a trace.
#include <gtest/gtest.h>

#include "accounts/conn_testing.h"
#include "messages/msg_ext.h"
#include "messages/send.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

using testing_support::ConnFixture;
using testing_support::FakeStream;
using testing_support::msgsOf;
using testing_support::str;

// `std::get` throws when the stanza is not a message, which fails the test.
xmpp::Chat chatOf(const std::string& xml) { return std::get<xmpp::Chat>(testing_support::stanza(xml)); }

// A chat with bob holding one message of his and one of the account's; a room joined as "al"
// with one of carol's; a room opened but not joined.
struct Actions {
    static constexpr std::string_view room = "team@conference.example.org";
    // Leaves every test the same start: two messages in bob's chat, one in each room, and no
    // recorded stanzas or events.
    Actions() {
        c = &f.start();
        s = f.online();
        // The stanza id and the origin id differ on purpose, so a test can tell which one an
        // action names: reactions to this message must carry b1.
        s->deliver("<message from='bob@example.org/phone' type='chat' id='b1'><body>bob's words</body>"
                   "<origin-id xmlns='urn:xmpp:sid:0' id='ob1'/></message>");
        // Sent as Markdown, because the edit test checks that a correction keeps that choice.
        EXPECT_TRUE(c->sender().sendWith("bob@example.org", "chat", "my words", Markdown::yes, ""));
        // The conditional picks the variable to assign to, so the account's message lands in
        // `mine` and the other in `bobs`.
        for (const auto& m : msgsOf(*c, "bob@example.org")) (m.Out ? mine : bobs) = m;
        c->rooms().join(room, "al", "");
        // Status 110 marks a presence as the account's own in the room. It confirms the join,
        // without which `targetOf` would refuse the actions on carol's message.
        s->deliver(fmt::format("<presence from='{}/al'><x xmlns='http://jabber.org/protocol/muc#user'>"
                               "<item affiliation='member' role='participant'/><status code='110'/></x></presence>",
                               room));
        // The room's id s1 differs from carol's own c1, so the room test can see that s1 is used.
        s->deliver(fmt::format("<message from='{}/carol' type='groupchat' id='c1'><body>carol here</body>"
                               "<stanza-id xmlns='urn:xmpp:sid:0' by='{}' id='s1'/></message>",
                               room, room));
        carols = c->conversations().copy(room)->Msgs.back();
        // No presence follows this join, so the room stays unjoined although it takes in dan's
        // message.
        c->rooms().join("quiet@conference.example.org", "al", "");
        s->deliver("<message from='quiet@conference.example.org/dan' type='groupchat' id='d1'><body>hm</body></message>");
        // If the message was not kept, `dans` stays empty; the refusal test asserts its UID first,
        // so its last row cannot pass for the wrong reason.
        if (auto quiet = c->conversations().copy("quiet@conference.example.org"); quiet && !quiet->Msgs.empty()) dans = quiet->Msgs.back();
        // Drops the stanzas and events of the setup. The tests count both exactly, so anything
        // left here would break them.
        s->takeSent();
        f.tap->forget();
    }
    // Reads the message afresh, since the members below are copies from the setup and do not
    // follow later changes. A message that is gone comes back as a default `Msg`.
    Msg now(std::string_view conv, const Msg& m) {
        for (const auto& k : msgsOf(*c, conv)) {
            if (k.UID == m.UID) return k;
        }
        return {};
    }
    ConnFixture f;
    // Borrowed from the fixture; nothing here deletes it.
    Conn* c = nullptr;
    std::shared_ptr<FakeStream> s;
    Msg bobs, mine, carols, dans;
};

TEST(MessageAction, RefusalsSendNothingAndChangeNothing) {
    Actions a;
    // One more than the limit of 16. Each emoji is a single code point of four bytes, so the count
    // is 17 while the size is 68 bytes.
    std::string seventeen;
    for (int i = 0; i < 17; ++i) seventeen += "\U0001F600";
    struct Case {
        const char* name;
        std::string conv, action, uid, text, reaction;
        const char* error;
    };
    // Each row breaks one rule and keeps the rest valid, so the error text shows which check
    // refused it. A new row should do the same, as `perform` stops at the first failure.
    const Case cases[] = {
        {"no conversation", "carol@example.org", "edit", a.mine.UID, "x", "", "no such conversation"},
        {"unknown uid", "bob@example.org", "edit", "feedfacefeedface", "x", "", "that message is no longer available"},
        {"editing bob's message", "bob@example.org", "edit", a.bobs.UID, "x", "", "you can only edit your own messages"},
        {"blank edit", "bob@example.org", "edit", a.mine.UID, " \n ", "", "an edited message can't be empty"},
        {"unknown action", "bob@example.org", "shout", a.mine.UID, "x", "", "unknown action"},
        {"17 characters", "bob@example.org", "react", a.bobs.UID, "", seventeen, "invalid reaction"},
        {"a blank in the reaction", "bob@example.org", "react", a.bobs.UID, "", "a b", "invalid reaction"},
        {"markup in the reaction", "bob@example.org", "react", a.bobs.UID, "", "<3", "invalid reaction"},
        {"retracting bob's message", "bob@example.org", "retract", a.bobs.UID, "", "",
         "you can only delete your own messages"},
        {"a room left unjoined", "quiet@conference.example.org", "react", a.dans.UID, "", "\U0001F44D",
         "you have not joined this room"},
    };
    // The quiet room never confirmed the join: it is open, with a message, but not joined.
    ASSERT_FALSE(a.dans.UID.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto done = a.c->messageActions().perform(c.conv, c.action, c.uid, c.text, c.reaction);
        // Must be an ASSERT: the next line reads the error, which only a failed result has.
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.error);
        EXPECT_TRUE(a.s->takeSent().empty());
        EXPECT_EQ(a.now("bob@example.org", a.bobs), a.bobs);
        EXPECT_EQ(a.now("bob@example.org", a.mine), a.mine);
        // The events are not cleared between rows, so an update caused by one row also fails the
        // rows after it.
        EXPECT_TRUE(a.f.tap->of("msg-update").empty());
    }
    // A blank reply is no error and sends nothing.
    EXPECT_TRUE(a.c->messageActions().perform("bob@example.org", "reply", a.bobs.UID, "   ", ""));
    EXPECT_TRUE(a.s->takeSent().empty());

    // Once retracted, every action is refused, even one that does not exist.
    ASSERT_TRUE(a.c->messageActions().perform("bob@example.org", "retract", a.mine.UID, "", ""));
    // Takes away the retraction's own stanza, so the check after the loop sees only what the
    // refused actions sent.
    a.s->takeSent();
    // "shout" gets the same answer as the real actions because the deleted check comes before the
    // name is read.
    for (std::string action : {"edit", "react", "reply", "retract", "shout"}) {
        auto done = a.c->messageActions().perform("bob@example.org", action, a.mine.UID, "x", "\U0001F44D");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "that message was deleted");
    }
    EXPECT_TRUE(a.s->takeSent().empty());
}

TEST(MessageAction, EditSendsACorrectionAndPatchesTheCopy) {
    Actions a;
    // Three things are tried at once: the JID in another case must still find the chat, the outer
    // blanks must go, and the angle brackets must survive being escaped and parsed again.
    ASSERT_TRUE(a.c->messageActions().perform("Bob@Example.org", "edit", a.mine.UID, "  better <words>  ", ""));
    auto sent = a.s->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const xmpp::Chat wire = chatOf(sent[0]);
    EXPECT_EQ(wire.Text, "better <words>");
    const MsgExt x = parseExt(wire);
    EXPECT_EQ(x.replace, a.mine.MID);
    EXPECT_FALSE(x.receipt) << "a correction asks for no receipt";
    EXPECT_NE(findElem(wire.OtherElem, "urn:skellion:markdown:0"), nullptr) << "the message was Markdown";

    const Msg after = a.now("bob@example.org", a.mine);
    EXPECT_EQ(after.Body, "better <words>");
    EXPECT_TRUE(after.Edited);
    // One edit must give exactly one update, named by the chat's stored JID and not by the
    // spelling passed in above.
    auto updates = a.f.tap->of("msg-update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(str(updates[0].data, "account"), "acct1");
    EXPECT_EQ(str(updates[0].data, "jid"), "bob@example.org");
    EXPECT_EQ(str(updates[0].data.at("patch"), "body"), "better <words>");
    EXPECT_TRUE(updates[0].data.at("patch").at("edited").as_bool());
}

TEST(MessageAction, ASecondClickTakesAReactionBack) {
    Actions a;
    // Bob's own reaction stays whatever the account does.
    a.s->deliver("<message from='bob@example.org/phone' type='chat'><reactions xmlns='urn:xmpp:reactions:0' id='b1'>"
                 "<reaction>\U0001F44D</reaction></reactions></message>");
    // Bob's reaction raised an update of its own; without this the count of four at the end would
    // be five.
    a.f.tap->forget();

    ASSERT_TRUE(a.c->messageActions().perform("bob@example.org", "react", a.bobs.UID, "", "\U0001F44D"));
    ASSERT_TRUE(a.c->messageActions().perform("bob@example.org", "react", a.bobs.UID, "", "\U0001F389"));
    // Bob comes first because `withReactions` keeps the others in place and appends the reactor. 🎉
    // has only the account, as bob never gave it.
    EXPECT_EQ(a.now("bob@example.org", a.bobs).Reactions(),
              (ReactionMap{{"\U0001F44D", {"bob@example.org", "alice@example.org"}}, {"\U0001F389", {"alice@example.org"}}}));
    ASSERT_TRUE(a.c->messageActions().perform("bob@example.org", "react", a.bobs.UID, "", "\U0001F44D"));
    ASSERT_TRUE(a.c->messageActions().perform("bob@example.org", "react", a.bobs.UID, "", "\U0001F389"));
    // 🎉 is gone altogether, since a text without reactors is dropped, while 👍 stays for bob's
    // sake.
    EXPECT_EQ(a.now("bob@example.org", a.bobs).Reactions(), (ReactionMap{{"\U0001F44D", {"bob@example.org"}}}));

    auto sent = a.s->takeSent();
    ASSERT_EQ(sent.size(), 4u);
    // Each stanza carries the complete own set, by the message's own id, with no requests.
    const std::vector<std::vector<std::string>> sets = {
        {"\U0001F44D"}, {"\U0001F389", "\U0001F44D"}, {"\U0001F389"}, {}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const xmpp::Chat wire = chatOf(sent[i]);
        EXPECT_EQ(wire.Type, "chat");
        const MsgExt x = parseExt(wire);
        // True for the empty fourth set as well; this is what tells a withdrawal from a message
        // without reactions.
        EXPECT_TRUE(x.hasReactions);
        EXPECT_EQ(x.reactID, "b1");
        auto got = x.reactions;
        // The expected sets are written in byte order, where 🎉 comes before 👍. The second stanza
        // lists them the other way round, in the order they were clicked, so both sides need one
        // order.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, sets[i]);
        EXPECT_FALSE(x.receipt);
        EXPECT_NE(sent[i].find("<store xmlns='urn:xmpp:hints'/>"), std::string::npos);
    }
    EXPECT_NE(sent[3].find("id='b1'></reactions>"), std::string::npos) << "the empty set is still sent";
    EXPECT_EQ(a.f.tap->of("msg-update").size(), 4u);
}

TEST(MessageAction, ReplyQuotesByCharactersAndEchoesLocally) {
    Actions a;
    // 200 characters, many of them more than one byte.
    std::string longBody;
    // Each round adds five code points (e, the combining accent, the emoji, a, a blank) in nine
    // bytes, so 40 rounds give 200 characters in 360 bytes. A count of bytes would then show up as
    // a wrong number below.
    for (int i = 0; i < 40; ++i) longBody += "e\u0301\U0001F44Da ";
    ASSERT_EQ(runeCount(longBody), 200u);
    a.s->deliver("<message from='bob@example.org/phone' type='chat' id='b9'><body>" + longBody + "</body></message>");
    Msg target = a.c->conversations().copy("bob@example.org")->Msgs.back();
    // Drops the event of bob's long message, so that the only "message" event left to find is the
    // echo.
    a.f.tap->forget();

    ASSERT_TRUE(a.c->messageActions().perform("bob@example.org", "reply", target.UID, "  agreed \U0001F389 ", ""));
    auto sent = a.s->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const xmpp::Chat wire = chatOf(sent[0]);
    const MsgExt x = parseExt(wire);
    EXPECT_EQ(x.replyTo, "b9");
    ASSERT_TRUE(x.hasFallback);
    const std::string quoted = quotation(longBody, 120);
    // 120 characters of the body and the ellipsis. The body has 199 once its last blank is
    // trimmed, so it must be cut.
    EXPECT_EQ(runeCount(quoted), 121u);
    EXPECT_TRUE(quoted.ends_with("\u2026"));
    EXPECT_EQ(wire.Text, "> bob: " + quoted + "\nagreed \U0001F389");
    // The end is 129: seven characters for "> bob: ", 121 for the quotation and one for the
    // newline.
    EXPECT_EQ(x.fbEnd, (long long)(runeCount("> bob: " + quoted + "\n")));
    EXPECT_LT(x.fbEnd, (long long)(("> bob: " + quoted + "\n").size())) << "the end counts characters, not bytes";
    // What a receiver makes of it: the reply without the quote.
    EXPECT_EQ(stripFallback(wire.Text, x), "agreed \U0001F389");
    EXPECT_TRUE(x.receipt) << "a reply asks for a receipt like any message";
    // The reply goes to the full address bob wrote from, not to the bare JID that names the chat.
    EXPECT_NE(sent[0].find("<reply xmlns='urn:xmpp:reply:0' to='bob@example.org/phone' id='b9'/>"), std::string::npos);

    auto echoes = a.f.tap->of("message");
    ASSERT_EQ(echoes.size(), 1u);
    const auto& m = echoes[0].data.at("msg");
    EXPECT_EQ(str(m, "body"), "agreed \U0001F389");
    EXPECT_EQ(str(m, "from"), "Me");
    EXPECT_EQ(str(m, "replyTo"), "b9");
    EXPECT_EQ(str(m, "replyFrom"), "bob");
    EXPECT_EQ(str(m, "replyText"), quotation(longBody, 160));
    // 160 characters and the ellipsis: the local quote is cut later than the 120 on the wire, so
    // the two texts differ.
    EXPECT_EQ(runeCount(str(m, "replyText")), 161u);
    // The echo must carry the id of the sent stanza, or a later reaction or correction naming that
    // id would not find it.
    EXPECT_EQ(str(m, "mid"), std::string(chatOf(sent[0]).ID));
    // A reply adds a message and leaves the quoted one as it was.
    EXPECT_TRUE(a.f.tap->of("msg-update").empty());
}

TEST(MessageAction, RetractSendsTheFallbackAndDeletesTheCopy) {
    Actions a;
    // Gives the message a reaction first, so that the empty map at the end proves the retraction
    // cleared it.
    a.s->deliver("<message from='bob@example.org/phone' type='chat'><reactions xmlns='urn:xmpp:reactions:0' id='" +
                 a.mine.MID + "'><reaction>\U0001F44D</reaction></reactions></message>");
    ASSERT_FALSE(a.now("bob@example.org", a.mine).Reactions().empty());
    ASSERT_TRUE(a.c->messageActions().perform("bob@example.org", "retract", a.mine.UID, "", ""));
    auto sent = a.s->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const xmpp::Chat wire = chatOf(sent[0]);
    EXPECT_EQ(wire.Text, retractFallbackBody);
    // `referenceID` prefers OID for a retraction and falls back to MID, whereas an edit names MID
    // alone.
    EXPECT_EQ(parseExt(wire).retract, a.mine.OID);
    EXPECT_NE(sent[0].find("<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:message-retract:1'/>"),
              std::string::npos);
    // The lookup by UID must still succeed, as a retracted message is emptied and marked but not
    // removed.
    const Msg after = a.now("bob@example.org", a.mine);
    EXPECT_TRUE(after.Deleted);
    EXPECT_EQ(after.Body, "");
    EXPECT_TRUE(after.Reactions().empty());
}

TEST(MessageAction, InARoomTheRoomsIdNamesTheMessageAndNothingIsEchoed) {
    Actions a;
    ASSERT_TRUE(a.c->messageActions().perform(a.room, "react", a.carols.UID, "", "\U0001F44D"));
    ASSERT_TRUE(a.c->messageActions().perform(a.room, "reply", a.carols.UID, "yes", ""));
    auto sent = a.s->takeSent();
    ASSERT_EQ(sent.size(), 2u);
    const xmpp::Chat reaction = chatOf(sent[0]);
    EXPECT_EQ(reaction.Type, "groupchat");
    EXPECT_EQ(parseExt(reaction).reactID, "s1");
    // The reactor is the nick, not the account's JID, because that is how the room's echo will
    // name it.
    EXPECT_EQ(a.now(a.room, a.carols).Reactions(), (ReactionMap{{"\U0001F44D", {"al"}}}));
    const xmpp::Chat reply = chatOf(sent[1]);
    EXPECT_EQ(reply.Type, "groupchat");
    EXPECT_EQ(parseExt(reply).replyTo, "s1");
    // The reply is addressed to carol's place in the room, while the stanza itself goes to the
    // room.
    EXPECT_NE(sent[1].find("to='team@conference.example.org/carol'"), std::string::npos);
    EXPECT_TRUE(a.f.tap->of("message").empty()) << "the room sends the reply back itself";

    // The room's echo of the own reactions changes nothing further.
    a.s->deliver(fmt::format("<message from='{}/al' type='groupchat'><reactions xmlns='urn:xmpp:reactions:0' id='s1'>"
                             "<reaction>\U0001F44D</reaction></reactions></message>",
                             a.room));
    EXPECT_EQ(a.now(a.room, a.carols).Reactions(), (ReactionMap{{"\U0001F44D", {"al"}}}));
}

}  // namespace
}  // namespace velkin
