// The alerts, saved-message, reminder, tab-order and hook-test routes over the router with a
// real App (not the desktop's, no account connected) and its event stream.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "api/routes_testing.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace velkin {
namespace {

using testing_support::RoutesOverApp;

// Keeps one event stream open on the App's hub for the length of a test, so a test can post to a
// route and then look at what the pages were sent.
class AlertRoutes : public RoutesOverApp {
protected:
    void SetUp() override {
        RoutesOverApp::SetUp();
        page = std::make_unique<TestExchange>("GET", "/api/events");
        // Opened before the test body runs, so no event of the test is missed. The callback writes
        // null as the stream's opening data.
        app->hub.ServeSSE(page->request(), [](JsonWriter& w) { w.null(); });
    }
    // Ends the stream while the App still exists: page belongs to this class and app to the base,
    // so both are alive here.
    void TearDown() override { page->endStream(); }
    HttpResponse post(const std::string& path, std::string body) {
        return request("POST", path, {{"Content-Type", "application/json"}}, std::move(body));
    }
    // Takes the streamed frames off the exchange and keeps those of one type. Frames of other
    // types are lost to later calls, so a test that needs several types has to take them once and
    // search that list.
    std::vector<std::string> frames(std::string_view type) {
        std::vector<std::string> out;
        for (auto& f : page->takeStreamed())
            if (f.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) out.push_back(f);
        return out;
    }
    std::unique_ptr<TestExchange> page;
};

// The exact text of a refusal, with the newline that ends an answer. The text is not escaped, so
// it must hold no quotes or backslashes.
std::string error(std::string text) { return R"({"error":")" + text + "\"}\n"; }
const std::string ok = "{\"ok\":true}\n";

TEST_F(AlertRoutes, AnswersAndRefusals) {
    struct Case {
        const char* path;
        std::string body;
        std::string answer;
    };
    // With the clock at 10:20:30 this lies in the past and the time check refuses it. The 11:00:00
    // case further down is in range, so it gets as far as looking for the message and fails there
    // instead.
    const std::string due = Time::date(2026, 3, 1, 10, 18, 30).rfc3339();  // two minutes before the clock
    // The snooze cases stand on both sides of the limits: 0 and 10081 minutes are refused, while
    // 10080, which is 7 * 24 * 60, passes even for an unknown reminder.
    const Case cases[] = {
        {"/api/inbox/clear", "", ok},
        {"/api/inbox/clear-done", "", ok},
        {"/api/inbox/nope/done", R"({"done":true})", ok},
        {"/api/inbox/nope/done", "not json", ok},
        {"/api/feed/clear", R"({"account":"work","jid":"ops@rooms.example.org"})", "{\"cleared\":0}\n"},
        {"/api/test-alert", "", ok},
        {"/api/star", R"({"account":"work","jid":"bob@example.org","uid":"u1"})",
         error("that message is no longer available")},
        {"/api/star/delete", R"({"id":"nothing"})", ok},
        {"/api/reminder", R"({"account":"work","jid":"bob@example.org","uid":"u1","due":")" + due + "\"}",
         error("pick a time within the next year")},
        {"/api/reminder", R"({"account":"work","jid":"bob@example.org","uid":"u1","due":"2026-03-01T11:00:00Z"})",
         error("that message is no longer available")},
        {"/api/reminder/snooze", R"({"id":"x","minutes":0})", error("snooze between 1 minute and 7 days")},
        {"/api/reminder/snooze", R"({"id":"x","minutes":10081})", error("snooze between 1 minute and 7 days")},
        {"/api/reminder/snooze", R"({"id":"x","minutes":10080})", ok},
        {"/api/reminder/delete", R"({"id":"x"})", ok},
        {"/api/context", R"({"account":"work","jid":"bob@example.org","uid":"u1"})", error("unknown account")},
        {"/api/tabs/order", R"({"order":[]})", ok},
        {"/api/hooks/test", "{}", error("enter a program or a webhook URL first")},
        {"/api/hooks/test", R"({"command":"/bin/true"})",
         error("running programs is only available in the desktop app, not on a shared server")},
        {"/api/hooks/test", R"({"webhook":"ftp://x"})", error("the webhook must be a URL like https://example.com/hook")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        auto res = post(c.path, c.body);
        EXPECT_EQ(res.body, c.answer);
        // The status follows from the expected answer, so the table needs no column for it: ok and
        // the cleared count mean 200, the rest are errors with 400.
        EXPECT_EQ(res.status, c.answer == ok || c.answer.starts_with("{\"cleared") ? 200 : 400);
    }
    // Routes that need a readable body. The done route is left out because it takes "not json" as
    // not done, as the table above shows.
    for (const char* path : {"/api/star", "/api/reminder", "/api/reminder/snooze", "/api/context", "/api/feed/clear",
                             "/api/tabs/order", "/api/hooks/test", "/api/star/delete"}) {
        SCOPED_TRACE(path);
        auto res = post(path, "not json");
        EXPECT_EQ(res.status, 400);
        EXPECT_NE(res.body.find("\"error\""), std::string::npos);
    }
}

TEST_F(AlertRoutes, InboxDoneAlwaysTellsThePage) {
    ASSERT_EQ(post("/api/inbox/i1/done", R"({"done":true})").status, 200);
    // An empty body counts as done = false, which gives the second of the two inbox-done events
    // below.
    ASSERT_EQ(post("/api/inbox/i1/done", "").status, 200);
    ASSERT_EQ(post("/api/inbox/clear", "").status, 200);
    ASSERT_EQ(post("/api/test-alert", "").status, 200);
    // Taken once into a list, because the four checks below look for different types and a second
    // take would find nothing.
    auto all = page->takeStreamed();
    auto has = [&](std::string_view part) {
        return std::ranges::count_if(all, [&](const std::string& f) { return f.find(part) != std::string::npos; });
    };
    EXPECT_EQ(has(R"({"data":{"done":true,"id":"i1"},"type":"inbox-done"})"), 1);
    EXPECT_EQ(has(R"({"data":{"done":false,"id":"i1"},"type":"inbox-done"})"), 1);
    EXPECT_EQ(has(R"({"data":null,"type":"inbox-clear"})"), 1);
    EXPECT_EQ(has(R"("popup":true,"title":"Velkin","body":"Alerts are working.","tag":"test","test":true},"type":"alert")"),
              1);
}

TEST_F(AlertRoutes, TabOrderPutsTheNamedTabsFirst) {
    // Stored in the order a, b, c. The request below names c, an unknown tab and b, so the result
    // is c, b, then a, which was not named and moves behind. The unknown key neither adds a tab
    // nor fails the request.
    ASSERT_TRUE(app->store().UpdateSettings([](Settings& s) -> Result<void> {
        s.Tabs = std::vector<TabRef>{{"w", "a@x.org", "chat", ""}, {"w", "b@x.org", "chat", ""}, {"w", "c@x.org", "muc", "me"}};
        return {};
    }));
    ASSERT_EQ(post("/api/tabs/order", R"({"order":["w|c@x.org","nobody|z@x.org","w|b@x.org"]})").body, ok);
    auto tabs = app->store().Settings().Tabs.value();
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_EQ(tabs[0].JID, "c@x.org");
    EXPECT_EQ(tabs[1].JID, "b@x.org");
    EXPECT_EQ(tabs[2].JID, "a@x.org");
    // Reordering tabs is silent: no settings event may reach the page.
    EXPECT_TRUE(frames("settings").empty());
}

// The hook test on the desktop and on a shared server.
class HookTestRoute : public ::testing::Test {
protected:
    // Has to run before post, since it fills the router. The two flags choose between the desktop,
    // where programs may run, and a shared server, where they may not.
    void open(Native native, ServerMode server) {
        auto store = OpenStoreAt(dir.path(), memSecrets());
        ASSERT_TRUE(store);
        app = std::shared_ptr<App>(App::NewApp(std::move(*store), dir.path(), native, server, Directory(),
                                               AppOptions{.clock = &clock}));
        registerAPI(router, std::make_shared<singleHost>(app));
    }
    HttpResponse post(std::string body) {
        TestExchange exchange("POST", "/api/hooks/test", {{"Content-Type", "application/json"}}, std::move(body));
        return exchange.run(router.handler());
    }
    // Members are destroyed in reverse order, so router and app go first, while the clock whose
    // address the App was given and its folder still exist.
    testing_support::TempFolder dir;
    FakeClock clock;
    std::shared_ptr<App> app;
    Router router;
};

TEST_F(HookTestRoute, RunsTheSampleJobAndCountsAgainstTheLimiter) {
    open(Native::yes, ServerMode::no);
    std::atomic<int> calls{0};
    std::string seenBody;
    Router stand;
    stand.handle("POST /hook", [&](HttpRequest& r) {
        // Just the first call stores its body, so later calls do not write to the string while the
        // test reads it.
        if (++calls == 1) seenBody = r.readAllBody().value_or("");
        return HttpResponse::text(200, "thanks");
    });
    // Port 0 lets the system pick a free port; address() below gives the one it picked.
    auto server = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(server);
    ASSERT_TRUE((*server)->start(stand.handler()));
    const std::string script = (dir / "echo.sh").string();
    // Prints the first argument and one environment variable, which shows both ways the job
    // reaches a program. The chmod that follows is needed because the file is started directly.
    testing_support::spit(script, "#!/bin/sh\necho \"$1|$JABBER_ROOM\"\n");
    ::chmod(script.c_str(), 0755);
    // The placeholders are filled per argument, so "{from}: {body}" arrives as one $1 in spite of
    // its spaces.
    const std::string body = R"({"command":")" + script + R"(","args":["{from}: {body}"],"webhook":"http://)" +
                             (*server)->address() + R"(/hook"})";
    EXPECT_EQ(post(body).body, "{\"result\":\"alice: This is a test message from Velkin|room@conference.example.org\\n"
                               "webhook answered 200 OK\"}\n");
    EXPECT_NE(seenBody.find(R"("rule":"Test","account":"test","conversation":"room@conference.example.org",)"
                            R"("conversationName":"room","kind":"muc","from":"alice",)"
                            R"("body":"This is a test message from Velkin","match":"test message")"),
              std::string::npos)
        << seenBody;
    // Nine more runs make ten with the one above. The eleventh is refused, and calls staying at 10
    // shows that it never reached the webhook.
    for (int i = 1; i < 10; ++i) EXPECT_EQ(post(body).status, 200);
    EXPECT_EQ(post(body).body, error("slow down: too many hook runs this minute"));
    EXPECT_EQ(calls.load(), 10);
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(post(body).status, 200);

    // Twenty arguments, a to t, with the list left open so the next line can add a twenty-first
    // and close it.
    const std::string args = R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s","t")";
    EXPECT_EQ(post(R"({"command":")" + script + R"(","args":)" + args + R"(,"u"]})").body, error("too many arguments"));
    EXPECT_EQ(post(R"({"command":"bin/alert.sh"})").body,
              error("the program must be a full path like /usr/local/bin/notify-me"));
    (*server)->stop();
}

TEST_F(HookTestRoute, ASharedServerRunsNoProgramAndCallsOnlyPublicHttps) {
    open(Native::no, ServerMode::yes);
    EXPECT_EQ(post(R"({"command":"/bin/true"})").body,
              error("running programs is only available in the desktop app, not on a shared server"));
    // Plain http is refused before anything runs. The https address in the next check passes that
    // stage and fails when the hook is called, so its failure arrives as a result and not as an
    // error.
    EXPECT_EQ(post(R"({"webhook":"http://hooks.example.org/x"})").body, error("webhooks on a shared server must use https"));
    EXPECT_EQ(post(R"({"webhook":"https://127.0.0.1:9/x"})").body,
              "{\"result\":\"webhook failed: webhooks may only call public addresses\"}\n");
}

}  // namespace
}  // namespace velkin
