// The send road and chat states on a connection whose stream is scripted: what goes on the
// wire, what the page sees, and what is refused.
#include <gtest/gtest.h>

#include "accounts/conn_testing.h"
#include "core/app.h"
#include "messages/send.h"
#include "messages/typing.h"
#include "platform/xml.h"

namespace velkin {
namespace {

using testing_support::ConnFixture;
using testing_support::FakeStream;
using testing_support::str;

// The value of attribute `name` of the stanza's root element.
std::string rootAttr(const std::string& stanza, std::string_view name) {
    // A stanza that does not parse gives an empty string, not a test failure, so a test that
    // relies on the value has to check it, as the 16-character check on the id below does.
    auto doc = parseLenient(stanza);
    if (!doc) return {};
    return std::string(doc->root.attr(name));
}

// The account with a contact on its local block list.
Account withMalloryBlocked() {
    // The block list is filled in before a fixture is built from the account, so the connection
    // has it from its start.
    Account a = ConnFixture::defaultAccount();
    a.Blocked = std::vector<std::string>{"mallory@example.org"};
    return a;
}

// A room that the account has joined as "al" (and one it has opened but not joined).
void joinRoom(Conn& c, FakeStream& s, std::string_view room, bool confirm) {
    // Without confirm no presence comes back, which leaves the room open but not joined. With it,
    // the occupant "al" is announced with status 110, the code by which a room marks a user's own
    // presence. The room address goes into the XML as it is, so it must not hold quotes or markup.
    c.rooms().join(room, "al", "");
    if (!confirm) return;
    s.deliver(fmt::format("<presence from='{}/al'><x xmlns='http://jabber.org/protocol/muc#user'>"
                          "<item affiliation='member' role='participant'/><status code='110'/></x></presence>",
                          room));
}

TEST(Send, OneToOneGoesOutWithRequestsAndIsEchoed) {
    ConnFixture f;
    // The end of the test loads the message back from hist, so hist is set up before anything is
    // sent.
    ASSERT_TRUE(f.app->hist->SetupPlain());
    Conn& c = f.start();
    auto s = f.online();
    // Drops the stanzas and events that going online produced, so that the exact counts below
    // cover the send alone.
    s->takeSent();
    f.tap->forget();

    // The address has capitals and the body has spaces around it. The expected stanza below has
    // the address in lower case and the body trimmed, with the inner angle brackets passed on as
    // text.
    ASSERT_TRUE(c.sender().sendWith("Bob@Example.org", "chat", "  hello <bob>  ", Markdown::yes, ""));
    auto sent = s->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string id = rootAttr(sent[0], "id");
    // The id differs from run to run, so it is read back from the stanza and put into the expected
    // one. Checking its length first keeps an empty result of rootAttr from slipping through.
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(sent[0], plainStanza("bob@example.org", "chat", id, "hello <bob>", Markdown::yes, withRequests("")));

    // One conversation under the lower-case JID, holding the echo.
    auto conv = c.conversations().copy("bob@example.org");
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->Kind, ConvKind::chat);
    ASSERT_EQ(conv->Msgs.size(), 1u);
    // The lookup takes the key literally, so finding nothing under the typed spelling shows that
    // no second conversation was opened beside the lower-case one.
    EXPECT_FALSE(c.conversations().copy("Bob@Example.org"));

    auto echo = f.tap->waitFor("message", [](const auto&) { return true; });
    ASSERT_TRUE(echo);
    const auto& d = echo->data.as_object();
    EXPECT_EQ(str(echo->data, "account"), "acct1");
    EXPECT_EQ(str(echo->data, "jid"), "bob@example.org");
    EXPECT_EQ(str(echo->data, "kind"), "chat");
    EXPECT_EQ(d.at("unread").as_int64(), 0);
    EXPECT_EQ(d.at("mentions").as_int64(), 0);
    EXPECT_FALSE(d.contains("vipUnread"));
    const auto& m = d.at("msg");
    EXPECT_EQ(str(m, "from"), "Me");
    EXPECT_EQ(str(m, "fromJid"), "alice@example.org");
    EXPECT_EQ(str(m, "body"), "hello <bob>");
    EXPECT_TRUE(m.as_object().at("out").as_bool());
    EXPECT_TRUE(m.as_object().at("md").as_bool());
    // A message has two identities: mid and oid repeat the id used on the wire, while uid is a
    // separate 16-character key. The uid is what ties the event, the conversation entry and the
    // stored copy together.
    EXPECT_EQ(str(m, "mid"), id);
    EXPECT_EQ(str(m, "oid"), id);
    EXPECT_NE(str(m, "uid"), id);
    EXPECT_EQ(str(m, "uid").size(), 16u);
    EXPECT_FALSE(m.as_object().contains("status"));
    EXPECT_FALSE(m.as_object().contains("enc"));
    EXPECT_EQ(str(m, "uid"), conv->Msgs[0].UID);

    // Stored under the same key, as the echo was published.
    auto stored = f.app->hist->Load("acct1", "bob@example.org", 10);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].UID, conv->Msgs[0].UID);
    EXPECT_TRUE(stored[0].Out);
}

TEST(Send, RefusalsAndBlankBodiesLeaveNoTrace) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    // The join request gets no answer, so this room exists in the conversations but counts as not
    // joined. The next line clears the request from the sent list.
    joinRoom(c, *s, "open@muc.example.org", false);
    s->takeSent();
    f.tap->forget();

    struct Case {
        const char* name;
        std::string peer, kind, body;
        std::string error;  // empty: success without sending
    };
    // The last two rows use the same room with different kinds: asking for a chat must not get
    // round the check that the room is joined.
    const Case cases[] = {
        {"blank body", "bob@example.org", "chat", " \n\t ", ""},
        {"no recipient", "", "chat", "hi", std::string(errNoRecipient)},
        {"a blank recipient", "  ", "chat", "hi", std::string(errNoRecipient)},
        {"a room that is not open", "nowhere@muc.example.org", "muc", "hi", std::string(errNoSuchRoom)},
        {"an open room not joined", "open@muc.example.org", "muc", "hi", std::string(errNotJoined)},
        {"an open room not joined, asked as a chat", "open@muc.example.org", "chat", "hi",
         std::string(errNotJoined)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = c.sender().sendWith(k.peer, k.kind, k.body, Markdown::no, "");
        if (k.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), k.error);
        }
    }
    // Nothing was drained inside the loop, so these checks cover all its cases at once. Bob has no
    // conversation either, which means that a blank body is dropped before one is opened.
    EXPECT_TRUE(s->takeSent().empty());
    EXPECT_TRUE(f.tap->of("message").empty());
    EXPECT_FALSE(c.conversations().copy("bob@example.org"));
    EXPECT_FALSE(c.conversations().copy("nowhere@muc.example.org"));
    EXPECT_FALSE(c.conversations().copy(""));

    // Offline: the write fails, and the chat opened for it holds no echo.
    c.Stop();
    f.app->conn("acct1")->Stop();
    // The send below must meet a connection that is already offline, so the test waits for that
    // state and does not rely on Stop having finished the change.
    ASSERT_TRUE(testing_support::eventually([&] { return c.stateNow() == ConnState::offline; }));
    auto offline = c.sender().sendWith("carol@example.org", "chat", "hi", Markdown::no, "");
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().message(), "account is not connected");
    EXPECT_TRUE(c.conversations().copy("carol@example.org")->Msgs.empty());
    EXPECT_TRUE(f.tap->of("message").empty());
}

TEST(Send, RoomMessagesAreNeitherAskedForReceiptsNorEchoed) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    joinRoom(c, *s, "team@muc.example.org", true);
    s->takeSent();
    f.tap->forget();

    // The room was joined in lower case and is addressed here with a capital, so the send has to
    // normalise the address to find it.
    ASSERT_TRUE(c.sender().sendWith("Team@muc.example.org", "muc", "hi all", Markdown::no, ""));
    auto sent = s->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string id = rootAttr(sent[0], "id");
    // The kind "muc" becomes the wire type "groupchat", and the last argument is empty where a
    // one-to-one message has withRequests.
    EXPECT_EQ(sent[0], plainStanza("team@muc.example.org", "groupchat", id, "hi all", Markdown::no, ""));
    // A room sends a groupchat message back to its sender as well, so a local echo would show it
    // twice. The scripted stream reflects nothing here, hence no event and no stored line.
    EXPECT_TRUE(f.tap->of("message").empty());
    EXPECT_TRUE(c.conversations().copy("team@muc.example.org")->Msgs.empty());
}

TEST(Send, AttachmentLinkCarriesTheAddressTwice) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    s->takeSent();
    ASSERT_TRUE(c.sender().sendAttachmentLink("bob@example.org", "chat", "https://h.example/f?a=1&b=2"));
    auto sent = s->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The address goes in once as the body, given as plain text, and once inside an out-of-band
    // element. That element is passed as finished XML, so its ampersand is already written as an
    // entity.
    EXPECT_EQ(sent[0], plainStanza("bob@example.org", "chat", rootAttr(sent[0], "id"), "https://h.example/f?a=1&b=2",
                                   Markdown::no,
                                   withRequests("<x xmlns='jabber:x:oob'><url>https://h.example/f?a=1&amp;b=2</url></x>")));
}

TEST(Send, PrivateChatWithARoomOccupantIsNamedAfterTheNickAndRoom) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    joinRoom(c, *s, "team@muc.example.org", true);
    ASSERT_TRUE(c.sender().sendWith("team@muc.example.org/Bob", "chat", "psst", Markdown::no, ""));
    // The part after the slash is a nick and keeps its capital in the key. Although the bare
    // address is a joined room, the conversation is a chat, and its name puts the nick before the
    // room's local part.
    auto conv = c.conversations().copy("team@muc.example.org/Bob");
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->Kind, ConvKind::chat);
    EXPECT_EQ(conv->Name, "Bob (team)");
    EXPECT_EQ(conv->Msgs.size(), 1u);
}

// A message the server would not take is refused before anything goes out, naming the limit:
// the one the server announced, else 256 KiB. Nothing is echoed or kept.
TEST(Send, AMessageOverTheServersLimitIsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::size_t announced;
        std::size_t length;
        const char* refusal;  // empty: sent
    };
    // An announced limit of 0 stands for none, which gives 256 * 1024 = 262,144. Sizes in the
    // refusal are divided by 1024 and rounded: 300,000 gives 293 and 100,000 gives 98. The lengths
    // stay well away from the limits, so the cases do not settle whether the markup around the
    // body counts.
    const Case cases[] = {
        {"none announced, 300,000 characters", 0, 300'000,
         "that message is too long to send (293 KB; this server takes at most 256 KB)"},
        {"none announced, 200,000 characters", 0, 200'000, ""},
        {"64 KiB announced, 100,000 characters", 64 * 1024, 100'000,
         "that message is too long to send (98 KB; this server takes at most 64 KB)"},
        {"64 KiB announced, 60,000 characters", 64 * 1024, 60'000, ""},
        {"1 MiB announced, 300,000 characters", 1024 * 1024, 300'000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own fixture, so a message kept by one case cannot show up in the
        // counts of the next.
        ConnFixture f;
        ASSERT_TRUE(f.app->hist->SetupPlain());
        Conn& conn = f.start();
        auto s = f.online();
        // The limit is set when the connection is already online, so the sender must look it up at
        // the time of sending for the case to pass.
        s->announcedLimit = c.announced;
        s->takeSent();
        auto sent = conn.sender().sendWith("bob@example.org", "chat", std::string(c.length, 'x'), Markdown::no, "");
        auto conv = conn.conversations().copy("bob@example.org");
        // The conversation is expected for refused messages too: the size is judged after the chat
        // has been opened, and only the message itself is left out.
        ASSERT_TRUE(conv);
        if (*c.refusal == '\0') {
            EXPECT_TRUE(sent) << sent.error().message();
            EXPECT_EQ(s->takeSent().size(), 1u);
            EXPECT_EQ(conv->Msgs.size(), 1u);
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), c.refusal);
        // The code is checked beside the text, since callers can tell this refusal from others by
        // it without reading the wording.
        EXPECT_TRUE(sent.error().is(ErrorCode::tooLarge));
        EXPECT_TRUE(s->takeSent().empty());
        EXPECT_TRUE(conv->Msgs.empty());
        EXPECT_TRUE(f.app->hist->All("acct1", "bob@example.org").empty());
    }
}

// The server ending the stream over a stanza it would not take (a limit it did not announce)
// marks the message written last failed; a stream ended otherwise, or after something else was
// written, leaves it as sent.
TEST(Send, AStreamEndedOverTheLastMessageMarksItFailed) {
    struct Case {
        const char* name;
        bool writtenAfter;  // a chat state went out after the message
        ErrorCode ending;
        const char* status;
    };
    // The three rows vary two conditions, and only their combination gives "failed": the message
    // was the last thing written, and the stream ended with tooLarge.
    const Case cases[] = {
        {"ended over the message", false, ErrorCode::tooLarge, "failed"},
        {"ended over what followed it", true, ErrorCode::tooLarge, ""},
        {"ended for another reason", false, ErrorCode::unspecified, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnFixture f;
        ASSERT_TRUE(f.app->hist->SetupPlain());
        Conn& conn = f.start();
        auto s = f.online();
        ASSERT_TRUE(conn.sender().sendWith("bob@example.org", "chat", "a long one", Markdown::no, ""));
        if (c.writtenAfter) {
            // Written past the sender, straight to the stream, so that the message is no longer
            // the last stanza when the stream fails.
            ASSERT_TRUE(conn.raw("<message to='bob@example.org' type='chat'>"
                                 "<active xmlns='http://jabber.org/protocol/chatstates'/></message>"));
        }
        // Clears the events of the start-up and of the send, so that the wait and the msg-update
        // count below see only what the failure causes.
        f.tap->forget();
        // The text is the same in all cases and only the code differs, so the mark cannot depend
        // on the wording of the error.
        s->fail(Error("stream error: XML stanza is too big", c.ending));
        // The failure has to be handled before the status is read. Without this wait the cases
        // that expect no mark could pass merely because it was too early to see one.
        ASSERT_TRUE(f.tap->waitFor("account", [](const auto& d) { return str(d, "state") == "error"; }));
        auto conv = conn.conversations().copy("bob@example.org");
        ASSERT_TRUE(conv);
        ASSERT_EQ(conv->Msgs.size(), 1u);
        EXPECT_EQ(conv->Msgs[0].Status.str(), c.status);
        auto saved = f.app->hist->All("acct1", "bob@example.org");
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].Status.str(), c.status) << "the mark is kept with the message";
        // A message left as sent causes no update event, so the page hears of a change only when
        // there is one.
        EXPECT_EQ(f.tap->of("msg-update").size(), *c.status ? 1u : 0u);
    }
}

TEST(Typing, SendingFollowsStatesPrivacyAndRooms) {
    ConnFixture f(withMalloryBlocked());
    Conn& c = f.start();
    auto s = f.online();
    joinRoom(c, *s, "team@muc.example.org", true);
    joinRoom(c, *s, "open@muc.example.org", false);
    s->takeSent();

    struct Case {
        const char* name;
        std::string to, kind, state;
        std::string wire;   // empty: nothing sent
        std::string error;  // empty: no error
    };
    // The stanza type follows the conversation and not the kind asked for: a joined room gets
    // "groupchat" even when asked as a chat. The kind matters for an address with no open room,
    // where "muc" means that nothing is sent. Apart from the bad state word, the silent cases all
    // report success.
    const Case cases[] = {
        {"a chat", "Bob@Example.org", "chat", "composing", typingStanza("bob@example.org", "chat", "composing"), ""},
        {"a joined room", "team@muc.example.org", "muc", "paused",
         typingStanza("team@muc.example.org", "groupchat", "paused"), ""},
        {"a joined room asked as a chat", "team@muc.example.org", "chat", "active",
         typingStanza("team@muc.example.org", "groupchat", "active"), ""},
        {"an open room not joined", "open@muc.example.org", "muc", "composing", "", ""},
        {"a room that is not open", "gone@muc.example.org", "muc", "composing", "", ""},
        {"a blocked contact", "mallory@example.org", "chat", "composing", "", ""},
        {"not a chat state", "bob@example.org", "chat", "typing", "", std::string(errBadState)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = c.typing().send(k.to, k.kind, k.state);
        if (k.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), k.error);
        }
        // Taken in each round, so that a stanza sent by one case is not counted in the next.
        auto sent = s->takeSent();
        if (k.wire.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], k.wire);
        }
    }

    // With sending switched off nothing ever goes out.
    Settings settings = f.app->store().Settings();
    // Bob got a state in the first row above, so the silence below can only come from this
    // setting.
    settings.Privacy.SendTyping = false;
    ASSERT_TRUE(f.app->store().SetSettings(settings));
    EXPECT_TRUE(c.typing().send("bob@example.org", "chat", "composing"));
    EXPECT_TRUE(s->takeSent().empty());
}

TEST(Typing, ReceivedStatesBecomeEvents) {
    ConnFixture f(withMalloryBlocked());
    Conn& c = f.start();
    auto s = f.online();
    joinRoom(c, *s, "team@muc.example.org", true);
    // Dee's item carries no real address, so events about this occupant are expected to show the
    // nick.
    s->deliver("<presence from='team@muc.example.org/dee'><x xmlns='http://jabber.org/protocol/muc#user'>"
               "<item affiliation='member' role='participant'/></x></presence>");

    struct Case {
        const char* name;
        std::string from, type, state;
        std::string jid, who;  // empty jid: no event
    };
    // A state without a type is treated like a chat. In a private chat the jid keeps the nick with
    // its capital, but who is the display name of the bare address, here "team". The bare room
    // address has no nick to name, so it gives no event.
    const Case cases[] = {
        {"a contact", "Bob@Example.org/phone", "chat", "composing", "bob@example.org", "bob"},
        {"a contact without a type", "bob@example.org/phone", "", "paused", "bob@example.org", "bob"},
        {"a room occupant", "team@muc.example.org/dee", "groupchat", "composing", "team@muc.example.org", "dee"},
        {"the room echoing the account's own state", "team@muc.example.org/al", "groupchat", "composing", "", ""},
        {"a room that is not open", "other@muc.example.org/dee", "groupchat", "composing", "", ""},
        {"the room itself", "team@muc.example.org", "groupchat", "composing", "", ""},
        {"a private chat with an occupant", "team@muc.example.org/Dee", "chat", "gone", "team@muc.example.org/Dee",
         "team"},
        {"a blocked contact", "mallory@example.org/x", "chat", "composing", "", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        f.tap->forget();
        xmpp::Chat chat;
        chat.Remote = k.from;
        chat.Type = k.type;
        // Called directly and not through a delivered stanza, so only the handling of the state is
        // under test, not the routing that leads to it.
        c.typing().received(k.state, chat);
        auto events = f.tap->of("typing");
        if (k.jid.empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        // Comparing the serialized text also fixes the order of the members and rules out extra
        // ones. The doubled braces are how fmt writes a single one.
        EXPECT_EQ(boost::json::serialize(events[0].data),
                  fmt::format(R"({{"account":"acct1","jid":"{}","state":"{}","who":"{}"}})", k.jid, k.state,
                              k.who));
    }
}

}  // namespace
}  // namespace velkin
