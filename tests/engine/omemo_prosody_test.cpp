// OMEMO 2 between the real velkin-server and an independent peer (python3-omemo with the
// twomemo backend, tests/support/omemo_peer.py) through a throwaway Prosody: the engine's keys
// as the peer reads them, messages both ways, and the encryption routes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include <boost/json.hpp>

#include "platform/encoding.h"
#include "tests/engine/omemo_peer_rig.h"

namespace velkin::enginetest {
namespace {

TEST_F(OmemoAgainstPeer, KeysPublishedAndMessagesBothWays) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    auto bob1 = peer->addDevice("bob1", server->jid("bob"), "bob-pw");
    ASSERT_TRUE(bob1) << bob1.error().message();

    const std::int64_t device = engineDevice(alice);
    ASSERT_NE(device, 0) << engine->process().output();
    Json bundle = call({{"cmd", "bundle"}, {"device", "bob1"}, {"jid", "alice@localhost"}, {"id", device}});
    EXPECT_EQ(bundle.at("prekeys").as_int64(), 100) << boost::json::serialize(bundle);

    // bob writes first: a key exchange the engine accepts.
    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "hello alice, sealed"}});
    auto got = events->waitFor(
        "message", [](const auto& d) { return boost::json::serialize(d).find("hello alice, sealed") != std::string::npos; },
        20s, mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_NE(boost::json::serialize(got->data).find("\"encProto\":\"omemo\""), std::string::npos)
        << boost::json::serialize(got->data);

    // the engine answers encrypted, and bob reads it.
    Reply sent = post("/api/send", R"({"account":")" + alice + R"(","jid":"bob@localhost","body":"hello bob, sealed"})");
    ASSERT_EQ(sent.status, 200) << sent.body;
    auto reply = peer->waitForEvent(OmemoPeer::message("bob1", "hello bob, sealed"));
    ASSERT_TRUE(reply) << peer->stderrText() << engine->process().output();
    EXPECT_EQ(reply->at("encrypted"), true);
    EXPECT_EQ(OmemoPeer::text(*reply, "error"), "");
}


// bob with two devices and alice2, a second device on alice's own account, against the engine:
// the engine's keys as published, key exchanges both ways with the engine's empty follow-up
// and its fresh bundle, carbons of own messages read on both sides, and the device list
// pushed by PEP (new devices, trust after one is verified, a removed one, a new identity
// under a known id, the engine's own id dropped by another device).
TEST_F(OmemoAgainstPeer, MessagesAndDevicesWithBobsDevicesAndOwnSecondDevice) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    const std::int64_t bob1 = device("bob1", "bob");
    const std::int64_t bob2 = device("bob2", "bob");
    ASSERT_NE(bob1, 0);
    ASSERT_NE(bob2, 0);
    const std::int64_t self = engineDevice(alice);
    ASSERT_NE(self, 0) << engine->process().output();

    // The bundle came before the list, with the options the peer's own publishes need: alice2
    // publishes into the same two nodes, and the engine's bundle is still there beside hers
    // (bundles keep "max" items, the list one) and readable by bob, who is not subscribed yet.
    Json bundle = call({{"cmd", "bundle"}, {"device", "bob1"}, {"jid", "alice@localhost"}, {"id", self}});
    ASSERT_EQ(bundle.at("prekeys").as_int64(), 100) << json(bundle);
    const std::set<std::string> firstPrekeys = prekeyIDs(OmemoPeer::text(bundle, "xml"));
    ASSERT_EQ(firstPrekeys.size(), 100u) << OmemoPeer::text(bundle, "xml");
    const std::int64_t alice2 = device("alice2", "alice");
    ASSERT_NE(alice2, 0);
    Json list = call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}});
    EXPECT_TRUE(listsID(list, self) && listsID(list, alice2)) << json(list);
    ASSERT_EQ(list.at("items").as_array().size(), 1u) << json(list);
    EXPECT_EQ(str(list.at("items").as_array()[0], "id"), "current");
    EXPECT_EQ(call({{"cmd", "bundle"}, {"device", "bob2"}, {"jid", "alice@localhost"}, {"id", self}}).at("prekeys"), 100);
    EXPECT_TRUE(call({{"cmd", "bundle"}, {"device", "bob2"}, {"jid", "alice@localhost"}, {"id", alice2}}).contains("ik"));

    ASSERT_NO_FATAL_FAILURE(subscribeBoth(alice, "bob"));

    // bob1 writes first: a key exchange the engine accepts, then answers with an empty message
    // and publishes its bundle again without the prekey used.
    std::size_t mark = events->count();
    Json sent = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "hello alice, sealed"}});
    EXPECT_NE(json(sent).find(std::to_string(self)), std::string::npos) << json(sent);
    auto got = engineMessage("hello alice, sealed", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_TRUE(holds(json(*got), R"("encProto":"omemo","enc":true)")) << json(*got);
    EXPECT_FALSE(holds(json(*got), "encWarn")) << json(*got);
    EXPECT_TRUE(holds(json(*got), R"("out":false)")) << json(*got);
    // (alice2's own empty messages come by as well: the engine's is the one with its id.)
    auto empty = peer->waitForEvent([&](const Json& e) {
        return OmemoPeer::text(e, "event") == "message" && OmemoPeer::text(e, "device") == "bob1" &&
               e.contains("sid") && e.at("sid") == self;
    });
    ASSERT_TRUE(empty) << "bob1 saw no empty follow-up" << peer->stderrText();
    EXPECT_EQ(OmemoPeer::text(*empty, "error"), "") << json(*empty);
    EXPECT_TRUE(empty->contains("empty") && empty->at("empty") == true) << json(*empty);
    std::set<std::string> nowPrekeys;
    for (int i = 0; i < 100 && (nowPrekeys.empty() || nowPrekeys == firstPrekeys); ++i) {
        nowPrekeys = prekeyIDs(OmemoPeer::text(
            call({{"cmd", "bundle"}, {"device", "bob2"}, {"jid", "alice@localhost"}, {"id", self}}), "xml"));
        std::this_thread::sleep_for(100ms);
    }
    std::vector<std::string> gone;
    std::set_difference(firstPrekeys.begin(), firstPrekeys.end(), nowPrekeys.begin(), nowPrekeys.end(),
                        std::back_inserter(gone));
    EXPECT_EQ(gone.size(), 1u) << "the prekey used is still published";
    // alice2 read bob's message too (it was encrypted to alice's devices).
    auto seenBy2 = peer->waitForEvent(OmemoPeer::message("alice2", "hello alice, sealed"));
    ASSERT_TRUE(seenBy2) << peer->stderrText();
    EXPECT_EQ(OmemoPeer::text(*seenBy2, "error"), "");

    // The engine writes: both of bob's devices read it, and alice2 reads the sent carbon.
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "hello bob, sealed")).body, ok);
    for (const char* name : {"bob1", "bob2"}) {
        auto reply = peer->waitForEvent(OmemoPeer::message(name, "hello bob, sealed"));
        std::string seen;
        for (const auto& e : peer->events())
            if (OmemoPeer::text(e, "device") == name) seen += brief(e) + "\n";
        ASSERT_TRUE(reply) << name << "\n" << seen << get("/api/encryption/log?account=" + alice).body;
        EXPECT_EQ(reply->at("encrypted"), true);
        EXPECT_EQ(OmemoPeer::text(*reply, "error"), "") << name << json(*reply);
    }
    auto carbon = peer->waitForEvent(OmemoPeer::message("alice2", "hello bob, sealed"));
    std::string seenBy;
    for (const auto& e : peer->events())
        if (OmemoPeer::text(e, "device") == "alice2") seenBy += brief(e) + "\n";
    ASSERT_TRUE(carbon) << seenBy << get("/api/encryption/log?account=" + alice).body;
    EXPECT_EQ(OmemoPeer::text(*carbon, "carbon"), "sent");
    EXPECT_EQ(OmemoPeer::text(*carbon, "error"), "") << json(*carbon);

    // alice2 writes to bob: the engine shows the sent carbon as its own message.
    mark = events->count();
    call({{"cmd", "send"}, {"device", "alice2"}, {"to", "bob@localhost"}, {"body", "from my other device"}});
    got = engineMessage("from my other device", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_TRUE(holds(json(*got), R"("out":true)")) << json(*got);
    EXPECT_TRUE(holds(json(*got), R"("encProto":"omemo","enc":true)")) << json(*got);
    // bob2 answers from a session of its own (a second key exchange).
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob2"}, {"to", "alice@localhost"}, {"body", "bob2 here"}});
    got = engineMessage("bob2 here", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_FALSE(holds(json(*got), "could not read")) << json(*got);

    // ---- devices ----
    // A new device of bob's arrives by a pushed list: "auto", and the next message reaches it.
    mark = events->count();
    const std::int64_t bob3 = device("bob3", "bob");
    ASSERT_TRUE(events->waitFor("omemo", [](const auto& d) { return str(d, "jid") == "bob@localhost"; }, 20s, mark))
        << "no omemo event for bob's new device";
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob3), "auto");
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "three devices now")).body, ok);
    auto third = peer->waitForEvent(OmemoPeer::message("bob3", "three devices now"));
    ASSERT_TRUE(third) << peer->stderrText();
    EXPECT_EQ(OmemoPeer::text(*third, "error"), "") << json(*third);

    // One device verified: a further new one is "untrusted" and its messages are not read.
    ASSERT_EQ(post("/api/omemo/trust", boost::json::serialize(boost::json::object{
                                           {"account", alice}, {"jid", "bob@localhost"}, {"device", bob1}, {"level", "verified"}}))
                  .body,
              ok);
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob1), "verified");
    mark = events->count();
    const std::int64_t bob4 = device("bob4", "bob");
    ASSERT_TRUE(events->waitFor("omemo", [](const auto& d) { return str(d, "jid") == "bob@localhost"; }, 20s, mark));
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob4"}, {"to", "alice@localhost"}, {"body", "unverified words"}});
    got = engineMessage("\"fromJid\":\"bob@localhost/bob4\"", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_TRUE(holds(json(*got), "[Encrypted message that this device could not read: it came from a device that is "
                                  "not trusted (a new device that has not been verified)]"))
        << json(*got);
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob4), "untrusted");
    EXPECT_EQ(messagesHolding("unverified words"), 0u);
    // The engine's next message leaves bob4 out and reaches the others.
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "not for bob4")).body, ok);
    ASSERT_TRUE(peer->waitForEvent(OmemoPeer::message("bob1", "not for bob4")));
    // (alice2's empty answer to bob4's key exchange comes by too: the engine's is the other.)
    auto toFour = peer->waitForEvent([](const Json& e) {
        return OmemoPeer::text(e, "device") == "bob4" && OmemoPeer::text(e, "event") == "message" &&
               OmemoPeer::text(e, "from").starts_with("alice@localhost") &&
               OmemoPeer::text(e, "from") != "alice@localhost/alice2";
    }, 3s);
    ASSERT_TRUE(toFour);
    EXPECT_NE(OmemoPeer::text(*toFour, "error"), "") << "bob4 read the message: " << json(*toFour);

    // A removed device gets no key (closed first: a live one would put itself back).
    call({{"cmd", "close"}, {"device", "bob3"}});
    mark = events->count();
    call({{"cmd", "drop"}, {"device", "bob1"}, {"id", bob3}});
    ASSERT_TRUE(events->waitFor("omemo", [](const auto& d) { return str(d, "jid") == "bob@localhost"; }, 20s, mark));
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob3), "");
    peer->discardEvents();
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "bob3 is gone")).body, ok);
    auto atOne = peer->waitForEvent(OmemoPeer::message("bob1", "bob3 is gone"));
    ASSERT_TRUE(atOne);
    EXPECT_EQ(json(*atOne).find("rid=\\\"" + std::to_string(bob3) + "\\\""), std::string::npos)
        << "a key for the removed device: " << OmemoPeer::text(*atOne, "element");

    // A new identity under bob2's id: refused until the user sets it to "auto".
    call({{"cmd", "reidentify"}, {"device", "bob2"}});
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob2"}, {"to", "alice@localhost"}, {"body", "new key, old id"}});
    got = engineMessage("\"fromJid\":\"bob@localhost/bob2\"", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_TRUE(holds(json(*got), "the identity key of this device changed")) << json(*got);
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob2), "untrusted");
    ASSERT_EQ(post("/api/omemo/trust", boost::json::serialize(boost::json::object{
                                           {"account", alice}, {"jid", "bob@localhost"}, {"device", bob2}, {"level", "auto"}}))
                  .body,
              ok);
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob2"}, {"to", "alice@localhost"}, {"body", "new key, trusted now"}});
    got = engineMessage("new key, trusted now", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_FALSE(holds(json(*got), "encWarn")) << json(*got);

    // alice2 drops the engine's device from alice's list: the engine puts itself back.
    call({{"cmd", "drop"}, {"device", "alice2"}, {"id", self}});
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        back = listsID(call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}}), self);
        if (!back) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(back) << "the engine did not put its device back in the list";
    Json after = call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}});
    EXPECT_TRUE(listsID(after, alice2)) << json(after);
}

// A note to self written on another own device comes twice: to this device as a message
// from alice2 and as the sent carbon. It is read once and shown once, and the second copy is
// not a line saying it could not be read.
TEST_F(OmemoAgainstPeer, NoteToSelfFromAnotherOwnDeviceIsOneMessage) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(device("bob1", "bob"), 0);  // (the one who reads alice's list below)
    const std::int64_t self = engineDevice(alice);
    ASSERT_NE(self, 0) << engine->process().output();
    ASSERT_NE(device("alice2", "alice"), 0);
    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "alice2"}, {"to", "alice@localhost"}, {"body", "a note to myself"}});
    auto got = engineMessage("a note to myself", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_TRUE(holds(json(*got), R"("encProto":"omemo","enc":true)")) << json(*got);
    // Both copies have arrived once a later message has (the server keeps their order).
    mark = events->count();
    call({{"cmd", "send"}, {"device", "alice2"}, {"to", "alice@localhost"}, {"body", "and a second note"}});
    ASSERT_TRUE(engineMessage("and a second note", mark));
    std::string lines;
    for (const auto& e : events->of("message")) lines += json(e.data) + "\n";
    EXPECT_EQ(messagesHolding("a note to myself"), 1u) << lines;
    EXPECT_EQ(messagesHolding("could not read"), 0u) << lines;
    const std::string log = get("/api/encryption/log?account=" + alice).body;
    EXPECT_FALSE(holds(log, R"("status":"fail")")) << log;
}

// Nothing that cannot be read is dropped in silence: each bad element below becomes a chat line
// with its reason, and a failed "recv" entry in the encryption log with the element itself; the
// next good message from bob reads as usual.
TEST_F(OmemoAgainstPeer, EveryUnreadableMessageIsAChatLineAndALogEntry) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    for (const auto& [name, user] : {std::pair{"bob1", "bob"}, {"bob2", "bob"}, {"carol1", "carol"}, {"alice2", "alice"}})
        ASSERT_NE(device(name, user), 0) << name;
    ASSERT_NE(engineDevice(alice), 0) << engine->process().output();

    std::size_t mark = events->count();
    Json first = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "good one"}});
    ASSERT_TRUE(engineMessage("good one", mark)) << engine->process().output();
    mark = events->count();
    Json second = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "good two"}});
    ASSERT_TRUE(engineMessage("good two", mark)) << engine->process().output();

    auto inMessage = [](const std::string& element) {
        return "<message to='alice@localhost' type='chat' id='" + std::to_string(std::hash<std::string>{}(element)) +
               "'>" + element + "</message>";
    };
    auto payloadOf = [](const std::string& element) {
        const auto start = element.find("<payload>");
        const auto end = element.find("</payload>");
        return start == std::string::npos ? std::string() : element.substr(start + 9, end - start - 9);
    };
    struct Case {
        std::string name;
        std::string reason;
        // Sends the bad stanza; answers a piece of the element the log's raw text must hold.
        std::function<std::string()> send;
    };
    const std::vector<Case> cases{
        {"not for this device", "it was not encrypted for this device",
         [&] {
             Json toCarol = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "carol@localhost"}, {"body", "for carol"}});
             const std::string element = OmemoPeer::text(toCarol, "element");
             call({{"cmd", "raw"}, {"device", "bob1"}, {"xml", inMessage(element)}});
             return payloadOf(element);
         }},
        {"tampered payload", "the message did not authenticate",
         [&] {
             // Sent while the engine is offline and alice2 takes it (no archive, no offline
             // store while a device is online), so the engine's key in it is still unused.
             std::size_t from = events->count();
             EXPECT_EQ(post("/api/accounts/" + alice + "/disconnect", "").body, ok);
             EXPECT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "id") == alice && str(d, "state") == "offline"; }, 20s, from));
             Json toTwo = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "tampered source"}});
             EXPECT_TRUE(peer->waitForEvent(OmemoPeer::message("alice2", "tampered source")));
             from = events->count();
             EXPECT_EQ(post("/api/accounts/" + alice + "/connect", "").body, ok);
             EXPECT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "id") == alice && str(d, "state") == "online"; }, 30s, from));
             std::string element = OmemoPeer::text(toTwo, "element");
             const auto at = element.find("<payload>") + 9 + 4;
             element[at] = element[at] == 'A' ? 'B' : 'A';
             call({{"cmd", "raw"}, {"device", "bob1"}, {"xml", inMessage(element)}});
             return payloadOf(element);
         }},
        {"envelope naming carol as sender", "the envelope names a different sender",
         [&] {
             Json forged = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "forged from"},
                                 {"envelope", {{"from", "carol@localhost"}}}});
             return payloadOf(OmemoPeer::text(forged, "element"));
         }},
        {"envelope naming carol as recipient", "the envelope names a different recipient",
         [&] {
             Json forged = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "forged to"},
                                 {"envelope", {{"to", "carol@localhost"}}}});
             return payloadOf(OmemoPeer::text(forged, "element"));
         }},
        {"malformed", "malformed",
         [&] {
             call({{"cmd", "raw"}, {"device", "bob1"},
                   {"xml", inMessage("<encrypted xmlns='urn:xmpp:omemo:2'><header sid='twelve'/><payload>AAAA</payload></encrypted>")}});
             return std::string("twelve");
         }},
        {"untrusted device", "it came from a device that is not trusted ()",
         [&] {
             // A new device (its first message a key exchange) the user marked untrusted
             // after the panel showed it.
             const std::int64_t bob3 = device("bob3", "bob");
             EXPECT_EQ(levelOf(alice, "bob@localhost", bob3), "auto");
             EXPECT_EQ(post("/api/omemo/trust", boost::json::serialize(boost::json::object{
                                                    {"account", alice}, {"jid", "bob@localhost"}, {"device", bob3}, {"level", "untrusted"}}))
                           .body,
                       ok);
             Json sent = call({{"cmd", "send"}, {"device", "bob3"}, {"to", "alice@localhost"}, {"body", "from bob3"}});
             return payloadOf(OmemoPeer::text(sent, "element"));
         }},
        {"bob's element replayed by carol", "",
         [&] {
             const std::string element = OmemoPeer::text(second, "element");
             call({{"cmd", "raw"}, {"device", "carol1"}, {"xml", inMessage(element)}});
             return payloadOf(element);
         }},
    };
    const std::string prefix = "[Encrypted message that this device could not read: ";
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(post("/api/encryption/log/clear", R"({"account":")" + alice + "\"}").body, ok);
        mark = events->count();
        const std::string marker = c.send();
        ASSERT_FALSE(marker.empty());
        auto line = engineMessage(prefix, mark);
        ASSERT_TRUE(line) << engine->process().output();
        const std::string body = str(line->at("msg"), "body");
        if (!c.reason.empty()) {
            EXPECT_EQ(body, prefix + c.reason + "]");
        } else {
            EXPECT_EQ(body.find("good two"), std::string::npos) << body;
        }
        Reply log = get("/api/encryption/log?account=" + alice);
        bool logged = false;
        const boost::json::value entries = boost::json::parse(log.body);
        for (const auto& entry : entries.as_array()) {
            logged = logged || (str(entry, "dir") == "recv" && str(entry, "status") == "fail" &&
                                str(entry, "text") == body && holds(str(entry, "raw"), marker));
        }
        EXPECT_TRUE(logged) << log.body;
        // The next good message reads.
        const std::string good = "good after " + std::to_string(++round);
        mark = events->count();
        call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", good}});
        auto next = engineMessage("bob@localhost/bob1", mark);
        ASSERT_TRUE(next) << engine->process().output();
        EXPECT_EQ(str(next->at("msg"), "body"), good) << json(*next);
    }
    EXPECT_EQ(messagesHolding("tampered source"), 0u) << "the engine saw the untouched element";
    // Only the cases above made lines that could not be read: the empty messages the peer's
    // devices send among themselves (keyed to other devices only) show nothing.
    std::string unreadable;
    for (const auto& e : events->of("message"))
        if (holds(json(e.data), prefix)) unreadable += json(e.data) + "\n";
    EXPECT_EQ(messagesHolding(prefix), cases.size()) << unreadable;
    EXPECT_EQ(messagesHolding("forged"), 0u);
    EXPECT_EQ(messagesHolding("from bob3"), 0u);
}

// The send chain as POST /api/send and POST /api/files/send meet it, the chat's mode as
// POST /api/omemo/mode sets it, and what the encryption routes refuse.
TEST_F(OmemoAgainstPeer, SendChainModesFilesAndRouteRefusals) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    const std::int64_t bob1 = device("bob1", "bob");
    ASSERT_NE(bob1, 0);
    ASSERT_NE(engineDevice(alice), 0) << engine->process().output();
    auto setMode = [&](const std::string& account, const std::string& jid, const std::string& mode) {
        return post("/api/omemo/mode",
                    boost::json::serialize(boost::json::object{{"account", account}, {"jid", jid}, {"mode", mode}}));
    };
    auto refusal = [](std::string_view text) {
        return "{\"error\":" + boost::json::serialize(boost::json::value(std::string(text))) + "}\n";
    };

    // carol has no keys: a chat that asks for encryption refuses, one that doesn't goes plain.
    struct NoKeys {
        std::string mode;
        std::string answer;
    };
    const std::vector<NoKeys> noKeys{
        {"on", refusal("this contact has no encryption keys, so the message was not sent (turn encryption off for this "
                       "chat to send it unencrypted)")},
        {"omemo", refusal("this contact doesn't use OMEMO, so the message was not sent (change the encryption for this "
                          "chat to send it)")},
        {"openpgp", refusal("this contact has no OpenPGP key, so the message was not sent (change the encryption for "
                            "this chat to send it)")},
        {"", ok},
        {"off", ok},
    };
    for (const auto& c : noKeys) {
        SCOPED_TRACE("carol, mode " + c.mode);
        ASSERT_EQ(setMode(alice, "carol@localhost", c.mode).body, ok);
        EXPECT_EQ(str(boost::json::value(omemoInfo(alice, "carol@localhost")), "mode"), c.mode);
        Reply r = post("/api/send", sendBody(alice, "carol@localhost", "to carol in mode " + c.mode));
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(r.status, c.answer == ok ? 200 : 400);
    }
    // The panel of a contact who never published OMEMO (Prosody refuses the missing node as
    // forbidden): not supported, no devices, no error to show.
    {
        auto info = boost::json::value(omemoInfo(alice, "carol@localhost"));
        EXPECT_FALSE(info.at("supported").as_bool()) << info;
        EXPECT_TRUE(info.at("devices").as_array().empty()) << info;
        EXPECT_FALSE(info.as_object().contains("error")) << info;
    }
    EXPECT_EQ(setMode(alice, "carol@localhost", "auto").body, refusal("mode is on, off, omemo, openpgp or empty"));
    EXPECT_EQ(setMode(alice, "carol@localhost", "auto").status, 400);

    // bob's only device untrusted: refused in every mode that encrypts, never sent plain.
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob1), "auto");
    ASSERT_EQ(post("/api/omemo/trust", boost::json::serialize(boost::json::object{
                                           {"account", alice}, {"jid", "bob@localhost"}, {"device", bob1}, {"level", "untrusted"}}))
                  .body,
              ok);
    for (const std::string mode : {"", "on", "omemo"}) {
        SCOPED_TRACE("bob untrusted, mode " + mode);
        ASSERT_EQ(setMode(alice, "bob@localhost", mode).body, ok);
        Reply r = post("/api/send", sendBody(alice, "bob@localhost", "never plain " + mode));
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_TRUE(holds(r.body, "none of their devices can be used")) << r.body;
    }
    EXPECT_FALSE(peer->waitForEvent(OmemoPeer::message("bob1"), 2s)) << "bob got a message it should not have";
    ASSERT_EQ(post("/api/omemo/trust", boost::json::serialize(boost::json::object{
                                           {"account", alice}, {"jid", "bob@localhost"}, {"device", bob1}, {"level", "auto"}}))
                  .body,
              ok);

    // Mode "off" with keys at hand: plain.
    ASSERT_EQ(setMode(alice, "bob@localhost", "off").body, ok);
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "plain on purpose")).body, ok);
    auto plain = peer->waitForEvent(OmemoPeer::message("bob1", "plain on purpose"));
    ASSERT_TRUE(plain) << peer->stderrText();
    EXPECT_EQ(plain->at("encrypted"), false);

    // A file: sealed in an aesgcm link inside the OMEMO message, or a plain link when "off".
    const std::string bytes = "file bytes \x01\x02\x03 for bob, " + std::string(3000, 'x');
    auto sendFile = [&](const std::string& name) {
        return call("POST", "/api/files/send?account=" + alice + "&jid=bob@localhost&kind=chat&name=" + name,
                    "application/octet-stream", bytes);
    };
    ASSERT_EQ(setMode(alice, "bob@localhost", "").body, ok);
    Reply sealed = sendFile("sealed.bin");
    ASSERT_EQ(sealed.status, 200) << sealed.body;
    auto link = peer->waitForEvent([](const Json& e) {
        return OmemoPeer::text(e, "event") == "message" && OmemoPeer::text(e, "device") == "bob1" &&
               OmemoPeer::text(e, "body").starts_with("aesgcm");
    });
    ASSERT_TRUE(link) << peer->stderrText() << engine->process().output();
    EXPECT_EQ(link->at("encrypted"), true);
    Json opened = call({{"cmd", "fetchfile"}, {"url", OmemoPeer::text(*link, "body")}});
    auto plainBytes = base64Decode(OmemoPeer::text(opened, "data"));
    ASSERT_TRUE(plainBytes);
    EXPECT_EQ(std::string(plainBytes->begin(), plainBytes->end()), bytes);
    ASSERT_EQ(setMode(alice, "bob@localhost", "off").body, ok);
    Reply open = sendFile("open.bin");
    ASSERT_EQ(open.status, 200) << open.body;
    auto plainLink = peer->waitForEvent([](const Json& e) {
        return OmemoPeer::text(e, "event") == "message" && OmemoPeer::text(e, "device") == "bob1" &&
               OmemoPeer::text(e, "body").starts_with("http");
    });
    ASSERT_TRUE(plainLink) << peer->stderrText();
    EXPECT_EQ(plainLink->at("encrypted"), false);
    EXPECT_TRUE(holds(OmemoPeer::text(*plainLink, "body"), "open.bin")) << json(*plainLink);

    // An account with OMEMO (and OpenPGP) off: a chat set to be encrypted refuses.
    Reply added = post("/api/accounts", accountBody("bob"));
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string bob = str(boost::json::parse(added.body), "id");
    ASSERT_TRUE(online(bob));
    for (const std::string mode : {"on", "omemo", "openpgp"}) {
        SCOPED_TRACE("OMEMO off, mode " + mode);
        ASSERT_EQ(setMode(bob, "alice@localhost", mode).body, ok);
        EXPECT_EQ(post("/api/send", sendBody(bob, "alice@localhost", "must not go")).body,
                  refusal("encryption is not turned on for this account, so the message was not sent (turn it on for "
                          "the account, or turn encryption off for this chat)"));
    }
    ASSERT_EQ(setMode(bob, "alice@localhost", "").body, ok);
    EXPECT_EQ(post("/api/send", sendBody(bob, "alice@localhost", "plain from the engine's bob")).body, ok);

    // The routes' refusals.
    auto trust = [&](boost::json::object body) { return post("/api/omemo/trust", boost::json::serialize(body)); };
    struct Refusal {
        std::string name;
        Reply reply;
        std::string answer;  // empty: a number out of range for a device id
    };
    const std::vector<Refusal> refusals{
        {"unknown level", trust({{"account", alice}, {"jid", "bob@localhost"}, {"device", bob1}, {"level", "blind"}}),
         refusal("unknown trust level")},
        {"unseen device", trust({{"account", alice}, {"jid", "bob@localhost"}, {"device", 12345}, {"level", "auto"}}),
         refusal("that device has not been seen yet")},
        {"device id past 32 bits",
         trust({{"account", alice}, {"jid", "bob@localhost"}, {"device", 4294967296LL}, {"level", "auto"}}), ""},
        {"negative device id", trust({{"account", alice}, {"jid", "bob@localhost"}, {"device", -1}, {"level", "auto"}}), ""},
        {"unknown account", trust({{"account", "nobody"}, {"jid", "bob@localhost"}, {"device", bob1}, {"level", "auto"}}),
         refusal("unknown account")},
        {"OpenPGP trust",
         post("/api/openpgp/trust", boost::json::serialize(boost::json::object{
                                        {"account", alice}, {"jid", "bob@localhost"}, {"fp", "AB"}, {"level", "auto"}})),
         refusal("OpenPGP is not turned on for this account")},
        {"mode for an unknown account", setMode("nobody", "bob@localhost", "on"), refusal("unknown account")},
        {"panel of an unknown account", get("/api/omemo?account=nobody"), refusal("unknown account")},
        {"log of an unknown account", get("/api/encryption/log?account=nobody"), refusal("unknown account")},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.reply.status, 400) << r.reply.body;
        if (!r.answer.empty()) {
            EXPECT_EQ(r.reply.body, r.answer);
        } else {
            EXPECT_TRUE(holds(r.reply.body, "out of range")) << r.reply.body;
        }
    }
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob1), "auto") << "a refused request changed the level";
    EXPECT_EQ(get("/api/encryption/log?account=" + bob).body, "[]\n");
}

// Without a keychain that keeps keys, the state file is plain JSON, the activity log says so
// once for the account, and the file opens again after a restart as the same device.
TEST_F(OmemoAgainstPeer, PlainStateWhenTheKeychainCannotKeepAKey) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(device("bob1", "bob"), 0);
    const std::int64_t self = engineDevice(alice);
    ASSERT_NE(self, 0);
    const std::string fp = OmemoPeer::text(omemoInfo(alice), "fp");
    ASSERT_FALSE(fp.empty());
    const std::string text = accounts_test::readFile(stateFile(alice));
    ASSERT_TRUE(text.starts_with("{\"account\":")) << text.substr(0, 40);
    // Messages both ways write the file again, still plain and told once.
    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "into a plain file"}});
    ASSERT_TRUE(engineMessage("into a plain file", mark));
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "out of a plain file")).body, ok);
    ASSERT_TRUE(peer->waitForEvent(OmemoPeer::message("bob1", "out of a plain file")));
    const std::string told = "OMEMO: the system keychain can't keep a key here, so this account's OMEMO keys are saved without sealing";
    auto count = [](const std::string& all, const std::string& part) {
        std::size_t n = 0;
        for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(activityLog(), told), 1u) << activityLog();

    ASSERT_NO_FATAL_FAILURE(restart());
    Json info = omemoInfo(alice);
    EXPECT_EQ(info.at("deviceId").as_int64(), self) << json(info);
    EXPECT_EQ(OmemoPeer::text(info, "fp"), fp);
    EXPECT_TRUE(accounts_test::readFile(stateFile(alice)).starts_with("{\"account\":"));
}

// This device never encrypts to itself, so after a restart without saved history the archive's
// copies of what it sent read from the texts it kept when sending them, a correction sent from
// here still corrects, and an own message whose text isn't kept shows a neutral line in place
// of a failure to read. bob's messages read from the texts read live, his first one too, whose
// key exchange the archive gives back with its attributes in an order of its own.
TEST_F(OmemoAgainstPeer, OwnMessagesReadFromTheArchiveAfterARestart) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(device("bob1", "bob"), 0);
    ASSERT_NE(engineDevice(alice), 0);
    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "bob starts"}});
    ASSERT_TRUE(engineMessage("bob starts", mark));
    mark = events->count();
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "my own words")).body, ok);
    const std::string uid = echoUID("my own words", mark);
    ASSERT_FALSE(uid.empty());
    ASSERT_TRUE(peer->waitForEvent(OmemoPeer::message("bob1", "my own words")));
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "words said twice")).body, ok);
    ASSERT_TRUE(peer->waitForEvent(OmemoPeer::message("bob1", "words said twice")));
    boost::json::object edit{{"account", alice}, {"jid", "bob@localhost"}, {"action", "edit"}, {"uid", uid},
                             {"body", "my corrected words"}};
    ASSERT_EQ(post("/api/msg/action", json(edit)).body, ok);
    ASSERT_TRUE(peer->waitForEvent(OmemoPeer::message("bob1", "my corrected words")));
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "words not kept")).body, ok);
    ASSERT_TRUE(peer->waitForEvent(OmemoPeer::message("bob1", "words not kept")));
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "bob goes on"}});
    ASSERT_TRUE(engineMessage("bob goes on", mark));

    expectChatAfterRestart(alice, stateFile(alice), "words not kept", "words said twice",
                           {{"bob starts", 1}, {"bob goes on", 1}, {"my corrected words", 1}, {"my own words", 0},
                            {"words said twice", 1}, {R"("out":true)", 3}});
}

// The same binary inside tests/support/keychain-session (a private D-Bus session with a
// throwaway keyring): sealed state files, restarts and kills, and damaged files.
TEST_F(OmemoAcrossRestarts, SealedStateAndArchiveCatchUpAcrossRestarts) {
    ASSERT_EQ(post("/api/history/setup", R"({"mode":"plaintext"})").body, ok);
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(device("bob1", "bob"), 0);
    ASSERT_NE(device("alice2", "alice"), 0);
    const std::int64_t self = engineDevice(alice);
    ASSERT_NE(self, 0);
    const std::string fp = OmemoPeer::text(omemoInfo(alice), "fp");
    EXPECT_TRUE(accounts_test::readFile(stateFile(alice)).starts_with("OMEMO-SEALED-1\n"));
    EXPECT_EQ(activityLog().find("saved without sealing"), std::string::npos) << activityLog();

    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "first from bob"}});
    ASSERT_TRUE(engineMessage("first from bob", mark));
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "second from bob"}});
    ASSERT_TRUE(engineMessage("second from bob", mark));
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "the engine's answer")).body, ok);
    ASSERT_TRUE(peer->waitForEvent(OmemoPeer::message("bob1", "the engine's answer")));
    mark = events->count();
    call({{"cmd", "send"}, {"device", "alice2"}, {"to", "bob@localhost"}, {"body", "alice2's word"}});
    ASSERT_TRUE(engineMessage("alice2's word", mark));
    // A device the engine writes to first answers with an empty message that completes the
    // key exchange; the archive keeps it too.
    const std::int64_t bob2 = device("bob2", "bob");
    ASSERT_NE(bob2, 0);
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob2), "auto");  // the panel reads bob's list afresh
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "hello bob2")).body, ok);
    ASSERT_TRUE(peer->waitForEvent(OmemoPeer::message("bob2", "hello bob2")));
    auto completed = peer->waitForEvent([](const Json& e) {
        return OmemoPeer::text(e, "event") == "sent" && OmemoPeer::text(e, "device") == "bob2" &&
               OmemoPeer::text(e, "to") == "alice@localhost";
    });
    ASSERT_TRUE(completed) << "bob2 sent no empty message back";
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob2"}, {"to", "alice@localhost"}, {"body", "bob2 after the exchange"}});
    ASSERT_TRUE(engineMessage("bob2 after the exchange", mark));
    ASSERT_EQ(post("/api/omemo/mode", R"({"account":")" + alice + R"(","jid":"bob@localhost","mode":"omemo"})").body, ok);

    // Restarted twice, once with a message sent while it was away: every message once, none
    // unreadable, the same device, the mode kept.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(stopEngine());
        const std::string away = "while away " + std::to_string(round);
        call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", away}});
        ASSERT_NO_FATAL_FAILURE(startAgain());
        ASSERT_TRUE(online(alice)) << engine->process().output();
        ASSERT_TRUE(engineMessage(away, 0, 30s)) << engine->process().output();
        std::this_thread::sleep_for(1s);  // the rest of the catch-up
        const std::string chat = conversation(alice, "bob@localhost");
        for (const char* text : {"first from bob", "second from bob", "the engine's answer", "alice2's word",
                                 "hello bob2", "bob2 after the exchange", "while away 1"}) {
            EXPECT_EQ(count(chat, text), 1u) << text << "\n" << chat;
        }
        EXPECT_EQ(count(chat, "could not read"), 0u) << chat;
        Json info = omemoInfo(alice, "bob@localhost");
        EXPECT_EQ(OmemoPeer::text(info, "mode"), "omemo");
        EXPECT_EQ(omemoInfo(alice).at("deviceId").as_int64(), self);
        EXPECT_EQ(OmemoPeer::text(omemoInfo(alice), "fp"), fp);
        EXPECT_TRUE(accounts_test::readFile(stateFile(alice)).starts_with("OMEMO-SEALED-1\n"));
    }
    Json list = call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}});
    EXPECT_EQ(list.at("ids").as_array().size(), 2u) << json(list);
}

// Killed (SIGKILL) again and again while bob's encrypted messages stream in: each start is the
// same device with the same key, and bob's next message reads.
TEST_F(OmemoAcrossRestarts, KilledWhileMessagesArriveKeepsItsDevice) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(device("bob1", "bob"), 0);
    const std::int64_t self = engineDevice(alice);
    ASSERT_NE(self, 0);
    const std::string fp = OmemoPeer::text(omemoInfo(alice), "fp");
    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "before any kill"}});
    ASSERT_TRUE(engineMessage("before any kill", mark));
    int n = 0;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        for (int i = 0; i < 4; ++i)
            call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "stream " + std::to_string(++n)}});
        ASSERT_NO_FATAL_FAILURE(stopEngine(Stop::kill));
        for (int i = 0; i < 2; ++i)
            call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "stream " + std::to_string(++n)}});
        ASSERT_NO_FATAL_FAILURE(startAgain());
        ASSERT_TRUE(online(alice)) << engine->process().output();
        Json info = omemoInfo(alice);
        EXPECT_EQ(info.at("deviceId").as_int64(), self) << json(info);
        EXPECT_EQ(OmemoPeer::text(info, "fp"), fp);
        EXPECT_EQ(OmemoPeer::text(info, "error"), "");
        const std::string next = "after kill " + std::to_string(round);
        call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", next}});
        auto got = engineMessage(next, 0, 30s);
        ASSERT_TRUE(got) << engine->process().output();
        EXPECT_EQ(str(got->at("msg"), "body"), next);
    }
    Json list = call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}});
    ASSERT_EQ(list.at("ids").as_array().size(), 1u) << json(list);
    EXPECT_EQ(list.at("ids").as_array()[0].as_int64(), self);
}

// A state file that cannot be opened stays as it is, byte for byte: its error in the panel,
// in the activity log and in every message that arrives, and no new device is published.
TEST_F(OmemoAcrossRestarts, DamagedStateFilesStayAsTheyAre) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(device("bob1", "bob"), 0);
    const std::int64_t self = engineDevice(alice);
    ASSERT_NE(self, 0);
    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "before the damage"}});
    ASSERT_TRUE(engineMessage("before the damage", mark));
    ASSERT_NO_FATAL_FAILURE(stopEngine());
    const std::filesystem::path file = stateFile(alice);
    const std::string good = accounts_test::readFile(file);
    const std::string magic = "OMEMO-SEALED-1\n";
    ASSERT_TRUE(good.starts_with(magic));
    ASSERT_GT(good.size(), magic.size() + 40);
    auto write = [&](const std::string& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    auto removeKey = [&] { ASSERT_TRUE(clearKeychainSecret("omemo:" + alice)); };
    std::string flipped = good;
    flipped[magic.size() + 20] = char(flipped[magic.size() + 20] ^ 0x01);
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string error;  // the error, or its start where a parser's words follow
    };
    const std::vector<Case> cases{
        {"magic and 11 bytes", [&] { write(magic + std::string(11, 'x')); }, "the OMEMO file is damaged"},
        {"zero bytes", [&] { write(""); }, "the OMEMO file is damaged"},
        {"one byte flipped", [&] { write(flipped); }, "cipher: message authentication failed"},
        {"bad JSON", [&] { write("{\"account\":{\"ik\""); }, "the OMEMO file is damaged"},
        {"no account", [&] { write(R"({"sessions":{},"trust":{},"seen":{},"own":true})"); }, "no OMEMO keys"},
        {"key removed from the keychain",
         [&] {
             write(good);
             removeKey();
         },
         "the OMEMO keys for this account are sealed with a key that is no longer in the keychain"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.damage());
        const std::string damaged = accounts_test::readFile(file);
        ASSERT_NO_FATAL_FAILURE(startAgain());
        ASSERT_TRUE(online(alice)) << engine->process().output();
        std::string error;
        for (int i = 0; i < 50 && error.empty(); ++i) {
            error = OmemoPeer::text(omemoInfo(alice), "error");
            if (error.empty()) std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(error.empty()) << json(omemoInfo(alice));
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        EXPECT_FALSE(omemoInfo(alice).contains("deviceId")) << json(omemoInfo(alice));
        bool logged = false;
        for (int i = 0; i < 50 && !logged; ++i) {
            logged = holds(activityLog(), "OMEMO: " + error);
            if (!logged) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(logged) << activityLog();
        const std::string body = "while damaged " + std::to_string(++round);
        mark = events->count();
        call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", body}});
        auto line = engineMessage("could not read", mark);
        ASSERT_TRUE(line) << engine->process().output();
        EXPECT_EQ(str(line->at("msg"), "body"), "[Encrypted message that this device could not read: " + error + "]");
        Json list = call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}});
        ASSERT_EQ(list.at("ids").as_array().size(), 1u) << json(list);
        EXPECT_EQ(list.at("ids").as_array()[0].as_int64(), self);
        ASSERT_NO_FATAL_FAILURE(stopEngine());
        EXPECT_EQ(accounts_test::readFile(file), damaged) << "the file was changed";
        write(good);
    }
}

// Device lists and bundles the engine must not take as they come: a device-list event from a
// full JID, a device listed twice, a bundle whose signature is wrong; and a chat with oneself,
// where every other own device gets one key.
TEST_F(OmemoAgainstPeer, ListsBundlesAndEventsTakenWithCare) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    const std::int64_t bob1 = device("bob1", "bob");
    const std::int64_t alice2 = device("alice2", "alice");
    ASSERT_NE(bob1, 0);
    ASSERT_NE(alice2, 0);
    const std::int64_t self = engineDevice(alice);
    ASSERT_NE(self, 0);
    auto keysFor = [](const Json& event, std::int64_t id) {
        const std::string element = OmemoPeer::text(event, "element");
        const std::string key = "rid=\"" + std::to_string(id) + "\"";
        std::size_t n = 0;
        for (auto at = element.find(key); at != std::string::npos; at = element.find(key, at + 1)) ++n;
        return n;
    };
    auto logText = [&] { return get("/api/encryption/log?account=" + alice).body; };

    // A device list "pushed" by bob's own device (from a full JID) is not taken.
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob1), "auto");  // the panel read bob's list just now
    std::size_t mark = events->count();
    call({{"cmd", "raw"}, {"device", "bob1"},
          {"xml", "<message to='alice@localhost' type='headline' id='forged'><event xmlns='http://jabber.org/protocol/pubsub#event'>"
                  "<items node='urn:xmpp:omemo:2:devices'><item id='current'><devices xmlns='urn:xmpp:omemo:2'><device id='" +
                      std::to_string(bob1) + "'/><device id='999'/></devices></item></items></event></message>"}});
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "after the forged list")).body, ok);
    auto got = peer->waitForEvent(OmemoPeer::message("bob1", "after the forged list"));
    ASSERT_TRUE(got) << peer->stderrText();
    EXPECT_EQ(keysFor(*got, 999), 0u) << OmemoPeer::text(*got, "element");
    EXPECT_FALSE(holds(logText(), "device 999")) << logText();
    EXPECT_FALSE(events->waitFor("omemo", [](const auto& d) { return str(d, "jid") == "bob@localhost"; }, 1s, mark));

    // bob's list names bob1 twice and a device 4242 whose bundle's signature is wrong.
    Json bundle = call({{"cmd", "bundle"}, {"device", "alice2"}, {"jid", "bob@localhost"}, {"id", bob1}});
    std::string bad = OmemoPeer::text(bundle, "xml");
    const auto spks = bad.find("spks");
    ASSERT_NE(spks, std::string::npos) << bad;
    const auto sigAt = bad.find('>', spks) + 1;
    bad[sigAt] = bad[sigAt] == 'A' ? 'B' : 'A';
    const std::string b1 = std::to_string(bob1);
    call({{"cmd", "raw"}, {"device", "bob1"},
          {"xml", "<iq type='set' id='badbundle'><pubsub xmlns='http://jabber.org/protocol/pubsub'><publish "
                  "node='urn:xmpp:omemo:2:bundles'><item id='4242'>" + bad + "</item></publish></pubsub></iq>"}});
    call({{"cmd", "raw"}, {"device", "bob1"},
          {"xml", "<iq type='set' id='twice'><pubsub xmlns='http://jabber.org/protocol/pubsub'><publish "
                  "node='urn:xmpp:omemo:2:devices'><item id='current'><devices xmlns='urn:xmpp:omemo:2'><device id='" + b1 +
                  "'/><device id='" + b1 + "'/><device id='4242'/></devices></item></publish></pubsub></iq>"}});
    Json list;
    for (int i = 0; i < 50; ++i) {
        list = call({{"cmd", "devices"}, {"device", "alice2"}, {"jid", "bob@localhost"}});
        if (holds(json(list), "4242")) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(holds(json(list), "4242")) << json(list);
    Json info = omemoInfo(alice, "bob@localhost");
    EXPECT_EQ(levelOf(alice, "bob@localhost", 4242), "") << json(info);
    peer->discardEvents();
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "one key each")).body, ok);
    got = peer->waitForEvent(OmemoPeer::message("bob1", "one key each"));
    ASSERT_TRUE(got) << peer->stderrText();
    EXPECT_EQ(keysFor(*got, bob1), 1u) << OmemoPeer::text(*got, "element");
    EXPECT_EQ(keysFor(*got, 4242), 0u) << OmemoPeer::text(*got, "element");
    EXPECT_TRUE(holds(logText(), "device 4242: ")) << logText();
    // The bad bundle made no trust record.
    EXPECT_EQ(post("/api/omemo/trust", boost::json::serialize(boost::json::object{
                                           {"account", alice}, {"jid", "bob@localhost"}, {"device", 4242}, {"level", "auto"}}))
                  .body,
              "{\"error\":\"that device has not been seen yet\"}\n");

    // A chat with oneself: alice2 gets one key, the engine none for itself.
    peer->discardEvents();
    ASSERT_EQ(post("/api/send", sendBody(alice, "alice@localhost", "a note to myself")).body, ok);
    // It comes twice, as itself and as a sent carbon, and the first read uses the message key.
    // Prosody leaves the carbon's inner message without a "to", so the peer has no recipient
    // to hold the envelope's against there.
    got = peer->waitForEvent(OmemoPeer::message("alice2", "a note to myself"));
    ASSERT_TRUE(got) << peer->stderrText();
    if (OmemoPeer::text(*got, "to").empty()) {
        EXPECT_EQ(OmemoPeer::text(*got, "error"), "the envelope names a different recipient") << json(*got);
    } else {
        EXPECT_EQ(OmemoPeer::text(*got, "error"), "") << json(*got);
    }
    EXPECT_EQ(keysFor(*got, alice2), 1u) << OmemoPeer::text(*got, "element");
    EXPECT_EQ(keysFor(*got, self), 0u) << OmemoPeer::text(*got, "element");
    // alice2 writes to the own JID first thing: the engine's follow-up reaches alice2 once.
    ASSERT_NE(device("alice3", "alice"), 0);
    mark = events->count();
    peer->discardEvents();
    call({{"cmd", "send"}, {"device", "alice3"}, {"to", "alice@localhost"}, {"body", "alice3 to herself"}});
    ASSERT_TRUE(engineMessage("alice3 to herself", mark)) << engine->process().output();
    auto empty = peer->waitForEvent([&](const Json& e) {
        return OmemoPeer::text(e, "event") == "message" && OmemoPeer::text(e, "device") == "alice3" &&
               e.contains("sid") && e.at("sid") == self;
    });
    ASSERT_TRUE(empty) << peer->stderrText();
    EXPECT_TRUE(empty->contains("empty") && empty->at("empty") == true) << json(*empty);
    EXPECT_EQ(OmemoPeer::text(*empty, "error"), "") << json(*empty);
    const std::string element = OmemoPeer::text(*empty, "element");
    EXPECT_EQ(element.find("<payload"), std::string::npos) << element;
    std::size_t groups = 0;
    for (auto at = element.find("<keys"); at != std::string::npos; at = element.find("<keys", at + 1)) ++groups;
    EXPECT_EQ(groups, 1u) << element;
}

// Keys go out only once saved; a key exchange bob repeats is checked for trust again; an
// edited account's new connection goes on with the open state; OMEMO turned off takes the
// device out of the list.
TEST_F(OmemoAgainstPeer, SavedBeforePublishedRepeatedExchangeEditAndRetire) {
    // The state opens (a new device) but cannot be written (a folder stands where its
    // temporary file goes): nothing is published.
    const std::string alice = "alicefixedid";
    const std::filesystem::path blocker = engine->dataDir() / "omemo" / (alice + ".json.tmp");
    std::filesystem::create_directories(blocker);
    {
        auto body = boost::json::parse(accountBody("alice")).as_object();
        body["omemo"] = true;
        body["id"] = alice;
        Reply r = post("/api/accounts", boost::json::serialize(body));
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(str(boost::json::parse(r.body), "id"), alice);
    }
    ASSERT_TRUE(online(alice)) << engine->process().output();
    const std::int64_t bob1 = device("bob1", "bob");
    ASSERT_NE(bob1, 0);
    bool told = false;
    for (int i = 0; i < 100 && !told; ++i) {
        told = holds(activityLog(), "OMEMO: could not publish keys: ");
        if (!told) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(told) << activityLog();
    // (Prosody refuses to read a node that was never made.)
    auto list = peer->call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}});
    EXPECT_TRUE(!list || list->at("ids").as_array().empty()) << json(*list);
    // Keys that were never saved are not shown either: they would be other keys at the next start.
    const Json unsaved = omemoInfo(alice);
    EXPECT_TRUE(unsaved.if_contains("keysPending") && unsaved.at("keysPending").as_bool()) << json(unsaved);
    EXPECT_FALSE(unsaved.contains("deviceId")) << json(unsaved);
    // Once the file can be written, the next login publishes.
    std::filesystem::remove(blocker);
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/accounts/" + alice + "/disconnect", "").body, ok);
    ASSERT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "id") == alice && str(d, "state") == "offline"; }, 20s, mark));

    // bob writes twice, the first time while alice is away: both are the same key exchange, the
    // first delivered late (no follow-up goes back). bob1 is set untrusted between the two.
    mark = events->count();
    ASSERT_EQ(post("/api/accounts/" + alice + "/connect", "").body, ok);
    ASSERT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "id") == alice && str(d, "state") == "online"; }, 30s, mark));
    const std::int64_t self = engineDevice(alice);
    ASSERT_NE(self, 0) << engine->process().output();
    EXPECT_EQ(omemoInfo(alice).at("deviceId").as_int64(), self);
    mark = events->count();
    ASSERT_EQ(post("/api/accounts/" + alice + "/disconnect", "").body, ok);
    ASSERT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "id") == alice && str(d, "state") == "offline"; }, 20s, mark));
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "first exchange"}});
    mark = events->count();
    peer->discardEvents();
    ASSERT_EQ(post("/api/accounts/" + alice + "/connect", "").body, ok);
    auto got = engineMessage("first exchange", mark, 30s);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_FALSE(holds(json(*got), "encWarn")) << json(*got);
    EXPECT_FALSE(peer->waitForEvent(OmemoPeer::message("bob1"), 2s)) << "a follow-up went back for a late message";
    ASSERT_EQ(post("/api/omemo/trust", boost::json::serialize(boost::json::object{
                                           {"account", alice}, {"jid", "bob@localhost"}, {"device", bob1}, {"level", "untrusted"}}))
                  .body,
              ok);
    mark = events->count();
    Json again = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "repeated exchange"}});
    EXPECT_TRUE(holds(json(again.at("keys")), "\"kex\":true")) << json(again);
    got = engineMessage("repeated exchange", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_EQ(str(got->at("msg"), "encWarn"), "this device is not trusted") << json(*got);
    ASSERT_EQ(post("/api/omemo/trust", boost::json::serialize(boost::json::object{
                                           {"account", alice}, {"jid", "bob@localhost"}, {"device", bob1}, {"level", "auto"}}))
                  .body,
              ok);

    // The account edited: a new connection, the same open state.
    auto edited = boost::json::parse(accountBody("alice")).as_object();
    edited["id"] = alice;
    edited["omemo"] = true;
    edited["nick"] = "Alice A.";
    mark = events->count();
    ASSERT_EQ(post("/api/accounts", boost::json::serialize(edited)).status, 200);
    ASSERT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "id") == alice && str(d, "state") == "online"; }, 30s, mark));
    EXPECT_EQ(omemoInfo(alice).at("deviceId").as_int64(), self);
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "after the edit"}});
    got = engineMessage("after the edit", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_FALSE(holds(json(*got), "encWarn")) << json(*got);
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "edited and sealed")).body, ok);
    auto read = peer->waitForEvent(OmemoPeer::message("bob1", "edited and sealed"));
    ASSERT_TRUE(read) << peer->stderrText();
    EXPECT_EQ(OmemoPeer::text(*read, "error"), "");

    // OMEMO turned off: the device leaves the list, and a message now reads as not turned on.
    edited["omemo"] = false;
    ASSERT_EQ(post("/api/accounts", boost::json::serialize(edited)).status, 200);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !listsID(call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}}), self);
        if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "the engine's device is still listed";
    EXPECT_TRUE(online(alice));
    mark = events->count();
    call({{"cmd", "raw"}, {"device", "bob1"}, {"xml", "<message to='alice@localhost' type='chat' id='late'>" +
                                                          OmemoPeer::text(again, "element") + "</message>"}});
    got = engineMessage("OMEMO is not turned on", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_EQ(str(got->at("msg"), "body"), "[An encrypted message arrived, but OMEMO is not turned on for this account]");
}

}  // namespace
}  // namespace velkin::enginetest
