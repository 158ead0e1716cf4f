// The OMEMO peer of tests/support against a real Prosody, with only its own devices: bob (two
// devices) and carol exchange encrypted messages through the server, bob's second device reads
// the carbons, and the key, trust and device-list commands that the engine's live tests rely on
// do what they say; devices with the original OMEMO, and with both, do the same with it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/omemo_peer.h"
#include "tests/support/prosody_fixture.h"

namespace velkin::testsupport {
namespace {

using Json = OmemoPeer::Json;

std::int64_t number(const Json& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value != nullptr && value->is_int64() ? value->as_int64() : -1;
}

bool hasId(const Json& answer, std::int64_t id) {
    const auto* ids = answer.if_contains("ids");
    if (ids == nullptr || !ids->is_array()) return false;
    for (const auto& each : ids->as_array()) {
        if (each.is_int64() && each.as_int64() == id) return true;
    }
    return false;
}

// The key the sent element carries for one device: {"jid","rid","kex"}, or empty.
Json keyFor(const Json& sent, std::string_view jid, std::int64_t rid) {
    for (const auto& key : sent.at("keys").as_array()) {
        const Json& k = key.as_object();
        if (OmemoPeer::text(k, "jid") == jid && number(k, "rid") == rid) return k;
    }
    return {};
}

// The <payload> of an <encrypted> element's XML, or empty.
std::string payloadOf(const std::string& element) {
    const auto start = element.find("<payload>");
    const auto end = element.find("</payload>");
    if (start == std::string::npos || end == std::string::npos) return {};
    return element.substr(start, end - start);
}

class OmemoPeerProsody : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = ProsodyFixture::start({.users = {{"bob", "bob-pw"}, {"carol", "carol-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        auto made = OmemoPeer::start(*server);
        ASSERT_TRUE(made) << made.error().message();
        peer = std::move(*made);
        for (auto [name, user] : {std::pair{"bob1", "bob"}, {"bob2", "bob"}, {"carol1", "carol"}}) {
            auto id = peer->addDevice(name, server->jid(user), std::string(user) + "-pw");
            ASSERT_TRUE(id) << id.error().message();
            ids[name] = *id;
        }
    }

    Json call(Json command) {
        auto answer = peer->call(std::move(command));
        EXPECT_TRUE(answer) << answer.error().message();
        return answer ? *answer : Json{};
    }

    // The next message event of a device that matches, or a failure naming what was seen.
    Json messageOn(const std::string& device, const OmemoPeer::Match& also) {
        auto event = peer->waitForEvent([&](const Json& e) { return OmemoPeer::message(device)(e) && also(e); });
        if (!event) {
            std::string seen;
            for (const auto& e : peer->events()) seen += boost::json::serialize(e) + "\n";
            ADD_FAILURE() << "no such message on " << device << "; events:\n" << seen << peer->stderrText();
            return {};
        }
        return *event;
    }
    static OmemoPeer::Match from(std::string sender, std::string field, std::string value) {
        return [=](const Json& e) {
            return OmemoPeer::text(e, "from").starts_with(sender) && OmemoPeer::text(e, field) == value;
        };
    }

    std::unique_ptr<ProsodyFixture> server;
    std::unique_ptr<OmemoPeer> peer;
    std::map<std::string, std::int64_t> ids;
};

TEST_F(OmemoPeerProsody, DevicesExchangeEncryptedMessagesBothWaysWithCarbons) {
    // Each device's list and bundle as another account reads them, checked against the schema.
    Json bobs = call({{"cmd", "devices"}, {"device", "carol1"}, {"jid", "bob@localhost"}});
    EXPECT_TRUE(hasId(bobs, ids["bob1"]) && hasId(bobs, ids["bob2"])) << boost::json::serialize(bobs);
    Json bundle = call({{"cmd", "bundle"}, {"device", "carol1"}, {"jid", "bob@localhost"}, {"id", ids["bob1"]}});
    EXPECT_EQ(number(bundle, "prekeys"), 100);
    Json missing = {{"cmd", "bundle"}, {"device", "carol1"}, {"jid", "bob@localhost"}, {"id", 7}};
    EXPECT_FALSE(peer->call(missing));

    // The first message carries key exchanges for carol's device and bob's other one.
    Json sent = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "hello carol"}});
    EXPECT_EQ(keyFor(sent, "carol@localhost", ids["carol1"]).at("kex"), true) << boost::json::serialize(sent);
    EXPECT_EQ(keyFor(sent, "bob@localhost", ids["bob2"]).at("kex"), true) << boost::json::serialize(sent);
    EXPECT_TRUE(keyFor(sent, "bob@localhost", ids["bob1"]).empty());
    Json got = messageOn("carol1", from("bob@localhost/bob1", "body", "hello carol"));
    EXPECT_EQ(got["encrypted"], true);
    EXPECT_EQ(number(got, "sid"), ids["bob1"]);
    EXPECT_EQ(got["kex"], true);
    EXPECT_EQ(OmemoPeer::text(got, "error"), "");
    // the server may reorder attributes, but the payload arrives as it was sent
    EXPECT_EQ(payloadOf(OmemoPeer::text(got, "element")), payloadOf(OmemoPeer::text(sent, "element")));
    EXPECT_NE(payloadOf(OmemoPeer::text(sent, "element")), "");
    Json copy = messageOn("bob2", from("bob@localhost/bob1", "body", "hello carol"));
    EXPECT_EQ(OmemoPeer::text(copy, "carbon"), "sent");

    // Carol's device completes the key exchange with an empty message of its own.
    EXPECT_TRUE(peer->waitForEvent([](const Json& e) {
        return OmemoPeer::text(e, "event") == "sent" && OmemoPeer::text(e, "device") == "carol1";
    }));
    ASSERT_TRUE(peer->waitForEvent([](const Json& e) {
        return OmemoPeer::message("bob1")(e) && OmemoPeer::text(e, "from").starts_with("carol") &&
               e.contains("empty") && e.at("empty") == true;
    })) << peer->stderrText();

    // The reply reaches both of bob's devices; bob's next message needs no key exchange.
    call({{"cmd", "send"}, {"device", "carol1"}, {"to", "bob@localhost"}, {"body", "hi bob"}});
    for (const char* device : {"bob1", "bob2"}) {
        Json reply = messageOn(device, from("carol@localhost/carol1", "body", "hi bob"));
        EXPECT_EQ(OmemoPeer::text(reply, "error"), "") << device;
        EXPECT_EQ(OmemoPeer::text(reply, "trust"), "blind") << device;
    }
    Json again = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "second"}});
    EXPECT_EQ(keyFor(again, "carol@localhost", ids["carol1"]).at("kex"), false) << boost::json::serialize(again);
    messageOn("carol1", from("bob@localhost/bob1", "body", "second"));

    // A clear message, and one sent as raw XML, arrive unencrypted.
    call({{"cmd", "send"}, {"device", "carol1"}, {"to", "bob@localhost/bob1"}, {"body", "plain"}, {"encrypted", false}});
    EXPECT_EQ(messageOn("bob1", from("carol@localhost/carol1", "body", "plain"))["encrypted"], false);
    // bob's other device hears of it as a carbon of a message another device received
    EXPECT_EQ(OmemoPeer::text(messageOn("bob2", from("carol@localhost/carol1", "body", "plain")), "carbon"),
              "received");
    call({{"cmd", "raw"},
          {"device", "carol1"},
          {"xml", "<message to='bob@localhost/bob1' type='chat' id='r1'><body>raw one</body></message>"}});
    EXPECT_EQ(OmemoPeer::text(messageOn("bob1", from("carol@localhost", "body", "raw one")), "id"), "r1");
}

TEST_F(OmemoPeerProsody, IdentityTrustEnvelopeAndDeviceListCommands) {
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "first"}});
    messageOn("carol1", from("bob@localhost/bob1", "body", "first"));
    Json before = call({{"cmd", "bundle"}, {"device", "carol1"}, {"jid", "bob@localhost"}, {"id", ids["bob2"]}});

    // A new identity under the same id: the bundle carries the new key, and carol's device,
    // which knows the old one, refuses the key exchange made with it.
    Json renewed = call({{"cmd", "reidentify"}, {"device", "bob2"}});
    EXPECT_EQ(number(renewed, "id"), ids["bob2"]);
    EXPECT_NE(OmemoPeer::text(renewed, "ik"), OmemoPeer::text(before, "ik"));
    Json after = call({{"cmd", "bundle"}, {"device", "carol1"}, {"jid", "bob@localhost"}, {"id", ids["bob2"]}});
    EXPECT_EQ(OmemoPeer::text(after, "ik"), OmemoPeer::text(renewed, "ik"));
    call({{"cmd", "send"}, {"device", "bob2"}, {"to", "carol@localhost"}, {"body", "new me"}});
    Json refused = messageOn("carol1", [&](const Json& e) { return number(e, "sid") == ids["bob2"] && e.contains("error"); });
    EXPECT_NE(OmemoPeer::text(refused, "error").find("identity key"), std::string::npos)
        << boost::json::serialize(refused);

    // An envelope that names someone else as the sender is reported with the body.
    call({{"cmd", "send"},
          {"device", "bob1"},
          {"to", "carol@localhost"},
          {"body", "forged"},
          {"envelope", {{"from", "mallory@localhost"}}}});
    Json forged = messageOn("carol1", from("bob@localhost/bob1", "body", "forged"));
    EXPECT_EQ(OmemoPeer::text(forged, "error"), "the envelope names a different sender");

    // A device set to untrusted: its messages are refused, and nothing is encrypted for it.
    call({{"cmd", "trust"}, {"device", "carol1"}, {"jid", "bob@localhost"}, {"id", ids["bob1"]}, {"level", "untrusted"}});
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "not trusted"}});
    Json distrusted = messageOn("carol1", [&](const Json& e) {
        return number(e, "sid") == ids["bob1"] && OmemoPeer::text(e, "body").empty() && e.contains("error");
    });
    EXPECT_NE(OmemoPeer::text(distrusted, "error").find("distrusted"), std::string::npos)
        << boost::json::serialize(distrusted);
    Json toBob = call({{"cmd", "send"}, {"device", "carol1"}, {"to", "bob@localhost"}, {"body", "x"}});
    EXPECT_TRUE(keyFor(toBob, "bob@localhost", ids["bob1"]).empty()) << boost::json::serialize(toBob);

    // Dropping a device that is gone leaves it out of the list for good.
    call({{"cmd", "close"}, {"device", "bob2"}});
    peer->discardEvents();  // the notifications of the lists before bob2 joined also lack it
    Json dropped = call({{"cmd", "drop"}, {"device", "bob1"}, {"id", ids["bob2"]}});
    EXPECT_FALSE(hasId(dropped, ids["bob2"]));
    Json list = call({{"cmd", "devices"}, {"device", "carol1"}, {"jid", "bob@localhost"}});
    EXPECT_FALSE(hasId(list, ids["bob2"])) << boost::json::serialize(list);
    EXPECT_TRUE(hasId(list, ids["bob1"])) << boost::json::serialize(list);
    EXPECT_TRUE(peer->waitForEvent([&](const Json& e) {
        return OmemoPeer::text(e, "event") == "devices" && OmemoPeer::text(e, "device") == "bob1" &&
               !hasId(e, ids["bob2"]);
    }));

    // A sealed file on the server's share opens with the key in its link.
    const std::string data = "c2VhbGVkIGJ5dGVz";  // "sealed bytes"
    Json uploaded = call({{"cmd", "upload"}, {"device", "bob1"}, {"name", "note.txt"}, {"data", data}});
    EXPECT_TRUE(OmemoPeer::text(uploaded, "url").starts_with("aesgcm+http://")) << boost::json::serialize(uploaded);
    Json fetched = call({{"cmd", "fetchfile"}, {"url", uploaded["url"]}});
    EXPECT_EQ(OmemoPeer::text(fetched, "data"), data);
    EXPECT_EQ(number(fetched, "size"), 12 + 16);
}

// Devices with the original OMEMO ("oldmemo"), and one with both backends, against a real
// Prosody: the legacy nodes hold what the library publishes, and messages go either way.
class OmemoPeerBackends : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = ProsodyFixture::start({.users = {{"bob", "bob-pw"}, {"carol", "carol-pw"}, {"dave", "dave-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        auto made = OmemoPeer::start(*server);
        ASSERT_TRUE(made) << made.error().message();
        peer = std::move(*made);
    }

    // A device of user with these backends; its id.
    std::int64_t add(const std::string& name, const std::string& user, boost::json::array backends) {
        auto answer = peer->call({{"cmd", "device"}, {"name", name}, {"jid", server->jid(user)},
                                  {"password", user + "-pw"}, {"backends", std::move(backends)}});
        EXPECT_TRUE(answer) << answer.error().message();
        return answer ? number(*answer, "id") : -1;
    }

    Json call(Json command) {
        auto answer = peer->call(std::move(command));
        EXPECT_TRUE(answer) << answer.error().message();
        return answer ? *answer : Json{};
    }

    // The next message event of a device with this body, or a failure naming what was seen.
    Json bodyOn(const std::string& device, const std::string& body) {
        auto event = peer->waitForEvent(OmemoPeer::message(device, body));
        if (!event) {
            std::string seen;
            for (const auto& e : peer->events()) seen += boost::json::serialize(e) + "\n";
            ADD_FAILURE() << "no " << body << " on " << device << "; events:\n" << seen << peer->stderrText();
            return {};
        }
        return *event;
    }

    std::unique_ptr<ProsodyFixture> server;
    std::unique_ptr<OmemoPeer> peer;
};

TEST_F(OmemoPeerBackends, LegacyDevicesPublishTheLegacyNodesAndExchangeMessages) {
    const auto bob1 = add("bob1", "bob", {"oldmemo"});
    const auto carol1 = add("carol1", "carol", {"oldmemo"});

    // The list on its own node under the item "current", and no OMEMO 2 list or bundle at all.
    Json list = call({{"cmd", "devices"}, {"device", "carol1"}, {"jid", "bob@localhost"}, {"backend", "oldmemo"}});
    EXPECT_TRUE(hasId(list, bob1)) << boost::json::serialize(list);
    ASSERT_EQ(list.at("items").as_array().size(), 1u) << boost::json::serialize(list);
    const Json& item = list.at("items").as_array()[0].as_object();
    EXPECT_EQ(OmemoPeer::text(item, "id"), "current");
    EXPECT_TRUE(OmemoPeer::text(item, "xml").starts_with("<list xmlns=\"eu.siacs.conversations.axolotl\""))
        << OmemoPeer::text(item, "xml");
    // Prosody keeps a node that does not exist from other accounts
    auto none = peer->call({{"cmd", "devices"}, {"device", "carol1"}, {"jid", "bob@localhost"}});
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find("forbidden"), std::string::npos) << none.error().message();
    Json bundle = call({{"cmd", "bundle"}, {"device", "carol1"}, {"jid", "bob@localhost"}, {"id", bob1}, {"backend", "oldmemo"}});
    EXPECT_EQ(number(bundle, "prekeys"), 100);
    EXPECT_TRUE(OmemoPeer::text(bundle, "xml").starts_with("<bundle xmlns=\"eu.siacs.conversations.axolotl\""));
    EXPECT_FALSE(peer->call({{"cmd", "bundle"}, {"device", "carol1"}, {"jid", "bob@localhost"}, {"id", bob1}}));

    // The first message carries a key exchange; the body is sealed on its own, no envelope.
    Json sent = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "hello old carol"}});
    EXPECT_EQ(OmemoPeer::text(sent, "backend"), "oldmemo");
    EXPECT_TRUE(OmemoPeer::text(sent, "element").starts_with("<encrypted xmlns=\"eu.siacs.conversations.axolotl\""))
        << OmemoPeer::text(sent, "element");
    EXPECT_EQ(keyFor(sent, "carol@localhost", carol1).at("kex"), true) << boost::json::serialize(sent);
    EXPECT_EQ(sent.at("elements").as_array().size(), 1u);
    Json got = bodyOn("carol1", "hello old carol");
    EXPECT_EQ(OmemoPeer::text(got, "backend"), "oldmemo");
    EXPECT_EQ(OmemoPeer::text(got, "error"), "") << boost::json::serialize(got);
    EXPECT_EQ(number(got, "sid"), bob1);
    EXPECT_EQ(got["kex"], true);
    EXPECT_FALSE(got.contains("envelope"));

    Json reply = call({{"cmd", "send"}, {"device", "carol1"}, {"to", "bob@localhost"}, {"body", "hi old bob"}});
    EXPECT_EQ(keyFor(reply, "bob@localhost", bob1).at("kex"), false) << boost::json::serialize(reply);
    Json back = bodyOn("bob1", "hi old bob");
    EXPECT_EQ(OmemoPeer::text(back, "error"), "") << boost::json::serialize(back);
    EXPECT_EQ(OmemoPeer::text(back, "trust"), "blind");
    // bob's device has heard from carol's: no more key exchange
    Json again = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "again"}});
    EXPECT_EQ(keyFor(again, "carol@localhost", carol1).at("kex"), false) << boost::json::serialize(again);
    EXPECT_EQ(OmemoPeer::text(bodyOn("carol1", "again"), "error"), "");

    // An OMEMO 2 send from a device without that backend is refused.
    EXPECT_FALSE(peer->call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "x"},
                             {"backend", "twomemo"}}));
}

TEST_F(OmemoPeerBackends, ADeviceWithBothBackendsSpeaksEachPeersOwn) {
    const auto dave1 = add("dave1", "dave", {"twomemo", "oldmemo"});
    const auto dave2 = add("dave2", "dave", {"oldmemo"});
    const auto bob1 = add("bob1", "bob", {"oldmemo"});
    // a device needs a backend, and only known ones
    for (boost::json::array backends : {boost::json::array{}, boost::json::array{"omemo3"}}) {
        EXPECT_FALSE(peer->call({{"cmd", "device"}, {"name", "carol1"}, {"jid", "carol@localhost"},
                                 {"password", "carol-pw"}, {"backends", backends}}));
    }
    const auto carol2 = add("carol2", "carol", {"twomemo"});

    // One device id on both of dave's lists.
    for (const char* backend : {"twomemo", "oldmemo"}) {
        Json list = call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "dave@localhost"}, {"backend", backend}});
        EXPECT_TRUE(hasId(list, dave1)) << backend << " " << boost::json::serialize(list);
    }

    // To carol's OMEMO 2 device: the library picks OMEMO 2 for her, and the original OMEMO for
    // dave's legacy-only device, so the one stanza carries both elements.
    Json sent = call({{"cmd", "send"}, {"device", "dave1"}, {"to", "carol@localhost"}, {"body", "to carol"}});
    const auto& elements = sent.at("elements").as_array();
    ASSERT_EQ(elements.size(), 2u) << boost::json::serialize(sent);
    EXPECT_EQ(OmemoPeer::text(elements[0].as_object(), "backend"), "twomemo");
    EXPECT_EQ(OmemoPeer::text(elements[1].as_object(), "backend"), "oldmemo");
    EXPECT_FALSE(keyFor(elements[0].as_object(), "carol@localhost", carol2).empty()) << boost::json::serialize(sent);
    EXPECT_FALSE(keyFor(elements[1].as_object(), "dave@localhost", dave2).empty()) << boost::json::serialize(sent);
    Json toCarol = bodyOn("carol2", "to carol");
    EXPECT_EQ(OmemoPeer::text(toCarol, "backend"), "twomemo");
    EXPECT_EQ(toCarol.at("backends"), (boost::json::array{"twomemo", "oldmemo"}));
    EXPECT_EQ(OmemoPeer::text(toCarol, "error"), "") << boost::json::serialize(toCarol);
    Json copy = bodyOn("dave2", "to carol");
    EXPECT_EQ(OmemoPeer::text(copy, "backend"), "oldmemo");
    EXPECT_EQ(OmemoPeer::text(copy, "carbon"), "sent");
    EXPECT_EQ(OmemoPeer::text(copy, "error"), "") << boost::json::serialize(copy);

    // To bob's legacy device the original OMEMO alone; "backend" narrows a send to one.
    Json toBob = call({{"cmd", "send"}, {"device", "dave1"}, {"to", "bob@localhost"}, {"body", "to bob"}});
    EXPECT_EQ(OmemoPeer::text(toBob, "backend"), "oldmemo") << boost::json::serialize(toBob);
    EXPECT_FALSE(keyFor(toBob, "bob@localhost", bob1).empty()) << boost::json::serialize(toBob);
    EXPECT_EQ(OmemoPeer::text(bodyOn("bob1", "to bob"), "error"), "");
    Json narrowed = call({{"cmd", "send"}, {"device", "dave1"}, {"to", "carol@localhost"}, {"body", "only 2"},
                          {"backend", "twomemo"}});
    EXPECT_EQ(narrowed.at("elements").as_array().size(), 1u) << boost::json::serialize(narrowed);
    EXPECT_TRUE(keyFor(narrowed, "dave@localhost", dave2).empty()) << boost::json::serialize(narrowed);
    bodyOn("carol2", "only 2");

    // Replies in either backend reach the device with both.
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "dave@localhost"}, {"body", "old reply"}});
    call({{"cmd", "send"}, {"device", "carol2"}, {"to", "dave@localhost"}, {"body", "new reply"}});
    for (auto [body, backend] : {std::pair{"old reply", "oldmemo"}, {"new reply", "twomemo"}}) {
        Json reply = bodyOn("dave1", body);
        EXPECT_EQ(OmemoPeer::text(reply, "backend"), backend);
        EXPECT_EQ(OmemoPeer::text(reply, "error"), "") << boost::json::serialize(reply);
    }
}

// The driver's side, with no server behind the peer: refusals come back as errors with the
// peer's text, and a peer that has ended fails every later call at once.
TEST(OmemoPeerDriver, ReportsRefusalsAndAnEndedPeer) {
    auto made = OmemoPeer::start("127.0.0.1", 1, "/nonexistent/ca.pem");
    ASSERT_TRUE(made) << made.error().message();
    OmemoPeer& peer = **made;
    struct Case {
        Json command;
        std::string error;
    };
    const Case cases[] = {
        {{{"cmd", "frobnicate"}}, "frobnicate: unknown command 'frobnicate'"},
        {{{"cmd", "send"}, {"device", "nobody"}, {"to", "bob@localhost"}}, "send: no device 'nobody'"},
        {{{"cmd", "device"}, {"name", "bob1"}, {"jid", "bob@localhost"}}, "device: missing field 'password'"},
        {{{"cmd", "device"}, {"name", "bob1"}, {"jid", "bob@localhost"}, {"password", "x"}}, "device: PeerError"},
        {{{"cmd", "fetchfile"}, {"url", "https://files.example/a"}}, "fetchfile: not an aesgcm link"},
    };
    for (const auto& c : cases) {
        auto answer = peer.call(c.command);
        ASSERT_FALSE(answer) << boost::json::serialize(c.command);
        EXPECT_NE(answer.error().message().find(c.error), std::string::npos) << answer.error().message();
    }
    ASSERT_TRUE(peer.call({{"cmd", "quit"}}));
    auto late = peer.call({{"cmd", "devices"}, {"device", "bob1"}});
    ASSERT_FALSE(late);
    EXPECT_FALSE(late.error().is(ErrorCode::timeout)) << late.error().message();
}

}  // namespace
}  // namespace velkin::testsupport
