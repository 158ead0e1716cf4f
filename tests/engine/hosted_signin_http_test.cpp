// The real velkin-server in server mode with the hosted sign-in switched on through its
// environment, against our stand-in of the hosted service on loopback (plain HTTP there, as
// VELKIN_TARNU_ALLOW_HTTP_LOOPBACK allows): a browser's whole sign-in over HTTP, the CSRF
// check of identity sessions, and the revocation at sign-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/http_client.h"
#include "platform/image.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/omemo_peer.h"
#include "tests/support/process.h"
#include "tests/support/prosody_fixture.h"
#include "tests/support/tarnu_stand_in.h"
#include "tests/support/temp_dir.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using testing::TarnuStandIn;

const std::string secret(40, 'q');

// Gives "name=value" without the attributes, the form a Cookie request header takes, or an empty
// string when the reply sets no such cookie. The "=" added to the name keeps a longer name with
// the same beginning from matching.
std::string cookiePair(const Reply& reply, std::string_view name) {
    for (auto value : reply.headers.values("Set-Cookie"))
        if (value.starts_with(std::string(name) + "=")) return std::string(value.substr(0, value.find(';')));
    return "";
}
// Keeps the attributes, which a test needs to look for Secure; cookiePair cuts them off.
std::string setCookie(const Reply& reply, std::string_view name) {
    for (auto value : reply.headers.values("Set-Cookie"))
        if (value.starts_with(std::string(name) + "=")) return std::string(value);
    return "";
}

class HostedSignInEngine : public ::testing::Test {
protected:
    // An ASSERT inside a helper only leaves that helper, so the wrapper is what stops SetUp when
    // the engine did not start.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startEngine({"-domains", "example.test"}, {})); }

    // Fixtures with other needs override SetUp and pass their own arguments and environment here.
    // The call sets dataDir, port and engine, so origin(), call() and signIn() only work after it.
    void startEngine(std::vector<std::string> extraArgs, std::vector<std::pair<std::string, std::optional<std::string>>> extraEnv) {
        auto data = testsupport::TempDir::create("velkin-hosted-");
        ASSERT_TRUE(data);
        dataDir.emplace(std::move(*data));
        std::ofstream(dataDir->path() / "secret") << "\n  " << secret << "  \n";
        // The port is picked beforehand because the callback URL in the environment has to name
        // it.
        auto free = testsupport::freeTcpPort();
        ASSERT_TRUE(free);
        port = *free;
        EngineRun run;
        run.args = {"-addr", fmt::format("127.0.0.1:{}", port), "-open", "none", "-server", "-data",
                    (dataDir->path() / "server").string()};
        run.args.insert(run.args.end(), extraArgs.begin(), extraArgs.end());
        // The service URL is given with a trailing slash, which the engine has to accept; a real
        // path such as "/path" is refused, as BadSettingsStopTheEngine checks.
        run.env = {{"JABBER_DATA_DIR", dataDir->path().string()},
                   {"VELKIN_TARNU_ENABLED", "true"},
                   {"VELKIN_TARNU_URL", service.base() + "/"},
                   {"VELKIN_TARNU_CALLBACK_URL", origin() + "/auth/callback"},
                   {"VELKIN_TARNU_ALLOW_HTTP_LOOPBACK", "true"},
                   {"VELKIN_TARNU_CLIENT_SECRET_FILE", (dataDir->path() / "secret").string()}};
        run.env.insert(run.env.end(), extraEnv.begin(), extraEnv.end());
        auto started = EngineProcess::start(std::move(run));
        ASSERT_TRUE(started) << started.error().message();
        engine = std::move(*started);
        // A started process does not listen yet, and a request sent too early would fail to
        // connect. The engine's output goes into the failure message.
        ASSERT_TRUE(waitUntilServing(port, 30s)) << engine->output();
    }

    // Serves both as the base of the callback URL and as the Origin header of writes, so the two
    // agree on scheme, host and port.
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

    // One request on a connection of its own, without the launch token, so the cookie passed in is
    // the only credential. Redirects are not followed: a 302 comes back as it is. A transport
    // failure is recorded and gives a default Reply, so the test runs on to its own checks.
    Reply call(std::string_view method, std::string_view target, std::string cookie = {}, std::string body = {},
               std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> headers{{"Host", fmt::format("127.0.0.1:{}", port)}};
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        bool typed = std::ranges::any_of(extra, [](const auto& h) { return h.first == "Content-Type"; });
        // A body counts as JSON unless extra names another type; without this check the picture
        // upload would carry two Content-Type headers. The comparison is case-sensitive, so
        // callers must spell the name exactly like this.
        if (!body.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
        headers.insert(headers.end(), extra.begin(), extra.end());
        auto reply = fetch(port, method, target, headers, body, LaunchToken::omit);
        EXPECT_TRUE(reply) << reply.error().message();
        return reply ? *reply : Reply{};
    }

    // The browser's whole way: the engine, the service's approval, the callback.
    std::string signIn(const std::string& next) {
        // next goes into the query unescaped, so callers pass plain paths such as "/settings".
        Reply login = call("GET", "/auth/login?next=" + next);
        EXPECT_EQ(login.status, 302);
        const std::string authorize(login.headers.get("Location"));
        // Only the beginning of this cookie's name is fixed for the test, hence the search by
        // prefix instead of cookiePair. It has to go back with the callback, as a browser would
        // send it.
        std::string binding;
        for (auto value : login.headers.values("Set-Cookie"))
            if (value.starts_with("sk_login_")) binding = std::string(value.substr(0, value.find(';')));
        EXPECT_FALSE(binding.empty());
        HttpClientRequest atService;
        atService.url = authorize;
        // The approval's answer is itself a redirect, and its Location is the callback address
        // with the query that the engine has to receive.
        HttpClientResult approved = httpExchange(atService, {});
        const std::string back(approved.head.headers.get("Location"));
        EXPECT_TRUE(back.starts_with(origin() + "/auth/callback?")) << back;
        Reply done = call("GET", back.substr(origin().size()), binding);
        EXPECT_EQ(done.status, 302) << done.body;
        EXPECT_EQ(done.headers.get("Location"), next);
        // The full header stays in the fixture for checks of its attributes, while the caller gets
        // just the pair to send back.
        lastSessionCookie = setCookie(done, "sk_session");
        return cookiePair(done, "sk_session");
    }

    std::optional<testsupport::TempDir> dataDir;
    TarnuStandIn service{secret};
    std::uint16_t port = 0;
    std::unique_ptr<EngineProcess> engine;
    std::string lastSessionCookie;
};

TEST_F(HostedSignInEngine, ABrowserSignsInWritesWithItsCsrfTokenAndSignsOut) {
    // Asked without a cookie, the session route still answers, and tells the page which sign-in to
    // offer and where it begins.
    auto before = boost::json::parse(call("GET", "/api/session").body).as_object();
    EXPECT_EQ(before.at("authMode"), "tarnu");
    EXPECT_EQ(before.at("loginUrl"), "/auth/login");
    EXPECT_EQ(call("POST", "/api/login", "", R"({"jid":"a@example.test","password":"x"})").body,
              "{\"error\":\"Use Tarnu login for this server.\"}\n");

    const std::string cookie = signIn("/settings");
    ASSERT_FALSE(cookie.empty());
    // plain HTTP on loopback: no Secure attribute, or the browser would never send it back
    EXPECT_EQ(lastSessionCookie.find("Secure"), std::string::npos) << lastSessionCookie;
    // The message is built only when the check fails, so element 0 is never read from an empty
    // list.
    EXPECT_TRUE(service.tokenFailures().empty()) << service.tokenFailures()[0];
    auto session = boost::json::parse(call("GET", "/api/session", cookie).body).as_object();
    ASSERT_EQ(session.at("loggedIn"), true);
    EXPECT_EQ(session.at("tarnu").at("state"), "ready");
    const std::string csrf(session.at("csrfToken").as_string());
    // Server mode's links always point at the server itself: nothing to probe.
    EXPECT_EQ(call("GET", "/api/uploads/selftest", cookie).body, "{\"ok\":true,\"shared\":true}\n");

    // Writes of an identity session need its origin and token.
    const std::string body = R"({"jid":"not-an-address"})";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // Each refused case lacks or spoils one part while the others are right, except the first,
    // which has neither. That shows the engine demands both headers and compares the token's
    // value.
    const Case cases[] = {
        {"neither", {}, 403},
        {"token only", {{"X-CSRF-Token", csrf}}, 403},
        {"origin only", {{"Origin", origin()}}, 403},
        {"another token", {{"Origin", origin()}, {"X-CSRF-Token", std::string(43, 'A')}}, 403},
        {"both", {{"Origin", origin()}, {"X-CSRF-Token", csrf}}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = call("POST", "/api/accounts", cookie, body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) {
            EXPECT_EQ(r.body, "bad origin or csrf token\n");
        }
    }

    // Signing out is a write too, so it carries both headers.
    Reply out = call("POST", "/api/logout", cookie, "{}", {{"Origin", origin()}, {"X-CSRF-Token", csrf}});
    EXPECT_EQ(out.status, 200) << out.body;
    // Read straight after the reply with no waiting, so the engine must have revoked the grant
    // before it answers the logout.
    ASSERT_EQ(service.revokedTokens().size(), 1u);
    // The old cookie is sent again on purpose: the session has to be over in the engine, not just
    // dropped by the browser. The session route reports this in its body, while the chats route
    // answers 401.
    EXPECT_EQ(boost::json::parse(call("GET", "/api/session", cookie).body).at("loggedIn"), false);
    EXPECT_EQ(call("GET", "/api/chats", cookie).status, 401);
}

// An identity user with a Jabber account of their own on a throwaway Prosody, and a slixmpp
// peer as the other side of the chat.
class HostedSendsToPeer : public HostedSignInEngine {
protected:
    // Does not call the base SetUp, because the engine's arguments need the domain and port of a
    // Prosody that already runs.
    void SetUp() override {
        auto started = testsupport::ProsodyFixture::start({.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        prosody = std::move(*started);
        // The -xmpp-server value maps the domain to a host and port, so no DNS lookup is needed
        // for it. SSL_CERT_FILE names the fixture's own CA, which signs for a server that no
        // public CA would know.
        ASSERT_NO_FATAL_FAILURE(startEngine(
            {"-domains", prosody->domain(), "-xmpp-server",
             fmt::format("{}={}:{}", prosody->domain(), prosody->host(), prosody->c2sPort())},
            {{"SSL_CERT_FILE", prosody->caPath().string()}}));
        auto made = testsupport::OmemoPeer::start(*prosody);
        ASSERT_TRUE(made) << made.error().message();
        peer = std::move(*made);
        // "bob1" is the device label by which the marker message is matched later.
        ASSERT_TRUE(peer->addDevice("bob1", prosody->jid("bob"), "bob-pw"));
    }
    std::unique_ptr<testsupport::ProsodyFixture> prosody;
    std::unique_ptr<testsupport::OmemoPeer> peer;
};

// Counting happens at the receiving side: both requests answer 200, so only the peer can show that
// one message went out.
TEST_F(HostedSendsToPeer, ASendIntentDeliversOneLinkAndItsRepeatNone) {
    const std::string cookie = signIn("/");
    auto session = boost::json::parse(call("GET", "/api/session", cookie).body).as_object();
    const std::string csrf(session.at("csrfToken").as_string());
    const std::vector<std::pair<std::string, std::string>> write{{"Origin", origin()}, {"X-CSRF-Token", csrf}};

    // The account is proved by a real login before it is kept.
    Reply wrong = call("POST", "/api/accounts", cookie,
                       boost::json::serialize(boost::json::object{{"jid", prosody->jid("alice")}, {"password", "nope"}}), write);
    EXPECT_EQ(wrong.body, "{\"error\":\"Jabber connection could not be verified\"}\n");
    Reply added = call("POST", "/api/accounts", cookie,
                       boost::json::serialize(boost::json::object{{"jid", prosody->jid("alice")}, {"password", "alice-pw"}, {"enabled", true}}), write);
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string account(boost::json::parse(added.body).at("id").as_string());

    // A picture published under its upload intent.
    std::vector<std::pair<std::string, std::string>> upload = write;
    // Naming the type here keeps call() from declaring the PNG bytes as JSON.
    upload.emplace_back("Content-Type", "image/png");
    upload.emplace_back("Upload-Intent-ID", "5d2f0c1e-8a3b-4c7d-9e6f-1a2b3c4d5e6f");
    Image dot;
    dot.width = 40;
    dot.height = 30;
    // Four bytes a pixel, 40 * 30 * 4 = 4800, all 255: an opaque white picture. It is then encoded
    // as a real PNG.
    dot.rgba.assign(40 * 30 * 4, 255);
    auto encoded = encodePNGImage(dot);
    ASSERT_TRUE(encoded);
    const std::string png(encoded->begin(), encoded->end());
    Reply published = call("POST", "/api/uploads?name=dot.png", cookie, png, upload);
    ASSERT_EQ(published.status, 200) << published.body;
    auto view = boost::json::parse(published.body).as_object();
    EXPECT_EQ(view.at("provider"), "tarnu-share");
    // This link is what the peer's received stanzas are searched for below.
    const std::string medium(view.at("medium").as_string());

    // Its variant route sends the browser to the service.
    Reply variant = call("GET", "/api/uploads/" + std::string(view.at("id").as_string()) + "/thumb", cookie);
    EXPECT_EQ(variant.status, 302);
    EXPECT_EQ(variant.headers.get("Location"), view.at("thumb").as_string());

    // Kept as one string so that the repeat is identical byte for byte, client_message_id
    // included.
    const std::string send = boost::json::serialize(boost::json::object{{"account", account},
                                                                        {"jid", prosody->jid("bob")},
                                                                        {"kind", "chat"},
                                                                        {"upload", view.at("id")},
                                                                        {"client_message_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}});
    // The account's connection comes up on its own: a plain message tells when it is there
    // (a send intent is used up by its first try, so it must not be the probe).
    const std::string hello = boost::json::serialize(boost::json::object{
        {"account", account}, {"jid", prosody->jid("bob")}, {"kind", "chat"}, {"body", "hello"}});
    Reply probe;
    // The first try goes out at once and the other 149 wait 200 ms each, so this gives up after
    // about 30 seconds plus the time of the requests.
    for (int i = 0; i < 150 && probe.status != 200; ++i) {
        if (i > 0) std::this_thread::sleep_for(200ms);
        probe = call("POST", "/api/send", cookie, hello, write);
    }
    ASSERT_EQ(probe.status, 200) << probe.body;
    Reply first = call("POST", "/api/send", cookie, send, write);
    ASSERT_EQ(first.status, 200) << first.body;
    Reply repeat = call("POST", "/api/send", cookie, send, write);
    // A repeat is answered as a success, so a client that lost the first reply can simply try
    // again.
    EXPECT_EQ(repeat.status, 200) << repeat.body;

    auto hasLink = [&](const testsupport::JsonLinePeer::Json& event) {
        return testsupport::JsonLinePeer::text(event, "event") == "message" &&
               testsupport::JsonLinePeer::text(event, "raw").find(medium) != std::string::npos;
    };
    // Takes the first link out of the peer's events. The later check with the same predicate
    // relies on a matched event not being handed out again.
    auto got = peer->waitForEvent(hasLink, 30s);
    ASSERT_TRUE(got);
    // The raw stanza must also name the out-of-band data namespace (XEP-0066), so the link is more
    // than text in the body.
    EXPECT_NE(testsupport::JsonLinePeer::text(*got, "raw").find("jabber:x:oob"), std::string::npos);
    // A marker message after it: once it is in, nothing else of the first send can still come.
    Reply marker = call("POST", "/api/send", cookie,
                        boost::json::serialize(boost::json::object{{"account", account},
                                                                   {"jid", prosody->jid("bob")},
                                                                   {"kind", "chat"},
                                                                   {"body", "marker"}}),
                        write);
    ASSERT_EQ(marker.status, 200) << marker.body;
    ASSERT_TRUE(peer->waitForEvent(testsupport::JsonLinePeer::message("bob1", "marker"), 30s));
    // A wait of 0 ms looks only at what has already arrived, which is enough once the marker is
    // in.
    EXPECT_FALSE(peer->waitForEvent(hasLink, 0ms)) << "the repeated intent sent a second message";

    // The same intent for another chat is refused.
    std::string elsewhere = send;
    // Only the recipient changes; upload and client_message_id stay the same, so the refusal comes
    // from the intent being tied to its first chat.
    elsewhere.replace(elsewhere.find(prosody->jid("bob")), prosody->jid("bob").size(), prosody->jid("alice"));
    EXPECT_EQ(call("POST", "/api/send", cookie, elsewhere, write).body,
              "{\"error\":\"Image send intent was already used for another message\"}\n");
}

// The engine's wall clock under libfaketime (its monotonic clock left alone), moved on by the
// test through the file it names.
class HostedSignInUnderFaketime : public HostedSignInEngine {
protected:
    static constexpr const char* library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so it never meets an engine
        // that was not started.
        if (!std::filesystem::exists(library)) GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps)";
        auto dir = testsupport::TempDir::create("velkin-faketime-");
        ASSERT_TRUE(dir);
        clockDir.emplace(std::move(*dir));
        // The offset file has to exist before the engine starts, since the preloaded library takes
        // the time from it from then on.
        setOffset(0);
        // Without FAKETIME_NO_CACHE the library rereads the file only now and then, and a request
        // right after setOffset could still see the old time.
        ASSERT_NO_FATAL_FAILURE(startEngine({"-domains", "example.test"},
                                            {{"LD_PRELOAD", library},
                                             {"FAKETIME_TIMESTAMP_FILE", (clockDir->path() / "offset").string()},
                                             {"FAKETIME_NO_CACHE", "1"},
                                             {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                             // the sanitizers' runtime is then not the first library loaded
                                             {"ASAN_OPTIONS", "verify_asan_link_order=0"}}));
    }
    // libfaketime takes a signed number as an offset from the real time, so 28700 is written as
    // "+28700" and a negative number brings its own sign. Each call replaces the previous offset
    // and does not add to it.
    void setOffset(long seconds) { std::ofstream(clockDir->path() / "offset") << (seconds < 0 ? "" : "+") << seconds << "\n"; }
    std::optional<testsupport::TempDir> clockDir;
};

TEST_F(HostedSignInUnderFaketime, AnIdentitySessionEndsEightHoursAfterSignInAndItsGrantIsRevoked) {
    const std::string cookie = signIn("/");
    ASSERT_FALSE(cookie.empty());
    // 7 * 3600 + 3500 = 28700 seconds, 100 short of eight hours. Real time keeps running on top of
    // the offset, so the margin also has to cover the test's own duration.
    setOffset(7 * 3600 + 3500);
    EXPECT_EQ(boost::json::parse(call("GET", "/api/session", cookie).body).at("loggedIn"), true);
    EXPECT_TRUE(service.revokedTokens().empty());
    // 28860 seconds, one minute past the limit.
    setOffset(8 * 3600 + 60);
    EXPECT_EQ(boost::json::parse(call("GET", "/api/session", cookie).body).at("loggedIn"), false);
    // Checked right after the request that found the session expired, so the revocation must be
    // done by the time that request is answered.
    EXPECT_EQ(service.revokedTokens().size(), 1u);
    EXPECT_EQ(call("GET", "/api/chats", cookie).status, 401);
}

TEST(HostedSignInStart, BadSettingsStopTheEngine) {
    auto data = testsupport::TempDir::create("velkin-hosted-");
    ASSERT_TRUE(data);
    std::ofstream(data->path() / "secret") << std::string(31, 'k') << "\n";
    struct Case {
        std::string url;
        std::string message;
    };
    // Both cases use the 31-character secret. The first must still complain about the URL, and the
    // second, with a URL that passes, leaves the credential as the only thing to refuse.
    const Case cases[] = {
        {"https://id.example/path", "invalid configured Tarnu URLs"},
        {"https://id.example", "Tarnu client credential is too short"},
    };
    for (const auto& c : cases) {
        EngineRun run;
        run.args = {"-addr", "127.0.0.1:0", "-open", "none", "-server", "-domains", "example.test", "-data",
                    (data->path() / "server").string()};
        run.env = {{"JABBER_DATA_DIR", data->path().string()},
                   {"VELKIN_TARNU_ENABLED", "true"},
                   {"VELKIN_TARNU_URL", c.url},
                   {"VELKIN_TARNU_CALLBACK_URL", "https://chat.example/auth/callback"},
                   {"VELKIN_TARNU_CLIENT_SECRET_FILE", (data->path() / "secret").string()}};
        // Waits for the process to end by itself; the status alone would not tell which setting
        // was refused, so the output is searched too.
        EngineExit exit = runToExit(run);
        EXPECT_EQ(exit.status, 1) << exit.output;
        EXPECT_NE(exit.output.find(c.message), std::string::npos) << exit.output;
    }
}

}  // namespace
}  // namespace velkin::enginetest
