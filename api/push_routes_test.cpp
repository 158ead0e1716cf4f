// The web push routes over the router with a real App whose push store reaches a stand-in
// push service through a test network.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "alerts/push_testing.h"
#include "api/routes_testing.h"
#include "platform/files.h"

namespace velkin {
namespace {

using testing_support::RoutesOverApp;
using velkin::testing::FakeBrowser;

// The exact refusal body, newline included. The text goes in unescaped, so it must hold no quotes
// or backslashes.
std::string error(std::string text) { return R"({"error":")" + text + "\"}\n"; }

class PushRoutes : public RoutesOverApp {
protected:
    void SetUp() override {
        RoutesOverApp::SetUp();
        app->push = PushStore::OpenPush(dir.path(), service.reach());
        // A raw pointer to the store app->push owns, so it has to be set again whenever app->push
        // is replaced.
        app->pushStore = app->push.get();
    }
    HttpResponse post(const std::string& path, std::string body, std::string origin = "") {
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
        // An empty origin sends no header at all, the same as a request that never had one.
        if (!origin.empty()) headers.emplace_back("Origin", origin);
        return request("POST", path, std::move(headers), std::move(body));
    }
    // Every subscription carries the same browser keys, so two of them differ by endpoint path,
    // and one browser can decrypt whatever is delivered.
    std::string subscription(const std::string& path, const std::string& label = "phone") {
        return boost::json::serialize(boost::json::object{
            {"endpoint", service.endpoint(path)},
            {"keys", {{"p256dh", browser.p256dh()}, {"auth", browser.auth()}}},
            {"label", label}});
    }

    velkin::testing::PushServiceStandIn service;
    FakeBrowser browser;
};

TEST_F(PushRoutes, KeySubscribeAndUnsubscribe) {
    HttpResponse key = request("GET", "/api/push/key");
    ASSERT_EQ(key.status, 200) << key.body;
    auto answer = boost::json::parse(key.body).as_object();
    const std::string publicKey(answer.at("key").as_string());
    // An uncompressed P-256 point: one prefix byte and two coordinates of 32 bytes make 65.
    EXPECT_EQ(velkin::testing::url64(publicKey).size(), 65u);
    EXPECT_EQ(answer.at("subscriptions").as_int64(), 0);
    // Asking again gives the same key; a new one would not match the subscriptions browsers
    // already made with the old.
    EXPECT_EQ(request("GET", "/api/push/key").body, key.body);

    // The origin is kept only when the page is https.
    struct Case {
        std::string origin, kept;
    } origins[] = {{"https://chat.example", "https://chat.example"}, {"http://chat.example", ""}, {"", ""}};
    // The endpoint is the same in all three rounds, so the count stays 1, while the kept origin
    // follows the latest call: the http round clears what the https round stored.
    for (const auto& c : origins) {
        EXPECT_EQ(post("/api/push/subscribe", subscription("/a"), c.origin).body, "{\"subscriptions\":1}\n") << c.origin;
        EXPECT_EQ(app->push->Origin(), c.kept) << c.origin;
    }
    EXPECT_EQ(post("/api/push/subscribe", subscription("/b")).body, "{\"subscriptions\":2}\n");
    // Removing an unknown endpoint answers normally and leaves both subscriptions in place.
    EXPECT_EQ(post("/api/push/unsubscribe", R"({"endpoint":"https://fcm.googleapis.com/unknown"})").body,
              "{\"subscriptions\":2}\n");
    EXPECT_EQ(post("/api/push/unsubscribe", boost::json::serialize(boost::json::object{{"endpoint", service.endpoint("/a")}})).body,
              "{\"subscriptions\":1}\n");
    // One subscription (/b) is left here. Twelve more and /last make 14 endpoints offered, yet the
    // store holds 10, and the call beyond the limit is still accepted.
    for (int i = 0; i < 12; ++i) post("/api/push/subscribe", subscription("/n" + std::to_string(i)));
    EXPECT_EQ(post("/api/push/subscribe", subscription("/last")).body, "{\"subscriptions\":10}\n");
    answer = boost::json::parse(request("GET", "/api/push/key").body).as_object();
    EXPECT_EQ(answer.at("key").as_string(), publicKey);
    EXPECT_EQ(answer.at("subscriptions").as_int64(), 10);
}

// The subscribe cases fail at successive checks: reading the body, the address, the service, then
// the key. The second and third bodies have no keys either, so they also pin down that the
// endpoint is judged first. The last case relies on none of the earlier ones having left a
// subscription.
TEST_F(PushRoutes, Refusals) {
    struct Case {
        std::string path, body, error;
    } cases[] = {
        {"/api/push/subscribe", "{", "unexpected EOF"},
        {"/api/push/subscribe", R"({"endpoint":"http://fcm.googleapis.com/x"})", "that isn't a push address"},
        {"/api/push/subscribe", R"({"endpoint":"https://push.example/x"})", "that push service isn't one Velkin sends to"},
        {"/api/push/subscribe", R"({"endpoint":"https://fcm.googleapis.com/x","keys":{"p256dh":"AAAA"}})",
         "the subscription's key isn't valid"},
        {"/api/push/unsubscribe", "[1", "unexpected EOF"},
        {"/api/push/test", "", "no phone is subscribed yet"},
    };
    for (const auto& c : cases) {
        HttpResponse got = post(c.path, c.body);
        EXPECT_EQ(got.status, 400) << c.path << " " << c.body;
        EXPECT_EQ(got.body, error(c.error)) << c.path << " " << c.body;
    }
    // A refusal must leave nothing behind: no stored subscription and nothing sent.
    EXPECT_EQ(app->push->Count(), 0u);
    EXPECT_TRUE(service.deliveries().empty());
}

TEST_F(PushRoutes, TheTestNotificationReachesThePhone) {
    ASSERT_EQ(post("/api/push/subscribe", subscription("/wpush/one")).status, 200);
    // A focused window with a page open holds ordinary alerts back, never the test.
    TestExchange page("GET", "/api/events");
    // Opens an event stream so the App sees a page; together with the focus call below it makes
    // the state in which ordinary alerts are held back.
    app->hub.ServeSSE(page.request(), [](JsonWriter& w) { w.null(); });
    ASSERT_EQ(post("/api/focus", R"({"focused":true})").status, 200);
    // Should never reach the service. If it did, the single delivery expected below would become
    // two or carry the wrong text.
    app->pushAlert("Ordinary", "held back", "", "", App::AlertTest::no);
    EXPECT_EQ(post("/api/push/test", "").body, "{\"ok\":true}\n");
    // The delivery may come after the route has answered, so poll for up to 600 x 50 ms = 30
    // seconds and stop at the first one.
    for (int i = 0; i < 600 && service.deliveries().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto got = service.deliveries();
    ASSERT_EQ(got.size(), 1u);
    // Decrypting with the browser's own key and secret shows that the message was encrypted for
    // this subscription. The empty hash and the tag are the third and fourth arguments the route
    // gives pushAlert.
    EXPECT_EQ(velkin::testing::decryptAsBrowser(asBytes(got[0].body), browser.key, browser.secret).value(),
              R"({"title":"Velkin","body":"Phone notifications are working.","hash":"","tag":"test","test":true})");
    page.endStream();
}

// No App for the request: the routes say so in the page's words.
TEST(PushRoutesSignedOut, AnswerNotSignedIn) {
    // A host that finds no App for any request, as for a caller who isn't signed in.
    struct NoOne final : Host {
        std::shared_ptr<velkin::App> App(const HttpRequest&) override { return nullptr; }
        bool Server() const override { return true; }
        boost::json::object Session(const HttpRequest&) override { return {}; }
    };
    Router router;
    registerAPI(router, std::make_shared<NoOne>());
    for (auto [method, path] : {std::pair{"GET", "/api/push/key"}, {"POST", "/api/push/subscribe"},
                                {"POST", "/api/push/unsubscribe"}, {"POST", "/api/push/test"}}) {
        // The body is valid JSON but lacks every member, so the expected error also shows that
        // sign-in is checked before the body's content.
        TestExchange exchange(method, path, {{"Content-Type", "application/json"}}, "{}");
        HttpResponse got = exchange.run(router.handler());
        EXPECT_EQ(got.body, error("not signed in")) << path;
    }
}

}  // namespace
}  // namespace velkin
