// The original OMEMO between the real velkin-server and the OMEMO peer with the oldmemo
// backend (tests/support/omemo_peer.py) through a throwaway Prosody: the engine's legacy keys
// as the peer reads them, and their withdrawal.
#include <gtest/gtest.h>

#include <boost/json.hpp>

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

}  // namespace
}  // namespace velkin::enginetest
