// The real velkin-server in server mode against a throwaway Prosody: people sign in with their
// own Jabber accounts from cookie-keeping "browsers", chat through the engine, see only their
// own data, sign out, and are refused after too many wrong passwords.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "links/upload_store.h"
#include "messages/file_transfer.h"
#include "platform/image.h"
#include "server/multi_host.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/prosody_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::EventStream;
using accounts_test::Peer;
using accounts_test::str;

// One browser: the cookie the engine set at its sign-in, sent on every later request.
struct Browser {
    std::uint16_t port = 0;
    std::string cookie;  // "sk_session=…"; empty before sign-in
    std::string setCookie;

    Reply call(std::string_view method, std::string_view path, std::string_view body = {},
               std::vector<std::pair<std::string, std::string>> extra = {}) const {
        std::vector<std::pair<std::string, std::string>> headers{{"Host", fmt::format("127.0.0.1:{}", port)}};
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        headers.insert(headers.end(), extra.begin(), extra.end());
        auto reply = fetch(port, method, path, headers, body, LaunchToken::omit);
        EXPECT_TRUE(reply) << method << " " << path << ": " << reply.error().message();
        return reply ? *reply : Reply{};
    }
    Reply login(const std::string& jid, const std::string& password,
                std::vector<std::pair<std::string, std::string>> extra = {}) {
        boost::json::object body{{"jid", jid}, {"password", password}};
        Reply r = call("POST", "/api/login", boost::json::serialize(body), std::move(extra));
        if (r.status == 200) {
            setCookie = std::string(r.headers.get("Set-Cookie"));
            cookie = setCookie.substr(0, setCookie.find(';'));
        }
        return r;
    }
    std::unique_ptr<EventStream> events() const {
        return std::make_unique<EventStream>(fmt::format("http://127.0.0.1:{}/api/events", port), cookie);
    }
};

class ServerMode : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = testsupport::ProsodyFixture::start(
            {.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
    }

    void serve(std::vector<std::string> extra = {}, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        auto data = testsupport::TempDir::create("velkin-server-");
        ASSERT_TRUE(data);
        serverData.emplace(std::move(*data));
        std::vector<std::string> args = {"-server", "-domains", server->domain(), "-xmpp-server",
                                         fmt::format("{}={}:{}", server->domain(), server->host(), server->c2sPort()),
                                         "-data", serverData->path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        EngineRun run;
        run.env = std::move(env);
        run.env.emplace_back("SSL_CERT_FILE", server->caPath().string());
        auto serving = ServingEngine::start(args, std::move(run));
        ASSERT_TRUE(serving) << serving.error().message();
        engine = std::move(*serving);
    }

    Browser browser() const { return Browser{.port = engine->port(), .cookie = {}, .setCookie = {}}; }
    Browser signedIn(const std::string& user) {
        Browser b = browser();
        Reply r = b.login(server->jid(user), user + "-pw");
        EXPECT_EQ(r.status, 200) << r.body;
        return b;
    }
    std::string jid(const std::string& user) const { return server->jid(user); }
    std::string sendBody(const std::string& to, const std::string& text) const {
        return boost::json::serialize(boost::json::object{{"account", "main"}, {"jid", jid(to)}, {"body", text}});
    }
    static bool sees(EventStream& events, std::string_view type, const std::string& text) {
        return events
            .waitFor(type, [&](const auto& d) { return boost::json::serialize(d).find(text) != std::string::npos; }, 30s)
            .has_value();
    }
    // Until the user's connection is online, as the user's own stream tells.
    static bool online(EventStream& events) {
        return accounts_test::eventually(
            [&] {
                for (const auto& event : events.all())
                    if (boost::json::serialize(event.data).find(R"("state":"online")") != std::string::npos) return true;
                return false;
            },
            30s);
    }

    std::unique_ptr<testsupport::ProsodyFixture> server;
    std::optional<testsupport::TempDir> serverData;
    std::unique_ptr<ServingEngine> engine;
};

TEST_F(ServerMode, PeopleSignInChatAndSeeOnlyTheirOwn) {
    ASSERT_NO_FATAL_FAILURE(serve());
    Browser nobody = browser();
    auto session = boost::json::parse(nobody.call("GET", "/api/session").body).as_object();
    EXPECT_EQ(session["serverMode"], true);
    EXPECT_EQ(session["loggedIn"], false);
    EXPECT_EQ(session["domains"], boost::json::array{boost::json::value(server->domain())});
    EXPECT_FALSE(session.contains("jid"));
    EXPECT_FALSE(session.contains("authMode"));

    // A capitalised address with blanks around it signs in as its plain form.
    Browser alice = browser();
    Reply first = alice.login("  ALICE@" + server->domain() + " \t", "alice-pw");
    ASSERT_EQ(first.status, 200) << first.body << engine->process().output();
    EXPECT_EQ(first.body, fmt::format("{{\"ok\":true,\"jid\":\"{}\"}}\n", jid("alice")));
    std::string id = alice.cookie.substr(std::string("sk_session=").size());
    EXPECT_EQ(id.size(), 43u);
    EXPECT_EQ(alice.setCookie, "sk_session=" + id + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict");
    Browser alice2 = signedIn("alice");
    Browser bob = signedIn("bob");
    Browser carol = signedIn("carol");
    EXPECT_NE(alice.cookie, alice2.cookie);

    // One folder per user, named by the user key; the account "main" and no password in it.
    const auto users = serverData->path() / "users";
    std::string aliceConfig = accounts_test::readFile(users / jabberUserKey(jid("alice")) / "config.json");
    const boost::json::value main = boost::json::parse(aliceConfig).at("accounts").at(0);
    EXPECT_EQ(str(main, "id"), "main");
    EXPECT_EQ(str(main, "label"), jid("alice"));
    EXPECT_EQ(str(main, "nick"), "alice");
    EXPECT_EQ(str(main, "security"), "starttls");
    EXPECT_EQ(str(main, "resource"), "Web");
    EXPECT_EQ(main.at("enabled"), true);
    EXPECT_EQ(aliceConfig.find("alice-pw"), std::string::npos);
    std::size_t folders = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(users)) ++folders;
    EXPECT_EQ(folders, 3u);

    // alice's pictures open for anyone with the exact link, and only with it.
    UploadStore aliceUploads(users / jabberUserKey(jid("alice")) / "uploads");
    Image image;
    image.width = 8;
    image.height = 8;
    image.rgba.assign(8 * 8 * 4, 90);
    auto picture = aliceUploads.Add(*encodePNGImage(image), "shot.png", 250'000'000, 60);
    ASSERT_TRUE(picture);
    const std::string aliceKey = jabberUserKey(jid("alice"));
    const std::string link = "/f/" + aliceKey + "/" + picture->ID + "/" + picture->Medium;
    Reply shared = nobody.call("GET", link);
    EXPECT_EQ(shared.status, 200);
    EXPECT_EQ(shared.headers.get("Content-Type"), "image/png");
    EXPECT_EQ(shared.headers.get("Cache-Control"), "public, max-age=86400");
    std::string otherID = picture->ID;
    otherID.back() = otherID.back() == '0' ? '1' : '0';
    for (const std::string& wrong : {"/f/" + jabberUserKey(jid("bob")) + "/" + picture->ID + "/" + picture->Medium,
                                     "/f/" + aliceKey + "/" + otherID + "/" + picture->Medium,
                                     "/f/" + aliceKey + "/" + picture->ID + "/meta.json", std::string("/f/ping")}) {
        EXPECT_EQ(bob.call("GET", wrong).status, 404) << wrong;
    }
    EXPECT_EQ(nobody.call("POST", link, "{}").status, 405);

    auto aliceEvents = alice.events();
    auto alice2Events = alice2.events();
    auto bobEvents = bob.events();
    auto carolEvents = carol.events();
    ASSERT_TRUE(online(*aliceEvents));
    ASSERT_TRUE(online(*bobEvents));
    ASSERT_TRUE(online(*carolEvents));
    EXPECT_EQ(boost::json::parse(alice2.call("GET", "/api/session").body).at("jid"), boost::json::value(jid("alice")));

    // alice writes from one browser; bob gets it, and her other browser (the same App) sees it.
    ASSERT_EQ(alice.call("POST", "/api/send", sendBody("bob", "hello bob from the web")).status, 200);
    EXPECT_TRUE(sees(*bobEvents, "message", "hello bob from the web"));
    EXPECT_TRUE(sees(*alice2Events, "message", "hello bob from the web"));
    ASSERT_EQ(bob.call("POST", "/api/send", sendBody("alice", "hello alice")).status, 200);
    EXPECT_TRUE(sees(*aliceEvents, "message", "hello alice"));
    ASSERT_EQ(alice.call("POST", "/api/send", sendBody("carol", "quince marmalade secret")).status, 200);
    ASSERT_TRUE(sees(*carolEvents, "message", "quince marmalade secret"));

    // Nothing bob can ask shows alice's chat with carol: every route answers from bob's own App.
    const std::string convWithCarol = R"({"account":"main","jid":")" + jid("carol") + R"("})";
    const std::string convWithAlice = R"({"account":"main","jid":")" + jid("alice") + R"("})";
    struct Ask {
        std::string method, path, body;
    };
    const std::vector<Ask> asks = {
        {"POST", "/api/conv/messages", convWithCarol},
        {"POST", "/api/conv/messages", convWithAlice},
        {"POST", "/api/search", R"({"q":"marmalade"})"},
        {"GET", "/api/export/chat?account=main&jid=" + jid("carol"), ""},
        {"GET", "/api/export/settings", ""},
        {"GET", "/api/backup", ""},
        {"GET", "/api/eventlog", ""},
        {"GET", "/api/uploads", ""},
    };
    for (const auto& ask : asks) {
        SCOPED_TRACE(ask.method + " " + ask.path + " " + ask.body);
        Reply r = bob.call(ask.method, ask.path, ask.body);
        EXPECT_NE(r.status, 401);
        EXPECT_EQ(r.body.find("marmalade"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("alice-pw"), std::string::npos);
    }
    for (const auto& event : bobEvents->all())
        EXPECT_EQ(boost::json::serialize(event.data).find("marmalade"), std::string::npos) << event.type;
    // bob's own chat with alice is his to read.
    EXPECT_NE(bob.call("POST", "/api/conv/messages", convWithAlice).body.find("hello alice"), std::string::npos);

    // A Jabber user's accounts are the server's.
    Reply added = bob.call("POST", "/api/accounts", R"({"jid":"bob2@)" + server->domain() + R"(","password":"x"})");
    EXPECT_EQ(added.status, 400);
    EXPECT_NE(added.body.find("accounts are managed by the server"), std::string::npos) << added.body;

    // Without a session every API route is refused, whatever cookie is made up.
    const std::vector<std::string> forged = {"", "sk_session=", "sk_session=" + std::string(43, 'A'),
                                             "sk_session=" + id + "x", "sk_session=" + id.substr(1),
                                             "SK_SESSION=" + id, "other=" + id};
    for (const auto& cookie : forged) {
        SCOPED_TRACE(cookie);
        Browser stranger{.port = engine->port(), .cookie = cookie, .setCookie = {}};
        for (const auto& ask : asks) EXPECT_EQ(stranger.call(ask.method, ask.path, ask.body).status, 401) << ask.path;
        EXPECT_EQ(stranger.call("GET", "/api/events").status, 401);
        EXPECT_EQ(boost::json::parse(stranger.call("GET", "/api/session").body).at("loggedIn"), false);
    }
    // A doubled cookie counts by its first value.
    Browser doubled{.port = engine->port(), .cookie = alice.cookie + "; sk_session=nonsense", .setCookie = {}};
    EXPECT_EQ(boost::json::parse(doubled.call("GET", "/api/session").body).at("jid"), boost::json::value(jid("alice")));
    Browser doubledBad{.port = engine->port(), .cookie = "sk_session=nonsense; " + alice.cookie, .setCookie = {}};
    EXPECT_EQ(doubledBad.call("GET", "/api/eventlog").status, 401);
}

// An encrypted file link is a contact's text: it opens where the XMPP server hands out its
// uploads, and reaches no other port of the server's machine, however it is written.
TEST_F(ServerMode, AContactsFileLinkReachesOnlyTheServersUploadService) {
    ASSERT_NO_FATAL_FAILURE(serve());
    Browser alice = signedIn("alice");
    auto events = alice.events();
    ASSERT_TRUE(online(*events));
    const auto open = [&](const std::string& link) {
        return alice.call("GET", "/api/files/aesgcm?u=" + boost::urls::encode(link, boost::urls::unreserved_chars));
    };

    // another service on the XMPP server's machine
    velkin::testing::HttpStandIn admin(
        [](const velkin::testing::StandInRequest&) { return velkin::testing::standInAnswer(200, "reset done"); });
    auto sealed = sealFile("minutes of the meeting");
    ASSERT_TRUE(sealed);
    const std::string key = sealed->fragment;
    const std::string adminPort = std::to_string(admin.port());
    const std::string notSecure = "that link isn't secure\n";
    const std::string isPrivate = "couldn't fetch it: that host resolves to a private address\n";
    struct Hostile {
        std::string link, answer;
    };
    const std::vector<Hostile> hostile = {
        {"aesgcm+http://127.0.0.1:" + adminPort + "/admin/reset.png#" + key, notSecure},
        {"aesgcm://127.0.0.1:" + adminPort + "/admin/reset.png#" + key, isPrivate},
        {"aesgcm+http://" + server->domain() + ":" + adminPort + "/admin/reset.png#" + key, notSecure},
        {"aesgcm://" + server->domain() + ":" + adminPort + "/admin/reset.png#" + key, isPrivate},
        {"aesgcm+http://[::ffff:127.0.0.1]:" + adminPort + "/admin/reset.png#" + key, notSecure},
        {"aesgcm://127.0.0.1:" + std::to_string(server->httpPort()) + "/admin/reset.png#" + key, isPrivate},
    };
    const auto refuseEvery = [&] {
        for (const auto& h : hostile) {
            SCOPED_TRACE(h.link);
            Reply r = open(h.link);
            EXPECT_EQ(r.status, 502);
            EXPECT_EQ(r.body, h.answer);
        }
        EXPECT_EQ(admin.connectionCount(), 0) << "a link reached the other service";
    };
    refuseEvery();

    // bob puts a sealed file on the server's share, as any contact's client does, and its link
    // opens for alice, who never uploaded anything herself
    auto bob = accounts_test::Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    bob->send(fmt::format("<iq type='get' id='slot1' to='{}'><request xmlns='urn:xmpp:http:upload:0' "
                          "filename='minutes.txt' size='{}' content-type='application/octet-stream'/></iq>",
                          server->uploadDomain(), sealed->data.size()));
    auto answer = bob->waitFor([](const xmpp::Stanza& st) {
        const auto* slot = std::get_if<xmpp::Slot>(&st);
        return slot && slot->ID == "slot1";
    });
    ASSERT_TRUE(answer);
    const xmpp::Slot slot = std::get<xmpp::Slot>(*answer);
    ASSERT_TRUE(putToSlot(slot.Put, sealed->data, "application/octet-stream", {server->host()}, std::nullopt, nullptr));
    ASSERT_TRUE(slot.Get.Url.starts_with("http://" + server->host() + ":")) << slot.Get.Url;
    Reply opened = open(aesgcmLink(slot.Get.Url, key));
    EXPECT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.body, "minutes of the meeting");

    // and once the share's address is known, the rest still goes nowhere
    refuseEvery();
}

TEST_F(ServerMode, SignOutEndsItsStreamsAndTheLastOneClosesTheApp) {
    // alice and carol see each other's presence.
    {
        auto alicePeer = Peer::connect(*server, "alice", "alice-pw");
        auto carolPeer = Peer::connect(*server, "carol", "carol-pw");
        ASSERT_TRUE(alicePeer && carolPeer);
        alicePeer->send(R"(<presence type="subscribe" to=")" + jid("carol") + R"("/>)");
        carolPeer->send(R"(<presence type="subscribed" to=")" + jid("alice") + R"("/>)");
        carolPeer->send(R"(<presence type="subscribe" to=")" + jid("alice") + R"("/>)");
        alicePeer->send(R"(<presence type="subscribed" to=")" + jid("carol") + R"("/>)");
        // Subscribed both ways, each gets the other's presence.
        ASSERT_TRUE(carolPeer->waitFor([&](const xmpp::Stanza& s) {
            auto* p = std::get_if<xmpp::Presence>(&s);
            return p && p->Type.empty() && p->From.starts_with(jid("alice") + "/");
        }));
    }
    ASSERT_NO_FATAL_FAILURE(serve());
    Browser carol = signedIn("carol");
    auto carolEvents = carol.events();
    ASSERT_TRUE(online(*carolEvents));
    Browser alice = signedIn("alice");
    Browser alice2 = signedIn("alice");
    auto aliceEvents = alice.events();
    auto alice2Events = alice2.events();
    auto aliceShows = [&](std::string show) {
        return carolEvents->waitFor("contact", [&](const auto& d) {
            return str(d.at("contact"), "jid") == jid("alice") && str(d.at("contact"), "show") == show;
        }, 30s).has_value();
    };
    ASSERT_TRUE(aliceShows("available"));

    // Signing out one browser ends its stream at once and clears its cookie; the other goes on.
    Reply out = alice.call("POST", "/api/logout", "{}");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"ok\":true}\n");
    EXPECT_EQ(out.headers.get("Set-Cookie"), "sk_session=; Path=/; Max-Age=0; HttpOnly");
    EXPECT_TRUE(accounts_test::eventually([&] { return aliceEvents->ended(); }));
    EXPECT_EQ(alice.call("POST", "/api/logout", "{}").status, 401);
    EXPECT_EQ(alice.call("GET", "/api/eventlog").status, 401);
    EXPECT_FALSE(alice2Events->ended());
    EXPECT_EQ(alice2.call("GET", "/api/eventlog").status, 200);
    // (a second browser signing in while the first connection is still coming up starts the
    // connection again, so the account may be between two connections for a moment)
    Reply stillHere;
    EXPECT_TRUE(accounts_test::eventually([&] {
        stillHere = alice2.call("POST", "/api/send", sendBody("carol", "still here"));
        return stillHere.status == 200;
    }, 20s)) << stillHere.body;
    EXPECT_TRUE(sees(*carolEvents, "message", "still here"));

    // The last session's end closes alice's App: her connection goes, carol sees her leave.
    std::size_t from = carolEvents->all().size();
    EXPECT_EQ(alice2.call("POST", "/api/logout", "{}").status, 200);
    EXPECT_TRUE(accounts_test::eventually([&] { return alice2Events->ended(); }));
    EXPECT_TRUE(carolEvents
                    ->waitFor("contact", [&](const auto& d) {
                        return str(d.at("contact"), "jid") == jid("alice") && str(d.at("contact"), "show") == "offline";
                    }, 30s, from)
                    .has_value());
    EXPECT_FALSE(carolEvents->ended());

    // Signing in again opens her history again.
    Browser again = signedIn("alice");
    EXPECT_NE(again.call("POST", "/api/conv/messages", R"({"account":"main","jid":")" + jid("carol") + R"("})").body.find("still here"),
              std::string::npos);
}

TEST_F(ServerMode, RefusedSignInsAnswerTheirTextsAndCountNothing) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::string d = server->domain();
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    const std::string malformed = "Enter your full Jabber address (user@domain) and password.";
    const std::vector<Case> cases = {
        {"[]", 400, "bad request"},
        {"not json", 400, "bad request"},
        {R"({"jid":1,"password":"alice-pw"})", 400, "bad request"},
        {R"({"jid":"alice@)" + d + R"(","password":true})", 400, "bad request"},
        {R"({"jid":"alice@@)" + d + R"(","password":"alice-pw"})", 400, malformed},
        {R"({"jid":"al ice@)" + d + R"(","password":"alice-pw"})", 400, malformed},
        {R"({"jid":"alice@)" + d + R"(/web","password":"alice-pw"})", 400, malformed},
        {R"({"jid":"@)" + d + R"(","password":"alice-pw"})", 400, malformed},
        {R"({"jid":"alice@)" + d + R"(","password":""})", 400, malformed},
        {R"({"jid":"alice@)" + d + R"(","password":")" + std::string(1025, 'p') + R"("})", 400, malformed},
        {R"({"jid":"alice@example.org","password":"alice-pw"})", 403, "This server only accepts sign-ins from: " + d},
    };
    Browser b = browser();
    // Each is refused the same way six times over: none of them is counted as a failure.
    for (int round = 0; round < 6; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body.substr(0, 80));
            Reply r = b.call("POST", "/api/login", c.body);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, boost::json::serialize(boost::json::object{{"error", c.error}}) + "\n");
            EXPECT_FALSE(r.headers.has("Set-Cookie"));
        }
    }
    // Keys in any case count; 1024 bytes of password are allowed (and wrong here).
    Reply longest = b.call("POST", "/api/login", R"({"JID":"alice@)" + d + R"(","PassWord":")" + std::string(1024, 'p') + R"("})");
    EXPECT_EQ(longest.status, 401) << longest.body;
    EXPECT_EQ(b.login(jid("alice"), "alice-pw").status, 200);
}

TEST_F(ServerMode, WrongPasswordsAreLimitedByAddressAndByClient) {
    // Behind a proxy on loopback: the proxy's X-Forwarded-For names the client.
    ASSERT_NO_FATAL_FAILURE(serve({"-behind-proxy"}));
    Browser b = browser();
    auto from = [](std::string ip) { return std::vector<std::pair<std::string, std::string>>{{"X-Forwarded-For", ip}}; };
    const std::string tooMany = "{\"error\":\"Too many failed attempts. Try again in a few minutes.\"}\n";

    // Five wrong passwords for alice from five clients: the sixth try for alice is refused
    // from anywhere, even with her right password; bob from the same clients is not.
    for (int i = 0; i < 5; ++i) {
        Reply r = b.login(jid("alice"), "wrong", from(fmt::format("198.51.100.{}", i)));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "{\"error\":\"Couldn't sign in. Check your address and password.\"}\n");
    }
    Reply blocked = b.login(jid("alice"), "alice-pw", from("203.0.113.77"));
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.body, tooMany);
    EXPECT_EQ(b.login(jid("bob"), "bob-pw", from("198.51.100.1")).status, 200);

    // Five wrong names from one client: that client is refused for anyone; the right-most
    // entry is the one the proxy added, so what the client wrote before it changes nothing.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(b.login(fmt::format("nobody{}@{}", i, server->domain()), "x", from("192.0.2.9")).status, 401);
    EXPECT_EQ(b.login(jid("carol"), "carol-pw", from("192.0.2.9")).status, 429);
    EXPECT_EQ(b.login(jid("carol"), "carol-pw", from("10.1.1.1, 192.0.2.9")).status, 429);
    EXPECT_EQ(b.login(jid("carol"), "carol-pw", from("192.0.2.9, 10.1.1.1")).status, 200);
}

TEST_F(ServerMode, OneUsersThousandStreamsLeaveTheOthersAnswered) {
    const OpenFileLimitRaised raised;
    ASSERT_NO_FATAL_FAILURE(serve());
    Browser alice = signedIn("alice");
    Browser bob = signedIn("bob");
    auto bobEvents = bob.events();
    ASSERT_TRUE(online(*bobEvents));
    // Far fewer descriptors than alice opens streams.
    ASSERT_NE(leaveOpenFileRoom(engine->process().pid(), 200), 0u);

    const std::string request = requestText(
        "GET", "/api/events", {{"Host", fmt::format("127.0.0.1:{}", engine->port())}, {"Cookie", alice.cookie}});
    std::vector<std::unique_ptr<HttpConnection>> streams;
    for (int i = 0; i < 1000; ++i) {
        streams.push_back(std::make_unique<HttpConnection>(engine->port()));
        ASSERT_TRUE(streams.back()->connected()) << i;
        ASSERT_TRUE(streams.back()->send(request));
    }
    // bob is answered, his stream goes on; alice's first streams were ended whole.
    Reply session = bob.call("GET", "/api/session");
    EXPECT_EQ(session.status, 200);
    EXPECT_NE(session.body.find(R"("loggedIn":true)"), std::string::npos) << session.body;
    EXPECT_FALSE(bobEvents->ended());
    auto first = streams.front()->read();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->body.starts_with("data: {\"data\":"));
    EXPECT_EQ(alice.call("GET", "/api/session").status, 200);
}

TEST_F(ServerMode, WrongPasswordsSentAtOnceAreLimitedAsIfSentOneByOne) {
    ASSERT_NO_FATAL_FAILURE(serve());
    Browser b = browser();
    // Forty guesses for alice at once, each on its own connection: only the five the limit
    // allows reach the XMPP server, the others are refused at once.
    std::vector<int> statuses(40);
    {
        std::vector<std::jthread> guesses;
        for (std::size_t i = 0; i < statuses.size(); ++i)
            guesses.emplace_back([&, i] { statuses[i] = b.login(jid("alice"), fmt::format("guess-{}", i)).status; });
    }
    std::map<int, int> counted;
    for (int status : statuses) ++counted[status];
    EXPECT_EQ(counted, (std::map<int, int>{{401, 5}, {429, 35}}));
    // They count as failures afterwards too, for her address and for this client.
    EXPECT_EQ(b.login(jid("alice"), "alice-pw").status, 429);
    EXPECT_EQ(b.login(jid("bob"), "bob-pw").status, 429);
}

TEST_F(ServerMode, ASuccessfulSignInLeavesNoFailureBehind) {
    ASSERT_NO_FATAL_FAILURE(serve());
    Browser b = browser();
    // Four wrong passwords, then any number of right ones, then one more wrong one: the
    // right ones took back their tries, so only the fifth failure blocks.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.login(jid("alice"), "wrong").status, 401);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(signedIn("alice").cookie.empty(), false);
    EXPECT_EQ(b.login(jid("alice"), "wrong").status, 401);
    EXPECT_EQ(b.login(jid("alice"), "alice-pw").status, 429);
}

TEST_F(ServerMode, ADirectClientCannotForgeItsAddress) {
    ASSERT_NO_FATAL_FAILURE(serve());
    Browser b = browser();
    for (int i = 0; i < 5; ++i) {
        auto forged = std::vector<std::pair<std::string, std::string>>{{"X-Forwarded-For", fmt::format("198.51.100.{}", i)}};
        EXPECT_EQ(b.login(fmt::format("nobody{}@{}", i, server->domain()), "x", forged).status, 401);
    }
    auto fresh = std::vector<std::pair<std::string, std::string>>{{"X-Forwarded-For", "203.0.113.1"}};
    EXPECT_EQ(b.login(jid("bob"), "bob-pw", fresh).status, 429);
}

}  // namespace
}  // namespace velkin::enginetest
