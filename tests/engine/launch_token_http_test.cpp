// The launch token of the real engine over HTTP: without it nothing of the user's comes out of
// any route and nothing changes on disk, whatever cookie a browser hands over; the token address
// sets the page cookie and leads to the page with the token in the fragment; the token file is
// kept, private, across restarts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/json_read.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/launch_token.h"
#include "tests/support/process.h"

namespace velkin::enginetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The exact body expected from every refused /api/ request that is not a HEAD, compared byte for
// byte, so the closing newline is part of it. The text names no route and no reason, which is why
// one constant serves reads and writes alike.
constexpr std::string_view apiRefusal =
    "{\"error\":\"this engine answers only the user who started it: open Velkin through the address it printed at "
    "start\"}\n";

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. If stat fails, the zeroed struct gives mode 0, which also fails the
// callers' comparisons. The mask drops the file type bits: a regular file's 0100600 becomes 0600.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Starts an engine on a folder the test owns, named through the environment. The test can then
// read the token file from that folder, photograph it, or start a second engine on it after the
// first is gone.
Result<std::unique_ptr<ServingEngine>> engineOver(const fs::path& data) {
    EngineRun base;
    base.env.emplace_back("JABBER_DATA_DIR", data.string());
    return ServingEngine::start({}, base);
}

// Throws instead of asserting, since it returns a value; gtest reports the exception as a failure
// of the running test. Callers declare the folder before the engine, so the engine is destroyed
// first and never outlives the folder object.
testsupport::TempDir tempDir() {
    auto dir = testsupport::TempDir::create("velkin-token-");
    if (!dir) throw std::runtime_error(dir.error().message());
    return std::move(*dir);
}

// Sends every row of a table twice, first with no credential and then with only the page cookie,
// and compares each refusal with a fixed text. A folder snapshot around both passes shows that
// none of the refused writes took effect.
TEST(LaunchTokenOverHttp, WithoutTheTokenNoRouteGivesAnythingAndNothingChanges) {
    auto data = tempDir();
    auto engine = engineOver(data.path());
    ASSERT_TRUE(engine) << engine.error().message();
    const std::uint16_t port = (*engine)->port();
    const std::string host = fmt::format("127.0.0.1:{}", port);
    auto token = testsupport::readLaunchToken(data.path());
    ASSERT_TRUE(token);

    // The page that says how to open Velkin is one fixed text: whatever was asked for, the
    // answer is the same bytes.
    auto howTo = fetch(port, "GET", "/", {{"Host", host}}, "", LaunchToken::omit);
    // Kept as the reference for the page rows below, whose bodies must equal this one. The checks
    // that neither the token nor the data folder's path appears in it therefore hold for those
    // answers too.
    ASSERT_TRUE(howTo);
    EXPECT_EQ(howTo->status, 401);
    EXPECT_EQ(howTo->headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(howTo->body.find("<title>Open Velkin</title>"), std::string::npos);
    EXPECT_EQ(howTo->body.find(*token), std::string::npos);
    EXPECT_EQ(howTo->body.find(data.path().string()), std::string::npos);

    // Taken once the engine is up, so the files it writes at start, the token file among them,
    // belong to the baseline.
    const auto before = testsupport::folderSnapshot(data.path());
    enum class Kind { page, api };
    struct Row {
        std::string method, target;
        std::string body;  // sent as JSON when not empty
        Kind kind;
    };
    // The kind decides which refusal is expected: HTML for pages and files, JSON for /api/. DELETE
    // carries "{}" so that it too goes out with a JSON Content-Type, which is added only for a
    // non-empty body.
    const Row rows[] = {
        {"GET", "/", "", Kind::page},
        {"HEAD", "/", "", Kind::page},
        {"GET", "/index.html", "", Kind::page},
        {"GET", "/m", "", Kind::page},
        {"GET", "/js/pick-shell.js", "", Kind::page},
        {"GET", "/sw.js", "", Kind::page},
        {"GET", "/favicon.ico", "", Kind::page},
        {"GET", "/avatars/0123456789abcdef0123456789abcdef01234567", "", Kind::page},
        {"GET", "/f/local/0123/pic.png", "", Kind::page},
        {"GET", "/api/session", "", Kind::api},
        {"GET", "/api/events", "", Kind::api},
        {"GET", "/api/backup", "", Kind::api},
        {"HEAD", "/api/backup", "", Kind::api},
        {"GET", "/api/export/settings", "", Kind::api},
        {"GET", "/api/export/chat?account=a1&jid=bob%40example.org&format=txt", "", Kind::api},
        {"GET", "/api/files/aesgcm?u=aesgcm%3A%2F%2Ffiles.example%2Fa%2300", "", Kind::api},
        {"GET", "/api/uploads", "", Kind::api},
        {"GET", "/api/eventlog", "", Kind::api},
        {"PUT", "/api/settings", R"({"theme":"dark"})", Kind::api},
        {"POST", "/api/pins", R"({"pins":["a1|bob@example.org"]})", Kind::api},
        {"POST", "/api/accounts", R"({"jid":"eve@example.org","password":"x"})", Kind::api},
        {"POST", "/api/send", R"({"account":"a1","jid":"bob@example.org","body":"hi"})", Kind::api},
        {"POST", "/api/history/setup", R"({"mode":"plain"})", Kind::api},
        {"DELETE", "/api/accounts/a1", "{}", Kind::api},
        {"POST", "/api/import/settings", R"({"version":1,"settings":{"theme":"dark"}})", Kind::api},
    };
    // What a browser hands to any port of this host after opening the token address: the page
    // cookie. On top of nothing at all, it must open none of the user's data either.
    auto opened = fetch(port, "GET", "/?token=" + *token, {{"Host", host}}, "", LaunchToken::omit);
    // This request falls between the two snapshots, so opening the token address must leave the
    // folder unchanged as well.
    ASSERT_TRUE(opened);
    const std::string setCookie(opened->headers.get("Set-Cookie"));
    // Keeps only name=value, as a browser sends it back: "velkin-8080=abc; Path=/" becomes
    // "velkin-8080=abc". The assertion that follows also rules out an empty result, which the loop
    // would take for "no cookie", making the second pass a mere repeat of the first.
    const std::string pageCookie = setCookie.substr(0, setCookie.find(';'));
    ASSERT_TRUE(pageCookie.starts_with(fmt::format("velkin-{}=", port))) << setCookie;
    // c_str() gives both elements the type const char*, without which the braced list has no
    // common type to deduce. Each turn copies its element into a std::string.
    for (const std::string cookie : {"", pageCookie.c_str()}) {
        for (const auto& row : rows) {
            // With the cookie, seven of the nine page rows are skipped. Avatars and /f/ files stay
            // in, because they are the user's data and the cookie must not open them.
            if (!cookie.empty() && row.kind == Kind::page && !row.target.starts_with("/avatars/") &&
                !row.target.starts_with("/f/"))
                continue;  // the page and its files it does open: they hold nothing
            SCOPED_TRACE(row.method + " " + row.target + (cookie.empty() ? "" : " with the page cookie"));
            HeaderList headers = {{"Host", host}};
            if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
            if (!row.body.empty()) headers.emplace_back("Content-Type", "application/json");
            HttpConnection connection(port);
            // Written with requestText on a raw connection, so no token is added, and because
            // fetch has no way to say that a HEAD answer brings no body. Without that flag, read
            // would wait for the bytes a Content-Length announces.
            ASSERT_TRUE(connection.send(requestText(row.method, row.target, headers, row.body)));
            auto reply = connection.read(row.method == "HEAD");
            ASSERT_TRUE(reply) << reply.error().message();
            EXPECT_EQ(reply->status, 401);
            // A refusal must not hand out the page cookie, or an asker without the token would
            // gain access to the page by being turned away.
            EXPECT_FALSE(reply->headers.has("Set-Cookie"));
            const bool api = row.kind == Kind::api;
            EXPECT_EQ(reply->headers.get("Content-Type"), api ? "application/json" : "text/html; charset=utf-8");
            if (row.method != "HEAD") {
                EXPECT_EQ(reply->body, api ? std::string(apiRefusal) : howTo->body);
            }
        }
    }
    // Compared once after both passes. A difference shows that some request changed the folder,
    // but not which one.
    EXPECT_EQ(testsupport::folderSnapshot(data.path()), before);
}

// Follows the token from the log line to the redirect, then buys a ticket with it, and finally
// tries each kind of credential against a page, an API read and an API write.
TEST(LaunchTokenOverHttp, TheTokenAddressGivesThePageTheTokenAndOnlyTheTokenOpensData) {
    auto data = tempDir();
    auto engine = engineOver(data.path());
    ASSERT_TRUE(engine) << engine.error().message();
    const std::uint16_t port = (*engine)->port();
    const HeaderList at = {{"Host", fmt::format("127.0.0.1:{}", port)}};
    auto token = testsupport::readLaunchToken(data.path());
    ASSERT_TRUE(token);
    // The newline is part of the searched text, so the address must end right after the token.
    EXPECT_TRUE((*engine)->process().output().find(fmt::format("open Velkin at http://127.0.0.1:{}/?token={}\n", port,
                                                               *token)) != std::string::npos)
        << (*engine)->process().output();

    // The token goes on in the fragment, which no browser sends to a server; the cookie holds
    // something else.
    auto opened = fetch(port, "GET", "/?token=" + *token, at, "", LaunchToken::omit);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 303);
    EXPECT_EQ(opened->headers.get("Location"), "/#launch=" + *token);
    const std::string setCookie(opened->headers.get("Set-Cookie"));
    EXPECT_TRUE(setCookie.ends_with("; Path=/; HttpOnly; SameSite=Lax")) << setCookie;
    EXPECT_EQ(setCookie.find(*token), std::string::npos) << setCookie;
    const std::string pageCookie = setCookie.substr(0, setCookie.find(';'));

    // A ticket, bought with the token, for the page's reads that cannot carry a header.
    auto bought = fetch(port, "POST", "/api/ticket",
                        {{"Host", at[0].second}, {"Content-Type", "application/json"}}, "{}");
    // The only fetch in this test that leaves LaunchToken at its default, so the helper adds the
    // Authorization header. The others pass omit, to be judged by what the test itself gives them.
    ASSERT_TRUE(bought);
    ASSERT_EQ(bought->status, 200) << bought->body;
    auto answer = parseJson(bought->body);
    ASSERT_TRUE(answer && answer->is_object()) << bought->body;
    const std::string ticket(answer->as_object().at("ticket").as_string());
    EXPECT_EQ(answer->as_object().at("seconds").as_int64(), 600);

    // The one credential a row presents. The first three travel in a header, the two tickets in
    // the query string.
    enum class Sent { header, pageCookie, tokenCookie, ticket, otherTicket };
    struct Row {
        const char* name;
        Sent sent;
        // Expected statuses, in the order the requests are sent: GET /, GET /api/session and POST
        // /api/pins.
        int page, api, write;
    };
    // The ticket row shows two rules at once: a ticket opens reads but not writes, and it is not
    // used up by the first read, since the page and the API call present the same one in turn.
    const Row rows[] = {
        {"the token in the header", Sent::header, 200, 200, 200},
        {"the page cookie", Sent::pageCookie, 200, 401, 401},
        // as browsers were once given it: replaced, and the page is handed the token
        {"the token as the cookie", Sent::tokenCookie, 303, 401, 401},
        {"a ticket", Sent::ticket, 200, 200, 401},
        {"a ticket of no one", Sent::otherTicket, 401, 401, 401},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row, so no credential carries over from the row before.
        HeaderList headers = at;
        std::string query;
        switch (row.sent) {
            case Sent::header: headers.emplace_back("Authorization", "Bearer " + *token); break;
            case Sent::pageCookie: headers.emplace_back("Cookie", pageCookie); break;
            // Sent under the same cookie name as the page cookie, so the engine can tell the two
            // apart only by the value.
            case Sent::tokenCookie: headers.emplace_back("Cookie", fmt::format("velkin-{}={}", port, *token)); break;
            case Sent::ticket: query = "?ticket=" + ticket; break;
            case Sent::otherTicket: query = "?ticket=" + std::string(32, '0'); break;
        }
        auto page = fetch(port, "GET", "/" + query, headers, "", LaunchToken::omit);
        auto api = fetch(port, "GET", "/api/session" + query, headers, "", LaunchToken::omit);
        // Content-Type goes on a copy made for the write; the two reads are sent without it.
        HeaderList json = headers;
        json.emplace_back("Content-Type", "application/json");
        auto write = fetch(port, "POST", "/api/pins" + query, json, R"({"pins":[]})", LaunchToken::omit);
        ASSERT_TRUE(page && api && write);
        EXPECT_EQ(page->status, row.page);
        EXPECT_EQ(api->status, row.api);
        EXPECT_EQ(write->status, row.write) << write->body;
        if (row.page == 200) {
            EXPECT_NE(page->body.find("/js/launch-token.js"), std::string::npos);
        }
        // Even the refused API call replaces this cookie. The value must equal the Set-Cookie from
        // the token address, so one running engine gives the same page cookie each time.
        if (row.sent == Sent::tokenCookie) {
            EXPECT_EQ(page->headers.get("Location"), "/#launch=" + *token);
            EXPECT_EQ(page->headers.get("Set-Cookie"), setCookie);
            EXPECT_EQ(api->headers.get("Set-Cookie"), setCookie);
        }
    }

    // As long as the real token, so a check of the length alone would not turn it away.
    auto wrong = fetch(port, "GET", "/?token=" + std::string(token->size(), '0'), at, "", LaunchToken::omit);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->headers.has("Set-Cookie"));
}

// Browsers by default fetch a manifest without cookies, so it has to be readable with no
// credential at all, and so do the icons it names.
TEST(LaunchTokenOverHttp, TheManifestAndItsIconsNeedNoToken) {
    auto data = tempDir();
    auto engine = engineOver(data.path());
    ASSERT_TRUE(engine) << engine.error().message();
    const std::uint16_t port = (*engine)->port();
    const HeaderList at = {{"Host", fmt::format("127.0.0.1:{}", port)}};
    auto manifest = fetch(port, "GET", "/manifest.webmanifest", at, "", LaunchToken::omit);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, 200);
    EXPECT_EQ(manifest->headers.get("Content-Type"), "application/manifest+json");
    auto parsed = parseJson(manifest->body);
    ASSERT_TRUE(parsed && parsed->is_object()) << manifest->body;
    const auto& icons = parsed->as_object().at("icons").as_array();
    // Without this, an empty list would let the loop below pass with nothing checked.
    ASSERT_FALSE(icons.empty());
    for (const auto& icon : icons) {
        const std::string src(icon.as_object().at("src").as_string());
        SCOPED_TRACE(src);
        // The src goes out unchanged as the request target, so the manifest has to name its icons
        // by paths on this server.
        auto reply = fetch(port, "GET", src, at, "", LaunchToken::omit);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(reply->headers.get("Content-Type").starts_with("image/"));
    }
}

// Runs two engines one after the other on the same folder. Each is destroyed at the end of its
// turn, so the second finds the token file the first one left.
TEST(LaunchTokenOverHttp, TheTokenFileIsKeptAndPrivateAcrossRestarts) {
    auto data = tempDir();
    std::string first;
    std::string printed;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto engine = engineOver(data.path());
        ASSERT_TRUE(engine) << engine.error().message();
        auto token = testsupport::readLaunchToken(data.path());
        ASSERT_TRUE(token);
        // In the first run the comparison below is true by construction; the second run is the one
        // that proves the token was kept.
        if (run == 0) first = *token;
        EXPECT_EQ(*token, first);
        EXPECT_EQ(modeOf(data.path() / "launch-token"), 0600u);
        EXPECT_EQ(modeOf(data.path()), 0700u);
        auto line = testsupport::launchInLog((*engine)->process().output());
        ASSERT_TRUE(line);
        EXPECT_EQ(line->token, first);
        // the token shows in that one line only
        const std::string output = (*engine)->process().output();
        // First and last position agree only if the token occurs once. They would also agree if it
        // were absent, but the log line checked above already contains it.
        EXPECT_EQ(output.find(first), output.rfind(first));
    }
}

// Each engine is started with its own data folder, and both run at the same time, so the tokens
// are compared between live engines.
TEST(LaunchTokenOverHttp, TwoEnginesOnOneMachineEachOpenOnlyWithItsOwnToken) {
    auto one = ServingEngine::start();
    auto two = ServingEngine::start();
    ASSERT_TRUE(one && two);
    auto tokenOne = testsupport::readLaunchToken((*one)->dataDir());
    auto tokenTwo = testsupport::readLaunchToken((*two)->dataDir());
    ASSERT_TRUE(tokenOne && tokenTwo);
    EXPECT_NE(*tokenOne, *tokenTwo);
    for (auto* engine : {&*one, &*two}) {
        // Sends the token by default. The helper looks it up by port, so each engine is given its
        // own.
        auto reply = fetch((*engine)->port(), "GET", "/api/session",
                           {{"Host", fmt::format("127.0.0.1:{}", (*engine)->port())}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    // and one engine's token opens nothing of the other
    auto crossed = fetch((*two)->port(), "GET", "/api/session",
                         {{"Host", fmt::format("127.0.0.1:{}", (*two)->port())},
                          {"Authorization", "Bearer " + *tokenOne}});
    // Because the request names an Authorization itself, fetch does not add the second engine's
    // token, and the first engine's is the only one presented.
    ASSERT_TRUE(crossed);
    EXPECT_EQ(crossed->status, 401);
}

}  // namespace
}  // namespace velkin::enginetest
