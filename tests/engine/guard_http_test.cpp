// The request guard, the router's answers and the page route of the running engine, over HTTP.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/temp_dir.h"

namespace velkin::enginetest {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Compared as a whole string, so a change in the engine's policy must be made here too. The sha256
// source admits one inline script by the hash of its exact text; editing that script changes the
// hash.
constexpr std::string_view policy =
    "default-src 'self'; img-src 'self' data: http: https:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-eval' 'sha256-rp3BFlHnYUUURwpEZBqD7WuszQ+BW65zjf8a+EINS80='; frame-ancestors 'none'";

// One engine serves all tests of the suite, which spares a start for each. The tests therefore
// share its state, and one that added an account, say, would change what the others see.
class EngineGuard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = ServingEngine::start();
        ASSERT_TRUE(started) << started.error().message();
        // From here the static pointer owns the engine until TearDownTestSuite deletes it, which
        // also stops the process.
        engine_ = started->release();
    }
    static void TearDownTestSuite() {
        delete engine_;
        engine_ = nullptr;
    }

    static std::uint16_t port() { return engine_->port(); }
    static std::string host() { return fmt::format("127.0.0.1:{}", port()); }

    static ServingEngine* engine_;
};

ServingEngine* EngineGuard::engine_ = nullptr;

// One request and the answer it must get. Names and values go out as listed, so an empty header
// list really tests a request without Host.
struct Row {
    const char* name;
    std::string method;
    std::string target;
    HeaderList headers;  // "{host}" in a value stands for the engine's own host
    int status;
    std::string body;       // checked when not empty
    std::string allow;      // checked when not empty
    // False means the policy and referrer headers must be absent, not that they go unchecked.
    bool securityHeaders;   // the guard's headers are on the answer
};

std::string expand(std::string value, const std::string& host) {
    for (std::size_t at = value.find("{host}"); at != std::string::npos; at = value.find("{host}"))
        value.replace(at, 6, host);
    return value;
}

// The rows tell by their answers which layer spoke. The guard's own refusals (bad host, bad
// origin, json only, read only) carry no security headers; an answer from the router or a route
// behind it does, and the router's 405 also names the allowed methods.
TEST_F(EngineGuard, RefusalsAndPassesOverHttp) {
    // The engine's port is picked at run time, so the wrong one must be chosen to differ: 8686, or
    // 8687 when the engine happens to have 8686.
    const std::string otherPort = port() == 8686 ? "8687" : "8686";
    const HeaderList json = {{"Host", "{host}"}, {"Content-Type", "application/json"}};
    auto jsonWith = [&](HeaderList more) {
        HeaderList all = json;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::string notFound = "404 page not found\n";
    const Row rows[] = {
        // host
        {"host without port", "GET", "/", {{"Host", "localhost"}}, 403, "bad host\n", "", false},
        {"host with another port", "GET", "/", {{"Host", "127.0.0.1:" + otherPort}}, 403, "bad host\n", "", false},
        {"host spelt otherwise", "GET", "/", {{"Host", "LOCALHOST:" + std::to_string(port())}}, 403, "bad host\n", "",
         false},
        {"no Host header", "GET", "/", {}, 403, "bad host\n", "", false},
        {"loopback name", "GET", "/api/session", {{"Host", "localhost:" + std::to_string(port())}}, 200, "", "", true},
        {"IPv6 loopback", "GET", "/api/session", {{"Host", "[::1]:" + std::to_string(port())}}, 200, "", "", true},
        // shared pictures
        {"write under /f/", "PUT", "/f/local/1/pic.png", json, 405, "read only\n", "", false},
        {"POST under /f/", "POST", "/f/ping", json, 405, "read only\n", "", false},
        {"read under /f/ has no guard headers", "GET", "/f/local/1/pic.png", {{"Host", "{host}"}}, 404, notFound, "",
         false},
        // origin
        {"foreign Origin", "POST", "/api/session", jsonWith({{"Origin", "http://evil.example"}}), 403, "bad origin\n",
         "", false},
        {"unparsable Origin", "POST", "/api/session", jsonWith({{"Origin", "http://[::1"}}), 403, "bad origin\n", "",
         false},
        {"own Origin passes to the router", "POST", "/api/session", jsonWith({{"Origin", "http://{host}"}}), 405, "",
         "GET, HEAD", true},
        // body type
        {"write without a type", "POST", "/api/accounts", {{"Host", "{host}"}}, 415, "json only\n", "", false},
        {"a type that only begins as JSON", "POST", "/api/accounts",
         {{"Host", "{host}"}, {"Content-Type", "application/jsonx"}}, 415, "json only\n", "", false},
        // a method the path does not take is refused for that, whatever the body's type
        {"POST of the session without a type", "POST", "/api/session", {{"Host", "{host}"}}, 405,
         "Method Not Allowed\n", "GET, HEAD", true},
        {"PATCH of the session", "PATCH", "/api/session", {{"Host", "{host}"}}, 405, "Method Not Allowed\n",
         "GET, HEAD", true},
        {"OPTIONS of the session", "OPTIONS", "/api/session", {{"Host", "{host}"}}, 405, "Method Not Allowed\n",
         "GET, HEAD", true},
        {"TRACE of the session", "TRACE", "/api/session", {{"Host", "{host}"}}, 405, "Method Not Allowed\n",
         "GET, HEAD", true},
        {"CONNECT of the session", "CONNECT", "/api/session", {{"Host", "{host}"}}, 405, "Method Not Allowed\n",
         "GET, HEAD", true},
        {"DELETE of the session", "DELETE", "/api/session", {{"Host", "{host}"}}, 405, "Method Not Allowed\n",
         "GET, HEAD", true},
        {"DELETE without a type", "DELETE", "/api/accounts/a1", {{"Host", "{host}"}}, 415, "json only\n", "", false},
        {"JSON with a charset", "DELETE", "/api/accounts/a1",
         {{"Host", "{host}"}, {"Content-Type", "application/json; charset=utf-8"}}, 400,
         "{\"error\":\"unknown account\"}\n", "", true},
        {"upload as text", "POST", "/api/uploads", {{"Host", "{host}"}, {"Content-Type", "text/plain"}}, 415,
         "json only\n", "", false},
        // the route itself refuses "{}" as a picture
        {"upload of a picture passes", "POST", "/api/uploads", {{"Host", "{host}"}, {"Content-Type", "image/png"}},
         400, "", "", true},
        {"upload of a file passes", "POST", "/api/uploads?kind=file",
         {{"Host", "{host}"}, {"Content-Type", "application/octet-stream"}}, 400, "", "", true},
        {"file send with its own type passes", "POST", "/api/files/send",
         {{"Host", "{host}"}, {"Content-Type", "application/pdf"}}, 400, "{\"error\":\"unknown account\"}\n", "", true},
        // router and page route
        {"method the route lacks", "POST", "/api/session", json, 405, "Method Not Allowed\n", "GET, HEAD", true},
        {"write outside the table", "POST", "/nothing/here", json, 405, "Method Not Allowed\n", "GET, HEAD", true},
        {"unknown API read", "GET", "/api/nothing", {{"Host", "{host}"}}, 404, notFound, "", true},
        {"partial", "GET", "/partials/splash.html", {{"Host", "{host}"}}, 404, notFound, "", true},
        {"missing file", "GET", "/js/nothing.js", {{"Host", "{host}"}}, 404, notFound, "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HeaderList headers;
        for (const auto& [name, value] : row.headers) headers.emplace_back(name, expand(value, host()));
        // Every method but GET sends "{}", DELETE and TRACE included. That is why the upload rows
        // that pass the guard end in a 400 from the route: the body is no picture.
        auto reply = fetch(port(), row.method, row.target, headers, row.method == "GET" ? "" : "{}");
        // A request without any reply ends the whole test, while a wrong answer is only noted and
        // the next rows still run.
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, row.status);
        if (!row.body.empty()) {
            EXPECT_EQ(reply->body, row.body);
        }
        if (!row.allow.empty()) {
            EXPECT_EQ(reply->headers.get("Allow"), row.allow);
        }
        // Picks the plain-text refusals given without the guard's headers. A "bad host" 403 is
        // checked here; a "read only" 405 is left out, and the 404 of /api/nothing goes to the
        // next check because it carries the headers.
        if (row.status >= 400 && row.status != 405 && !row.securityHeaders) {
            EXPECT_EQ(reply->headers.get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply->headers.get("X-Content-Type-Options"), "nosniff");
        }
        if (row.securityHeaders) {
            EXPECT_EQ(reply->headers.get("Content-Security-Policy"), policy);
            EXPECT_EQ(reply->headers.get("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(reply->headers.get("Referrer-Policy"), "no-referrer");
        } else {
            EXPECT_FALSE(reply->headers.has("Content-Security-Policy"));
            EXPECT_FALSE(reply->headers.has("Referrer-Policy"));
        }
        // The engine is spoken to over plain HTTP here, and this header would tell a browser to
        // insist on HTTPS.
        EXPECT_FALSE(reply->headers.has("Strict-Transport-Security"));
    }
}

// Compares GET with HEAD on the same route, the latter over one connection that stays open, so
// that stray body bytes would show.
TEST_F(EngineGuard, SessionAnswerAndHead) {
    const HeaderList at = {{"Host", host()}};
    auto get = fetch(port(), "GET", "/api/session", at);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->headers.get("Content-Type"), "application/json");
    EXPECT_TRUE(get->body.starts_with("{\"build\":\"")) << get->body;
    EXPECT_TRUE(get->body.ends_with("\",\"loggedIn\":true,\"serverMode\":false,\"shell\":false,\"version\":\"0.2.7\"}\n"))
        << get->body;
    // The start and end of the body are fixed above, so only the build id can vary; equal lengths
    // then mean that it has 12 characters, whatever they are.
    EXPECT_EQ(get->body.size(), std::string_view(R"({"build":"0123456789ab","loggedIn":true,"serverMode":false,)"
                                                 R"("shell":false,"version":"0.2.7"})" "\n").size());

    HttpConnection connection(port());
    // Requests written by hand on a connection need the launch token among their headers, so it is
    // added here once for all three.
    const HeaderList raw = withLaunchToken(port(), at);
    ASSERT_TRUE(connection.send(requestText("HEAD", "/api/session", raw)));
    // The reply to a HEAD announces the length of a body that is not sent; the reader must be
    // told, or it would wait for those bytes.
    auto head = connection.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(get->body.size()));
    // no body came: the next answer on the connection is the next request's
    ASSERT_TRUE(connection.send(requestText("GET", "/api/session", raw)));
    // Had the HEAD reply carried a body, its bytes would stand in front of this answer and be read
    // as its status line.
    auto next = connection.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, get->body);

    ASSERT_TRUE(connection.send(requestText("HEAD", "/", raw)));
    auto page = connection.read(true);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->headers.get("Content-Type"), "text/html; charset=utf-8");
}

// The desktop page answers at "/" and by its file name, the phone page with and without the
// closing slash. Each pair must match byte for byte, and the two pages must differ, or one served
// for both would pass.
TEST_F(EngineGuard, PagesAreNoCacheAndThePhonePageHasTwoPaths) {
    const HeaderList at = {{"Host", host()}};
    auto desktop = fetch(port(), "GET", "/", at);
    auto phone = fetch(port(), "GET", "/m", at);
    auto phoneSlash = fetch(port(), "GET", "/m/", at);
    auto byName = fetch(port(), "GET", "/index.html", at);
    for (auto* reply : {&desktop, &phone, &phoneSlash, &byName}) {
        ASSERT_TRUE(*reply);
        EXPECT_EQ((*reply)->status, 200);
        EXPECT_EQ((*reply)->headers.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ((*reply)->headers.get("Cache-Control"), "no-cache");
        // An include marker left in the body would mean that the page was sent without its parts
        // put in.
        EXPECT_EQ((*reply)->body.find("<!--@include"), std::string::npos);
        EXPECT_EQ((*reply)->headers.get("Content-Security-Policy"), policy);
    }
    EXPECT_EQ(phone->body, phoneSlash->body);
    EXPECT_EQ(desktop->body, byName->body);
    EXPECT_NE(desktop->body, phone->body);
    // not under the shell: no marker
    EXPECT_EQ(desktop->body.find("VELKIN_NATIVE"), std::string::npos);

    auto manifest = fetch(port(), "GET", "/manifest.webmanifest", at);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, 200);
    EXPECT_EQ(manifest->headers.get("Content-Type"), "application/manifest+json");
    EXPECT_EQ(manifest->headers.get("Cache-Control"), "no-cache");

    HeaderList ranged = at;
    // Both ends of a byte range are inclusive, so 0-0 asks for exactly one byte, the first.
    ranged.emplace_back("Range", "bytes=0-0");
    auto part = fetch(port(), "GET", "/manifest.webmanifest", ranged);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, manifest->body.substr(0, 1));
}

// EngineProcess::start removes VELKIN_SHELL from the environment by default, so the setting given
// here is what makes this engine run as under the shell; the suite above checks the page without
// it.
TEST(EngineShell, MarkerOnlyUnderTheShell) {
    EngineRun run;
    run.env = {{"VELKIN_SHELL", "1"}};
    auto engine = ServingEngine::start({}, run);
    ASSERT_TRUE(engine) << engine.error().message();
    const HeaderList at = {{"Host", fmt::format("127.0.0.1:{}", (*engine)->port())}};
    for (const char* path : {"/", "/m"}) {
        SCOPED_TRACE(path);
        auto page = fetch((*engine)->port(), "GET", path, at);
        ASSERT_TRUE(page);
        // The marker must stand directly before pick-shell.js: scripts run in page order, so the
        // variable is already set when that one looks at it.
        const std::string marked = "<script>window.VELKIN_NATIVE=true</script><script src=\"/js/pick-shell.js\">";
        auto first = page->body.find(marked);
        EXPECT_NE(first, std::string::npos);
        // The name begins 15 characters into the match, after "<script>" (8) and "window." (7).
        // Starting at 20 is past that beginning, so only a second occurrence could be found.
        EXPECT_EQ(page->body.find("VELKIN_NATIVE", first + 20), std::string::npos);
    }
    auto session = fetch((*engine)->port(), "GET", "/api/session", at);
    ASSERT_TRUE(session);
    EXPECT_NE(session->body.find("\"shell\":true"), std::string::npos);
}

// A shared server given no public name answers its addresses only: a page whose own name was
// made to resolve here (DNS rebinding) reaches nothing, the sign-in least of all.
TEST(EngineServerGuard, WithoutAPublicHostOnlyAddressesAreAnswered) {
    // Declared before the engine, so the folder is still there while the engine shuts down.
    auto data = testsupport::TempDir::create("velkin-server-");
    ASSERT_TRUE(data);
    auto started = ServingEngine::start({"-server", "-domains", "example.test", "-data", data->path().string()});
    ASSERT_TRUE(started) << started.error().message();
    ServingEngine& engine = **started;
    const std::string port = std::to_string(engine.port());
    const std::string login = R"({"jid":"alice@example.test","password":"pw"})";
    struct Row {
        std::string host;
        int status;
    };
    // The first three are loopback spellings with the right port. The last host begins with
    // "localhost" but is another name, so a check of the beginning alone would wrongly let it
    // through.
    for (const Row& row : {Row{"127.0.0.1:" + port, 200}, Row{"localhost:" + port, 200}, Row{"[::1]:" + port, 200},
                           Row{"rebind.attacker.example:" + port, 403}, Row{"localhost.attacker.example", 403}}) {
        SCOPED_TRACE(row.host);
        // Sent without the launch token, so the 200 rows show that server mode doesn't ask for it
        // here, and a 403 can only be due to the host.
        auto session = fetch(engine.port(), "GET", "/api/session", {{"Host", row.host}}, "", LaunchToken::omit);
        ASSERT_TRUE(session) << session.error().message();
        EXPECT_EQ(session->status, row.status);
        if (row.status == 403) {
            EXPECT_EQ(session->body, "bad host\n");
            // The sign-in is tried only with refused hosts. Its type is JSON and its body well
            // formed, so the host is the one thing left to refuse, and the identical "bad host"
            // answer shows that the login route was not reached.
            auto signIn = fetch(engine.port(), "POST", "/api/login",
                                {{"Host", row.host}, {"Content-Type", "application/json"}}, login, LaunchToken::omit);
            ASSERT_TRUE(signIn) << signIn.error().message();
            EXPECT_EQ(signIn->status, 403);
            EXPECT_EQ(signIn->body, "bad host\n");
        }
    }
    // A browser sees just "bad host", so the log has to tell whoever runs the server why names are
    // refused and which option changes that.
    EXPECT_NE(engine.process().output().find("server mode without -public-host: answering requests to IP addresses and "
                                             "localhost only; give -public-host for the name users type"),
              std::string::npos)
        << engine.process().output();
}

}  // namespace
}  // namespace velkin::enginetest
