/*
 * Checks the session route through the full route table, with a desktop host that holds no App.
 * Each request runs directly against the router's handler, and the body is compared as exact text,
 * so a change in key order, spacing or the final newline fails too.
 */
#include "api/routes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/app_testing.h"
#include "platform/http/http_testing.h"
#include "platform/json_read.h"

namespace velkin {
namespace {

using testing_support::ScopedEnv;

// Doubled braces print as single ones in fmt. Build and version come from the running program, so
// the expected text holds for every build.
std::string desktopSession(bool shell) {
    return fmt::format(R"({{"build":"{}","loggedIn":true,"serverMode":false,"shell":{},"version":"{}"}})" "\n",
                       buildID(), shell, version());
}

TEST(SessionRoute, DesktopAnswerIsAlwaysTheSameFiveKeys) {
    struct Case {
        const char* name;
        const char* shell;
        std::vector<std::pair<std::string, std::string>> headers;
        bool wantShell;
    };
    const Case cases[] = {
        {"plain", nullptr, {}, false},
        {"with a cookie", nullptr, {{"Cookie", "sk_session=whatever"}}, false},
        {"under the shell", "1", {}, true},
        {"empty VELKIN_SHELL is not the shell", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the routes are registered, so the case holds whether the variable is read
        // then or at the request.
        ScopedEnv shell("VELKIN_SHELL", c.shell);
        Router router;
        registerAPI(router, std::make_shared<singleHost>(nullptr));
        TestExchange exchange("GET", "/api/session", c.headers);
        HttpResponse response = exchange.run(router.handler());
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(response.body, desktopSession(c.wantShell));
    }
}

TEST(SessionRoute, OtherMethodsAre405AndHeadIsAnswered) {
    Router router;
    registerAPI(router, std::make_shared<singleHost>(nullptr));
    TestExchange post("POST", "/api/session", {{"Content-Type", "application/json"}}, "{}");
    HttpResponse refused = post.run(router.handler());
    EXPECT_EQ(refused.status, 405);
    // HEAD is listed although the table registers the path for GET alone.
    EXPECT_EQ(refused.headers.get("Allow"), "GET, HEAD");

    TestExchange head("HEAD", "/api/session");
    HttpResponse answered = head.run(router.handler());
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, desktopSession(false));  // the server sends only the head
}

}  // namespace
}  // namespace velkin
