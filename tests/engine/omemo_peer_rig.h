// The rig of the OMEMO suites: the shared rig (tests/engine/peer_rig.h) with the OMEMO peer
// (tests/support/omemo_peer.py), and what the OMEMO tests ask of it (alice's account,
// subscriptions, the engine's device, messages on both sides).
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "tests/engine/peer_rig.h"
#include "tests/engine/prosody_engine.h"
#include "tests/support/omemo_peer.h"

namespace velkin::enginetest {

using namespace std::chrono_literals;
using accounts_test::str;
using testsupport::OmemoPeer;
using Json = OmemoPeer::Json;

inline const std::string ok = "{\"ok\":true}\n";

inline bool listsID(const Json& answer, std::int64_t id) {
    const auto* ids = answer.if_contains("ids");
    if (ids == nullptr || !ids->is_array()) return false;
    for (const auto& each : ids->as_array()) {
        if (each.is_int64() && each.as_int64() == id) return true;
    }
    return false;
}

class OmemoAgainstPeer : public AgainstPeer<OmemoPeer> {
protected:
    std::filesystem::path stateFile(const std::string& acct) { return dataDir() / "omemo" / (acct + ".json"); }

    // alice's account in the engine with OMEMO on; its id.
    std::string addAlice() {
        auto body = boost::json::parse(accountBody("alice")).as_object();
        body["omemo"] = true;
        Reply r = post("/api/accounts", boost::json::serialize(body));
        EXPECT_EQ(r.status, 200) << r.body;
        return str(boost::json::parse(r.body), "id");
    }
    // The engine's device id once it is in alice's published list.
    std::int64_t engineDevice(const std::string& acct) {
        for (int i = 0; i < 100; ++i) {
            Reply info = get("/api/omemo?account=" + acct);
            auto v = boost::json::parse(info.body);
            if (v.is_object() && v.as_object().contains("deviceId")) {
                const std::int64_t id = v.at("deviceId").as_int64();
                // (Prosody refuses to read a node that was not made yet.)
                auto list = peer->call({{"cmd", "devices"}, {"device", "bob1"}, {"jid", "alice@localhost"}});
                if (list && listsID(*list, id)) return id;
            }
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }

    // A peer device, its id.
    std::int64_t device(const std::string& name, const std::string& user) {
        auto id = peer->addDevice(name, server->jid(user), user + "-pw");
        EXPECT_TRUE(id) << name << ": " << (id ? "" : id.error().message());
        return id ? std::int64_t(*id) : 0;
    }
    // alice and the user subscribed to each other's presence, so device lists are pushed both
    // ways (the peer accepts and asks back on its own; the engine's approval comes first).
    void subscribeBoth(const std::string& acct, const std::string& user) {
        const std::string jid = server->jid(user);
        ASSERT_EQ(post("/api/contacts/add", R"({"account":")" + acct + R"(","jid":")" + jid + R"(","name":")" + user + "\"}").body, ok);
        ASSERT_EQ(post("/api/subscription", R"({"account":")" + acct + R"(","jid":")" + jid + R"(","accept":true})").body, ok);
        // alice sees bob's presence, and bob's devices get alice's list pushed.
        auto seesThem = events->waitFor(
            "account-sync",
            [&](const auto& d) {
                const std::string json = boost::json::serialize(d);
                return json.find("\"jid\":\"" + jid + "\",\"name\"") != std::string::npos &&
                       json.find("\"show\":\"available\"") != std::string::npos;
            },
            20s);
        ASSERT_TRUE(seesThem) << "alice does not see " << jid;
        auto pushed = peer->waitForEvent([](const Json& e) {
            return OmemoPeer::text(e, "event") == "devices" && OmemoPeer::text(e, "jid") == "alice@localhost";
        });
        ASSERT_TRUE(pushed) << "no device list of alice's pushed to " << jid;
    }
    std::string sendBody(const std::string& acct, const std::string& jid, const std::string& body) {
        boost::json::object o{{"account", acct}, {"jid", jid}, {"body", body}};
        return boost::json::serialize(o);
    }
    // The first "message" event from `mark` whose JSON holds the text.
    std::optional<boost::json::value> engineMessage(const std::string& text, std::size_t mark,
                                                    std::chrono::milliseconds limit = 20s) {
        auto got = events->waitFor(
            "message", [&](const auto& d) { return boost::json::serialize(d).find(text) != std::string::npos; }, limit,
            mark);
        if (!got) return std::nullopt;
        return got->data;
    }
    std::size_t messagesHolding(const std::string& text) {
        std::size_t n = 0;
        for (const auto& e : events->of("message"))
            if (boost::json::serialize(e.data).find(text) != std::string::npos) ++n;
        return n;
    }
    // A peer event for a failure message: without the stanza itself, which buries the rest.
    static std::string brief(Json e) {
        e.erase("raw");
        return json(e).substr(0, 4000);
    }
    // The prekey ids a bundle's XML lists.
    static std::set<std::string> prekeyIDs(const std::string& xml) {
        std::set<std::string> ids;
        static const std::regex pk(R"(<(?:\w+:)?pk[^>]*\sid=['"](\d+)['"])");
        for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pk); it != std::sregex_iterator(); ++it)
            ids.insert((*it)[1].str());
        return ids;
    }
    Json omemoInfo(const std::string& acct, const std::string& jid = "") {
        Reply r = get("/api/omemo?account=" + acct + (jid.empty() ? "" : "&jid=" + jid));
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = boost::json::parse(r.body);
        return v.is_object() ? v.as_object() : Json{};
    }
    static std::size_t count(const std::string& all, const std::string& part) {
        std::size_t n = 0;
        for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
        return n;
    }
    // Without a keychain a restart forgets alice's password: it is given again, as the account
    // editor would, until the account is online.
    void signInAgain(const std::string& acct) {
        auto body = boost::json::parse(accountBody("alice")).as_object();
        body["id"] = acct;
        body["omemo"] = true;
        const std::size_t mark = events->count();
        ASSERT_EQ(post("/api/accounts", boost::json::serialize(body)).status, 200);
        ASSERT_TRUE(online(acct, mark)) << engine->process().output();
    }
    // The UID of the local echo of the engine's own message from `mark` on ("" when none came).
    std::string echoUID(const std::string& text, std::size_t mark) {
        auto echo = engineMessage(text, mark);
        return echo ? str(echo->at("msg"), "uid") : "";
    }
    // The chat with `jid` as an engine started again without saved history shows it: opened,
    // then loaded from the archive with "Load earlier messages" until `shown` is in it and the
    // archive has nothing older; its messages as the conversation route gives them.
    std::string chatFromArchive(const std::string& acct, const std::string& jid, const std::string& shown) {
        const std::string which = R"({"account":")" + acct + R"(","jid":")" + jid + "\"}";
        EXPECT_EQ(post("/api/chat/open", which).body, ok);
        std::string msgs;
        for (int round = 0; round < 30; ++round) {
            const bool more = holds(post("/api/history/earlier", which).body, "\"more\":true");
            msgs = post("/api/conv/messages", which).body;
            if (!more && holds(msgs, shown)) break;
            if (!more) std::this_thread::sleep_for(500ms);  // the archive's copy may be on its way
        }
        EXPECT_TRUE(holds(msgs, shown)) << "the chat did not fill from the archive\n" << msgs;
        return msgs;
    }
    // The engine stopped, the text of its own message `notKept` taken out of the plain state
    // file, started again without saved history: the chat with bob as it fills from the
    // archive (see chatFromArchive), checked to hold each text as many times as given, with the
    // neutral line of an own message whose text isn't kept and no message that could not be read.
    void expectChatAfterRestart(const std::string& acct, const std::filesystem::path& file, const std::string& notKept,
                                const std::string& shown, const std::vector<std::pair<std::string, std::size_t>>& texts) {
        ASSERT_NO_FATAL_FAILURE(stopEngine());
        ASSERT_TRUE(forgetSentText(file, notKept)) << "the text was not kept";
        ASSERT_NO_FATAL_FAILURE(startAgain());
        ASSERT_NO_FATAL_FAILURE(signInAgain(acct));
        const std::string chat = chatFromArchive(acct, "bob@localhost", shown);
        auto expected = texts;
        expected.emplace_back(notKept, 0);
        expected.emplace_back("Sent from this device while saved history was off; its text isn't kept here", 1);
        expected.emplace_back("could not read", 0);
        for (const auto& [text, times] : expected) EXPECT_EQ(count(chat, text), times) << text << "\n" << chat;
    }
    // Takes out of a plain state file what it keeps of the engine's own message `body`, as
    // if the message had been sent by a version that kept nothing; whether it was there.
    static bool forgetSentText(const std::filesystem::path& file, const std::string& body) {
        auto state = boost::json::parse(accounts_test::readFile(file)).as_object();
        auto& seen = state["seen"].as_object();
        bool found = false;
        for (auto it = seen.begin(); it != seen.end();) {
            const auto& entry = it->value().as_object();
            if (entry.contains("out") && str(entry, "body") == body) {
                it = seen.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << boost::json::serialize(state);
        return found;
    }
    // The level GET /api/omemo shows for the contact's device ("" when not listed).
    std::string levelOf(const std::string& acct, const std::string& jid, std::int64_t id) {
        Json info = omemoInfo(acct, jid);
        const auto* devices = info.if_contains("devices");
        if (!devices || !devices->is_array()) return "";
        for (const auto& d : devices->as_array()) {
            if (d.as_object().at("id").as_int64() == id) return str(d, "level");
        }
        return "";
    }

};

// The same with a private keychain (tests/support/keychain-session), so the state files are
// sealed and the key lasts across restarts.
class OmemoAcrossRestarts : public OmemoAgainstPeer {
protected:
    void SetUp() override {
        bus = keychainBus();
        if (bus.empty()) GTEST_SKIP() << "needs tests/support/keychain-session";
        EngineRun run;
        run.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
        ASSERT_NO_FATAL_FAILURE(startAll(std::move(run)));
    }
    std::string conversation(const std::string& acct, const std::string& jid) {
        EXPECT_EQ(post("/api/chat/open", R"({"account":")" + acct + R"(","jid":")" + jid + "\"}").body, ok);
        return post("/api/conv/messages", R"({"account":")" + acct + R"(","jid":")" + jid + "\"}").body;
    }
    std::string bus;
};

}  // namespace velkin::enginetest
