// Bodies of the wrong shape to the routes that replace a whole stored record or list, over HTTP
// against the real engine: each is refused with a text that says what was expected, and the data
// folder is the same bytes afterwards; the right shapes still save.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/process.h"

namespace velkin::enginetest {
namespace {

namespace fs = std::filesystem;

// One disabled account (nothing dials out), settings with pins and a theme, and a people list.
constexpr std::string_view storedConfig = R"({
  "accounts": [{"id": "a1", "label": "Alice", "jid": "alice@example.org", "enabled": false}],
  "settings": {"theme": "dark", "pins": ["a1|bob@example.org", "a1|carol@example.org"]}
})";

std::string error(std::string_view text) { return fmt::format("{{\"error\":\"{}\"}}\n", text); }

class CarelessBodies : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = testsupport::TempDir::create("velkin-bodies-");
        ASSERT_TRUE(dir);
        data_.emplace(std::move(*dir));
        std::ofstream(data_->path() / "config.json") << storedConfig;
        EngineRun base;
        base.env.emplace_back("JABBER_DATA_DIR", data_->path().string());
        auto engine = ServingEngine::start({}, base);
        ASSERT_TRUE(engine) << engine.error().message();
        engine_ = std::move(*engine);
        // the people list, through its own route, so there is one to lose
        Reply people = send("POST", "/api/accounts/people", R"({"account":"a1","rows":[{"jid":"dan@example.org","name":"Dan"}]})");
        ASSERT_EQ(people.status, 200) << people.body;
    }

    Reply send(std::string_view method, std::string_view path, std::string_view body) {
        const std::uint16_t port = engine_->port();
        auto reply = fetch(port, method, path,
                           {{"Host", fmt::format("127.0.0.1:{}", port)}, {"Content-Type", "application/json"}}, body);
        EXPECT_TRUE(reply) << reply.error().message();
        return reply ? *reply : Reply{};
    }

    std::optional<testsupport::TempDir> data_;
    std::unique_ptr<ServingEngine> engine_;
};

TEST_F(CarelessBodies, WrongShapesAreRefusedAndChangeNothing) {
    const std::string settings = error("expected the whole settings as a JSON object");
    const std::string pins = error(R"(expected a JSON object with \"pins\" as a list)");
    const std::string rows = error(R"(expected a JSON object with \"rows\" as a list)");
    const std::string notAnExport = error("this doesn't look like a Velkin settings export");
    struct Case {
        std::string method, path, body, answer;
    };
    const Case cases[] = {
        {"PUT", "/api/settings", "null", settings},
        {"PUT", "/api/settings", "[]", settings},
        {"PUT", "/api/settings", R"("x")", settings},
        {"PUT", "/api/settings", "7", settings},
        {"PUT", "/api/settings", "true", settings},
        {"PUT", "/api/settings", "{}", settings},
        {"PUT", "/api/settings", "  {}  ", settings},
        {"PUT", "/api/settings", R"({"nothingWeKnow":1})", settings},
        {"PUT", "/api/settings", "", error("EOF")},

        {"POST", "/api/pins", "null", pins},
        {"POST", "/api/pins", "{}", pins},
        {"POST", "/api/pins", R"({"pins":null})", pins},
        {"POST", "/api/pins", R"({"pins":"a1|bob@example.org"})", pins},
        {"POST", "/api/pins", R"(["a1|bob@example.org"])", pins},
        {"POST", "/api/pins", R"({"pin":["a1|bob@example.org"]})", pins},

        {"POST", "/api/accounts/people", "null", rows},
        {"POST", "/api/accounts/people", R"({"account":"a1"})", rows},
        {"POST", "/api/accounts/people", R"({"account":"a1","rows":null})", rows},
        {"POST", "/api/contacts/bulk", R"({"account":"a1","removeMissing":true})", rows},
        {"POST", "/api/contacts/bulk", "null", rows},

        {"POST", "/api/import/settings", R"({"version":1,"accounts":[]})", notAnExport},
        {"POST", "/api/import/settings", R"({"version":1,"settings":null})", notAnExport},
        {"POST", "/api/import/settings", R"({"version":1,"settings":{}})", notAnExport},
    };
    const auto before = testsupport::folderSnapshot(data_->path());
    ASSERT_TRUE(before.contains("config.json"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        Reply reply = send(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, c.answer);
    }
    EXPECT_EQ(testsupport::folderSnapshot(data_->path()), before);
}

TEST_F(CarelessBodies, TheRightShapesStillSave) {
    // keys in any case, an empty list where the list is meant to be empty
    Reply saved = send("PUT", "/api/settings", R"({"THEME":"light"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(boost::json::parse(saved.body).at("theme"), "light");

    Reply unpinned = send("POST", "/api/pins", R"({"Pins":[]})");
    EXPECT_EQ(unpinned.status, 200) << unpinned.body;
    Reply emptied = send("POST", "/api/accounts/people", R"({"account":"a1","rows":[]})");
    EXPECT_EQ(emptied.status, 200) << emptied.body;
    EXPECT_EQ(emptied.body, "{\"count\":0}\n");
    // a bulk import with its rows reaches the plan
    Reply bulk = send("POST", "/api/contacts/bulk", R"({"account":"a1","rows":[],"dryRun":true})");
    EXPECT_EQ(bulk.status, 200) << bulk.body;

    std::ifstream in(data_->path() / "config.json");
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto stored = boost::json::parse(config);
    EXPECT_EQ(stored.at("settings").at("theme"), "light");
    EXPECT_TRUE(stored.at("settings").at("pins").is_null() || stored.at("settings").at("pins").as_array().empty())
        << config;
}


TEST_F(CarelessBodies, APartialSaveKeepsTheKeysItLeavesOut) {
    // a record with lines far from the defaults, a kept secret among them
    Reply whole = send("PUT", "/api/settings", R"({
      "theme": "light", "language": "de", "lookups": true, "hideOffline": true,
      "detectors": ["ipv4", "email"],
      "feeds": [{"id": "feed01", "name": "Deploys", "enabled": true, "room": "ops@rooms.example.org", "pattern": "deploy"}],
      "notify": {"volume": 30, "popups": false},
      "actions": [{"id": "keyed01", "label": "Ask", "on": ["ipv4"], "type": "endpoint",
                   "url": "http://127.0.0.1:9/ask", "key": "the-stored-key"}]
    })");
    ASSERT_EQ(whole.status, 200) << whole.body;
    auto expected = boost::json::parse(whole.body).as_object();
    ASSERT_EQ(expected.at("actions").at(0).at("hasKey"), true) << whole.body;
    ASSERT_EQ(expected.at("notify").at("popups"), false) << whole.body;

    struct Case {
        const char* body;
        const char* key;  // the one top-level key that changes
    };
    const Case cases[] = {
        {R"({"theme":"dark"})", "theme"},
        {R"({"THEME":"light"})", "theme"},  // keys are matched ignoring case, as reading does
        {R"({"detectors":["email"]})", "detectors"},
        {R"({"notify":{"volume":40}})", "notify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Reply saved = send("PUT", "/api/settings", c.body);
        ASSERT_EQ(saved.status, 200) << saved.body;
        auto got = boost::json::parse(saved.body).as_object();
        expected[c.key] = got.at(c.key);
        EXPECT_EQ(boost::json::serialize(got), boost::json::serialize(expected));
    }
    EXPECT_EQ(expected.at("theme"), "light");
    EXPECT_EQ(expected.at("detectors"), boost::json::array{"email"});
    // a key given is given whole: what it leaves out inside takes its default
    EXPECT_EQ(expected.at("notify").at("volume"), 40);
    EXPECT_EQ(expected.at("notify").at("popups"), true);

    // what is on disk is the same record
    std::ifstream in(data_->path() / "config.json");
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto stored = boost::json::parse(config);
    EXPECT_EQ(stored.at("settings").at("language"), "de") << config;
    EXPECT_EQ(stored.at("settings").at("feeds").at(0).at("name"), "Deploys") << config;
}

}  // namespace
}  // namespace velkin::enginetest
