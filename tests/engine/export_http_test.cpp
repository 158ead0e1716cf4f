// The download and import routes of the real engine over HTTP: the backup is a whole ZIP,
// the settings file carries no password and, imported into a second engine's data folder,
// brings the accounts and what names them under the new ids.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/settings_export.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/process.h"

namespace velkin::enginetest {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields hostOf(std::uint16_t port) { return {{"Host", "127.0.0.1:" + std::to_string(port)}}; }

Fields jsonTo(std::uint16_t port) {
    auto fields = hostOf(port);
    fields.emplace_back("Content-Type", "application/json");
    return fields;
}

// Binary mode keeps the bytes of a ZIP or picture as given. The temporary stream closes at the end
// of the statement, so the file is complete before an engine or unzip reads it.
void put(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs the command through the shell with standard error merged in, so a failure message lands in
// the text the test prints. The status is -1 when the pipe can't be opened or the command dies by
// a signal; a program the shell can't find gives 127.
std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {"", -1};
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A data folder with one disabled account (so nothing dials out), settings naming it, a cached
// avatar and encryption state that no backup takes.
constexpr std::string_view sourceConfig = R"({
  "accounts": [{"id": "a1", "label": "Alice", "jid": "alice@example.org", "enabled": false,
                "rooms": [{"jid": "team@conference.example.org", "nick": "alice", "autoJoin": true}]}],
  "settings": {"pins": ["a1|bob@example.org"], "encryption": {"a1|bob@example.org": "omemo"},
               "historyKeep": {"a1|bob@example.org": "30d"}}
})";

// ServingEngine puts its own JABBER_DATA_DIR first and the last setting of a name wins, so this
// entry points the engine at the caller's folder. The tests declare that folder before the engine,
// so the engine is stopped first.
Result<std::unique_ptr<ServingEngine>> engineOver(const std::filesystem::path& data) {
    EngineRun base;
    base.env.emplace_back("JABBER_DATA_DIR", data.string());
    return ServingEngine::start({}, base);
}

// Fills the data folder before the engine starts, downloads the backup and has the unzip program
// judge it, so the archive is checked by a reader other than the engine's own code.
TEST(ExportRoutes, BackupIsAWholeZipWithTheDownloadHeaders) {
    auto data = testsupport::TempDir::create();
    ASSERT_TRUE(data);
    put(data->path() / "config.json", sourceConfig);
    put(data->path() / "avatars" / "c0ffee.png", "\x89PNG picture");
    put(data->path() / "omemo" / "a1.json", "{}");
    auto engine = engineOver(data->path());
    ASSERT_TRUE(engine) << engine.error().message();
    auto port = (*engine)->port();

    auto reply = fetch(port, "GET", "/api/backup", hostOf(port));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers.get("Content-Type"), "application/zip");
    EXPECT_EQ(reply->headers.get("Cache-Control"), "no-store");
    auto disposition = std::string(reply->headers.get("Content-Disposition"));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(disposition.rfind("attachment; filename=\"jabber-backup-", 0), 0u) << disposition;
    // Only the length counts: 36 characters of prefix, 8 for the day and 5 for the ending with its
    // quote make 49, whatever day the test runs.
    EXPECT_EQ(disposition.size(), std::string("attachment; filename=\"jabber-backup-20240305.zip\"").size());

    auto work = testsupport::TempDir::create();
    ASSERT_TRUE(work);
    auto zip = work->path() / "backup.zip";
    put(zip, reply->body);
    // -t unpacks each entry in memory and compares its checksum, so a truncated download fails
    // here.
    auto [tested, status] = run("unzip -t '" + zip.string() + "'");
    EXPECT_EQ(status, 0) << tested;
    auto [names, listed] = run("unzip -Z1 '" + zip.string() + "'");
    ASSERT_EQ(listed, 0) << names;
    // -Z1 lists one name per line in archive order, so the order of these three is checked too. As
    // a prefix test it lets further entries follow.
    EXPECT_EQ(names.rfind("README.txt\navatars/c0ffee.png\nconfig.json\n", 0), 0u) << names;
    EXPECT_EQ(names.find("omemo"), std::string::npos) << names;
    EXPECT_EQ(names.find(".backup-"), std::string::npos) << names;
}

// Exports from one engine, imports into a second with an empty folder, then exports from the
// second to see what arrived.
TEST(ExportRoutes, SettingsMoveToASecondDataFolder) {
    auto sourceData = testsupport::TempDir::create();
    ASSERT_TRUE(sourceData);
    put(sourceData->path() / "config.json", sourceConfig);
    auto source = engineOver(sourceData->path());
    ASSERT_TRUE(source) << source.error().message();
    auto sourcePort = (*source)->port();

    auto exported = fetch(sourcePort, "GET", "/api/export/settings", hostOf(sourcePort));
    ASSERT_TRUE(exported) << exported.error().message();
    ASSERT_EQ(exported->status, 200) << exported->body;
    EXPECT_EQ(exported->headers.get("Content-Type"), "application/json");
    auto disposition = std::string(exported->headers.get("Content-Disposition"));
    EXPECT_EQ(disposition.rfind("attachment; filename=\"jabber-settings-", 0), 0u) << disposition;
    EXPECT_EQ(exported->body.rfind("{\n  \"version\": 1,", 0), 0u);
    EXPECT_NE(exported->body.back(), '\n');

    auto target = ServingEngine::start();
    ASSERT_TRUE(target) << target.error().message();
    auto port = (*target)->port();
    struct Refused {
        const char* name;
        std::string body;
        std::string answer;
    };
    // Sent before the good import on purpose: the single account found at the end also shows that
    // these left nothing behind. "[1,2]" is valid JSON but no object and gets the unreadable
    // answer, while an object with version 2 gets the other one.
    const Refused refused[] = {
        {"empty body", "", "{\"error\":\"couldn't read that file\"}\n"},
        {"a list", "[1,2]", "{\"error\":\"couldn't read that file\"}\n"},
        {"not JSON", "PK\x03\x04", "{\"error\":\"couldn't read that file\"}\n"},
        {"another version", R"({"version":2,"accounts":[],"settings":{}})",
         "{\"error\":\"this doesn't look like a Velkin settings export\"}\n"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        auto answer = fetch(port, "POST", "/api/import/settings", jsonTo(port), r.body);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->status, 400);
        EXPECT_EQ(answer->body, r.answer);
    }

    auto imported = fetch(port, "POST", "/api/import/settings", jsonTo(port), exported->body);
    ASSERT_TRUE(imported) << imported.error().message();
    ASSERT_EQ(imported->status, 200) << imported->body;
    // sourceConfig holds one account and one pin, hence the two ones. The encryption and history
    // settings have no count here and are checked in the second export below.
    EXPECT_EQ(imported->body, "{\"accountsAdded\":1,\"rules\":0,\"feeds\":0,\"vips\":0,\"aliases\":0,\"pins\":1,\"rulesOff\":0}\n");

    auto after = fetch(port, "GET", "/api/export/settings", hostOf(port));
    ASSERT_TRUE(after);
    SettingsExport file;
    ASSERT_TRUE(decodeJson(after->body, file));
    ASSERT_EQ(file.Accounts.size(), 1u);
    const auto& alice = file.Accounts[0];
    EXPECT_EQ(alice.JID, "alice@example.org");
    EXPECT_NE(alice.ID, "a1");
    EXPECT_FALSE(alice.Enabled);
    EXPECT_EQ(file.Settings.Pins, std::vector<std::string>{alice.ID + "|bob@example.org"});
    EXPECT_EQ(file.Settings.Encryption, (std::map<std::string, std::string>{{alice.ID + "|bob@example.org", "omemo"}}));
    EXPECT_EQ(file.Settings.HistoryKeep, (std::map<std::string, std::string>{{alice.ID + "|bob@example.org", "30d"}}));
}

// The fresh engine has no accounts, so the lookup fails before a transcript exists. The refusal is
// plain text, and without Content-Disposition a browser shows it instead of saving it as a file.
TEST(ExportRoutes, TranscriptOfAnUnknownAccountIsPlainText) {
    auto engine = ServingEngine::start();
    ASSERT_TRUE(engine) << engine.error().message();
    auto port = (*engine)->port();
    auto reply = fetch(port, "GET", "/api/export/chat?account=nobody&jid=bob%40example.org&format=txt", hostOf(port));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "unknown account\n");
    EXPECT_EQ(reply->headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(reply->headers.has("Content-Disposition"));
}

}  // namespace
}  // namespace velkin::enginetest
