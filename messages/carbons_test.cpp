#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/conn_testing.h"
#include "messages/carbons.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;
using testing_support::str;

std::string carbon(std::string_view outerFrom, std::string_view outerType, std::string_view which,
                   std::string_view inner) {
    const std::string type = outerType.empty() ? std::string() : fmt::format(" type='{}'", outerType);
    return fmt::format("<message from='{}'{} to='alice@example.org/velkin'><{} xmlns='urn:xmpp:carbons:2'>"
                       "<forwarded xmlns='urn:xmpp:forward:0'>{}</forwarded></{}></message>",
                       outerFrom, type, which, inner, which);
}

const std::string sentToBob =
    "<message xmlns='jabber:client' from='alice@example.org/phone' to='bob@example.org' type='chat' id='s1'>"
    "<body>from my phone</body></message>";
const std::string receivedFromBob =
    "<message xmlns='jabber:client' from='bob@example.org/desk' to='alice@example.org/phone' type='chat' id='r1'>"
    "<body>to your phone</body><request xmlns='urn:xmpp:receipts'/></message>";
const std::string roomLine =
    "<message xmlns='jabber:client' from='ops@muc.example.org/carol' to='alice@example.org/phone' type='groupchat' "
    "id='g1'><body>room line</body></message>";

TEST(Carbons, AcceptedOnlyFromTheOwnBareJID) {
    struct Case {
        const char* name;
        std::string stanza;
        bool shown;
        bool out = false;
    };
    const Case cases[] = {
        {"sent carbon from the own bare JID", carbon("alice@example.org", "chat", "sent", sentToBob), true, true},
        {"bare JID in other letter case", carbon("Alice@Example.ORG", "", "sent", sentToBob), true, true},
        {"received carbon", carbon("alice@example.org", "chat", "received", receivedFromBob), true},
        {"from an own full JID", carbon("alice@example.org/phone", "chat", "sent", sentToBob), false},
        {"from a contact", carbon("bob@example.org", "chat", "sent", sentToBob), false},
        {"from a contact's full JID", carbon("bob@example.org/desk", "chat", "received", receivedFromBob), false},
        {"from the server", carbon("example.org", "chat", "sent", sentToBob), false},
        {"groupchat-typed wrapper", carbon("alice@example.org", "groupchat", "sent", sentToBob), false},
        {"a room's message carried", carbon("alice@example.org", "chat", "received", roomLine), false},
        {"nothing forwarded", carbon("alice@example.org", "chat", "sent", ""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnFixture f;
        f.start();
        auto s = f.online();
        f.conn().rooms().join("ops@muc.example.org", "alice", "");
        f.tap->forget();
        s->takeSent();
        s->deliver(c.stanza);
        auto messages = f.tap->of("message");
        auto bob = f.conn().conversations().messages("bob@example.org");
        if (!c.shown) {
            EXPECT_TRUE(messages.empty());
            EXPECT_FALSE(bob);
            EXPECT_EQ(f.conn().conversations().messages("ops@muc.example.org")->size(), 0u);
            continue;
        }
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(str(messages[0].data, "jid"), "bob@example.org");
        const auto& m = messages[0].data.at("msg");
        EXPECT_EQ(m.at("out").as_bool(), c.out);
        EXPECT_EQ(str(m, "from"), c.out ? "Me" : "bob");
        EXPECT_EQ(str(m, "fromJid"), c.out ? "alice@example.org" : "bob@example.org/desk");
        EXPECT_EQ(messages[0].data.at("unread").as_int64(), c.out ? 0 : 1);
        std::size_t receipts = 0;
        for (const auto& t : s->sent()) receipts += t.find("<received xmlns='urn:xmpp:receipts' id='r1'/>") != std::string::npos;
        EXPECT_EQ(receipts, c.out ? 0u : 1u) << "a received carbon is answered like a direct message";
    }
}

// The switch: on after login where the server offers it, off and on again with the setting.
TEST(Carbons, SwitchedWithTheSetting) {
    ConnFixture f;
    std::atomic<int> enables{0}, disables{0};
    f.prepare = [&](FakeStream& s) {
        s.answerOwnDisco = false;
        s.onSend([&](FakeStream& stream, const std::string& text) {
            if (text.find("disco#info") != std::string::npos && text.find("to='example.org'") != std::string::npos) {
                stream.push(fmt::format("<iq type='result' id='{}' from='example.org'><query "
                                        "xmlns='http://jabber.org/protocol/disco#info'>"
                                        "<feature var='urn:xmpp:carbons:2'/></query></iq>",
                                        ConnFixture::idOf(text)));
            }
            ConnFixture::answerStartup(stream, text);
            const bool enable = text.find("<enable xmlns='urn:xmpp:carbons:2'/>") != std::string::npos;
            const bool disable = text.find("<disable xmlns='urn:xmpp:carbons:2'/>") != std::string::npos;
            if (enable) ++enables;
            if (disable) ++disables;
            if (enable || disable) stream.push(fmt::format("<iq type='result' id='{}'/>", ConnFixture::idOf(text)));
        });
    };
    f.start();
    f.online();
    auto carbonsIs = [&](bool on) {
        return f.tap->waitFor("account", [&](const auto& d) {
            const auto* o = d.if_object();
            return o && o->contains("carbons") && o->at("carbons").as_bool() == on;
        });
    };
    ASSERT_TRUE(carbonsIs(true));
    EXPECT_EQ(enables.load(), 1);

    f.tap->forget();
    ASSERT_TRUE(f.app->store().UpdateSettings([](Settings& s) -> Result<void> {
        s.Privacy.Carbons = false;
        return {};
    }));
    f.app->applyCarbons();
    ASSERT_TRUE(carbonsIs(false));
    EXPECT_EQ(disables.load(), 1);

    // Switched on while the setting is off again does nothing: the setting is read anew.
    f.conn().carbons().set(true);
    EXPECT_EQ(enables.load(), 1);
}

TEST(Carbons, NotAskedForWhenTheSettingIsOff) {
    ConnFixture f;
    ASSERT_TRUE(f.app->store().UpdateSettings([](Settings& s) -> Result<void> {
        s.Privacy.Carbons = false;
        return {};
    }));
    f.start();
    auto s = f.online();
    for (const auto& t : s->sent()) EXPECT_EQ(t.find("urn:xmpp:carbons:2"), std::string::npos) << t;
}

}  // namespace
}  // namespace velkin
