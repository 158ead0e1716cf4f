// Custom actions of a shared server's App in process: no programs, endpoints only on public
// addresses through the guarded client (judged at each dial, redirects only to https).
#include "links/custom_actions.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/app_testing.h"
#include "core/secrets.h"
#include "links/outside_world.h"

namespace velkin {
namespace {

using testing::answer;

// Each test gets a fresh store and an App in server mode whose endpoint calls end in the simulated
// world. The handler answers /ok with JSON and three other paths with a redirect, each to a
// different kind of target.
class SharedServerActions : public ::testing::Test {
protected:
    SharedServerActions()
        : world({"hooks.example", "private.example"}, [](HttpRequest& r, const std::string&) {
              const std::string t(r.target());
              if (t == "/ok") return answer(200, R"({"output":"pong"})", "application/json");
              // Prepared before the path is known; for an unlisted path it is dropped and a 404
              // goes out instead.
              HttpResponse moved = answer(302, "");
              if (t == "/to-http") moved.headers.set("Location", "http://hooks.example/ok");
              else if (t == "/to-private") moved.headers.set("Location", "https://private.example/ok");
              else if (t == "/to-public") moved.headers.set("Location", "/ok");
              else return answer(404, "");
              return moved;
          }) {
        // The name looks public but resolves to a private-range address, so only a check of the
        // resolved address can tell it from hooks.example.
        world.net.names["private.example"] = {"10.0.0.7"};
        auto store = OpenStoreAt(dir.path(), memSecrets());
        EXPECT_TRUE(store);
        app = App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::yes, Directory());
        app->actionAddresses = &world.policy;
        app->actionExtraRoots = world.rootsPem;
    }
    CustomAction endpoint(const std::string& url) {
        CustomAction a;
        a.ID = "trial00";
        a.Label = "Ask";
        a.On = std::vector<std::string>{"ipv4"};
        a.Type = "endpoint";
        a.URL = url;
        return a;
    }

    // Members are destroyed in reverse order: the App goes first, while the world whose policy it
    // points to and the folder its store was opened in still exist.
    testing_support::TempFolder dir;
    testing::OutsideWorld world;
    std::unique_ptr<App> app;
};

TEST_F(SharedServerActions, ProgramsAreRefusedAndTheListingIsShared) {
    CustomAction script = endpoint("");
    script.Type = "script";
    script.Script = "hello.sh";
    // No hello.sh is ever created, yet the error speaks of the desktop app: the refusal comes
    // before the search for the file.
    auto refused = app->RunCustomAction("", script, "192.0.2.1", "ipv4");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "programs can only be run from the desktop app");
    EXPECT_EQ(toJsonText(app->Scripts()), R"({"dir":"","files":[],"disabled":true,"reason":"shared"})");
}

TEST_F(SharedServerActions, EndpointsReachOnlyPublicHttpsAddresses) {
    struct Case {
        std::string url;
        bool ok;
        std::string output;
    } cases[] = {
        {world.plainURL("hooks.example", "/ok"), true, "pong"},
        {world.plainURL("hooks.example", "/to-public"), true, "pong"},
        {world.plainURL("private.example", "/ok"), false, "couldn't reach the endpoint"},
        {world.plainURL("hooks.example", "/to-http"), false, "couldn't reach the endpoint"},
        {world.plainURL("hooks.example", "/to-private"), false, "couldn't reach the endpoint"},
    };
    // A call that fails on its way is still a result, with ok false and the reason as output,
    // hence ASSERT_TRUE(ran) for the failing cases too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto ran = app->RunCustomAction("", endpoint(c.url), "192.0.2.1", "ipv4");
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(ran->ok, c.ok);
        EXPECT_EQ(ran->output, c.output);
    }
    // Covers both the direct call and the redirect from /to-private: neither request may arrive at
    // the private host.
    EXPECT_EQ(world.asked("private.example /ok"), 0);
    // Loopback, plain http and a .local name are turned down by the check of the action itself, so
    // here an error comes back instead of a result.
    for (const char* refusedURL : {"https://127.0.0.1/ok", "http://hooks.example/ok", "https://router.local/ok"}) {
        auto refused = app->RunCustomAction("", endpoint(refusedURL), "192.0.2.1", "ipv4");
        ASSERT_FALSE(refused) << refusedURL;
        EXPECT_EQ(refused.error().message(), "a shared server can only call https endpoints on the public internet");
    }
}

}  // namespace
}  // namespace velkin
