/*
 * Checks three steps of connection setup without a live server: which proxy the environment
 * selects for an address, which server is chosen when no DNS lookup is needed, and which error a
 * proxy without a port produces. Env holds the proxy variables in a known state, so it must stay
 * alive while proxyFor or connectServer runs. The variables belong to the whole process, so these
 * cases must not run beside other threads that read or change the environment.
 */
#include "xmpp/client.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace velkin::xmpp {
namespace {

// Sets environment variables for one case and restores them afterwards.
class Env {
public:
    // The four variables are saved and removed before vars is applied, so a case that sets none of
    // them really runs without proxy settings.
    explicit Env(std::vector<std::pair<const char*, const char*>> vars) {
        for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
            const char* old = std::getenv(n);
            // nullopt marks a variable that was unset, which the destructor must tell apart from
            // one set to an empty string.
            saved_.emplace_back(n, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(n);
        }
        for (auto [n, v] : vars) ::setenv(n, v, 1);
    }
    ~Env() {
        for (auto& [n, v] : saved_) {
            if (v) ::setenv(n, v->c_str(), 1);
            else ::unsetenv(n);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Client, ProxyFromTheEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        const char* address;
        const char* want;
    };
    const Case cases[] = {
        {"none set", {}, "example.org:5222", ""},
        {"upper case first", {{"HTTP_PROXY", "http://p:3128"}, {"http_proxy", "http://q:1"}}, "example.org:5222",
         "http://p:3128"},
        {"lower case when upper is empty", {{"HTTP_PROXY", ""}, {"http_proxy", "socks5://s:1080"}}, "example.org:5222",
         "socks5://s:1080"},
        {"NO_PROXY part of the address in another case", {{"HTTP_PROXY", "http://p:3128"}, {"NO_PROXY", "other,EXAMPLE"}},
         "example.org:5222", ""},
        {"NO_PROXY entries are not trimmed", {{"HTTP_PROXY", "http://p:3128"}, {"NO_PROXY", "other, example.org"}},
         "example.org:5222", "http://p:3128"},
        {"a trailing comma disables every proxy", {{"HTTP_PROXY", "http://p:3128"}, {"NO_PROXY", "other,"}},
         "example.org:5222", ""},
        {"no_proxy when NO_PROXY is empty", {{"HTTP_PROXY", "http://p:3128"}, {"NO_PROXY", ""}, {"no_proxy", ":5222"}},
         "example.org:5222", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew on each pass, so one case's variables are undone before the next case sets
        // its own.
        Env env(c.env);
        EXPECT_EQ(proxyFor(c.address), c.want);
    }
}

TEST(Client, ServerChoiceWithoutDns) {
    Options o;
    o.Host = "  talk.example.org:5223";
    // The blanks and the port come back untouched: a given Host is used exactly as written.
    EXPECT_EQ(chooseServer(o, Deadline::after(std::chrono::seconds(1)), nullptr).address, "  talk.example.org:5223");
    o.Host = "";
    o.User = "nobody";  // no domain: nothing to look up
    EXPECT_EQ(chooseServer(o, Deadline::after(std::chrono::seconds(1)), nullptr).address, "");
}

TEST(Client, ProxyRefusalIsTheWholeError) {
    Env env(std::vector<std::pair<const char*, const char*>>{{"HTTP_PROXY", "http://127.0.0.1"}});  // no port
    auto sock = connectServer("example.org", "", 5222, std::chrono::milliseconds(500),
                              Deadline::after(std::chrono::seconds(2)), nullptr, {});
    ASSERT_FALSE(sock);
    // The whole message is compared, so a prefix naming the target host or the proxy step would
    // fail here.
    EXPECT_EQ(sock.error().message(), "dial tcp: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace velkin::xmpp
