// OMEMO 2 between the real velkin-server and an independent peer (python3-omemo with the
// twomemo backend, tests/support/omemo_peer.py) through a throwaway Prosody: the engine's keys
// as the peer reads them, messages both ways, and the encryption routes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/engine/prosody_engine.h"
#include "tests/support/omemo_peer.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::str;
using testsupport::OmemoPeer;
using Json = OmemoPeer::Json;

const std::string ok = "{\"ok\":true}\n";

bool listsID(const Json& answer, std::int64_t id) {
    const auto* ids = answer.if_contains("ids");
    if (ids == nullptr || !ids->is_array()) return false;
    for (const auto& each : ids->as_array()) {
        if (each.is_int64() && each.as_int64() == id) return true;
    }
    return false;
}

class OmemoAgainstPeer : public EngineAgainstProsody {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineAgainstProsody::SetUp());
        auto made = OmemoPeer::start(*server);
        ASSERT_TRUE(made) << made.error().message();
        peer = std::move(*made);
    }
    void TearDown() override {
        peer.reset();
        EngineAgainstProsody::TearDown();
    }

    Reply post(std::string_view path, std::string_view body) { return call("POST", path, "application/json", body); }
    Reply get(std::string_view path) { return call("GET", path, "", ""); }

    // alice's account in the engine with OMEMO on; its id.
    std::string addAlice() {
        auto body = boost::json::parse(accountBody("alice")).as_object();
        body["omemo"] = true;
        Reply r = post("/api/accounts", boost::json::serialize(body));
        EXPECT_EQ(r.status, 200) << r.body;
        return str(boost::json::parse(r.body), "id");
    }
    bool online(const std::string& id) {
        return events
            ->waitFor("account", [&](const auto& d) { return str(d, "id") == id && str(d, "state") == "online"; }, 30s)
            .has_value();
    }
    Json call(Json command) {
        auto answer = peer->call(std::move(command));
        EXPECT_TRUE(answer) << answer.error().message() << peer->stderrText();
        return answer ? *answer : Json{};
    }
    using EngineAgainstProsody::call;
    // The engine's device id once it is in alice's published list.
    std::int64_t engineDevice(const std::string& acct) {
        for (int i = 0; i < 100; ++i) {
            Reply info = get("/api/omemo?account=" + acct);
            auto v = boost::json::parse(info.body);
            if (v.is_object() && v.as_object().contains("deviceId")) {
                const std::int64_t id = v.at("deviceId").as_int64();
                Json list = call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}});
                if (listsID(list, id)) return id;
            }
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }

    std::unique_ptr<OmemoPeer> peer;
};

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

}  // namespace
}  // namespace velkin::enginetest
