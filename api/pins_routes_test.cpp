// The pins route over the router with a real App and store in a temp folder.
#include <gtest/gtest.h>

#include <string>

#include "api/routes.h"
#include "api/routes_testing.h"
#include "core/app.h"
#include "platform/http/http_testing.h"

namespace velkin {
namespace {

using testing_support::RoutesOverApp;

class PinRoutes : public RoutesOverApp {
protected:
    HttpResponse post(std::string body) {
        return request("POST", "/api/pins", {{"Content-Type", "application/json"}}, std::move(body));
    }
    std::vector<std::string> pins() { return app->store().Settings().Pins.value_or(std::vector<std::string>{}); }
};

TEST_F(PinRoutes, SavesTheOrderGivenAndDropsWhatIsNoKey) {
    auto res = post(R"({"pins":["work|b@x.org","work|a@x.org","nobar","work|b@x.org","",")" + std::string(299, 'k') +
                    R"(|x"]})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ok\":true}\n");
    EXPECT_EQ(pins(), (std::vector<std::string>{"work|b@x.org", "work|a@x.org"}));

    // moving one pin sends the whole list again, and the whole order is what is kept
    ASSERT_EQ(post(R"({"PINS":["work|a@x.org","work|b@x.org"]})").status, 200);
    EXPECT_EQ(pins(), (std::vector<std::string>{"work|a@x.org", "work|b@x.org"}));

    ASSERT_EQ(post(R"({"pins":[]})").status, 200);
    EXPECT_TRUE(pins().empty());
}

TEST_F(PinRoutes, AnUnreadableBodyChangesNothing) {
    ASSERT_EQ(post(R"({"pins":["work|a@x.org"]})").status, 200);
    for (const char* bad : {"", "not json", R"({"pins":"work|b@x.org"})", "null", "{}", R"({"pins":null})"}) {
        SCOPED_TRACE(bad);
        auto res = post(bad);
        EXPECT_EQ(res.status, 400);
        EXPECT_NE(res.body.find("\"error\""), std::string::npos);
        EXPECT_EQ(pins(), (std::vector<std::string>{"work|a@x.org"}));
    }
}

}  // namespace
}  // namespace velkin
