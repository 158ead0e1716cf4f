// The pins route over the router with a real App and store in a temp folder.
#include <gtest/gtest.h>

#include <string>

#include "api/routes.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "platform/http/http_testing.h"

namespace velkin {
namespace {

using testing_support::TempFolder;

class PinRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = OpenStoreAt(dir.path(), memSecrets());
        ASSERT_TRUE(store);
        app = std::shared_ptr<App>(App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::no, Directory(),
                                               AppOptions{.clock = &clock}));
        registerAPI(router, std::make_shared<singleHost>(app));
    }

    HttpResponse post(std::string body) {
        TestExchange exchange("POST", "/api/pins", {{"Content-Type", "application/json"}}, std::move(body));
        return exchange.run(router.handler());
    }
    std::vector<std::string> pins() { return app->store().Settings().Pins.value_or(std::vector<std::string>{}); }

    TempFolder dir;
    FakeClock clock;
    std::shared_ptr<App> app;
    Router router;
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
    for (const char* bad : {"", "not json", R"({"pins":"work|b@x.org"})"}) {
        SCOPED_TRACE(bad);
        auto res = post(bad);
        EXPECT_EQ(res.status, 400);
        EXPECT_NE(res.body.find("\"error\""), std::string::npos);
        EXPECT_EQ(pins(), (std::vector<std::string>{"work|a@x.org"}));
    }
}

}  // namespace
}  // namespace velkin
