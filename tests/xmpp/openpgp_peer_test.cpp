// The OpenPGP peer of tests/support against a real Prosody, with only its own devices: bob and
// carol publish their keys, read each other's from PEP, and exchange signed and encrypted
// messages through the server; bob's second device reads the carbons with the shared key; and
// the commands that shape odd messages and key lists give what the engine's tests will need.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/openpgp_peer.h"
#include "tests/support/prosody_fixture.h"

namespace velkin::testsupport {
namespace {

using Json = OpenPgpPeer::Json;

std::string text(const Json& object, std::string_view key) { return OpenPgpPeer::text(object, key); }

class OpenPgpPeerProsody : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = ProsodyFixture::start({.users = {{"bob", "bob-pw"}, {"carol", "carol-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        auto made = OpenPgpPeer::start(*server);
        ASSERT_TRUE(made) << made.error().message();
        peer = std::move(*made);
        auto bob = peer->addDevice("bob1", server->jid("bob"), "bob-pw");
        ASSERT_TRUE(bob) << bob.error().message();
        bobKey = *bob;
        auto carol = peer->addDevice("carol1", server->jid("carol"), "carol-pw");
        ASSERT_TRUE(carol) << carol.error().message();
        carolKey = *carol;
        call({{"cmd", "device"}, {"name", "bob2"}, {"jid", "bob@localhost"}, {"password", "bob-pw"}, {"keysOf", "bob1"}});
    }

    Json call(Json command) {
        auto answer = peer->call(std::move(command), std::chrono::seconds(60));
        EXPECT_TRUE(answer) << answer.error().message();
        return answer ? *answer : Json{};
    }

    // The next message event of a device that matches, or a failure naming what was seen.
    Json messageOn(const std::string& device, const OpenPgpPeer::Match& also) {
        auto event = peer->waitForEvent([&](const Json& e) { return OpenPgpPeer::message(device)(e) && also(e); });
        if (!event) {
            std::string seen;
            for (const auto& e : peer->events()) seen += boost::json::serialize(e) + "\n";
            ADD_FAILURE() << "no such message on " << device << "; events:\n" << seen << peer->stderrText();
            return {};
        }
        return *event;
    }
    Json bodyOn(const std::string& device, const std::string& body) {
        return messageOn(device, [&](const Json& e) { return text(e, "body") == body; });
    }

    std::unique_ptr<ProsodyFixture> server;
    std::unique_ptr<OpenPgpPeer> peer;
    std::string bobKey, carolKey;
};

TEST_F(OpenPgpPeerProsody, KeysArePublishedOnPepAndReadBack) {
    EXPECT_EQ(bobKey.size(), 40u) << bobKey;
    EXPECT_EQ(bobKey.find_first_not_of("0123456789ABCDEF"), std::string::npos) << bobKey;
    Json keys = call({{"cmd", "keys"}, {"device", "carol1"}, {"jid", "bob@localhost"}});
    ASSERT_EQ(keys.at("list").as_array().size(), 1u) << boost::json::serialize(keys);
    const Json& listed = keys.at("list").as_array()[0].as_object();
    EXPECT_EQ(text(listed, "fingerprint"), bobKey);
    EXPECT_EQ(text(listed, "date").size(), std::string("2026-01-01T00:00:00Z").size()) << text(listed, "date");
    const Json& key = keys.at("keys").as_array()[0].as_object();
    EXPECT_EQ(text(key, "error"), "") << boost::json::serialize(key);
    EXPECT_EQ(key.at("userIds"), (boost::json::array{"xmpp:bob@localhost"}));
    ASSERT_EQ(keys.at("items").as_array().size(), 1u);
    const Json& item = keys.at("items").as_array()[0].as_object();
    EXPECT_EQ(text(item, "id"), "current");
    EXPECT_TRUE(text(item, "xml").starts_with("<public-keys-list xmlns=\"urn:xmpp:openpgp:0\"")) << text(item, "xml");

    // A listed key that is missing, and one published under a fingerprint it does not have,
    // are reported beside the good one.
    const std::string missing(40, 'A');
    call({{"cmd", "publishlist"}, {"device", "carol1"},
          {"entries", {{{"fingerprint", missing}}, {{"fingerprint", bobKey}}}}});
    call({{"cmd", "publishkey"}, {"device", "carol1"}, {"fingerprint", bobKey}});
    Json mixed = call({{"cmd", "keys"}, {"device", "bob1"}, {"jid", "carol@localhost"}});
    const auto& entries = mixed.at("keys").as_array();
    ASSERT_EQ(entries.size(), 3u) << boost::json::serialize(mixed);
    EXPECT_EQ(text(entries[0].as_object(), "fingerprint"), carolKey);
    EXPECT_EQ(text(entries[0].as_object(), "error"), "");
    EXPECT_NE(text(entries[1].as_object(), "error"), "") << boost::json::serialize(entries[1]);
    EXPECT_NE(text(entries[2].as_object(), "error").find("fingerprint is " + carolKey), std::string::npos)
        << boost::json::serialize(entries[2]);
}

TEST_F(OpenPgpPeerProsody, SignedAndEncryptedMessagesBothWaysWithCarbons) {
    Json sent = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "hello carol"}});
    EXPECT_EQ(sent.at("recipients"), (boost::json::array{carolKey.c_str(), bobKey.c_str()}));
    EXPECT_EQ(text(sent, "signer"), bobKey);
    EXPECT_TRUE(text(sent, "signcrypt").starts_with("<signcrypt xmlns=\"urn:xmpp:openpgp:0\"><to jid=\"carol@localhost\""))
        << text(sent, "signcrypt");
    Json got = bodyOn("carol1", "hello carol");
    EXPECT_EQ(got["encrypted"], true);
    EXPECT_EQ(got["verified"], true) << boost::json::serialize(got);
    EXPECT_EQ(text(got, "signer"), bobKey);
    EXPECT_EQ(text(got, "error"), "");
    EXPECT_EQ(got.at("recipients"), (boost::json::array{"carol@localhost"}));
    EXPECT_EQ(text(got, "signcrypt"), text(sent, "signcrypt"));
    // bob's other device reads the copy with the shared key and bob's own published key
    Json copy = bodyOn("bob2", "hello carol");
    EXPECT_EQ(text(copy, "carbon"), "sent");
    EXPECT_EQ(copy["verified"], true) << boost::json::serialize(copy);
    EXPECT_EQ(text(copy, "error"), "");

    call({{"cmd", "send"}, {"device", "carol1"}, {"to", "bob@localhost"}, {"body", "hi <b>bob</b> & co"},
          {"fallback", "This message is encrypted using OpenPGP."}});
    for (const char* device : {"bob1", "bob2"}) {
        Json reply = bodyOn(device, "hi <b>bob</b> & co");
        EXPECT_EQ(text(reply, "signer"), carolKey) << device;
        EXPECT_EQ(text(reply, "fallback"), "This message is encrypted using OpenPGP.") << device;
        EXPECT_EQ(text(reply, "error"), "") << device << " " << boost::json::serialize(reply);
    }

    // A clear message arrives unencrypted.
    call({{"cmd", "send"}, {"device", "carol1"}, {"to", "bob@localhost/bob1"}, {"body", "plain"}, {"encrypted", false}});
    EXPECT_EQ(bodyOn("bob1", "plain")["encrypted"], false);
}

TEST_F(OpenPgpPeerProsody, OddMessagesAndNewKeysAreReportedAsSuch) {
    struct Case {
        const char* body;
        Json options;
        const char* error;  // a part of the event's error; empty: none
        bool verified;
    };
    const Case cases[] = {
        {"unsigned", {{"sign", false}}, "no good signature by a published key of bob@localhost", false},
        {"to mallory", {{"signcrypt", {{"to", "mallory@localhost"}}}}, "names a different recipient", true},
        {"not for me", {{"keys", boost::json::array{}}}, "sqop decrypt", false},
        {"tampered", {{"tamper", true}}, "sqop decrypt", false},
    };
    for (const auto& c : cases) {
        Json command = {{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", c.body}};
        for (const auto& [name, value] : c.options) command[name] = value;
        Json sent = call(command);
        Json got = messageOn("carol1", [&](const Json& e) { return text(e, "id") == text(sent, "id"); });
        EXPECT_NE(text(got, "error").find(c.error), std::string::npos) << c.body << " " << boost::json::serialize(got);
        EXPECT_EQ(got["verified"], c.verified) << c.body;
    }
    // signed only, never encrypted
    Json signedOnly = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "clear"},
                            {"encrypt", false}});
    Json clear = messageOn("carol1", [&](const Json& e) { return text(e, "id") == text(signedOnly, "id"); });
    EXPECT_EQ(text(clear, "error"), "the message is not encrypted") << boost::json::serialize(clear);

    // A new key goes first on the list, the old one stays, and both sign messages carol accepts;
    // bob's other device hears of the list (carol has no presence subscription to hear of it).
    Json renewed = call({{"cmd", "newkey"}, {"device", "bob1"}});
    EXPECT_EQ(text(renewed, "previous"), bobKey);
    Json list = call({{"cmd", "keys"}, {"device", "carol1"}, {"jid", "bob@localhost"}});
    ASSERT_EQ(list.at("list").as_array().size(), 2u) << boost::json::serialize(list);
    EXPECT_EQ(text(list.at("list").as_array()[0].as_object(), "fingerprint"), text(renewed, "fingerprint"));
    EXPECT_EQ(text(list.at("list").as_array()[1].as_object(), "fingerprint"), bobKey);
    EXPECT_TRUE(peer->waitForEvent([&](const Json& e) {
        return text(e, "event") == "keys" && text(e, "device") == "bob2" && e.at("fingerprints").as_array().size() == 2;
    })) << peer->stderrText();
    for (const std::string& key : {text(renewed, "fingerprint"), bobKey}) {
        Json sent = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "by " + key},
                          {"signWith", key}});
        Json got = bodyOn("carol1", "by " + key);
        EXPECT_EQ(text(got, "signer"), key);
        EXPECT_EQ(got["verified"], true) << boost::json::serialize(got);
    }
    // A key with another user id is published but does not check out.
    Json stranger = call({{"cmd", "newkey"}, {"device", "carol1"}, {"userId", "xmpp:mallory@localhost"}});
    Json carols = call({{"cmd", "keys"}, {"device", "bob1"}, {"jid", "carol@localhost"}});
    EXPECT_NE(text(carols.at("keys").as_array()[0].as_object(), "error").find("user id"), std::string::npos)
        << boost::json::serialize(carols);
}

// The driver's side, with no server behind the peer: refusals come back as errors with the
// peer's text.
TEST(OpenPgpPeerDriver, ReportsRefusals) {
    auto made = OpenPgpPeer::start("127.0.0.1", 1, "/nonexistent/ca.pem");
    ASSERT_TRUE(made) << made.error().message();
    OpenPgpPeer& peer = **made;
    struct Case {
        Json command;
        std::string error;
    };
    const Case cases[] = {
        {{{"cmd", "frobnicate"}}, "openpgp peer: frobnicate: unknown command 'frobnicate'"},
        {{{"cmd", "send"}, {"device", "nobody"}, {"to", "bob@localhost"}}, "send: no device 'nobody'"},
        {{{"cmd", "device"}, {"name", "bob1"}, {"jid", "bob@localhost"}}, "device: missing field 'password'"},
        {{{"cmd", "device"}, {"name", "bob1"}, {"jid", "bob@localhost"}, {"password", "x"}}, "device: PeerError"},
    };
    for (const auto& c : cases) {
        auto answer = peer.call(c.command, std::chrono::seconds(60));
        ASSERT_FALSE(answer) << boost::json::serialize(c.command);
        EXPECT_NE(answer.error().message().find(c.error), std::string::npos) << answer.error().message();
    }
}

}  // namespace
}  // namespace velkin::testsupport
