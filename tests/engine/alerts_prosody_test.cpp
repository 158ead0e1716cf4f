// Alerts through the real velkin-server against a throwaway Prosody: a peer's message that a
// watch rule catches (the page's alert, the inbox, the highlight, the reply at the peer, the
// webhook at a loopback stand-in), a bot feed in a chat, and the messages around a saved
// message that only the server's archive still holds.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/engine/prosody_engine.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::Peer;
using accounts_test::str;

const std::string ok = "{\"ok\":true}\n";

class AlertsAgainstProsody : public EngineAgainstProsody {
protected:
    Reply post(std::string_view path, std::string_view body) { return call("POST", path, "application/json", body); }
    Reply put(std::string_view path, std::string_view body) { return call("PUT", path, "application/json", body); }
    // The first event of the type after `from` whose JSON holds every text.
    std::optional<accounts_test::SeenEvent> seen(std::string_view type, std::vector<std::string> texts,
                                                 std::size_t from) {
        return events->waitFor(
            type,
            [&](const auto& d) {
                const std::string json = boost::json::serialize(d);
                for (const auto& t : texts)
                    if (json.find(t) == std::string::npos) return false;
                return true;
            },
            20s, from);
    }
    std::optional<xmpp::Chat> bodyAtPeer(Peer& peer, std::string_view part) {
        auto s = peer.waitFor([&](const xmpp::Stanza& s) {
            auto* chat = std::get_if<xmpp::Chat>(&s);
            return chat && chat->Text.find(part) != std::string::npos;
        });
        if (!s) return std::nullopt;
        return std::get<xmpp::Chat>(*s);
    }
};

TEST_F(AlertsAgainstProsody, ARuleCatchesAPeersMessage) {
    std::mutex mu;
    std::vector<std::pair<Headers, std::string>> hooks;
    Router stand;
    stand.handle("POST /hook", [&](HttpRequest& r) {
        std::lock_guard lock(mu);
        hooks.emplace_back(r.headers(), r.readAllBody().value_or(""));
        return HttpResponse::text(204, "");
    });
    auto hookServer = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(hookServer);
    ASSERT_TRUE((*hookServer)->start(stand.handler()));

    const std::string alice = addAlice();
    const std::string settings =
        R"({"notify":{"enabled":true,"popups":true,"sounds":true,"direct":false,"mentions":true,"sound":"Glass",)"
        R"("mentionSound":"Ping","volume":70,"showPreview":true,"onlyUnfocused":false,"via":"window"},)"
        R"("rules":[{"id":"r1","name":"Outage","enabled":true,"pattern":"outage","scope":"direct",)"
        R"("actions":{"notify":true,"highlight":true,"inbox":true,"reply":"on it, {from}: {match}",)"
        R"("webhook":"http://)" +
        (*hookServer)->address() + R"(/hook"}}]})";
    Reply saved = put("/api/settings", settings);
    ASSERT_EQ(saved.status, 200) << saved.body;
    ASSERT_EQ(post("/api/notify/browser", R"({"on":true})").body, ok);

    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    std::size_t mark = events->count();
    bob->send("<message to='alice@localhost' type='chat' id='o1'><body>big Outage &lt;now&gt;</body></message>");
    auto added = seen("inbox-add", {"\"rule\":\"Outage\"", "big Outage <now>"}, mark);
    ASSERT_TRUE(added) << engine->process().output();
    auto message = seen("message", {"big Outage <now>"}, mark);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->data.at("msg").at("highlight").as_bool());
    auto alert = seen("alert", {"\"popup\":true"}, mark);
    ASSERT_TRUE(alert);
    EXPECT_TRUE(str(alert->data, "title").starts_with("⚑ Outage — ")) << str(alert->data, "title");
    EXPECT_EQ(str(alert->data, "body"), "big Outage <now>");
    EXPECT_EQ(str(alert->data, "hash"), alice + "|bob@localhost");

    auto reply = bodyAtPeer(*bob, "on it, ");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Text.substr(reply->Text.find(": ")), ": Outage");

    ASSERT_TRUE(accounts_test::eventually([&] {
        std::lock_guard lock(mu);
        return !hooks.empty();
    }));
    std::lock_guard lock(mu);
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].first.get("Content-Type"), "application/json");
    EXPECT_EQ(hooks[0].first.get("User-Agent"), "Velkin-webhook");
    auto body = boost::json::parse(hooks[0].second).as_object();
    EXPECT_EQ(body.at("rule").as_string(), "Outage");
    EXPECT_EQ(body.at("account").as_string(), alice);
    EXPECT_EQ(body.at("conversation").as_string(), "bob@localhost");
    EXPECT_EQ(body.at("kind").as_string(), "chat");
    EXPECT_EQ(body.at("body").as_string(), "big Outage <now>");
    EXPECT_EQ(body.at("match").as_string(), "Outage");
    EXPECT_EQ(body.size(), 9u);
    (*hookServer)->stop();
}

// A page that reported focus and then went away without reporting blur (killed, crashed, cut
// off) holds the focus no longer, though another stream (the desktop's own watcher, another
// tab) stays open: pop-ups come again.
TEST_F(AlertsAgainstProsody, FocusEndsWithTheStreamOfThePageThatReportedIt) {
    const std::string alice = addAlice();
    const std::string settings =
        R"({"notify":{"enabled":true,"popups":true,"sounds":true,"direct":true,"mentions":true,"sound":"Glass",)"
        R"("mentionSound":"Ping","volume":70,"showPreview":true,"onlyUnfocused":true,"via":"window"}})";
    ASSERT_EQ(put("/api/settings", settings).status, 200);
    ASSERT_EQ(post("/api/notify/browser", R"({"on":true})").body, ok);
    auto page = std::make_unique<accounts_test::EventStream>(base() + "/api/events?page=a1b2c3d4e5f60718");
    ASSERT_EQ(post("/api/focus", R"({"focused":true,"account":")" + alice + R"(","jid":"carol@localhost",)"
                                 R"("page":"a1b2c3d4e5f60718"})")
                  .body,
              ok);

    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    std::size_t mark = events->count();
    bob->send("<message to='alice@localhost' type='chat' id='f0'><body>while focused</body></message>");
    ASSERT_TRUE(seen("message", {"while focused"}, mark)) << engine->process().output();

    // The page goes without a word. Until the engine notices, a message may still find the
    // window focused; each try sends a new one, and one of them pops up.
    page.reset();
    std::optional<accounts_test::SeenEvent> alert;
    for (int i = 1; i <= 30 && !alert; ++i) {
        const std::string text = "after the page went " + std::to_string(i);
        bob->send("<message to='alice@localhost' type='chat' id='f" + std::to_string(i) + "'><body>" + text +
                  "</body></message>");
        ASSERT_TRUE(seen("message", {text}, mark)) << engine->process().output();
        alert = events->waitFor("alert", [](const auto&) { return true; }, 1s, mark);
    }
    ASSERT_TRUE(alert) << "no pop-up after the focused page went away";
    EXPECT_TRUE(str(alert->data, "body").starts_with("after the page went ")) << str(alert->data, "body");
    EXPECT_EQ(str(alert->data, "hash"), alice + "|bob@localhost");
}

TEST_F(AlertsAgainstProsody, ABotFeedFoldsSurfacesAndClears) {
    const std::string alice = addAlice();
    const std::string settings =
        R"({"feeds":[{"id":"f","name":"Monitor","enabled":true,"room":"bob@","hide":true,"matches":[)"
        R"({"id":"down","pattern":"down","color":"red","surface":true},{"id":"up","pattern":"up","clear":true}]}]})";
    ASSERT_EQ(put("/api/settings", settings).status, 200);
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    std::size_t mark = events->count();
    bob->send("<message to='alice@localhost' type='chat' id='a1'><body>ping down web-01</body></message>");
    bob->send("<message to='alice@localhost' type='chat' id='a2'><body>ping down web-01</body></message>");
    bob->send("<message to='alice@localhost' type='chat' id='a3'><body>ping down web-07</body></message>");
    ASSERT_TRUE(seen("message", {"web-07"}, mark)) << engine->process().output();
    std::vector<bool> surfaced;
    for (const auto& e : events->of("message")) {
        const auto& m = e.data.at("msg").as_object();
        if (m.contains("feed") && m.at("feed").as_string() == "Monitor")
            surfaced.push_back(m.contains("surface") && m.at("surface").as_bool());
    }
    EXPECT_EQ(surfaced, (std::vector<bool>{true, false, true}));

    mark = events->count();
    bob->send("<message to='alice@localhost' type='chat' id='a4'><body>ping up web-01</body></message>");
    auto cleared = seen("feed-cleared", {"bob@localhost"}, mark);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->data.at("uids").as_array().size(), 2u);
    EXPECT_EQ(post("/api/feed/clear", R"({"account":")" + alice + R"(","jid":"bob@localhost"})").body,
              "{\"cleared\":1}\n");
    EXPECT_TRUE(seen("feed-pruned", {"bob@localhost"}, mark));
}

TEST_F(AlertsAgainstProsody, TheContextOfASavedMessageComesFromTheArchive) {
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    // said while alice's engine had no account: only the server's archive holds it
    bob->send("<message to='alice@localhost' type='chat' id='old1'><body>the archived needle</body></message>");
    bob->barrier("localhost");
    std::size_t mark = events->count();
    const std::string alice = addAlice();
    // the account's archive has been asked for (and found) once the catch-up reports
    ASSERT_TRUE(events->waitFor("account", [](const auto& d) { return d.as_object().contains("mam"); }, 30s, mark));
    // A page's worth of later lines: a chat opened without saved history fills itself with the
    // archive's newest page, which then can't reach the needle.
    mark = events->count();
    for (int i = 1; i <= 50; ++i)
        bob->send(fmt::format("<message to='alice@localhost' type='chat' id='new{}'><body>fresh line {:02}</body></message>", i, i));
    ASSERT_TRUE(seen("message", {"fresh line 50"}, mark));
    // the stored copy came in when alice logged in; its time is what a saved copy would keep
    Reply messages = post("/api/conv/messages", R"({"account":")" + alice + R"(","jid":"bob@localhost"})");
    auto list = boost::json::parse(messages.body).at("msgs").as_array();
    std::string ts;
    for (const auto& m : list)
        if (m.at("body").as_string() == "the archived needle") ts = std::string(m.at("ts").as_string());
    ASSERT_FALSE(ts.empty()) << messages.body;
    // closed and opened again, the chat holds only the archive's newest page: no history is
    // kept here
    const std::string chat = R"({"account":")" + alice + R"(","jid":"bob@localhost"})";
    ASSERT_EQ(post("/api/chat/close", chat).body, ok);
    mark = events->count();
    ASSERT_EQ(post("/api/chat/open", chat).body, ok);
    ASSERT_TRUE(seen("conv-msgs", {"fresh line 01", "fresh line 50"}, mark));
    const std::string reopened = post("/api/conv/messages", chat).body;
    EXPECT_EQ(reopened.find("the archived needle"), std::string::npos) << reopened;
    Reply found = post("/api/context", R"({"account":")" + alice + R"(","jid":"bob@localhost","body":"the archived needle","ts":")" +
                                           ts + "\"}");
    EXPECT_EQ(found.body, "{\"found\":true}\n") << engine->process().output();
    EXPECT_EQ(post("/api/context", R"({"account":"nobody","jid":"bob@localhost"})").body,
              "{\"error\":\"unknown account\"}\n");
}

}  // namespace
}  // namespace velkin::enginetest
