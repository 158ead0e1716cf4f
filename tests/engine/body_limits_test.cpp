// The guard's body limits over real HTTP. No route of the engine reads a request body yet, so the
// engine's own guard, router and API registration are served here in-process, with stand-ins for
// the routes that will read bodies at the paths the limits are about.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "api/frame.h"
#include "api/routes.h"
#include "core/guard.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "tests/engine/http_client.h"

namespace velkin::enginetest {
namespace {

// A signed-in caller; the App it hands out is never looked into.
class SignedInHost final : public Host {
public:
    std::shared_ptr<velkin::App> App(const HttpRequest&) override {
        return std::shared_ptr<velkin::App>(token_, reinterpret_cast<velkin::App*>(token_.get()));
    }
    bool Server() const override { return false; }
    boost::json::object Session(const HttpRequest&) override { return {}; }

private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

// Reads the whole body and answers its size, or the reading error as the raw routes do.
HttpResponse rawSize(HttpRequest& request) {
    auto body = request.readAllBody();
    if (!body) return HttpResponse::error(413, body.error().message());
    return HttpResponse::json(200, fmt::format("{{\"size\":{}}}\n", body->size()));
}

class BodyLimits : public ::testing::Test {
protected:
    void SetUp() override {
        router_.handle("POST /api/probe", wrap([](HttpRequest& request) -> Result<ApiValue> {
                           auto value = body<boost::json::value>(request);
                           if (!value) return std::unexpected(value.error());
                           return value->as_object().at("pad").as_string().size();
                       }));
        // The raw upload routes answer the size they read, in place of the real ones: what
        // is tested is the limit the guard leaves them.
        rawRoutes_.handle("POST /api/uploads", rawSize);
        rawRoutes_.handle("POST /api/files/send", rawSize);
        // The engine's own way of taking bodies: read whole up to the route's limit.
        HttpServerOptions options;
        options.bodyIntake = bodyIntakeFor;
        auto server = HttpServer::listen("127.0.0.1:0", options);
        ASSERT_TRUE(server) << server.error().message();
        server_ = std::move(*server);
        auto host = std::make_shared<SignedInHost>();
        registerAPI(router_, host);
        GuardConfig config;
        config.hostCheck = desktopHostCheck(std::to_string(server_->port()));
        config.router = [api = router_.handler(), raw = rawRoutes_.handler()](HttpRequest& request) {
            const std::string_view path = request.path();
            return path == "/api/uploads" || path == "/api/files/send" ? raw(request) : api(request);
        };
        config.host = host;
        auto started = server_->start(guard(std::move(config)));
        ASSERT_TRUE(started) << started.error().message();
    }
    void TearDown() override {
        if (server_) server_->stop();
    }

    std::vector<std::pair<std::string, std::string>> headers(std::string type) const {
        return {{"Host", fmt::format("127.0.0.1:{}", server_->port())}, {"Content-Type", std::move(type)}};
    }

    Router router_;
    Router rawRoutes_;
    std::unique_ptr<HttpServer> server_;
};

// A JSON object of exactly `size` bytes: {"pad":"xxx…"}.
std::string jsonOfSize(std::size_t size) {
    const std::size_t frame = std::string_view(R"({"pad":""})").size();
    return R"({"pad":")" + std::string(size - frame, 'x') + R"("})";
}

TEST_F(BodyLimits, AtTheLimitAndOneByteOver) {
    struct Case {
        const char* name;
        std::string target;
        std::string type;
        std::size_t size;
        int status;
        std::string body;
        bool closed;  // the engine ends the connection after the answer
    };
    const std::size_t json = 8388608, picture = 12648448, file = 33554432;
    const std::string tooLargeJson = "{\"error\":\"http: request body too large\"}\n";
    const std::string tooLargeRaw = "http: request body too large\n";
    const Case cases[] = {
        {"JSON at 8 MiB", "/api/probe", "application/json", json, 200, fmt::format("{}\n", json - 10), false},
        {"JSON one over", "/api/probe", "application/json", json + 1, 400, tooLargeJson, true},
        {"picture upload at its limit", "/api/uploads", "image/png", picture, 200,
         fmt::format("{{\"size\":{}}}\n", picture), false},
        {"picture upload one over", "/api/uploads", "image/png", picture + 1, 413, tooLargeRaw, true},
        {"file upload at 32 MiB", "/api/uploads?kind=file", "application/octet-stream", file, 200,
         fmt::format("{{\"size\":{}}}\n", file), false},
        {"file upload one over", "/api/uploads?kind=file", "application/octet-stream", file + 1, 413, tooLargeRaw,
         true},
        {"picture limit for another kind", "/api/uploads?kind=picture", "image/jpeg", picture + 1, 413, tooLargeRaw,
         true},
        {"file send is the route's to limit", "/api/files/send", "application/pdf", file + 1, 200,
         fmt::format("{{\"size\":{}}}\n", file + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.type == "application/json" ? jsonOfSize(c.size) : std::string(c.size, 'b');
        HttpConnection connection(server_->port());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(requestText("POST", c.target, headers(c.type), body)));
        auto reply = connection.read();
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        if (c.closed) {
            EXPECT_EQ(reply->headers.get("Connection"), "close");
            EXPECT_TRUE(connection.closedByPeer(std::chrono::seconds(10)));
        } else {
            EXPECT_NE(reply->headers.get("Connection"), "close");
        }
    }
}

}  // namespace
}  // namespace velkin::enginetest
