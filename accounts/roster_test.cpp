/*
 * Checks the roster from both sides of a connection that runs on a fake stream, apart from the
 * direct checks of groupXML. Incoming stanzas go in with `deliver`, and the tests then look at the
 * contacts, the stanzas written back and the "account-sync" events on the tap. For the user's
 * edits a handler set in `prepare` plays the server. What it pushes back arrives in its own time,
 * so those tests poll with `eventually`. Both the tap and the list of sent stanzas collect from
 * the start of the session, so tests empty them before a step whose output they compare exactly.
 */
#include "accounts/roster.h"

#include <gtest/gtest.h>

#include "accounts/blocking.h"
#include "accounts/conn_testing.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;
using testing_support::str;

// The items are inserted as they stand, so they must already be escaped XML.
std::string push(std::string_view from, std::string_view items, std::string_view id = "push1") {
    // An empty sender leaves the attribute out altogether, which is how a push without a from is
    // made.
    std::string attr = from.empty() ? std::string() : fmt::format(" from='{}'", from);
    return fmt::format("<iq type='set' id='{}'{}><query xmlns='jabber:iq:roster'>{}</query></iq>", id, attr, items);
}

// Answers every roster edit the way a server does: a result, then the push.
void serveRosterEdits(FakeStream& s, const std::string& text) {
    // The handler sees the session's startup traffic as well, so that is answered first.
    ConnFixture::answerStartup(s, text);
    // Lets through just roster sets. The engine's acknowledgement of a push is a result, so it
    // stops here and cannot set off another push.
    if (text.find("<iq type='set'") == std::string::npos || text.find("jabber:iq:roster") == std::string::npos) return;
    // This result carries no query, so it ends the waiting request without changing a contact. The
    // change comes with the push below, which is why a test must wait for it after the edit has
    // returned.
    s.push(fmt::format("<iq type='result' id='{}'/>", ConnFixture::idOf(text)));
    const std::size_t q = text.find("<query");
    // Cuts from the query's start tag up to the closing iq tag, so the push repeats exactly the
    // items the engine sent.
    const std::string query = text.substr(q, text.rfind("</iq>") - q);
    s.push("<iq type='set' id='srv-push'>" + query + "</iq>");
}

// What the engine wrote, without its answers to the server's pushes (which come when they come).
std::vector<std::string> edits(FakeStream& s) {
    auto sent = s.takeSent();
    // An acknowledgement can fall between any two stanzas and would shift the positions that the
    // tests index, such as sent[0] and sent[1].
    std::erase(sent, "<iq type='result' id='srv-push'/>");
    return sent;
}

TEST(GroupXML, TrimsDropsRepeatsAndKeepsTwenty) {
    // The two spellings of Work are equal once trimmed, both blank names vanish, and the special
    // characters are escaped once.
    EXPECT_EQ(groupXML({"Work", " Work ", "", "  ", "Friends & <Family>"}),
              "<group>Work</group><group>Friends &amp; &lt;Family&gt;</group>");
    // The limit is inclusive: 80 bytes pass and 81 do not.
    EXPECT_EQ(groupXML({std::string(80, 'a'), std::string(81, 'b')}), "<group>" + std::string(80, 'a') + "</group>");
    std::vector<std::string> many;
    // All 21 names are distinct and short, so only the count can drop the last one.
    for (int i = 1; i <= 21; ++i) many.push_back("g" + std::to_string(i));
    const std::string out = groupXML(many);
    EXPECT_NE(out.find("<group>g20</group>"), std::string::npos);
    EXPECT_EQ(out.find("g21"), std::string::npos);
    EXPECT_EQ(groupXML({}), "");
}

TEST(RosterPushes, AcceptedOnlyFromTheOwnAccount) {
    struct Case {
        const char* name;
        std::string from;
        bool accepted;
    };
    // The own bare JID matches in any letter case, but the same account with a resource does not,
    // and neither does the bare domain of the server.
    const Case cases[] = {
        {"no from", "", true},
        {"own bare jid", "alice@example.org", true},
        {"own bare jid in capitals", "ALICE@example.org", true},
        {"own full jid", "alice@example.org/other", false},
        {"a contact", "mallory@example.org", false},
        {"a contact's full jid", "mallory@example.org/x", false},
        {"the server's domain", "example.org", false},
        {"another server", "evil.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, so that a contact added by an accepted push cannot
        // show up in a later, ignored one.
        ConnFixture f;
        Conn& conn = f.start();
        auto s = f.online();
        // Clears the events and stanzas of the startup, since the checks below count exactly one
        // of each.
        f.tap->forget();
        s->takeSent();
        // The JID is pushed in mixed case and looked up in lower case, which works because apply
        // stores contacts under the lowered JID.
        s->deliver(push(c.from, "<item jid='Eve@Example.org' name='Eve' subscription='both'><group>Spies</group></item>"));
        auto eve = conn.roster().contact("eve@example.org");
        EXPECT_EQ(eve.has_value(), c.accepted);
        auto sent = s->takeSent();
        if (c.accepted) {
            EXPECT_EQ(eve->Name, "Eve");
            EXPECT_EQ(eve->Groups, std::vector<std::string>{"Spies"});
            ASSERT_EQ(sent.size(), 1u);
            // The acknowledgement repeats the sender as it was written, capitals included, and has
            // no recipient when the push named no sender.
            EXPECT_EQ(sent[0], c.from.empty() ? "<iq type='result' id='push1'/>"
                                              : fmt::format("<iq type='result' to='{}' id='push1'/>", c.from));
            EXPECT_EQ(f.tap->of("account-sync").size(), 1u);
        } else {
            EXPECT_TRUE(sent.empty());  // ignored, not answered
            EXPECT_TRUE(f.tap->of("account-sync").empty());
        }
    }
}

TEST(RosterPushes, RemoveAndResults) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    // The roster result of the session's own request (its id is the stream client's).
    s->deliver(
        "<iq type='result' id='roster1'><query xmlns='jabber:iq:roster'>"
        "<item jid='bob@example.org' name='Bob'/><item jid='carol@example.org'/><item jid='dave@example.org'/>"
        "</query></iq>");
    ASSERT_TRUE(c.roster().contact("bob@example.org"));
    // A later result adds and updates; it removes nobody it does not list.
    s->deliver("<iq type='result' id='roster1'><query xmlns='jabber:iq:roster'><item jid='bob@example.org' "
               "name='Robert'/></query></iq>");
    EXPECT_EQ(c.roster().contact("bob@example.org")->Name, "Robert");
    EXPECT_TRUE(c.roster().contact("carol@example.org"));
    // Removing someone not in the roster changes nothing.
    s->deliver(push("", "<item jid='zed@example.org' subscription='remove'/>"));
    s->deliver(push("", "<item jid='carol@example.org' subscription='remove'/>"));
    EXPECT_FALSE(c.roster().contact("carol@example.org"));

    // Contacts come in the roster's order in the account view.
    f.tap->forget();
    // The order so far is bob, carol, dave. Carol has been removed and aaron is appended, not
    // sorted in, which leaves bob, dave, aaron.
    s->deliver(push("", "<item jid='aaron@example.org'/>"));
    auto sync = f.tap->of("account-sync");
    ASSERT_EQ(sync.size(), 1u);
    std::vector<std::string> order;
    for (const auto& contact : sync[0].data.as_object().at("contacts").as_array()) order.push_back(str(contact, "jid"));
    EXPECT_EQ(order, (std::vector<std::string>{"bob@example.org", "dave@example.org", "aaron@example.org"}));
}

TEST(RosterPushes, UndecodableRosterDataChangesNothing) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    s->deliver(push("", "<item jid='bob@example.org'/>"));
    xmpp::IQ broken;
    broken.ID = "x1";
    broken.Type = "set";
    // Text without a tag has no element for lenientDecode to return. Bob was added beforehand to
    // show that contacts already there survive.
    broken.Query = "jabber:iq:roster but no element";
    s->deliver(broken);
    EXPECT_TRUE(c.roster().contact("bob@example.org"));
}

TEST(EarlyPresence, ANewContactTakesWhatWasBuffered) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    // Carol is not on the roster yet, so her presence is kept aside and counted by earlyCount.
    s->deliver("<presence from='carol@example.org/laptop'><show>away</show><status>lunch</status></presence>");
    EXPECT_EQ(c.roster().earlyCount(), 1u);
    f.tap->forget();
    s->deliver(push("", "<item jid='carol@example.org' name='Carol'/>"));
    auto carol = c.roster().contact("carol@example.org");
    ASSERT_TRUE(carol);
    EXPECT_TRUE(carol->PresenceKnown);
    // The kept presence is moved together with its resource, so the count of early addresses falls
    // back to zero.
    ASSERT_EQ(carol->Res.count("laptop"), 1u);
    EXPECT_EQ(carol->Res.at("laptop").Show, "away");
    EXPECT_EQ(c.roster().earlyCount(), 0u);
    auto sync = f.tap->of("account-sync");
    ASSERT_FALSE(sync.empty());
    // Carol is the only contact, so she is the first entry. The event must already carry the
    // presence she took over, not just her name.
    const auto& view = sync.back().data.as_object().at("contacts").as_array().at(0);
    EXPECT_EQ(str(view, "show"), "away");
    EXPECT_EQ(str(view, "status"), "lunch");
}

TEST(RosterEdits, StanzasTheUserCauses) {
    ConnFixture f;
    // Set before start, so that the handler is in place when the startup stanzas are written.
    f.prepare = [](FakeStream& s) { s.onSend(serveRosterEdits); };
    Conn& c = f.start();
    auto s = f.online();
    // Called for its side effect: it discards the startup stanzas.
    edits(*s);

    ASSERT_TRUE(c.roster().addContact("  Bob@Example.ORG/Phone ", "Bob <B>", {"Work", " Work"}));
    auto sent = edits(*s);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_NE(sent[0].find("<query xmlns='jabber:iq:roster'><item jid='bob@example.org' name='Bob &lt;B&gt;'>"
                           "<group>Work</group></item></query>"),
              std::string::npos);
    EXPECT_EQ(sent[1], "<presence to='bob@example.org' type='subscribe'/>");
    ASSERT_TRUE(eventually([&] { return c.roster().contact("bob@example.org").has_value(); }));

    EXPECT_EQ(c.roster().addContact("bob", "", {}).error().message(), "enter a full address like name@server");

    ASSERT_TRUE(c.roster().setItem("bob@example.org", "Bob", {"A", "B"}));
    // renameGroup works from the contacts held locally. Without this wait it might not find group
    // A yet and would send nothing.
    ASSERT_TRUE(eventually([&] { return c.roster().contact("bob@example.org")->Groups.size() == 2; }));
    // Drops the stanzas of setItem, so that sent[0] below is the rename.
    edits(*s);
    // Bob is in A and B, so renaming A to B leaves a single B. The spaces around the old name do
    // not matter.
    ASSERT_TRUE(c.roster().renameGroup(" A ", "B"));
    sent = edits(*s);
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent[0].find("<item jid='bob@example.org' name='Bob'><group>B</group></item>"), std::string::npos);
    // The next rename looks for B in the local contact, so this push has to be applied first.
    ASSERT_TRUE(eventually([&] { return c.roster().contact("bob@example.org")->Groups == std::vector<std::string>{"B"}; }));
    ASSERT_TRUE(c.roster().renameGroup("B", ""));
    ASSERT_TRUE(eventually([&] { return c.roster().contact("bob@example.org")->Groups.empty(); }));

    edits(*s);
    ASSERT_TRUE(c.roster().removeContact("bob@example.org"));
    sent = edits(*s);
    EXPECT_NE(sent.at(0).find("<item jid='bob@example.org' subscription='remove'/>"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return !c.roster().contact("bob@example.org").has_value(); }));

    ASSERT_TRUE(c.roster().answerSubscription("dan@example.org", SubscriptionAnswer::approve));
    ASSERT_TRUE(c.roster().answerSubscription("eve@example.org", SubscriptionAnswer::refuse));
    // Approving writes two stanzas in this order, refusing just one. Neither edits the roster.
    EXPECT_EQ(edits(*s), (std::vector<std::string>{"<presence to='dan@example.org' type='subscribed'/>",
                                                       "<presence to='dan@example.org' type='subscribe'/>",
                                                       "<presence to='eve@example.org' type='unsubscribed'/>"}));
}

TEST(RosterEdits, RefusedAndOffline) {
    ConnFixture f;
    f.prepare = [](FakeStream& s) {
        // Refuses roster sets under the id of the request, so that the waiting call receives the
        // error; other traffic just gets the startup answers.
        s.onSend([](FakeStream& s, const std::string& text) {
            ConnFixture::answerStartup(s, text);
            if (text.find("jabber:iq:roster") != std::string::npos && text.find("type='set'") != std::string::npos)
                s.push(fmt::format("<iq type='error' id='{}'><error type='modify'><not-acceptable "
                                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
                                   ConnFixture::idOf(text)));
        });
    };
    Conn& c = f.start();
    f.online();
    // The message ends with the name of the condition element inside the error.
    EXPECT_EQ(c.roster().removeContact("bob@example.org").error().message(), "server refused request: not-acceptable");
    c.Stop();
    c.join();
    // The address is valid, so the failure comes from sending the request and not from the address
    // check.
    EXPECT_EQ(c.roster().addContact("bob@example.org", "", {}).error().message(), "account is not connected");
}

TEST(OtherIQs, RequestsGetAnErrorAndStrayResultsNothing) {
    ConnFixture f;
    f.start();
    auto s = f.online();
    s->takeSent();
    s->deliver("<iq type='get' id='q1' from='bob@example.org/x'><query xmlns='jabber:iq:last'/></iq>");
    s->deliver("<iq type='set' id='q2' from='bob@example.org/x'><thing xmlns='urn:example:thing'/></iq>");
    s->deliver("<iq type='result' id='nobody' from='bob@example.org/x'/>");
    s->deliver("<iq type='error' id='nobody2'/>");
    // Exactly two replies for four stanzas: answering a result or an error could start an endless
    // exchange. The refusal of q2 names the payload's namespace on a query element, although the
    // payload was called thing.
    EXPECT_EQ(s->takeSent(),
              (std::vector<std::string>{
                  "<iq to='bob@example.org/x' id='q1' type='error'><query xmlns='jabber:iq:last'/><service-unavailable/></iq>",
                  "<iq to='bob@example.org/x' id='q2' type='error'><query xmlns='urn:example:thing'/><service-unavailable/></iq>"}));
}

TEST(OtherIQs, RoutedByThePayloadsNameAndNamespaceNotByItsText) {
    // Each request names a known namespace somewhere other than its payload's own name; none
    // may reach the roster or block list, and each is refused like any unknown request.
    struct Case {
        const char* name;
        std::string payload;
        std::string refusedAs;  // the namespace the refusal names
    };
    // Each payload would put eve on the roster or the block list if it were matched by searching
    // its text or its children.
    const Case cases[] = {
        {"roster namespace in an attribute", "<query xmlns='urn:example:x' node='jabber:iq:roster'><item jid='eve@example.org'/></query>",
         "urn:example:x"},
        {"roster namespace on a child", "<wrap xmlns='urn:example:x'><query xmlns='jabber:iq:roster'><item jid='eve@example.org'/></query></wrap>",
         "urn:example:x"},
        {"roster namespace, other element", "<item xmlns='jabber:iq:roster' jid='eve@example.org'/>", "jabber:iq:roster"},
        {"blocking namespace, other element", "<blocklist xmlns='urn:xmpp:blocking'><item jid='eve@example.org'/></blocklist>",
         "urn:xmpp:blocking"},
        {"disco#info as text", "<query xmlns='jabber:iq:version'>http://jabber.org/protocol/disco#info</query>",
         "jabber:iq:version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnFixture f;
        Conn& conn = f.start();
        auto s = f.online();
        s->takeSent();
        // Without a from the stanza counts as coming from the own server, so the sender check
        // would not stop it; the routing alone must keep eve out. It also leaves the refusal's
        // recipient empty.
        s->deliver("<iq type='set' id='q1'>" + c.payload + "</iq>");
        EXPECT_EQ(s->takeSent(), (std::vector<std::string>{"<iq to='' id='q1' type='error'><query xmlns='" + c.refusedAs +
                                                           "'/><service-unavailable/></iq>"}));
        EXPECT_FALSE(conn.roster().contact("eve@example.org"));
        EXPECT_TRUE(conn.blocking().list().empty());
    }
}

}  // namespace
}  // namespace velkin
