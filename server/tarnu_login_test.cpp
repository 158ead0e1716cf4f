// The hosted sign-in through the multi-user host's own routes, against our stand-in of the
// hosted service on loopback, which checks the client's Basic credentials and the PKCE
// verifier. The host's clock is a fake one, so tokens and sessions expire when a test says.
#include "server/tarnu_login.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "core/app.h"
#include "platform/http/http_testing.h"
#include "platform/http_client.h"
#include "server/multi_host.h"
#include "tests/support/tarnu_stand_in.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::TarnuStandIn;

const std::string secret = "0123456789abcdef0123456789abcdef+/ &";  // form-encoding matters
// Nothing has to listen on this port: the tests read the redirect's Location and hand its path to
// the host themselves.
const std::string callback = "http://127.0.0.1:9/auth/callback";

// Gives "name=value" without the attributes, ready to be sent back as a Cookie header, or "" when
// the response doesn't set that cookie. A cookie that is being dropped comes back as "name=".
std::string cookiePair(const HttpResponse& response, std::string_view name) {
    for (auto value : response.headers.values("Set-Cookie")) {
        if (value.starts_with(std::string(name) + "=")) return std::string(value.substr(0, value.find(';')));
    }
    return "";
}

// The value is returned as it stands in the address, not percent-decoded. Matching the key
// together with its "=" keeps "code" from finding "code_challenge".
std::string queryValue(std::string_view url, std::string_view key) {
    std::size_t q = url.find('?');
    if (q == std::string_view::npos) return "";
    std::string_view rest = url.substr(q + 1);
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        // For the last pair amp is npos, and substr then takes all that is left.
        std::string_view pair = rest.substr(0, amp);
        if (pair.starts_with(std::string(key) + "=")) return std::string(pair.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return "";
}

class HostedSignIn_ : public ::testing::Test {
protected:
    void SetUp() override {
        MultiConfig config;
        config.Dir = dir.path().string();
        config.Domains = {"example.org"};
        config.IdentityIssuer = service.base();
        MultiHostOptions options;
        options.clock = &clock;
        // Stands in for the Jabber server's password check: "pw" is right for any address, so the
        // tests choose between proof and failure by the password alone.
        options.verify = [](std::string_view, std::string_view password, std::string_view) -> Result<void> {
            if (password != "pw") return fail("not authorized");
            return {};
        };
        options.hostedSignIn = HostedSignIn{service.base(), callback, true, secret};
        auto made = MultiHost::New(std::move(config), std::move(options));
        ASSERT_TRUE(made) << made.error().message();
        host = std::move(*made);
    }
    void TearDown() override { host.reset(); }

    struct Started {
        std::string state;
        std::string bindingCookie;  // "sk_login_…=…"
        std::string authorize;      // where the browser is sent
        HttpResponse response;
    };
    // The path goes into the query unencoded, so a caller must percent-encode whatever would not
    // survive there.
    Started start(std::string next = "/") {
        TestExchange exchange("GET", "/auth/login?next=" + next);
        Started out;
        out.response = host->startTarnuLogin(exchange.request());
        out.authorize = std::string(out.response.headers.get("Location"));
        out.state = queryValue(out.authorize, "state");
        // The binding cookie's name ends in the first 12 characters of the state, so sign-ins open
        // side by side in one browser keep separate cookies.
        out.bindingCookie = cookiePair(out.response, "sk_login_" + out.state.substr(0, std::min<std::size_t>(12, out.state.size())));
        return out;
    }
    // The browser at the service: approved at once, sent back with a code.
    std::string approve(const Started& started) {
        HttpClientRequest request;
        request.url = started.authorize;
        // The redirect is not followed; its Location, with the code and the state, is what the
        // test needs.
        HttpClientResult result = httpExchange(request, {});
        return std::string(result.head.headers.get("Location"));
    }
    HttpResponse callbackWith(const std::string& target, const std::string& cookie) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        // Cutting at "/auth/callback" lets a test pass either the full Location from approve or a
        // bare path. A target without that text makes substr throw.
        TestExchange exchange("GET", target.substr(target.find("/auth/callback")), headers);
        return host->finishTarnuLogin(exchange.request());
    }
    // A whole sign-in; the session cookie "sk_session=…".
    std::string signIn(std::string next = "/") {
        Started started = start(std::move(next));
        HttpResponse done = callbackWith(approve(started), started.bindingCookie);
        // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and would not
        // compile in a function that returns a string.
        EXPECT_EQ(done.status, 302) << done.body;
        return cookiePair(done, "sk_session");
    }
    boost::json::object session(const std::string& cookie) {
        TestExchange exchange("GET", "/api/session", {{"Cookie", cookie}});
        return host->Session(exchange.request());
    }

    testing::TempDir dir;
    FakeClock clock;
    TarnuStandIn service{secret};
    std::shared_ptr<MultiHost> host;
};

// Follows one sign-in from the first redirect to the stored profile, then signs the same person in
// again to see that the work is shared.
TEST_F(HostedSignIn_, ASignInGoesThroughTheServiceAndOpensAnIdentitySession) {
    Started started = start("/chat/bob%40example.org");
    EXPECT_EQ(started.response.status, 302);
    EXPECT_EQ(started.response.headers.get("Cache-Control"), "no-store");
    EXPECT_TRUE(started.authorize.starts_with(service.base() + "/oauth2/authorize?")) << started.authorize;
    EXPECT_EQ(queryValue(started.authorize, "code_challenge_method"), "S256");
    EXPECT_EQ(queryValue(started.authorize, "response_type"), "code");
    // queryValue doesn't decode, so the blanks between the scopes show as the "+" that formEncode
    // wrote.
    EXPECT_EQ(queryValue(started.authorize, "scope"),
              "profile+share.account.ensure+share.attachments.read+share.attachments.write+share.attachments.delete");
    EXPECT_EQ(started.state.size(), 43u);
    std::string binding(started.response.headers.get("Set-Cookie"));
    // Compared from the first semicolon on, since the value before it differs each time. Max-Age
    // equals transactionLife, so cookie and transaction end together. SameSite must be Lax: the
    // callback is a navigation coming from another site, and a browser would withhold a Strict
    // cookie there.
    EXPECT_EQ(binding.substr(binding.find(';')), "; Path=/; Max-Age=300; HttpOnly; SameSite=Lax");

    HttpResponse done = callbackWith(approve(started), started.bindingCookie);
    ASSERT_EQ(done.status, 302) << done.body;
    // The "%40" given to start comes back as "@": the host stored the decoded path.
    EXPECT_EQ(done.headers.get("Location"), "/chat/bob@example.org");
    EXPECT_EQ(done.headers.get("Cache-Control"), "no-store");
    // The binding cookie is dropped at once, the session cookie set.
    EXPECT_EQ(cookiePair(done, started.bindingCookie.substr(0, started.bindingCookie.find('='))),
              started.bindingCookie.substr(0, started.bindingCookie.find('=') + 1));
    const std::string cookie = cookiePair(done, "sk_session");
    ASSERT_FALSE(cookie.empty());
    // The message after << is evaluated only when the check fails, so the index never reaches into
    // an empty list.
    EXPECT_TRUE(service.tokenFailures().empty()) << service.tokenFailures()[0];

    auto answer = session(cookie);
    EXPECT_EQ(answer.at("loggedIn"), true);
    EXPECT_EQ(answer.at("authMode"), "tarnu");
    EXPECT_EQ(answer.at("loginUrl"), "/auth/login");
    EXPECT_EQ(answer.at("identity").at("subject"), "user-1");
    EXPECT_EQ(answer.at("csrfToken").as_string().size(), 43u);
    // Signing in links no Jabber address, so there is none to report.
    EXPECT_FALSE(answer.contains("jid"));
    const auto& tarnu = answer.at("tarnu").as_object();
    // Already "ready" on the first look, so the account was provisioned during the callback and
    // not by a later request.
    EXPECT_EQ(tarnu.at("state"), "ready");
    EXPECT_EQ(tarnu.at("shareUserId"), "share-user-1");
    EXPECT_EQ(tarnu.at("shareUrl").as_string(), service.base() + "/share");

    // The profile is kept with its bound account; a second sign-in reuses the one App.
    std::ifstream index(dir.path() / "profiles.json");
    // Reads the whole index as text. The check below therefore depends on its spacing, with one
    // blank after the colon.
    std::string text((std::istreambuf_iterator<char>(index)), {});
    EXPECT_NE(text.find("\"shareUserId\": \"share-user-1\""), std::string::npos) << text;
    std::string second = signIn();
    // Both sessions belong to the subject "user-1" and so to one profile; a second App would mean
    // two owners of the same data.
    EXPECT_EQ(host->openApps(), 1u);
    TestExchange a("GET", "/api/chats", {{"Cookie", cookie}});
    TestExchange b("GET", "/api/chats", {{"Cookie", second}});
    EXPECT_EQ(host->App(a.request()), host->App(b.request()));
    EXPECT_FALSE(host->App(a.request())->profileID.empty());
}

// Each refusal is told apart by its body, since most share status 400. The last part shows that a
// callback without a code never reaches the token endpoint.
TEST_F(HostedSignIn_, CallbacksThatDontMatchATransactionAreRefused) {
    Started started = start();
    const std::string back = approve(started);
    const std::string code = queryValue(back, "code");
    struct Case {
        const char* name;
        std::string target;
        std::string cookie;
        int status;
        std::string body;
    };
    // The order matters, as all four use one transaction. The states of the wrong length name no
    // stored transaction and leave it in place; the try without a cookie takes it out, which is
    // why the replay fails even with the right cookie.
    const Case cases[] = {
        {"state of 42", "/auth/callback?code=" + code + "&state=" + started.state.substr(1), started.bindingCookie, 400,
         "Login expired; start again\n"},
        {"state of 44", "/auth/callback?code=" + code + "&state=" + started.state + "x", started.bindingCookie, 400,
         "Login expired; start again\n"},
        {"no binding cookie", back, "", 400, "Invalid login transaction\n"},
        // the first try took the transaction out: the right cookie no longer helps
        {"replayed", back, started.bindingCookie, 400, "Invalid login transaction\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = callbackWith(c.target, c.cookie);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    }

    Started forged = start();
    // The right cookie name with a wrong value, so the refusal comes from comparing the value and
    // not from a missing cookie.
    std::string wrongCookie = forged.bindingCookie.substr(0, forged.bindingCookie.find('=') + 1) + "x";
    EXPECT_EQ(callbackWith(approve(forged), wrongCookie).body, "Invalid login transaction\n");

    // Cancelled at the service: back to the page, no exchange.
    Started cancelled = start();
    // Counted here because the sign-ins above may have used the endpoint; only the difference at
    // the end tells.
    const std::size_t exchanges = service.requestsTo("/oauth2/token").size();
    // A cancelled sign-in still needs its state and cookie to match.
    HttpResponse r = callbackWith("/auth/callback?error=access_denied&state=" + cancelled.state, cancelled.bindingCookie);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.get("Location"), "/?login=cancelled");
    Started noCode = start();
    EXPECT_EQ(callbackWith("/auth/callback?state=" + noCode.state, noCode.bindingCookie).body,
              "Authorization code missing\n");
    EXPECT_EQ(service.requestsTo("/oauth2/token").size(), exchanges);
}

TEST_F(HostedSignIn_, NextMustBeALocalPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"/chat?x=1", "/chat?x=1"}, {"//evil.example/", "/"}, {"https://evil.example/", "/"},
        {"/a\\b", "/"},             {"/a\tb", "/"},           {"/a\x7f", "/"},
        {"", "/"},                  {"chat", "/"},
    };
    for (const auto& [next, used] : cases) EXPECT_EQ(safeNextPath(next), used) << next;
    // Arrives encoded and becomes "//evil.example" once the query is decoded, which shows that the
    // host checks the decoded path and not the raw one.
    Started started = start("%2F%2Fevil.example");
    HttpResponse done = callbackWith(approve(started), started.bindingCookie);
    EXPECT_EQ(done.headers.get("Location"), "/");
}

// Replaces one answer of the service at a time. A bad token answer ends in 401 and a bad identity
// in 503, and neither may leave a session cookie behind.
TEST_F(HostedSignIn_, TheServicesAnswersAreChecked) {
    struct Case {
        const char* name;
        std::string path;
        std::function<HttpResponse(const TarnuStandIn::Seen&)> reply;
        int status;
        std::string body;
    };
    // The text is captured by value because the reply runs later, when the argument of this call
    // is gone.
    auto token = [](std::string json) {
        return [json](const TarnuStandIn::Seen&) { return HttpResponse::json(200, json); };
    };
    const std::string bigName(16384, 'n');
    const Case cases[] = {
        {"no refresh token", "/oauth2/token", token(R"({"access_token":"a","token_type":"Bearer"})"), 401,
         "Share login failed; start again\n"},
        {"not bearer", "/oauth2/token", token(R"({"access_token":"a","token_type":"mac","refresh_token":"r"})"), 401,
         "Share login failed; start again\n"},
        {"another issuer", "/oauth2/userinfo",
         [](const TarnuStandIn::Seen&) {
             return HttpResponse::json(200, R"({"issuer":"https://other.example","subject":"u","displayName":""})");
         },
         503, "Share identity unavailable\n"},
        {"16385 bytes of identity", "/oauth2/userinfo",
         [this, bigName](const TarnuStandIn::Seen&) {
             std::string body = R"({"issuer":")" + service.base() + R"(","subject":"u","displayName":")";
             // Fills the name so that the whole body is 16385 bytes: what is there already, the
             // padding, and 2 for the closing quote and brace. That is one more than
             // maxIdentityBytes, so exchange stops reading and userIdentity refuses it.
             body += std::string(16385 - body.size() - 2, 'n') + "\"}";
             return HttpResponse::json(200, body);
         },
         503, "Share identity unavailable\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's answer; otherwise a broken token endpoint would hide the
        // identity case that follows.
        service.clearAnswers();
        service.answer(c.path, c.reply);
        Started started = start();
        HttpResponse r = callbackWith(approve(started), started.bindingCookie);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(cookiePair(r, "sk_session").empty());
    }
    // Lower-case "bearer" is still a bearer token.
    service.clearAnswers();
    service.answer("/oauth2/token", token(R"({"access_token":)" + std::string("\"") + service.grantAccessToken() +
                                          R"(","token_type":"bearer","refresh_token":"r"})"));
    EXPECT_FALSE(signIn().empty());
}

// A failure to provision must not cost the person their sign-in. The grant turns "unavailable",
// and the next use of the attachment service tries again.
TEST_F(HostedSignIn_, AnUnprovisionedAccountLeavesThePersonSignedInAndIsTriedAgain) {
    service.answer("/api/v1/integrations/quorvel/me",
                   [](const TarnuStandIn::Seen&) { return HttpResponse::json(503, R"({"error":{"code":"down"}})"); });
    const std::string cookie = signIn();
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(session(cookie).at("tarnu").at("state"), "unavailable");
    service.clearAnswers();
    TestExchange exchange("GET", "/api/uploads", {{"Cookie", cookie}});
    // ensure returns early only for "ready", so this call provisions anew now that the service
    // answers normally.
    auto client = host->Share(exchange.request());
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(session(cookie).at("tarnu").at("state"), "ready");
}

TEST_F(HostedSignIn_, TokensAreRefreshedAndRevokedWhenTheSessionEnds) {
    service.setTokenLifetime(60);
    const std::string cookie = signIn();
    TestExchange exchange("GET", "/api/uploads", {{"Cookie", cookie}});
    // Kept past the logout, to show that a client still in someone's hands no longer gets a token.
    auto client = host->Share(exchange.request());
    ASSERT_TRUE(client);
    EXPECT_EQ(service.refreshes(), 0);
    // 55 + 10 is 65, not before the expiry at 60, so the next call refreshes. The new token runs
    // another 60 s, to 115, and the call after that reuses it.
    clock.advance(55s);  // within 10 s of its end
    ASSERT_TRUE((*client)->Policy());
    EXPECT_EQ(service.refreshes(), 1);
    ASSERT_TRUE((*client)->Policy());
    EXPECT_EQ(service.refreshes(), 1);

    TestExchange out("POST", "/api/logout", {{"Cookie", cookie}});
    host->logout(out.request());
    // Has to be an ASSERT, as the next line indexes the list.
    ASSERT_EQ(service.revokedTokens().size(), 1u);
    EXPECT_TRUE(service.revokedTokens()[0].starts_with("refresh-"));
    EXPECT_EQ(host->openApps(), 0u);
    // The grant is gone for good: its client no longer gets a token.
    EXPECT_EQ((*client)->Policy().error().message(), "Tarnu Share user token unavailable");

    // An identity session ends 8 hours after sign-in, used or not; the reaper revokes it.
    service.setTokenLifetime(0);
    // A lifetime of 0 leaves the expiry zero, so hours can pass without a refresh.
    const std::string later = signIn();
    // The session is used every hour, which would keep it alive if use extended it. After the
    // extra minute it is past its 8 hours all the same.
    for (int hour = 0; hour < 8; ++hour) {
        clock.advance(1h);
        TestExchange use("GET", "/api/session", {{"Cookie", later}});
        (void)host->cookie(use.request());
    }
    clock.advance(1min);
    host->reap();
    // The host's own reaper wakes with the clock too and may be the one revoking: wait for it.
    for (int i = 0; i < 500 && (service.revokedTokens().size() < 2 || host->openApps() > 0); ++i)
        std::this_thread::sleep_for(10ms);
    // One token from the logout above and one from this session.
    EXPECT_EQ(service.revokedTokens().size(), 2u);
    EXPECT_EQ(host->openApps(), 0u);
}

TEST_F(HostedSignIn_, AThousandOpenSignInsAreEnoughUntilTheyExpire) {
    // The clock stands still meanwhile, so none of them expires and the table fills up to its
    // limit.
    for (std::size_t i = 0; i < TarnuLogin::maxTransactions; ++i) ASSERT_EQ(start().response.status, 302);
    HttpResponse busy = start().response;
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, "Login busy\n");
    // One second past transactionLife. Every waiting transaction is then expired, and the sweep in
    // addTransaction empties the table before it counts.
    clock.advance(301s);
    EXPECT_EQ(start().response.status, 302);
}

// Linking a Jabber address takes an enabled domain and a proved password, and the address then
// belongs to one profile until it is unbound. The requests come from different remote addresses so
// that the limit on attempts, reached early on, doesn't decide the later checks.
TEST_F(HostedSignIn_, IdentityUsersAccountsAreProvedAndBoundToTheirProfile) {
    const std::string cookie = signIn();
    TestExchange exchange("POST", "/api/accounts", {{"Cookie", cookie}});
    // CACert and OMEMO are set to values the host must not take over; the checks on bea's account
    // show them cleared.
    auto account = [](std::string jid, std::string password) {
        Account a;
        a.JID = std::move(jid);
        a.Password = std::move(password);
        a.CACert = "x";
        a.OMEMO = true;
        return a;
    };
    Account other = account("ada@other.org", "pw");
    EXPECT_EQ(host->verifyHostedAccount(exchange.request(), other).error().message(),
              "Jabber domain is not enabled on this server");
    Account noPassword = account("ada@example.org", "");
    EXPECT_EQ(host->verifyHostedAccount(exchange.request(), noPassword).error().message(),
              "Enter the Jabber password to verify this connection");
    // Five failed proofs use up what is allowed, so the sixth try is refused although its password
    // is right.
    for (int i = 0; i < 5; ++i) {
        Account wrong = account("ada@example.org", "nope");
        EXPECT_EQ(host->verifyHostedAccount(exchange.request(), wrong).error().message(),
                  "Jabber connection could not be verified");
    }
    Account right = account("ada@example.org", "pw");
    EXPECT_EQ(host->verifyHostedAccount(exchange.request(), right).error().message(),
              "Too many connection attempts; try again later");
    // That address is blocked now for every account: another one from elsewhere goes through.
    TestExchange elsewhere(TestRequest{.method = "POST",
                                       .target = "/api/accounts",
                                       .headers = {{"Cookie", cookie}},
                                       .body = "",
                                       .remoteAddress = "127.0.0.2:40000",
                                       .tls = false});
    Account bea = account("bea@example.org", "pw");
    ASSERT_TRUE(host->verifyHostedAccount(elsewhere.request(), bea));
    EXPECT_EQ(bea.Security, "starttls");
    EXPECT_EQ(bea.CACert, "");
    EXPECT_FALSE(bea.OMEMO);

    // Another person cannot bind the same address.
    service.setUser("user-2", "Bea");
    // setUser came first, so this sign-in is another subject with a profile of its own, while the
    // first cookie stays valid.
    const std::string second = signIn();
    TestExchange theirs(TestRequest{.method = "POST",
                                    .target = "/api/accounts",
                                    .headers = {{"Cookie", second}},
                                    .body = "",
                                    .remoteAddress = "127.0.0.3:40000",
                                    .tls = false});
    // The password is right, so the refusal can only come from the binding to the first person's
    // profile.
    Account again = account("bea@example.org", "pw");
    EXPECT_EQ(host->verifyHostedAccount(theirs.request(), again).error().message(),
              "that Jabber address is linked to another Tarnu account");
    // Sent with the first person's cookie: the owner releases the address, and only then can the
    // other one link it.
    ASSERT_TRUE(host->unbindHostedJID(elsewhere.request(), "bea@example.org"));
    Account third = account("bea@example.org", "pw");
    EXPECT_TRUE(host->verifyHostedAccount(theirs.request(), third));
}

// Runs the reader over a table of environments, covering off, accepted and each kind of refusal.
TEST(TarnuLoginFromEnv, ReadsItsSettingsStrictly) {
    testing::TempDir dir;
    auto write = [&](std::string name, std::string text) {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before anyone reads the file.
        std::ofstream(dir.path() / name) << text;
        return (dir.path() / name).string();
    };
    const std::string good = write("good", "  " + std::string(32, 'k') + " \n");
    // 32 bytes with the newline but 31 once trimmed, so it fails only if the length is taken after
    // trimming.
    const std::string shortOne = write("short", std::string(31, 'k') + "\n");
    struct Case {
        const char* enabled;
        const char* url;
        const char* callbackURL;
        const char* allowHTTP;
        std::string secretFile;
        std::string error;  // "-" for off
    };
    const Case cases[] = {
        {"TRUE", "https://id.example", "https://chat.example/auth/callback", "", good, "-"},
        {"1", "https://id.example", "https://chat.example/auth/callback", "", good, "-"},
        {"true", "https://id.example/", "https://chat.example/auth/callback", "", good, ""},
        {"true", "https://id.example/path", "https://chat.example/auth/callback", "", good, "invalid configured Tarnu URLs"},
        {"true", "https://id.example?x", "https://chat.example/auth/callback", "", good, "invalid configured Tarnu URLs"},
        {"true", "https://u@id.example", "https://chat.example/auth/callback", "", good, "invalid configured Tarnu URLs"},
        {"true", "http://127.0.0.1:5", "http://127.0.0.1:6/auth/callback", "", good, "invalid configured Tarnu URLs"},
        {"true", "http://127.0.0.1:5", "http://127.0.0.1:6/auth/callback", "true", good, ""},
        {"true", "http://a.localhost", "http://[::1]:6/auth/callback", "true", good, ""},
        {"true", "http://192.0.2.1", "http://127.0.0.1:6/auth/callback", "true", good, "invalid configured Tarnu URLs"},
        {"true", "https://id.example", "https://chat.example/auth/callback", "", shortOne,
         "Tarnu client credential is too short"},
        {"true", "https://id.example", "https://chat.example/auth/callback", "", (dir.path() / "none").string(),
         "cannot load Tarnu client credential"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.enabled) + " " + c.url + " " + c.callbackURL + " " + c.allowHTTP);
        ::setenv("VELKIN_TARNU_ENABLED", c.enabled, 1);
        ::setenv("VELKIN_TARNU_URL", c.url, 1);
        ::setenv("VELKIN_TARNU_CALLBACK_URL", c.callbackURL, 1);
        ::setenv("VELKIN_TARNU_ALLOW_HTTP_LOOPBACK", c.allowHTTP, 1);
        ::setenv("VELKIN_TARNU_CLIENT_SECRET_FILE", c.secretFile.c_str(), 1);
        auto read = tarnuLoginFromEnv();
        // Off is a success holding an empty optional, so the result must be true and its content
        // false.
        if (c.error == "-") {
            ASSERT_TRUE(read);
            EXPECT_FALSE(*read);
        } else if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            ASSERT_TRUE(*read);
            EXPECT_EQ((*read)->clientSecret, std::string(32, 'k'));
            EXPECT_FALSE((*read)->base.ends_with('/'));
        } else {
            // An unexpected success is compared as "", which fails the check without asking a good
            // result for its error.
            EXPECT_EQ(read ? "" : read.error().message(), c.error);
        }
    }
    // The environment belongs to the whole process, so settings left behind would reach the tests
    // that run after this one.
    for (const char* name : {"VELKIN_TARNU_ENABLED", "VELKIN_TARNU_URL", "VELKIN_TARNU_CALLBACK_URL",
                             "VELKIN_TARNU_ALLOW_HTTP_LOOPBACK", "VELKIN_TARNU_CLIENT_SECRET_FILE"})
        ::unsetenv(name);
}

}  // namespace
}  // namespace velkin
