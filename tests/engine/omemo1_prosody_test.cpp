// The original OMEMO between the real velkin-server and the OMEMO peer with the oldmemo
// backend (tests/support/omemo_peer.py) through a throwaway Prosody: the engine's legacy keys
// as the peer reads them, and their withdrawal.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>

#include <boost/json.hpp>

#include "platform/encoding.h"
#include "tests/engine/omemo_peer_rig.h"

namespace velkin::enginetest {
namespace {

class Omemo1AgainstPeer : public OmemoAgainstPeer {
protected:
    // A peer device with the given backends; its id.
    std::int64_t legacyDevice(const std::string& name, const std::string& user,
                              boost::json::array backends = {"oldmemo"}) {
        Json answer = call({{"cmd", "device"}, {"name", name}, {"jid", server->jid(user)}, {"password", user + "-pw"},
                            {"backends", std::move(backends)}});
        return answer.contains("id") ? answer.at("id").as_int64() : 0;
    }
    // The JID's legacy device list as `reader` reads it fresh.
    Json legacyList(const std::string& reader, const std::string& jid) {
        return call({{"cmd", "devices"}, {"device", reader}, {"jid", jid}, {"backend", "oldmemo"}});
    }
    // The engine's legacy device id once it is the only one in alice's legacy list.
    std::int64_t engineLegacyDevice(const std::string& reader) {
        for (int i = 0; i < 100; ++i) {
            auto list = peer->call({{"cmd", "devices"}, {"device", reader}, {"jid", "alice@localhost"}, {"backend", "oldmemo"}});
            if (list && list->contains("ids") && list->at("ids").as_array().size() == 1) {
                return list->at("ids").as_array()[0].as_int64();
            }
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }
    Json legacyBundle(const std::string& reader, const std::string& jid, std::int64_t id) {
        auto answer = peer->call({{"cmd", "bundle"}, {"device", reader}, {"jid", jid}, {"id", id}, {"backend", "oldmemo"}});
        return answer ? *answer : Json{{"error", answer.error().message()}};
    }
    // The prekey ids of a device's legacy bundle as `reader` fetches it.
    std::set<std::string> legacyPrekeys(const std::string& reader, const std::string& jid, std::int64_t id) {
        const std::string xml = OmemoPeer::text(legacyBundle(reader, jid, id), "xml");
        std::set<std::string> ids;
        static const std::regex pk(R"(<(?:\w+:)?preKeyPublic[^>]*\spreKeyId=['"](\d+)['"])");
        for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pk); it != std::sregex_iterator(); ++it)
            ids.insert((*it)[1].str());
        return ids;
    }
    // Waits until the device's legacy bundle no longer lists the same prekeys as `before`.
    bool untilRepublished(const std::string& reader, const std::string& jid, std::int64_t id,
                          const std::set<std::string>& before) {
        for (int i = 0; i < 100; ++i) {
            const auto now = legacyPrekeys(reader, jid, id);
            if (!now.empty() && now != before) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The first message event of `device` whose sender device is `sid`.
    std::optional<Json> fromDevice(const std::string& device, std::int64_t sid) {
        return peer->waitForEvent([&](const Json& e) {
            return OmemoPeer::text(e, "event") == "message" && OmemoPeer::text(e, "device") == device &&
                   e.contains("sid") && e.at("sid") == sid;
        });
    }
    std::filesystem::path legacyFile(const std::string& acct) { return dataDir() / "omemo1" / (acct + ".json"); }
    // Waits until `pred` holds for alice's legacy list as bob1 reads it.
    bool untilLegacyList(const std::function<bool(const Json&)>& pred) {
        for (int i = 0; i < 100; ++i) {
            if (pred(legacyList("bob1", "alice@localhost"))) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

// The engine's legacy list entry and bundle as the oldmemo peer reads them (the bundle parsed
// against its schema), the entry put back when another own device drops it, and everything
// withdrawn from both OMEMO generations when the account turns OMEMO off.
TEST_F(Omemo1AgainstPeer, KeysPublishedPutBackAndWithdrawn) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(legacyDevice("bob1", "bob"), 0);
    const std::int64_t self = engineLegacyDevice("bob1");
    ASSERT_NE(self, 0) << engine->process().output();
    const std::int64_t self2 = engineDevice(alice);
    ASSERT_NE(self2, 0);

    Json list = legacyList("bob1", "alice@localhost");
    ASSERT_EQ(list.at("items").as_array().size(), 1u) << json(list);
    EXPECT_EQ(str(list.at("items").as_array()[0], "id"), "current");
    Json bundle = legacyBundle("bob1", "alice@localhost", self);
    ASSERT_TRUE(bundle.contains("ik")) << json(bundle);
    EXPECT_EQ(bundle.at("prekeys").as_int64(), 100) << json(bundle);

    // alice2, another legacy device of alice's, joins the list and then drops the engine from
    // it: the engine puts itself back after the others.
    const std::int64_t alice2 = legacyDevice("alice2", "alice");
    ASSERT_NE(alice2, 0);
    ASSERT_TRUE(untilLegacyList([&](const Json& l) { return listsID(l, alice2) && listsID(l, self); }));
    call({{"cmd", "drop"}, {"device", "alice2"}, {"id", self}, {"backend", "oldmemo"}});
    EXPECT_TRUE(untilLegacyList([&](const Json& l) { return listsID(l, alice2) && listsID(l, self); }))
        << "the engine did not put its device back: " << json(legacyList("bob1", "alice@localhost"));

    // OMEMO off: this device leaves both lists, both bundles go, alice2 stays listed.
    auto edited = boost::json::parse(accountBody("alice")).as_object();
    edited["id"] = alice;
    edited["omemo"] = false;
    ASSERT_EQ(post("/api/accounts", boost::json::serialize(edited)).status, 200);
    EXPECT_TRUE(untilLegacyList([&](const Json& l) { return !listsID(l, self) && listsID(l, alice2); }))
        << json(legacyList("bob1", "alice@localhost"));
    EXPECT_FALSE(listsID(call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}}), self2));
    EXPECT_FALSE(legacyBundle("bob1", "alice@localhost", self).contains("ik")) << "the legacy bundle is still there";
    auto omemo2Bundle = peer->call({{"cmd", "bundle"}, {"device", "bob1"}, {"jid", "alice@localhost"}, {"id", self2}});
    EXPECT_FALSE(omemo2Bundle && omemo2Bundle->contains("ik")) << "the OMEMO 2 bundle is still there";
}

// Messages both ways with bob's legacy device and alice2, a legacy device on alice's own
// account: bob's key exchange accepted, answered with a key-transport message and a bundle
// without the prekey used; the engine's messages read by bob and, as a carbon, by alice2;
// alice2's own messages shown as sent by the account.
TEST_F(Omemo1AgainstPeer, MessagesBothWaysWithKeyTransportAndOwnSecondDevice) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(legacyDevice("bob1", "bob"), 0);
    const std::int64_t self = engineLegacyDevice("bob1");
    ASSERT_NE(self, 0) << engine->process().output();
    const std::int64_t alice2 = legacyDevice("alice2", "alice");
    ASSERT_NE(alice2, 0);
    ASSERT_TRUE(untilLegacyList([&](const Json& l) { return listsID(l, alice2) && listsID(l, self); }));
    ASSERT_NO_FATAL_FAILURE(subscribeBoth(alice, "bob"));
    const std::set<std::string> engineBefore = legacyPrekeys("bob1", "alice@localhost", self);
    const std::set<std::string> alice2Before = legacyPrekeys("bob1", "alice@localhost", alice2);
    ASSERT_EQ(engineBefore.size(), 100u);

    // bob writes first: a key exchange to the engine and to alice2.
    std::size_t mark = events->count();
    Json sent = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "hello alice, old style"}});
    EXPECT_EQ(OmemoPeer::text(sent, "backend"), "oldmemo") << json(sent);
    auto got = engineMessage("hello alice, old style", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_TRUE(holds(json(*got), R"("encProto":"omemo1","enc":true)")) << json(*got);
    EXPECT_FALSE(holds(json(*got), "encWarn")) << json(*got);
    auto transport = fromDevice("bob1", self);
    ASSERT_TRUE(transport) << "bob1 saw no key-transport message" << peer->stderrText();
    EXPECT_EQ(OmemoPeer::text(*transport, "error"), "") << json(*transport);
    EXPECT_TRUE(transport->contains("empty") && transport->at("empty") == true) << json(*transport);
    EXPECT_FALSE(holds(OmemoPeer::text(*transport, "raw"), "<payload")) << json(*transport);
    ASSERT_TRUE(untilRepublished("bob1", "alice@localhost", self, engineBefore)) << "the prekey used is still published";
    const std::set<std::string> engineAfter = legacyPrekeys("bob1", "alice@localhost", self);
    std::vector<std::string> gone;
    std::set_difference(engineBefore.begin(), engineBefore.end(), engineAfter.begin(), engineAfter.end(),
                        std::back_inserter(gone));
    EXPECT_EQ(gone.size(), 1u);
    // alice2 used up a prekey of its own for bob's message: the engine may start its session
    // with alice2 only from the bundle published after that.
    ASSERT_TRUE(untilRepublished("bob1", "alice@localhost", alice2, alice2Before));

    // The engine writes: bob reads it, alice2 reads the sent carbon.
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "hello bob, old style")).body, ok);
    auto reply = peer->waitForEvent(OmemoPeer::message("bob1", "hello bob, old style"));
    ASSERT_TRUE(reply) << peer->stderrText() << get("/api/encryption/log?account=" + alice).body;
    EXPECT_EQ(OmemoPeer::text(*reply, "error"), "") << json(*reply);
    EXPECT_EQ(OmemoPeer::text(*reply, "backend"), "oldmemo");
    auto carbon = peer->waitForEvent(OmemoPeer::message("alice2", "hello bob, old style"));
    ASSERT_TRUE(carbon) << peer->stderrText() << get("/api/encryption/log?account=" + alice).body;
    EXPECT_EQ(OmemoPeer::text(*carbon, "carbon"), "sent");
    EXPECT_EQ(OmemoPeer::text(*carbon, "error"), "") << json(*carbon);

    // alice2 writes to bob: the engine shows the carbon as its own message.
    mark = events->count();
    call({{"cmd", "send"}, {"device", "alice2"}, {"to", "bob@localhost"}, {"body", "from my other old device"}});
    got = engineMessage("from my other old device", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_TRUE(holds(json(*got), R"("out":true)")) << json(*got);
    EXPECT_TRUE(holds(json(*got), R"("encProto":"omemo1","enc":true)")) << json(*got);

    // bob's second message rides the session the first one started.
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "and again"}});
    got = engineMessage("and again", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_TRUE(holds(json(*got), R"("encProto":"omemo1","enc":true)")) << json(*got);
    const std::string log = get("/api/encryption/log?account=" + alice).body;
    EXPECT_TRUE(holds(log, R"("dir":"recv","proto":"omemo1","jid":"bob@localhost","status":"ok","text":"decrypted")"))
        << log;
}

// What this device sent over the original OMEMO reads again from the archive after a restart
// without saved history, from the texts it kept; one whose text isn't kept shows a neutral line.
// bob's messages, the key exchange first, read from the texts read live.
TEST_F(Omemo1AgainstPeer, OwnMessagesReadFromTheArchiveAfterARestart) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(legacyDevice("bob1", "bob"), 0);
    ASSERT_NE(engineLegacyDevice("bob1"), 0) << engine->process().output();
    ASSERT_NO_FATAL_FAILURE(subscribeBoth(alice, "bob"));
    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "bob starts, old style"}});
    ASSERT_TRUE(engineMessage("bob starts, old style", mark));
    for (const char* body : {"my old-style words", "old words not kept"}) {
        mark = events->count();
        ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", body)).body, ok);
        auto echo = engineMessage(body, mark);
        ASSERT_TRUE(echo);
        EXPECT_TRUE(holds(json(*echo), R"("encProto":"omemo1","enc":true)")) << json(*echo);
        ASSERT_TRUE(peer->waitForEvent(OmemoPeer::message("bob1", body)));
    }
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "bob again, old style"}});
    ASSERT_TRUE(engineMessage("bob again, old style", mark));

    expectChatAfterRestart(alice, legacyFile(alice), "old words not kept", "my old-style words",
                           {{"bob starts, old style", 1}, {"bob again, old style", 1}, {"my old-style words", 1},
                            {R"("out":true)", 2}});
}

// The send chain across both generations: carol has both and gets one message with an element
// of each, marked as OMEMO 2; bob has only the original OMEMO, which carries plain text alone,
// so a correction is refused where the chat requires OMEMO and goes out plain, logged twice,
// where it doesn't.
TEST_F(Omemo1AgainstPeer, BothGenerationsInOneMessageAndCorrectionsToTheOriginalOnly) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(legacyDevice("bob1", "bob"), 0);
    ASSERT_NE(legacyDevice("carol1", "carol", {"twomemo", "oldmemo"}), 0);
    ASSERT_NE(engineLegacyDevice("bob1"), 0) << engine->process().output();
    ASSERT_NE(engineDevice(alice), 0);

    ASSERT_EQ(post("/api/send", sendBody(alice, "carol@localhost", "to both of carol's")).body, ok);
    auto toCarol = peer->waitForEvent(OmemoPeer::message("carol1", "to both of carol's"));
    ASSERT_TRUE(toCarol) << peer->stderrText() << get("/api/encryption/log?account=" + alice).body;
    EXPECT_EQ(OmemoPeer::text(*toCarol, "error"), "") << json(*toCarol);
    EXPECT_EQ(json(toCarol->at("backends")), R"(["twomemo","oldmemo"])") << json(*toCarol);
    const std::string stanza = OmemoPeer::text(*toCarol, "raw");
    static const std::regex eme(R"(<encryption[^>]*namespace=['"]urn:xmpp:omemo:2['"])");
    EXPECT_TRUE(std::regex_search(stanza, eme)) << stanza;
    EXPECT_FALSE(holds(stanza, "namespace=\"eu.siacs") || holds(stanza, "namespace='eu.siacs")) << stanza;

    auto setMode = [&](const std::string& mode) {
        return post("/api/omemo/mode", boost::json::serialize(boost::json::object{
                                           {"account", alice}, {"jid", "bob@localhost"}, {"mode", mode}}));
    };
    auto edit = [&](const std::string& uid, const std::string& body) {
        return post("/api/msg/action", boost::json::serialize(boost::json::object{
                                           {"account", alice}, {"jid", "bob@localhost"}, {"action", "edit"},
                                           {"uid", uid}, {"body", body}}));
    };
    ASSERT_EQ(setMode("omemo").body, ok);
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "to be corrected")).body, ok);
    auto echo = engineMessage("to be corrected", mark);
    ASSERT_TRUE(echo);
    EXPECT_TRUE(holds(json(*echo), R"("encProto":"omemo1","enc":true)")) << json(*echo);
    const std::string uid = str(echo->at("msg"), "uid");
    auto first = peer->waitForEvent(OmemoPeer::message("bob1", "to be corrected"));
    ASSERT_TRUE(first) << peer->stderrText();
    EXPECT_EQ(OmemoPeer::text(*first, "error"), "");

    Reply refused = edit(uid, "corrected, sealed?");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(holds(refused.body, "the original OMEMO can only carry plain text")) << refused.body;
    EXPECT_FALSE(peer->waitForEvent(OmemoPeer::message("bob1", "corrected, sealed?"), 2s)) << "the correction went out";

    ASSERT_EQ(setMode("").body, ok);
    ASSERT_EQ(edit(uid, "corrected in the clear").body, ok);
    auto plain = peer->waitForEvent(OmemoPeer::message("bob1", "corrected in the clear"));
    ASSERT_TRUE(plain) << peer->stderrText();
    EXPECT_EQ(plain->at("encrypted"), false);
    EXPECT_TRUE(holds(OmemoPeer::text(*plain, "raw"), "urn:xmpp:message-correct:0")) << json(*plain);
    const std::string log = get("/api/encryption/log?account=" + alice).body;
    EXPECT_TRUE(holds(log, "sent WITHOUT encryption: the original OMEMO can only carry plain text")) << log;
    bool logged = false;
    for (int i = 0; i < 50 && !logged; ++i) {
        logged = holds(activityLog(), "without encryption: the original OMEMO can only carry plain text");
        if (!logged) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(logged) << activityLog();
}

// Keys that can't be saved are not published (the activity log says why); a key exchange that
// arrives late gets a fresh bundle but no answer, and the same exchange repeated reads with the
// session it made, warned about once bob1 is untrusted; an element replayed by another sender
// is not shown as bob's; the panel lists the legacy devices with their trust, which the trust
// route changes.
TEST_F(Omemo1AgainstPeer, SavedBeforePublishedLateAndRepeatedExchangesPanelAndTrust) {
    const std::string alice = "alicefixedid";
    const std::filesystem::path blocker = engine->dataDir() / "omemo1" / (alice + ".json.tmp");
    std::filesystem::create_directories(blocker);
    {
        auto body = boost::json::parse(accountBody("alice")).as_object();
        body["omemo"] = true;
        body["id"] = alice;
        ASSERT_EQ(post("/api/accounts", boost::json::serialize(body)).status, 200);
    }
    ASSERT_TRUE(online(alice)) << engine->process().output();
    const std::int64_t bob1 = legacyDevice("bob1", "bob");
    ASSERT_NE(bob1, 0);
    ASSERT_NE(legacyDevice("carol1", "carol"), 0);
    bool told = false;
    for (int i = 0; i < 100 && !told; ++i) {
        told = holds(activityLog(), "OMEMO: could not publish the keys of the original OMEMO: ");
        if (!told) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(told) << activityLog();
    auto unpublished = peer->call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}, {"backend", "oldmemo"}});
    EXPECT_TRUE(!unpublished || unpublished->at("ids").as_array().empty()) << json(*unpublished);

    // Writable again: the next login publishes. bob writes while alice is away.
    std::filesystem::remove(blocker);
    auto reconnect = [&] {
        std::size_t mark = events->count();
        ASSERT_EQ(post("/api/accounts/" + alice + "/disconnect", "").body, ok);
        ASSERT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "id") == alice && str(d, "state") == "offline"; }, 20s, mark));
        mark = events->count();
        ASSERT_EQ(post("/api/accounts/" + alice + "/connect", "").body, ok);
        ASSERT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "id") == alice && str(d, "state") == "online"; }, 30s, mark));
    };
    ASSERT_NO_FATAL_FAILURE(reconnect());
    const std::int64_t self = engineLegacyDevice("bob1");
    ASSERT_NE(self, 0) << engine->process().output();
    const std::set<std::string> before = legacyPrekeys("bob1", "alice@localhost", self);
    std::size_t mark = events->count();
    ASSERT_EQ(post("/api/accounts/" + alice + "/disconnect", "").body, ok);
    ASSERT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "id") == alice && str(d, "state") == "offline"; }, 20s, mark));
    Json first = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "late exchange"}});
    mark = events->count();
    peer->discardEvents();
    ASSERT_EQ(post("/api/accounts/" + alice + "/connect", "").body, ok);
    auto got = engineMessage("late exchange", mark, 30s);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_TRUE(holds(json(*got), R"("encProto":"omemo1","enc":true)")) << json(*got);
    EXPECT_TRUE(untilRepublished("bob1", "alice@localhost", self, before)) << "no fresh bundle after the exchange";
    EXPECT_FALSE(peer->waitForEvent(OmemoPeer::message("bob1"), 2s)) << "a key transport went back for a late message";

    // The panel: this device first-hand, bob's as first used.
    Json own = omemoInfo(alice);
    EXPECT_EQ(own.at("deviceId1").as_int64(), self) << json(own);
    const std::string fp1 = str(boost::json::value(own), "fp1");
    EXPECT_EQ(fp1.size(), 71u) << fp1;  // 64 hex digits in groups of 8
    EXPECT_TRUE(holds(json(own), R"({"id":)" + std::to_string(self) + R"(,"proto":"omemo1","fp":")" + fp1 +
                                     R"(","level":"verified","own":true,"this":true})"))
        << json(own);
    Json ofBob = omemoInfo(alice, "bob@localhost");
    EXPECT_TRUE(ofBob.at("supported").as_bool()) << json(ofBob);
    EXPECT_TRUE(holds(json(ofBob), R"({"id":)" + std::to_string(bob1) + R"(,"proto":"omemo1","fp":")")) << json(ofBob);
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob1), "auto");
    auto trust = [&](std::int64_t device, const std::string& level) {
        return post("/api/omemo/trust", boost::json::serialize(boost::json::object{
                                            {"account", alice}, {"jid", "bob@localhost"}, {"device", device},
                                            {"level", level}, {"proto", "omemo1"}}));
    };
    Reply unseen = trust(424242, "verified");
    EXPECT_EQ(unseen.status, 400);
    EXPECT_EQ(unseen.body, "{\"error\":\"that device has not been seen yet\"}\n");
    ASSERT_EQ(trust(bob1, "untrusted").body, ok);
    EXPECT_EQ(levelOf(alice, "bob@localhost", bob1), "untrusted");

    // bob repeats the exchange (nothing answered it): read with the session it made, warned.
    mark = events->count();
    Json again = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "repeated exchange"}});
    EXPECT_TRUE(holds(json(again.at("keys")), "\"kex\":true")) << json(again);
    got = engineMessage("repeated exchange", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_EQ(str(got->at("msg"), "encWarn"), "this device is not trusted") << json(*got);

    // carol sends bob's element as her own: not shown as the text bob sent.
    mark = events->count();
    call({{"cmd", "raw"}, {"device", "carol1"}, {"xml", "<message to='alice@localhost' type='chat' id='replayed'>" +
                                                           OmemoPeer::text(first, "element") + "</message>"}});
    got = engineMessage("could not read", mark);
    ASSERT_TRUE(got) << engine->process().output();
    // (the element is bob's key exchange, whose prekey is used up by now)
    EXPECT_EQ(str(got->at("msg"), "body"),
              "[Encrypted message that this device could not read: omemo1: the one-time prekey this message used is "
              "gone]");
    EXPECT_EQ(messagesHolding("late exchange"), 1u);
}

// Elements that can't be read each become a chat line with the reason, and leave the session
// with bob as it was: his next message reads.
TEST_F(Omemo1AgainstPeer, UnreadableElementsAreChatLinesAndChangeNothing) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(legacyDevice("bob1", "bob"), 0);
    const std::int64_t self = engineLegacyDevice("bob1");
    ASSERT_NE(self, 0);
    ASSERT_NO_FATAL_FAILURE(subscribeBoth(alice, "bob"));
    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "the exchange"}});
    ASSERT_TRUE(engineMessage("the exchange", mark));
    ASSERT_TRUE(fromDevice("bob1", self)) << "no key transport came back";
    mark = events->count();
    Json plain = call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "a plain one"}});
    ASSERT_TRUE(engineMessage("a plain one", mark));
    const std::string element = OmemoPeer::text(plain, "element");
    ASSERT_FALSE(holds(element, "prekey")) << element;

    // bob's element with the key for this device changed byte-wise.
    auto withKey = [&](const std::function<void(Bytes&)>& change) {
        const std::regex key("(<key[^>]*rid=['\"]" + std::to_string(self) + ")(['\"][^>]*>)([^<]+)(</key>)");
        std::smatch m;
        if (!std::regex_search(element, m, key)) return std::string("no key for this device in ") + element;
        Bytes blob = base64Decode(m[3].str()).value_or(Bytes{});
        change(blob);
        return m.prefix().str() + m[1].str() + m[2].str() + base64Encode(blob) + m[4].str() + m.suffix().str();
    };
    const std::string ns = "xmlns='eu.siacs.conversations.axolotl'";
    const std::string id = std::to_string(self);
    struct Case {
        std::string name, element, reason;  // an empty reason: any
    };
    const std::vector<Case> cases{
        {"no header", "<encrypted " + ns + "><payload>AAAA</payload></encrypted>", "malformed"},
        {"no sid", "<encrypted " + ns + "><header><key rid='" + id + "'>AAAA</key><iv>AAAA</iv></header></encrypted>",
         "malformed"},
        {"a sid that is no number",
         "<encrypted " + ns + "><header sid='12a'><key rid='" + id + "'>AAAA</key><iv>AAAA</iv></header><payload>AAAA</payload></encrypted>",
         "malformed"},
        {"a rid that is no number",
         "<encrypted " + ns + "><header sid='5'><key rid='x'>AAAA</key><iv>AAAA</iv></header><payload>AAAA</payload></encrypted>",
         "malformed"},
        {"not for this device",
         "<encrypted " + ns + "><header sid='5'><key rid='1'>AAAA</key><iv>AAAA</iv></header><payload>AAAA</payload></encrypted>",
         "it was not encrypted for this device"},
        {"a key exchange that is none",
         "<encrypted " + ns + "><header sid='5'><key rid='" + id + "' prekey='true'>AAAA</key><iv>AAAA</iv></header><payload>AAAA</payload></encrypted>",
         "bad key exchange"},
        {"a device without a session",
         "<encrypted " + ns + "><header sid='5'><key rid='" + id + "'>AAAA</key><iv>AAAA</iv></header><payload>AAAA</payload></encrypted>",
         "no session with that device yet"},
        {"a wrong version", withKey([](Bytes& b) { b[0] = 0x23; }), "omemo1: malformed message"},
        {"a bad MAC", withKey([](Bytes& b) { b.back() ^= 1; }), ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mark = events->count();
        const std::string xml = "<message to='alice@localhost' type='chat' id='bad" + std::to_string(++n) + "'>" +
                                c.element + "</message>";
        call({{"cmd", "raw"}, {"device", "bob1"}, {"xml", xml}});
        auto got = engineMessage("could not read", mark);
        ASSERT_TRUE(got) << engine->process().output();
        const std::string body = str(got->at("msg"), "body");
        const std::string start = "[Encrypted message that this device could not read: ";
        if (c.reason.empty()) {
            EXPECT_TRUE(body.starts_with(start) && body.size() > start.size() + 1) << body;
        } else {
            EXPECT_EQ(body, start + c.reason + "]");
        }
    }
    mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "still readable"}});
    auto got = engineMessage("still readable", mark);
    ASSERT_TRUE(got) << engine->process().output();
    EXPECT_FALSE(holds(json(*got), "encWarn")) << json(*got);
    const std::string log = get("/api/encryption/log?account=" + alice).body;
    EXPECT_TRUE(holds(log, R"("dir":"recv","proto":"omemo1","jid":"bob@localhost","status":"fail")")) << log;
}

// What the engine must not take as it comes: a legacy list "pushed" from a full JID, a device
// listed twice, a bundle whose signature is wrong (no trust is decided on it, no key sent).
TEST_F(Omemo1AgainstPeer, ListsBundlesAndEventsTakenWithCare) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    const std::int64_t bob1 = legacyDevice("bob1", "bob");
    ASSERT_NE(bob1, 0);
    ASSERT_NE(engineLegacyDevice("bob1"), 0);
    ASSERT_NE(legacyDevice("alice2", "alice"), 0);
    const std::string b1 = std::to_string(bob1);
    auto keysFor = [](const Json& event, const std::string& id) {
        const std::string element = OmemoPeer::text(event, "element");
        const std::string key = "rid=\"" + id + "\"";
        std::size_t n = 0;
        for (auto at = element.find(key); at != std::string::npos; at = element.find(key, at + 1)) ++n;
        return n;
    };
    auto logText = [&] { return get("/api/encryption/log?account=" + alice).body; };
    const std::string open =
        "<publish-options><x xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE' type='hidden'><value>"
        "http://jabber.org/protocol/pubsub#publish-options</value></field><field var='pubsub#access_model'><value>open"
        "</value></field></x></publish-options>";

    EXPECT_EQ(levelOf(alice, "bob@localhost", bob1), "auto");
    call({{"cmd", "raw"}, {"device", "bob1"},
          {"xml", "<message to='alice@localhost' type='headline' id='forged'><event xmlns='http://jabber.org/protocol/pubsub#event'>"
                  "<items node='eu.siacs.conversations.axolotl.devicelist'><item id='current'><list "
                  "xmlns='eu.siacs.conversations.axolotl'><device id='" + b1 + "'/><device id='999'/></list></item></items>"
                  "</event></message>"}});
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "after the forged list")).body, ok);
    auto got = peer->waitForEvent(OmemoPeer::message("bob1", "after the forged list"));
    ASSERT_TRUE(got) << peer->stderrText();
    EXPECT_EQ(keysFor(*got, "999"), 0u) << OmemoPeer::text(*got, "element");
    EXPECT_FALSE(holds(logText(), "device 999")) << logText();

    // bob's list names bob1 twice and a device 4242 whose bundle's signature is wrong.
    std::string bad = OmemoPeer::text(legacyBundle("alice2", "bob@localhost", bob1), "xml");
    const auto sig = bad.find("signedPreKeySignature");
    ASSERT_NE(sig, std::string::npos) << bad;
    const auto sigAt = bad.find('>', sig) + 1;
    bad[sigAt] = bad[sigAt] == 'A' ? 'B' : 'A';
    call({{"cmd", "raw"}, {"device", "bob1"},
          {"xml", "<iq type='set' id='badbundle'><pubsub xmlns='http://jabber.org/protocol/pubsub'><publish "
                  "node='eu.siacs.conversations.axolotl.bundles:4242'><item id='current'>" + bad + "</item></publish>" +
                  open + "</pubsub></iq>"}});
    call({{"cmd", "raw"}, {"device", "bob1"},
          {"xml", "<iq type='set' id='twice'><pubsub xmlns='http://jabber.org/protocol/pubsub'><publish "
                  "node='eu.siacs.conversations.axolotl.devicelist'><item id='current'><list "
                  "xmlns='eu.siacs.conversations.axolotl'><device id='" + b1 + "'/><device id='" + b1 +
                  "'/><device id='4242'/></list></item></publish></pubsub></iq>"}});
    Json list;
    for (int i = 0; i < 50; ++i) {
        list = legacyList("alice2", "bob@localhost");
        if (holds(json(list), "4242")) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(holds(json(list), "4242")) << json(list);
    EXPECT_EQ(levelOf(alice, "bob@localhost", 4242), "") << json(omemoInfo(alice, "bob@localhost"));
    peer->discardEvents();
    ASSERT_EQ(post("/api/send", sendBody(alice, "bob@localhost", "one key each")).body, ok);
    got = peer->waitForEvent(OmemoPeer::message("bob1", "one key each"));
    ASSERT_TRUE(got) << peer->stderrText();
    EXPECT_EQ(keysFor(*got, b1), 1u) << OmemoPeer::text(*got, "element");
    EXPECT_EQ(keysFor(*got, "4242"), 0u) << OmemoPeer::text(*got, "element");
    EXPECT_TRUE(holds(logText(), "device 4242: omemo1: the signed prekey of this device is not signed by its identity key"))
        << logText();
    EXPECT_EQ(post("/api/omemo/trust", boost::json::serialize(boost::json::object{
                                           {"account", alice}, {"jid", "bob@localhost"}, {"device", 4242},
                                           {"level", "auto"}, {"proto", "omemo1"}}))
                  .body,
              "{\"error\":\"that device has not been seen yet\"}\n");
}

// The same binary inside tests/support/keychain-session (a private D-Bus session with a
// throwaway keyring), so the state files are sealed and the key outlives each run.
class Omemo1AcrossRestarts : public Omemo1AgainstPeer {
protected:
    void SetUp() override {
        const std::string bus = keychainBus();
        if (bus.empty()) GTEST_SKIP() << "needs tests/support/keychain-session";
        EngineRun run;
        run.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
        ASSERT_NO_FATAL_FAILURE(startAll(std::move(run)));
    }
};

// The legacy file is sealed behind its 16-byte magic under the key the OMEMO 2 file uses; it
// survives kills while messages stream in; a damaged file, or the key gone from the keychain,
// is named in the activity log and in every message it can't read, never replaced, and no new
// device is published.
TEST_F(Omemo1AcrossRestarts, SealedKilledAndDamagedLegacyFile) {
    const std::string alice = addAlice();
    ASSERT_TRUE(online(alice)) << engine->process().output();
    ASSERT_NE(legacyDevice("bob1", "bob"), 0);
    const std::int64_t self = engineLegacyDevice("bob1");
    ASSERT_NE(self, 0);
    ASSERT_NE(engineDevice(alice), 0);
    const std::string magic = "OMEMO1-SEALED-1\n";
    ASSERT_EQ(magic.size(), 16u);
    EXPECT_TRUE(accounts_test::readFile(legacyFile(alice)).starts_with(magic));
    EXPECT_TRUE(accounts_test::readFile(stateFile(alice)).starts_with("OMEMO-SEALED-1\n"));
    const std::string fp1 = str(boost::json::value(omemoInfo(alice)), "fp1");
    std::size_t mark = events->count();
    call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "before any kill"}});
    ASSERT_TRUE(engineMessage("before any kill", mark));

    int n = 0;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        for (int i = 0; i < 3; ++i)
            call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "stream " + std::to_string(++n)}});
        ASSERT_NO_FATAL_FAILURE(stopEngine(Stop::kill));
        call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", "stream " + std::to_string(++n)}});
        ASSERT_NO_FATAL_FAILURE(startAgain());
        ASSERT_TRUE(online(alice)) << engine->process().output();
        Json info = omemoInfo(alice);
        EXPECT_EQ(info.at("deviceId1").as_int64(), self) << json(info);
        EXPECT_EQ(str(boost::json::value(info), "fp1"), fp1);
        const std::string next = "after kill " + std::to_string(round);
        call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", next}});
        auto got = engineMessage(next, 0, 30s);
        ASSERT_TRUE(got) << engine->process().output();
        EXPECT_EQ(str(got->at("msg"), "body"), next);
    }
    ASSERT_NO_FATAL_FAILURE(stopEngine());

    const std::filesystem::path file = legacyFile(alice);
    const std::string good = accounts_test::readFile(file);
    ASSERT_GT(good.size(), magic.size() + 40);
    auto write = [&](const std::string& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    std::string flipped = good;
    flipped[magic.size() + 20] = char(flipped[magic.size() + 20] ^ 0x01);
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string error;  // the error, or its start where a parser's words follow
    };
    const std::vector<Case> cases{
        {"magic and 11 bytes", [&] { write(magic + std::string(11, 'x')); }, "the OMEMO file is damaged"},
        {"one byte flipped", [&] { write(flipped); }, "cipher: message authentication failed"},
        {"bad JSON", [&] { write("{\"account\":{\"ik\""); }, "the OMEMO file is damaged"},
        {"no account", [&] { write(R"({"sessions":{},"trust":{},"seen":{},"own":true})"); }, "no OMEMO keys"},
        // last: the key stays gone
        {"key removed from the keychain",
         [&] {
             write(good);
             ASSERT_TRUE(clearKeychainSecret("omemo:" + alice));
         },
         "the OMEMO keys for this account are sealed with a key that is no longer in the keychain"},
    };
    const std::string told = "OMEMO: the keys of the original OMEMO could not be opened: ";
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.damage());
        const std::string damaged = accounts_test::readFile(file);
        const std::size_t before = activityLog().size();
        ASSERT_NO_FATAL_FAILURE(startAgain());
        ASSERT_TRUE(online(alice)) << engine->process().output();
        std::string line;
        for (int i = 0; i < 50 && line.empty(); ++i) {
            const std::string log = activityLog().substr(before);
            if (auto at = log.find(told + c.error); at != std::string::npos) line = log.substr(at + told.size());
            if (line.empty()) std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(line.empty()) << activityLog();
        EXPECT_FALSE(omemoInfo(alice).contains("deviceId1")) << json(omemoInfo(alice));
        const std::string body = "while damaged " + std::to_string(++round);
        std::size_t mark = events->count();
        call({{"cmd", "send"}, {"device", "bob1"}, {"to", "alice@localhost"}, {"body", body}});
        auto got = engineMessage("could not read", mark);
        ASSERT_TRUE(got) << engine->process().output();
        EXPECT_TRUE(str(got->at("msg"), "body").starts_with("[Encrypted message that this device could not read: " + c.error))
            << str(got->at("msg"), "body");
        Json list = legacyList("bob1", "alice@localhost");
        ASSERT_EQ(list.at("ids").as_array().size(), 1u) << json(list);
        EXPECT_EQ(list.at("ids").as_array()[0].as_int64(), self);
        ASSERT_NO_FATAL_FAILURE(stopEngine());
        EXPECT_EQ(accounts_test::readFile(file), damaged) << "the file was changed";
        write(good);
    }
}

}  // namespace
}  // namespace velkin::enginetest
