/*
 * Checks the feature list, its hash, and discovery in both directions. The list and hash functions
 * are called directly, while the rest runs on a connection whose stream is a fake that records
 * what is sent and plays the server's part. Sent stanzas are compared as whole text, so the order
 * of attributes and features is part of what is tested.
 */
#include "accounts/disco.h"

#include <gtest/gtest.h>

#include "accounts/conn_testing.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;

// The features are already in sorted order, as capsHash expects; it would not sort them itself.
TEST(Caps, VerificationStringOfThePublishedExample) {
    // XEP-0115's simple example.
    EXPECT_EQ(capsHash("client", "pc", "Exodus 0.9.1",
                       {"http://jabber.org/protocol/caps", "http://jabber.org/protocol/disco#info",
                        "http://jabber.org/protocol/disco#items", "http://jabber.org/protocol/muc"}),
              "QgayPKawpkPSDYmwT/WM94uAlu0=");
}

TEST(Caps, FeaturesAreSortedAndFollowTheSwitches) {
    ConnFixture f;
    auto plain = f.start().capsFeatures();
    EXPECT_TRUE(std::is_sorted(plain.begin(), plain.end()));
    // In a sorted list equal entries stand side by side, so finding no equal neighbours proves
    // that there are no duplicates.
    EXPECT_EQ(std::adjacent_find(plain.begin(), plain.end()), plain.end());
    // Collected from the account's features; the set peers see must not change by accident.
    const std::vector<std::string> expected = {
        "http://jabber.org/protocol/caps",      "http://jabber.org/protocol/chatstates",
        "http://jabber.org/protocol/disco#info", "urn:xmpp:carbons:2",
        "urn:xmpp:chat-markers:0",              "urn:xmpp:message-correct:0",
        "urn:xmpp:message-retract:0",           "urn:xmpp:message-retract:1",
        "urn:xmpp:reactions:0",                 "urn:xmpp:receipts",
        "urn:xmpp:reply:0"};
    EXPECT_EQ(plain, expected);
    // With nothing handled, six entries remain: the two that are always there, two for OMEMO and
    // two for OpenPGP. "openpgp:0" sorts before "openpgp:im" because digits come before letters.
    auto all = capsFeatureList({}, true, true);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(all, (std::vector<std::string>{"eu.siacs.conversations.axolotl.devicelist+notify",
                                             "http://jabber.org/protocol/caps", "http://jabber.org/protocol/disco#info",
                                             "urn:xmpp:omemo:2:devices+notify", "urn:xmpp:openpgp:0:public-keys+notify",
                                             "urn:xmpp:openpgp:im:0"}));
}

TEST(Caps, OmemoChangesTheHashButNeverOnASharedServer) {
    Account a = ConnFixture::defaultAccount();
    ConnFixture off(a);
    // Set between the two fixtures, so that the accounts they are given differ in this one switch.
    a.OMEMO = true;
    ConnFixture on(a);
    Conn& c1 = off.start();
    Conn& c2 = on.start();
    EXPECT_NE(c1.capsVer(), c2.capsVer());
    // Builds the expected list from the plain one: add the two OMEMO notifications, then sort
    // again, because capsHash below depends on the order.
    std::vector<std::string> withOmemo = c1.capsFeatures();
    withOmemo.push_back("eu.siacs.conversations.axolotl.devicelist+notify");
    withOmemo.push_back("urn:xmpp:omemo:2:devices+notify");
    std::sort(withOmemo.begin(), withOmemo.end());
    EXPECT_EQ(c2.capsFeatures(), withOmemo);
    EXPECT_EQ(c2.capsVer(), capsHash("client", "pc", "Velkin", withOmemo));
    EXPECT_EQ(c2.capsXML(), "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='https://velkin.app' ver='" +
                                c2.capsVer() + "'/>");
    // 20 bytes of SHA-1 make seven groups of four base64 characters, padding included.
    EXPECT_EQ(c2.capsVer().size(), 28u);
}

// Asks for both encryptions on an App in server mode and expects the switches to read as off and
// the list to equal that of a plain account.
TEST(Caps, ASharedServerNeverAdvertisesEncryption) {
    testing_support::TempFolder dir;
    auto store = OpenStoreAt(dir.path(), memSecrets());
    ASSERT_TRUE(store);
    FakeClock clock;
    // The App is built by hand for its server mode. Folder, clock and App are declared before the
    // connection, so they are destroyed after it.
    auto app = App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::yes, Directory(),
                           AppOptions{.clock = &clock});
    Account a = ConnFixture::defaultAccount();
    a.OMEMO = true;
    a.OpenPGP = true;
    Conn c(*app, a, ConnOptions{.clock = &clock, .dial = {}});
    EXPECT_FALSE(c.omemoOn());
    EXPECT_FALSE(c.pgpOn());
    ConnFixture plain;
    EXPECT_EQ(c.capsFeatures(), plain.start().capsFeatures());
}

// Sends disco#info requests from a peer and checks the one stanza that comes back for no node, the
// current node and an outdated one.
TEST(Disco, AnswersAboutItself) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    const std::string ver = c.capsVer();
    struct Case {
        const char* name;
        std::string node;  // "" for none
        bool found;
    };
    const Case cases[] = {
        {"no node", "", true},
        {"the current node", "https://velkin.app#" + ver, true},
        {"an old verification string", "https://velkin.app#AAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Empties the record of earlier traffic, so that the count of one below covers just the
        // answer to this request.
        s->takeSent();
        // The same text goes into the request and into the expected result, which checks that a
        // node is repeated in the answer and that none appears when none was sent.
        const std::string node = k.node.empty() ? "" : " node='" + k.node + "'";
        s->deliver("<iq type='get' id='d1' from='bob@example.org/x'><query xmlns='http://jabber.org/protocol/disco#info'" +
                   node + "/></iq>");
        auto sent = s->takeSent();
        ASSERT_EQ(sent.size(), 1u);
        if (!k.found) {
            EXPECT_EQ(sent[0], "<iq type='error' id='d1' to='bob@example.org/x'><error type='cancel'><item-not-found "
                               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
            continue;
        }
        std::string expected = "<iq type='result' id='d1' to='bob@example.org/x'><query "
                               "xmlns='http://jabber.org/protocol/disco#info'" +
                               node + "><identity category='client' type='pc' name='Velkin'/>";
        // The features must appear in the order of capsFeatures, which is also the order that was
        // hashed.
        for (const auto& feature : c.capsFeatures()) expected += "<feature var='" + feature + "'/>";
        expected += "</query></iq>";
        EXPECT_EQ(sent[0], expected);
    }
}

// Runs the outgoing queries against a scripted server: a proper items reply, a reply of the wrong
// kind, and a proper info reply.
TEST(Disco, QueriesAndWhatTheyMayGetBack) {
    ConnFixture f;
    Conn& c = f.start();
    auto s = f.online();
    EXPECT_EQ(c.domain(), "example.org");

    s->answerOwnDisco = false;
    // Answers each query by its text, copying its id so that the reply belongs to the waiting
    // call. The branch for example.org must stay before the general items branch, which would
    // match that query too.
    s->onSend([](FakeStream& s, const std::string& text) {
        const std::string id = ConnFixture::idOf(text);
        if (text.find("disco#items") != std::string::npos && text.find("to='example.org'") != std::string::npos) {
            s.push("<iq type='result' id='" + id + "' from='example.org'><query "
                   "xmlns='http://jabber.org/protocol/disco#items'><item jid='upload.example.org' name='Files'/>"
                   "</query></iq>");
        } else if (text.find("disco#items") != std::string::npos) {
            // answered as something else entirely
            s.push("<iq type='result' id='" + id + "' from='odd.example.org'><query xmlns='jabber:iq:version'/></iq>");
        } else if (text.find("disco#info") != std::string::npos) {
            s.push("<iq type='result' id='" + id + "' from='example.org'><query "
                   "xmlns='http://jabber.org/protocol/disco#info'><identity category='server' type='im'/>"
                   "<feature var='urn:xmpp:mam:2'/></query></iq>");
        }
    });
    auto items = c.discoItems("example.org");
    ASSERT_FALSE(items.error);
    ASSERT_EQ(items.items.size(), 1u);
    EXPECT_EQ(items.items[0].Jid, "upload.example.org");

    // The reply is a valid result with a version payload, so the query itself succeeds and the
    // error comes from the check of the payload's type.
    auto odd = c.discoItems("odd.example.org");
    ASSERT_TRUE(odd.error);
    EXPECT_EQ(odd.error->message(), "unexpected reply");

    auto info = c.discoInfo("example.org", 8s);
    ASSERT_FALSE(info.error);
    // The identity in the reply does not count as a feature; the list holds exactly the one that
    // was advertised.
    EXPECT_EQ(info.info.Features, std::vector<std::string>{"urn:xmpp:mam:2"});
}

}  // namespace
}  // namespace velkin
