/*
 * Checks the scheme names, then runs whole connections on a fake stream, first with the default
 * hooks and then with small ones set in the fixture. These do no cryptography; their fixed or
 * telling answers show which hook was asked and where its answer went: into the kept messages, the
 * encryption log or the sent stanza.
 */
#include "messages/e2e_hooks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts/conn_testing.h"
#include "messages/send.h"

namespace velkin {
namespace {

using testing_support::ConnFixture;
using testing_support::FakeStream;
using testing_support::msgsOf;

TEST(Scheme, NamesAsJsonAndTheLogWriteThem) {
    const std::pair<Scheme, std::string_view> names[] = {
        {Scheme::omemo2, "omemo"}, {Scheme::omemo1, "omemo1"}, {Scheme::openpgp, "openpgp"}};
    for (const auto& [scheme, name] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(schemeName(scheme), name);
        EXPECT_EQ(schemeNamed(name), scheme);
    }
    // Names are matched exactly. "omemo2" is the enumerator, whose written name is "omemo", and a
    // joined "omemo+omemo1" is no single scheme.
    for (std::string_view other : {"", "omemo2", "OMEMO", "pgp", "omemo+omemo1"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(schemeNamed(other));
    }
}

// A receiver that decrypts every payload to a text naming its scheme.
class NamingReceiver final : public E2eReceiver {
public:
    void setUpOmemo() override {}
    void setUpOpenPgp() override {}
    void pepEvent(const xmpp::Chat&) override {}
    EncResult decrypt(Scheme scheme, const xmpp::XMLElement& payload, Out, const xmpp::Chat&) override {
        EncResult r;
        r.enc = true;
        // The text holds both the scheme and the payload's element name, so a test sees whether
        // the right element was handed over under the right scheme.
        r.text = std::string("secret by ") + std::string(schemeName(scheme)) + " in " + payload.XMLName.local;
        return r;
    }
    // With the keys reported as present, an OpenPGP message is read at once instead of waiting for
    // a fetch.
    bool openPgpKeysCached(Out, const xmpp::Chat&) override { return true; }
    void whenOpenPgpKeysFetched(Out, const xmpp::Chat&, std::function<void()> job) override { job(); }
};

// A sender that puts every chat under OMEMO 2 with a fixed element.
class Omemo2Sender final : public E2eSender {
public:
    Result<std::vector<Scheme>> encryptChain(std::string_view) override { return std::vector<Scheme>{Scheme::omemo2}; }
    Result<std::string> buildEncrypted(Scheme scheme, std::string_view, std::string_view) override {
        // The chain offers OMEMO 2 alone, so a request for any other scheme is answered with an
        // error.
        if (scheme != Scheme::omemo2) return fail("not asked for");
        // The sending test looks for this exact text on the wire, so the two must change together.
        return std::string("<encrypted xmlns='urn:xmpp:omemo:2'><payload>c2VjcmV0</payload></encrypted>");
    }
    Result<void> sendOpenPgp(std::string_view, std::string_view, std::string_view, FallbackBody) override {
        return fail("not asked for");
    }
};

// One payload for each scheme, in the order of Scheme; the expected texts and log entries below
// depend on it. Both OMEMO versions use the element name "encrypted", so only the namespace tells
// them apart.
const char* const payloads[] = {
    "<encrypted xmlns='urn:xmpp:omemo:2'><payload>x</payload></encrypted>",
    "<encrypted xmlns='eu.siacs.conversations.axolotl'><payload>x</payload></encrypted>",
    "<openpgp xmlns='urn:xmpp:openpgp:0'>x</openpgp>",
};

TEST(E2eHooks, WithPlainOnlyAPayloadIsReadAsTheBodyBesideIt) {
    ConnFixture f;
    Conn& conn = f.start();
    auto stream = f.online();
    int n = 0;
    for (const char* payload : payloads) {
        // Each message has its own id because sender and body are the same: without ids the copies
        // could be dropped as double live messages, and with one shared id they would be.
        stream->deliver(fmt::format("<message from='bob@example.org/phone' type='chat' id='m{}'><body>in the clear"
                                    "</body>{}</message>",
                                    ++n, payload));
    }
    auto kept = msgsOf(conn, "bob@example.org");
    ASSERT_EQ(kept.size(), 3u);
    for (const Msg& m : kept) {
        EXPECT_EQ(m.Body, "in the clear");
        EXPECT_FALSE(m.Enc);
    }
    EXPECT_TRUE(f.app->enclog.list("acct1").empty());
}

TEST(E2eHooks, TheReceiverPutInReadsEachScheme) {
    ConnFixture f;
    // The hook is set before start(), which makes the connection that uses it.
    f.e2eReceiver = [](Conn&) { return std::make_unique<NamingReceiver>(); };
    Conn& conn = f.start();
    auto stream = f.online();
    for (const char* payload : payloads) {
        // No ids are needed here, since the decrypted texts differ and so no message repeats
        // another. The body "fallback" must not appear in the result.
        stream->deliver(std::string("<message from='bob@example.org/phone' type='chat'><body>fallback</body>") +
                        payload + "</message>");
    }
    std::vector<std::string> bodies;
    for (const Msg& m : msgsOf(conn, "bob@example.org")) bodies.push_back(m.Body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"secret by omemo in encrypted", "secret by omemo1 in encrypted",
                                                "secret by openpgp in openpgp"}));
    std::vector<std::string> protos;
    for (const auto& e : f.app->enclog.list("acct1")) protos.push_back(e.Proto + " " + e.Status);
    EXPECT_EQ(protos, (std::vector<std::string>{"openpgp ok", "omemo1 ok", "omemo ok"}));  // newest first
}

TEST(E2eHooks, TheSenderPutInEncryptsAndPlainGoesOutInTheClear) {
    struct Case {
        const char* name;
        bool encrypting;
        const char* wire;  // a part of the sent message
    };
    const Case cases[] = {
        {"send in the clear", false, "<body>hello</body>"},
        {"an OMEMO 2 sender", true, "<encrypted xmlns='urn:xmpp:omemo:2'><payload>c2VjcmV0</payload></encrypted>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps the count of kept messages at one.
        ConnFixture f;
        if (c.encrypting) f.e2eSender = [](Conn&) { return std::make_unique<Omemo2Sender>(); };
        Conn& conn = f.start();
        auto stream = f.online();
        stream->takeSent();
        ASSERT_TRUE(conn.sender().sendWith("bob@example.org", "chat", "hello", Markdown::no, ""));
        std::string message;
        // Other stanzas may have been sent as well, so only messages are looked at. If none was
        // sent, the text stays empty and the search below fails.
        for (const auto& s : stream->sent()) {
            if (s.starts_with("<message")) message = s;
        }
        EXPECT_NE(message.find(c.wire), std::string::npos) << message;
        auto kept = msgsOf(conn, "bob@example.org");
        ASSERT_EQ(kept.size(), 1u);
        // The user's own kept copy must tell how the message went out, with an empty scheme name
        // for one in the clear.
        EXPECT_EQ(kept[0].Enc, c.encrypting);
        EXPECT_EQ(kept[0].EncProto, c.encrypting ? "omemo" : "");
    }
}

}  // namespace
}  // namespace velkin
