// The set-up the route suites share: a real App over a store in a temp folder, its clock held
// still, and every API route registered on a router the test calls directly.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/routes.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "core/secrets.h"
#include "platform/clock.h"
#include "platform/http/http_testing.h"
#include "server/host.h"

namespace velkin::testing_support {

class RoutesOverApp : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = OpenStoreAt(dir.path(), memSecrets());
        ASSERT_TRUE(store);
        app = std::shared_ptr<App>(App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::no, Directory(),
                                               AppOptions{.clock = &clock}));
        registerAPI(router, std::make_shared<singleHost>(app));
    }

    // One request through the router, answered in full.
    HttpResponse request(std::string method, std::string path,
                         std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
        TestExchange exchange(std::move(method), std::move(path), std::move(headers), std::move(body));
        return exchange.run(router.handler());
    }

    TempFolder dir;
    FakeClock clock;
    std::shared_ptr<App> app;
    Router router;
};

}  // namespace velkin::testing_support
