// The stanzas the account features write, byte for byte, on a connection whose stream is
// scripted: acknowledged pushes, the disco answer, roster and subscription changes, blocking,
// the password change and account removal, leaving a room, each with an outside value that
// needs escaping where the stanza carries one.
#include <gtest/gtest.h>

#include "accounts/account_mgmt.h"
#include "accounts/blocking.h"
#include "accounts/conn_testing.h"
#include "accounts/disco.h"
#include "accounts/roster.h"
#include "messages/rooms.h"
#include "platform/xml.h"
#include "xmpp/namespaces.h"

namespace velkin {
namespace {

using testing_support::ConnFixture;
using testing_support::ConnFixtureIds;
using testing_support::FakeStream;
using testing_support::withID;

// All five characters that XML escapes, between letters that show nothing is lost. The quotes are
// expected as numeric references, &#39; and &#34;, not as &apos; and &quot;.
constexpr std::string_view kHostile = "a'b\"c<d>e&f";
constexpr std::string_view kEscaped = "a&#39;b&#34;c&lt;d&gt;e&amp;f";

// An online connection with a server that agrees to every request. It starts with the stream's
// record emptied, so the first sent() returns just what the test itself caused.
struct Wire {
    Wire() {
        c = &f.start();
        s = f.online();
        // Every request the account sends is granted.
        s->onSend([](FakeStream& stream, const std::string& text) {
            // Only requests are answered here; results and presences the account writes get
            // nothing back. The empty result has no from, which fits a request without a
            // recipient.
            if (text.starts_with("<iq type='set'") || text.starts_with("<iq type='get'"))
                stream.push("<iq type='result' id='" + ConnFixtureIds::idOf(text) + "'/>");
        });
        s->takeSent();
    }
    // What was sent since the last call, each with its own id written as ID.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& t : s->takeSent()) out.push_back(withID(t));
        return out;
    }
    ConnFixture f;
    Conn* c = nullptr;
    std::shared_ptr<FakeStream> s;
};

using Texts = std::vector<std::string>;

// The id is parsed and then escaped anew, so &apos; in the push returns as &#39;. The
// acknowledgement has a recipient only when the push had a from. takeSent is used instead of sent,
// since the id here is the server's and has to be compared.
TEST(AccountStanzas, PushesAreAcknowledged) {
    Wire w;
    const std::string e(kEscaped);
    w.s->deliver("<iq type='set' id='a&apos;b&quot;c&lt;d&gt;e&amp;f'><query xmlns='jabber:iq:roster'>"
                 "<item jid='bob@example.org'/></query></iq>");
    EXPECT_EQ(w.s->takeSent(), Texts{"<iq type='result' id='" + e + "'/>"});
    w.s->deliver("<iq type='set' id='p2' from='alice@example.org'><query xmlns='jabber:iq:roster'>"
                 "<item jid='bob@example.org'/></query></iq>");
    EXPECT_EQ(w.s->takeSent(), Texts{"<iq type='result' to='alice@example.org' id='p2'/>"});
}

// Three queries: an unknown node is refused with item-not-found, no node gets the full feature
// list, and the node built from capsNode and capsVer gets an answer that repeats the node.
TEST(AccountStanzas, DiscoAnswer) {
    Wire w;
    const std::string e(kEscaped);
    w.s->deliver("<iq type='get' id='a&apos;b&quot;c&lt;d&gt;e&amp;f' from='bob@example.org/x'><query "
                 "xmlns='http://jabber.org/protocol/disco#info' node='other&amp;node'/></iq>");
    EXPECT_EQ(w.s->takeSent(), Texts{"<iq type='error' id='" + e +
                              "' to='bob@example.org/x'><error type='cancel'><item-not-found "
                              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"});
    w.s->deliver("<iq type='get' id='d1'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
    std::string want = "<iq type='result' id='d1'><query xmlns='http://jabber.org/protocol/disco#info'><identity "
                       "category='client' type='pc' name='Velkin'/>";
    // The expected list follows the order of capsFeatures, so the answer has to keep that order
    // too.
    for (const auto& f : w.c->capsFeatures()) want += "<feature var='" + xmlEscape(f) + "'/>";
    want += "</query></iq>";
    EXPECT_EQ(w.s->takeSent(), Texts{want});
    const std::string node = std::string(capsNode) + "#" + w.c->capsVer();
    w.s->deliver("<iq type='get' id='d2' from='bob@example.org/x'><query xmlns='http://jabber.org/protocol/disco#info' "
                 "node='" + node + "'/></iq>");
    auto sent = w.s->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    // Only the start is compared; the features themselves were checked by the query without a
    // node.
    EXPECT_TRUE(sent[0].starts_with("<iq type='result' id='d2' to='bob@example.org/x'><query "
                                    "xmlns='http://jabber.org/protocol/disco#info' node='" + node +
                                    "'><identity category='client' type='pc' name='Velkin'/><feature var='"))
        << sent[0];
    EXPECT_EQ(w.c->capsXML(), "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='" +
                                  std::string(capsNode) + "' ver='" + xmlEscape(w.c->capsVer()) + "'/>");
}

TEST(AccountStanzas, RosterAndSubscriptions) {
    Wire w;
    const std::string h(kHostile), e(kEscaped);
    // The hostile text serves as the name and as a second group, so escaping is checked in an
    // attribute and in element content.
    ASSERT_TRUE(w.c->roster().setItem("bob@example.org", h, {"Work", h}));
    EXPECT_EQ(w.sent(), Texts{"<iq type='set' id='ID'><query xmlns='jabber:iq:roster'><item jid='bob@example.org' "
                              "name='" + e + "'><group>Work</group><group>" + e + "</group></item></query></iq>"});
    // The address is lower-cased, an empty name is still written as name='', and the subscription
    // request follows the roster change.
    ASSERT_TRUE(w.c->roster().addContact("Carol@Example.org", "", {}));
    EXPECT_EQ(w.sent(), (Texts{"<iq type='set' id='ID'><query xmlns='jabber:iq:roster'><item jid='carol@example.org' "
                               "name=''></item></query></iq>",
                               "<presence to='carol@example.org' type='subscribe'/>"}));
    ASSERT_TRUE(w.c->roster().removeContact(h));
    EXPECT_EQ(w.sent(), Texts{"<iq type='set' id='ID'><query xmlns='jabber:iq:roster'><item jid='" + e +
                              "' subscription='remove'/></query></iq>"});
    // Approving also asks for the contact's presence in return, hence two stanzas; refusing below
    // sends one.
    ASSERT_TRUE(w.c->roster().answerSubscription(h, SubscriptionAnswer::approve));
    EXPECT_EQ(w.sent(), (Texts{"<presence to='" + e + "' type='subscribed'/>", "<presence to='" + e + "' type='subscribe'/>"}));
    ASSERT_TRUE(w.c->roster().answerSubscription(h, SubscriptionAnswer::refuse));
    EXPECT_EQ(w.sent(), Texts{"<presence to='" + e + "' type='unsubscribed'/>"});
}

TEST(AccountStanzas, Blocking) {
    Wire w;
    const std::string h(kHostile), e(kEscaped);
    // The address sits in a quoted attribute, which an unescaped apostrophe would end early.
    ASSERT_TRUE(w.c->blocking().block(h));
    EXPECT_EQ(w.sent(), Texts{"<iq type='set' id='ID'><block xmlns='urn:xmpp:blocking'><item jid='" + e +
                              "'/></block></iq>"});
    ASSERT_TRUE(w.c->blocking().unblock(h));
    EXPECT_EQ(w.sent(), Texts{"<iq type='set' id='ID'><unblock xmlns='urn:xmpp:blocking'><item jid='" + e +
                              "'/></unblock></iq>"});
}

TEST(AccountStanzas, PasswordChangeAndRemoval) {
    Wire w;
    const std::string h(kHostile), e(kEscaped);
    // The server lets the account be managed; the first need asks it so.
    w.s->answerOwnDisco = false;
    // Discovery queries need an answer with a feature in it, which the plain grant in Wire lacks;
    // the changes themselves are still granted with an empty result.
    w.s->onSend([](FakeStream& stream, const std::string& text) {
        const std::string id = ConnFixtureIds::idOf(text);
        if (text.find("disco#info") != std::string::npos) {
            // The answer's from copies the request's to, since a reply counts only from the
            // address asked. The 4 skips the attribute name, equals sign and quote, so
            // to='example.org' gives example.org.
            const std::size_t to = text.find("to='") + 4;
            stream.push("<iq type='result' id='" + id + "' from='" + text.substr(to, text.find('\'', to) - to) +
                        "'><query xmlns='http://jabber.org/protocol/disco#info'><feature var='jabber:iq:register'/>"
                        "</query></iq>");
        } else if (text.starts_with("<iq type='set'")) {
            stream.push("<iq type='result' id='" + id + "'/>");
        }
    });
    ASSERT_TRUE(w.c->accountManagement().changePassword(h));
    const std::string disco = "'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>";
    // The domain and the own bare JID are both asked before the password is sent.
    EXPECT_EQ(w.sent(), (Texts{"<iq type='get' id='ID' to='example.org" + disco,
                               "<iq type='get' id='ID' to='alice@example.org" + disco,
                               "<iq type='set' id='ID'><query xmlns='jabber:iq:register'><username>alice</username>"
                               "<password>" + e + "</password></query></iq>"}));
    ASSERT_TRUE(w.c->accountManagement().removeFromServer());
    // One stanza only: what the two queries learnt is still known, so nothing is asked again.
    EXPECT_EQ(w.sent(), Texts{"<iq type='set' id='ID'><query xmlns='jabber:iq:register'><remove/></query></iq>"});
}

TEST(AccountStanzas, LeavingARoom) {
    Wire w;
    const std::string h(kHostile), e(kEscaped);
    w.c->rooms().join("team@conference.example.org", h, "");
    w.s->takeSent();
    // Closing the conversation is what leaves the room. The nickname given at the join is the
    // resource of the address, escaped like any attribute value.
    w.c->conversations().close("team@conference.example.org");
    EXPECT_EQ(w.sent(), Texts{"<presence to='team@conference.example.org/" + e + "' type='unavailable'/>"});
}

}  // namespace
}  // namespace velkin
