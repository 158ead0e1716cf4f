// The stanzas the message features write, byte for byte, on a connection whose stream is
// scripted: receipts and markers, corrections, reactions, retractions, replies, attachment
// links, upload slot requests and the carbons switch, each with an outside value that needs
// escaping where the stanza carries one.
#include <gtest/gtest.h>

#include "accounts/conn_testing.h"
#include "messages/carbons.h"
#include "messages/file_transfer.h"
#include "messages/msg_ext.h"
#include "messages/receipts.h"
#include "messages/send.h"

namespace velkin {
namespace {

using testing_support::ConnFixture;
using testing_support::ConnFixtureIds;
using testing_support::FakeStream;
using testing_support::withID;
using testing_support::msgsOf;

// Each test builds its own Wire: a connection brought online on a scripted stream, holding one
// chat message from bob. Once its entities are read, that message's id contains an apostrophe, a
// less-than sign, an ampersand and a quote, so each stanza that names it has to escape the id
// again. It also asks for a read marker, without which sendDisplayed would write nothing.
struct Wire {
    Wire() {
        c = &f.start();
        s = f.online();
        s->deliver("<message from='bob@example.org/phone' type='chat' id='b&apos;&lt;1&amp;&quot;'><body>hi</body>"
                   "<markable xmlns='urn:xmpp:chat-markers:0'/></message>");
        // The loop leaves the last message of the chat in `bobs`; with one delivered, that is
        // bob's.
        for (const auto& m : msgsOf(*c, "bob@example.org")) bobs = m;
        // What going online and bob's message made the connection send is dropped, so that `one`
        // starts from the test's own stanzas.
        s->takeSent();
    }
    // The one stanza sent since the last call; the contact card request bob's first message
    // starts may come at any time and is not looked at.
    std::string one() {
        auto sent = s->takeSent();
        std::erase_if(sent, [](const std::string& t) { return t.find("<vCard xmlns='vcard-temp'/>") != std::string::npos; });
        // A wrong count does not end the test here, so the return below has to cope with an empty
        // list, on which `back` would be undefined.
        EXPECT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
        // Fresh ids differ from run to run; `withID` lets the expected text say ID in their place,
        // while an id that names another message stays as it is.
        return sent.empty() ? std::string() : withID(sent.back());
    }
    ConnFixture f;
    Conn* c = nullptr;
    std::shared_ptr<FakeStream> s;
    Msg bobs;
};

TEST(OutgoingStanzas, ReceiptsAndMarkers) {
    Wire w;
    // No chat with this peer is needed: address and id go out as given, with only the special
    // characters escaped.
    w.c->receipts().sendDelivered("o'neil@example.org/x", "a<b>&\"'");
    EXPECT_EQ(w.one(),
              "<message to='o&#39;neil@example.org/x' type='chat' id='ID'><received xmlns='urn:xmpp:receipts' "
              "id='a&lt;b&gt;&amp;&#34;&#39;'/></message>");
    // The call names the bare address, but the marker goes to bob's /phone, because both address
    // and id are taken from his message.
    w.c->receipts().sendDisplayed("bob@example.org");
    EXPECT_EQ(w.one(),
              "<message to='bob@example.org/phone' type='chat' id='ID'><displayed xmlns='urn:xmpp:chat-markers:0' "
              "id='b&#39;&lt;1&amp;&#34;'/></message>");
}

TEST(OutgoingStanzas, MessageActions) {
    Wire w;
    ASSERT_TRUE(w.c->sender().sendWith("bob@example.org", "chat", "mine", Markdown::no, ""));
    Msg mine;
    for (const auto& m : msgsOf(*w.c, "bob@example.org")) {
        // The chat holds bob's message as well, so the own one is told by its Out flag.
        if (m.Out) mine = m;
    }
    // The correction and the later retraction must both name the id the message first went out
    // with, so it is kept from before the edit.
    const std::string mid = mine.MID;
    w.s->takeSent();

    ASSERT_TRUE(w.c->messageActions().perform("bob@example.org", "edit", mine.UID, "new <words> & 'more'", ""));
    EXPECT_EQ(w.one(), "<message to='bob@example.org' type='chat' id='ID'><body>new &lt;words&gt; &amp; "
                       "&#39;more&#39;</body><replace xmlns='urn:xmpp:message-correct:0' id='" +
                           mid + "'/><origin-id xmlns='urn:xmpp:sid:0' id='ID'/></message>");

    // The call finds the message by its local UID; the stanza names it by the id bob gave it.
    ASSERT_TRUE(w.c->messageActions().perform("bob@example.org", "react", w.bobs.UID, "", "\U0001F44D"));
    EXPECT_EQ(w.one(), "<message to='bob@example.org' type='chat' id='ID'><reactions xmlns='urn:xmpp:reactions:0' "
                       "id='b&#39;&lt;1&amp;&#34;'><reaction>\U0001F44D</reaction></reactions><store "
                       "xmlns='urn:xmpp:hints'/></message>");

    ASSERT_TRUE(w.c->messageActions().perform("bob@example.org", "reply", w.bobs.UID, "ok & <yes>", ""));
    // The fallback range counts characters before escaping: the quoted line "> bob: hi" is 9 and
    // its line break 1, so the reply's own text starts at 10, although the escaped body is longer.
    EXPECT_EQ(w.one(), "<message to='bob@example.org' type='chat' id='ID'><body>&gt; bob: hi&#xA;ok &amp; "
                       "&lt;yes&gt;</body><reply xmlns='urn:xmpp:reply:0' to='bob@example.org/phone' "
                       "id='b&#39;&lt;1&amp;&#34;'/><fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'><body "
                       "start='0' end='10'/></fallback><request xmlns='urn:xmpp:receipts'/><markable "
                       "xmlns='urn:xmpp:chat-markers:0'/><origin-id xmlns='urn:xmpp:sid:0' id='ID'/></message>");

    ASSERT_TRUE(w.c->messageActions().perform("bob@example.org", "retract", mine.UID, "", ""));
    const std::string retraction = w.one();
    // The wording of the body is left open; only what stands around it is pinned.
    EXPECT_TRUE(retraction.starts_with("<message to='bob@example.org' type='chat' id='ID'><body>")) << retraction;
    EXPECT_TRUE(retraction.ends_with("</body><retract xmlns='urn:xmpp:message-retract:1' id='" + mid +
                                     "'/><fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:message-retract:1'/>"
                                     "<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/>"
                                     "<origin-id xmlns='urn:xmpp:sid:0' id='ID'/></message>"))
        << retraction;
}

TEST(OutgoingStanzas, AttachmentLinkAndUploadSlotRequest) {
    Wire w;
    ASSERT_TRUE(w.c->sender().sendAttachmentLink("bob@example.org", "chat", "https://h/f?a=1&b='2'"));
    EXPECT_EQ(w.one(), "<message to='bob@example.org' type='chat' id='ID'><body>https://h/f?a=1&amp;b=&#39;2&#39;"
                       "</body><x xmlns='jabber:x:oob'><url>https://h/f?a=1&amp;b=&#39;2&#39;</url></x><request "
                       "xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/><origin-id "
                       "xmlns='urn:xmpp:sid:0' id='ID'/></message>");

    // The script refuses the slot under the request's own id, which ties the answer to the waiting
    // call; other stanzas go unanswered.
    w.s->onSend([](FakeStream& s, const std::string& text) {
        if (text.find("urn:xmpp:http:upload:0") == std::string::npos) return;
        s.push("<iq type='error' id='" + ConnFixtureIds::idOf(text) +
               "' from='upload.example.org'><request xmlns='urn:xmpp:http:upload:0'/><error type='cancel'>"
               "<not-allowed xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    });
    // The refusal makes the call fail, but the request was written by then and can still be
    // compared.
    EXPECT_FALSE(w.c->fileTransfer().requestSlot("upload.example.org", "a'b<c>&\".txt", 1234, "text/plain; x=\"y\""));
    EXPECT_EQ(w.one(), "<iq type='get' id='ID' to='upload.example.org'><request xmlns='urn:xmpp:http:upload:0' "
                       "filename='a&#39;b&lt;c&gt;&amp;&#34;.txt' size='1234' content-type='text/plain; x=&#34;y&#34;'/>"
                       "</iq>");
}

TEST(OutgoingStanzas, CarbonsSwitch) {
    Wire w;
    w.s->onSend([](FakeStream& s, const std::string& text) {
        if (text.find("urn:xmpp:carbons:2") != std::string::npos)
            s.push("<iq type='result' id='" + ConnFixtureIds::idOf(text) + "'/>");
    });
    w.c->carbons().set(false);
    std::string off;
    // The switch is picked out by its namespace and not with `one`, so other stanzas sent
    // meanwhile do not matter. With none found, `off` stays empty and the comparison fails.
    for (const auto& t : w.s->takeSent()) {
        if (t.find("urn:xmpp:carbons:2") != std::string::npos) off = withID(t);
    }
    EXPECT_EQ(off, "<iq type='set' id='ID'><disable xmlns='urn:xmpp:carbons:2'/></iq>");
}

}  // namespace
}  // namespace velkin
