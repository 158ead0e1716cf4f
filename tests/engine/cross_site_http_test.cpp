// Requests another site's page makes the browser send, over HTTP against the real engine: they
// reach the page and its files, never the API (the backup, the fetch of an encrypted link, any
// write); the engine's own page, the address bar and programs without the header get through.
// Refusals leave the data folder as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/process.h"

namespace velkin::enginetest {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a write that got through would alter: the DELETE row names account a1, the PUT sends the
// theme light against the dark stored here, and the POST sends an empty pin list against the one
// pin. Each of them would differ from what is on disk, so the folder comparison has something to
// notice.
constexpr std::string_view storedConfig = R"({
  "accounts": [{"id": "a1", "label": "Alice", "jid": "alice@example.org", "enabled": false}],
  "settings": {"theme": "dark", "pins": ["a1|bob@example.org"]}
})";

// An engine over a data folder that holds the stored configuration above.
auto engineOver(const std::filesystem::path& folder) {
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before the engine starts and reads it.
    std::ofstream(folder / "config.json") << storedConfig;
    EngineRun base;
    base.env.emplace_back("JABBER_DATA_DIR", folder.string());
    return ServingEngine::start({}, base);
}

// Sends each row on its own connection and judges the answer by status and body, then compares the
// data folder once, after the last row. A stray write therefore fails at the end, outside the
// trace that names a row.
TEST(CrossSiteOverHttp, OnlyThePageAndItsFilesAnswerOtherSites) {
    auto data = testsupport::TempDir::create("velkin-cross-");
    ASSERT_TRUE(data);
    auto engine = engineOver(data->path());
    ASSERT_TRUE(engine) << engine.error().message();
    const std::uint16_t port = (*engine)->port();
    const std::string host = fmt::format("127.0.0.1:{}", port);
    // The link travels inside a query parameter, so its own # is written %23. A bare # would end
    // the query, and the 88 digits behind it would not be part of u.
    const std::string aesgcm = "/api/files/aesgcm?u=aesgcm%3A%2F%2Ffiles.example%2Fa%23" + std::string(88, '0');

    // Two kinds of refusal, both with status 403: refused is the answer to Sec-Fetch-Site,
    // badOrigin the answer to Origin. Only the body text tells them apart.
    enum class Outcome { refused, badOrigin, passed };
    struct Row {
        const char* name;
        std::string method, target;
        HeaderList extra;
        Outcome outcome;
    };
    auto site = [](std::string value) { return HeaderList{{"Sec-Fetch-Site", std::move(value)}}; };
    // No row sets both Sec-Fetch-Site and Origin, so each verdict can be put down to one header.
    // The rows expected to pass are all GETs: a write among them could change the folder and break
    // the comparison after the loop.
    const Row rows[] = {
        {"the backup for another site", "GET", "/api/backup", site("cross-site"), Outcome::refused},
        {"HEAD of the backup", "HEAD", "/api/backup", site("cross-site"), Outcome::refused},
        {"the backup for another port here", "GET", "/api/backup", site("same-site"), Outcome::refused},
        {"an encrypted link fetched for another site", "GET", aesgcm, site("cross-site"), Outcome::refused},
        {"the settings file", "GET", "/api/export/settings", site("cross-site"), Outcome::refused},
        {"the event stream", "GET", "/api/events", site("cross-site"), Outcome::refused},
        {"a write", "POST", "/api/pins", site("cross-site"), Outcome::refused},
        {"the settings save", "PUT", "/api/settings", site("cross-site"), Outcome::refused},
        {"an account's removal", "DELETE", "/api/accounts/a1", site("cross-site"), Outcome::refused},
        {"an avatar", "GET", "/avatars/0123456789abcdef0123456789abcdef01234567", site("cross-site"),
         Outcome::refused},
        {"the backup with another site's Origin", "GET", "/api/backup", {{"Origin", "http://evil.example"}},
         Outcome::badOrigin},
        {"the backup with an opaque Origin", "GET", "/api/backup", {{"Origin", "null"}}, Outcome::badOrigin},
        {"a write with another port's Origin", "POST", "/api/pins",
         {{"Origin", fmt::format("http://127.0.0.1:{}", port + 1)}}, Outcome::badOrigin},

        {"the page from another site's link", "GET", "/", site("cross-site"), Outcome::passed},
        {"the phone page", "GET", "/m", site("cross-site"), Outcome::passed},
        {"a script of the page", "GET", "/js/pick-shell.js", site("cross-site"), Outcome::passed},
        {"the manifest", "GET", "/manifest.webmanifest", site("same-site"), Outcome::passed},
        {"the backup for the page itself", "GET", "/api/backup", site("same-origin"), Outcome::passed},
        {"the backup from the address bar", "GET", "/api/backup", site("none"), Outcome::passed},
        {"the backup for a program", "GET", "/api/backup", {}, Outcome::passed},
        {"the backup with the own Origin", "GET", "/api/backup", {{"Origin", "http://" + host}}, Outcome::passed},
    };
    // Taken once the engine is up, so files it writes while starting are on both sides of the
    // comparison.
    const auto before = testsupport::folderSnapshot(data->path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HeaderList headers = {{"Host", host}};
        headers.insert(headers.end(), row.extra.begin(), row.extra.end());
        std::string body;
        // Everything but GET and HEAD carries a JSON body, the DELETE too, which gets the pins
        // body. The writes are thus well formed, and a refusal cannot be blamed on a missing type
        // or body.
        if (row.method != "GET" && row.method != "HEAD") {
            headers.emplace_back("Content-Type", "application/json");
            body = row.method == "PUT" ? R"({"theme":"light"})" : R"({"pins":[]})";
        }
        HttpConnection connection(port);
        ASSERT_TRUE(connection.send(requestText(row.method, row.target, withLaunchToken(port, headers), body)));
        // A reply to HEAD may state a length but has no body after it, so the reader has to be
        // told, or it could wait for bytes that never come.
        auto reply = connection.read(row.method == "HEAD");
        ASSERT_TRUE(reply) << reply.error().message();
        switch (row.outcome) {
            case Outcome::refused:
            case Outcome::badOrigin:
                EXPECT_EQ(reply->status, 403);
                EXPECT_EQ(reply->headers.get("Content-Type"), "text/plain; charset=utf-8");
                if (row.method != "HEAD") {
                    // The exact text matters: a 403 given for some other reason, or by the other
                    // of the two checks, fails here although the status is right.
                    EXPECT_EQ(reply->body, row.outcome == Outcome::refused ? "cross-origin request\n" : "bad origin\n");
                }
                break;
            case Outcome::passed:
                EXPECT_EQ(reply->status, 200);
                break;
        }
        // nothing of the user's goes out with a refusal
        if (row.outcome != Outcome::passed) {
            EXPECT_FALSE(reply->headers.has("Content-Disposition"));
        }
    }
    EXPECT_EQ(testsupport::folderSnapshot(data->path()), before);
}

TEST(CrossSiteOverHttp, OriginsAreTheEnginesOwnExactly) {
    auto data = testsupport::TempDir::create("velkin-origin-");
    ASSERT_TRUE(data);
    auto engine = engineOver(data->path());
    ASSERT_TRUE(engine) << engine.error().message();
    const std::uint16_t port = (*engine)->port();
    const std::string host = fmt::format("127.0.0.1:{}", port);
    struct Row {
        std::string origin;
        bool own;
    };
    // Several rows are the own origin with something appended, which a comparison of the beginning
    // alone would let in. Others change one part: the scheme, the port, the host name, or a user
    // name put before the host.
    const Row rows[] = {
        {"http://" + host + ".evil.example", false},
        {"https://" + host, false},
        {fmt::format("http://127.0.0.1:{}", port + 1), false},
        {"http://127.0.0.1", false},
        {"http://user@" + host, false},
        {"http://" + host + "/", false},
        {"http://" + host + "/api", false},
        {"http://" + host + "?", false},
        {"http://" + host + "garbage", false},
        {fmt::format("http://localhost:{}", port), false},
        {"http://" + host, true},  // last: its write changes the pins
    };
    // Serves every refused row, since none of them may write. That holds only while the own origin
    // stays last, because its POST empties the pins.
    const auto before = testsupport::folderSnapshot(data->path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.origin);
        // The read is tried as well as the write, because the Origin rule also covers a GET of the
        // backup.
        for (std::string method : {"GET", "POST"}) {
            SCOPED_TRACE(method);
            HeaderList headers = {{"Host", host}, {"Origin", row.origin}};
            std::string target = "/api/backup", body;
            if (method == "POST") {
                target = "/api/pins";
                body = R"({"pins":[]})";
                headers.emplace_back("Content-Type", "application/json");
            }
            auto reply = fetch(port, method, target, headers, body);
            ASSERT_TRUE(reply) << reply.error().message();
            if (row.own) {
                EXPECT_EQ(reply->status, 200);
            } else {
                EXPECT_EQ(reply->status, 403);
                EXPECT_EQ(reply->body, "bad origin\n");
            }
        }
        // Checked after both methods and inside the loop, so the trace names the origin whose
        // request changed the folder.
        if (!row.own) {
            EXPECT_EQ(testsupport::folderSnapshot(data->path()), before);
        }
    }
}

}  // namespace
}  // namespace velkin::enginetest
