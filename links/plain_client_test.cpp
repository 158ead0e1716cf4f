// The plain client's proxy choice from the environment, and its redirects against a stand-in.
#include "links/plain_client.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/http_stand_in.h"

namespace velkin {
namespace {

// Runs each test with the proxy variables cleared and puts the earlier values back afterwards, so
// the outcome does not depend on the machine.
class ProxyEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : names) {
            if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        // Cleared first, so that a variable the test set but the machine did not have does not
        // outlive it.
        for (const char* name : names) ::unsetenv(name);
        for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    }
    static constexpr const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved;
};

// Mixes lower-case and upper-case names and gives no_proxy a space and a leading dot, which the
// list parser has to drop. corp.example.org only begins like the excluded domain, so it keeps its
// proxy.
TEST_F(ProxyEnvironment, ChoosesByScheme) {
    ::setenv("https_proxy", "http://secure-proxy:3128", 1);
    ::setenv("HTTP_PROXY", "http://plain-proxy:3128", 1);
    ::setenv("no_proxy", "internal.example, .corp.example", 1);
    struct Case {
        const char* address;
        const char* proxy;
    };
    const Case cases[] = {
        {"https://service.example/api", "http://secure-proxy:3128"},
        {"http://service.example/api", "http://plain-proxy:3128"},
        {"http://localhost:8080/", ""},
        {"http://127.0.0.1:8080/", ""},
        {"http://127.8.9.10/", ""},
        {"http://[::1]:80/", ""},
        {"https://a.localhost/", ""},
        {"https://internal.example/", ""},
        {"https://x.corp.example/", ""},
        {"https://corp.example.org/", "http://secure-proxy:3128"},
    };
    for (const auto& c : cases) EXPECT_EQ(environmentProxy(c.address), c.proxy) << c.address;
    ::unsetenv("https_proxy");
    ::setenv("ALL_PROXY", "socks5h://any:1080", 1);
    // HTTP_PROXY is still set here but does not serve https, so the choice falls to ALL_PROXY.
    EXPECT_EQ(environmentProxy("https://service.example/"), "socks5h://any:1080");
    ::unsetenv("no_proxy");
    ::setenv("NO_PROXY", "*", 1);
    EXPECT_EQ(environmentProxy("https://service.example/"), "");
}

TEST_F(ProxyEnvironment, FollowsRedirectsAsGetUpToTen) {
    // /hop/N redirects to /hop/N-1 and /hop/0 to /done, which makes N + 1 redirects; other targets
    // echo the request line, a bar and the body.
    testing::HttpStandIn service([](const testing::StandInRequest& r) {
        const std::string target = r.target();
        if (target.starts_with("/hop/")) {
            const int left = std::stoi(target.substr(5));
            return testing::standInRedirect(left == 0 ? 303 : 302, left == 0 ? "/done" : "/hop/" + std::to_string(left - 1));
        }
        return testing::standInAnswer(200, r.line + "|" + r.body, "Content-Type: text/plain\r\n");
    });
    HttpClientRequest request;
    request.method = "POST";
    request.body = "{}";
    request.url = service.url("/hop/9");  // ten redirects
    auto done = plainExchange(request, 1000);
    ASSERT_TRUE(done) << done.error().message();
    // Nothing follows the bar: the first 302 already turned the POST into a GET and dropped its
    // body.
    EXPECT_EQ(done->body, "GET /done HTTP/1.1|");
    EXPECT_EQ(done->finalURL, service.url("/done"));

    // One more than allowed: eleven redirects. The request went in by value, so it is still the
    // POST with its body.
    request.url = service.url("/hop/10");
    auto tooMany = plainExchange(request, 1000);
    ASSERT_FALSE(tooMany);

    request.url = service.url("/direct");
    auto cut = plainExchange(request, 5);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    // The first five bytes of "POST /direct HTTP/1.1|{}".
    EXPECT_EQ(cut->body, "POST ");
}

}  // namespace
}  // namespace velkin
