// The update and activity log routes of the real engine over HTTP: the list's limits, kind and
// query filters and clearing over a written events.jsonl, and the update routes of an engine
// that has no updater (the demo).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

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

// Seconds before now as the log writes its times.
std::string stampBefore(int seconds) {
    // Subtracting from a time_t counts in seconds here, so stampBefore(60) is one minute ago.
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - seconds;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // The format gives 20 characters, such as 2001-02-03T04:05:06Z, plus the closing null, so 32
    // bytes are enough.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The two kinds add up to 5200 entries, more than the largest limit of 5000, so that limit really
// cuts the list. Each kind alone stays below 5000, so a filtered list with that limit comes back
// whole.
constexpr int contactEntries = 2600;
constexpr int systemEntries = 2600;

// 5200 entries, oldest first: contact and system ones in turn; every tenth contact entry
// names Alice, in changing case.
void writeLog(const std::filesystem::path& data) {
    std::filesystem::create_directories(data);
    std::ofstream out(data / "events.jsonl", std::ios::binary);
    const int total = contactEntries + systemEntries;
    for (int i = 0; i < total; ++i) {
        // The first entry is stamped 5200 seconds ago and the last one a second ago, so the times
        // rise in the order of the lines.
        std::string ts = stampBefore(total - i);
        if (i % 2 == 0) {
            int n = i / 2;
            // n runs from 0 to 2599, so 260 contact entries match. Those with n divisible by 20
            // are written "Alice" and the other half "alice", which makes a search that heeds case
            // come up short.
            bool alice = n % 10 == 0;
            std::string name = alice ? (n % 20 == 0 ? "Alice" : "alice") : fmt::format("Person {}", n);
            std::string jid = alice ? "Alice@Example.org" : fmt::format("p{}@example.org", n);
            out << fmt::format(R"({{"id":"c{}","ts":"{}","kind":"contact","acct":"a1","jid":"{}","name":"{}","text":"{} came online"}})",
                               n, ts, jid, name, name)
                << '\n';
        } else {
            out << fmt::format(R"({{"id":"s{}","ts":"{}","kind":"system","acct":"a1","text":"Account connected"}})", i / 2, ts)
                << '\n';
        }
    }
}

// Fetches the list and fails by exception when there is no usable answer: gtest's ASSERT macros
// return without a value, so they cannot be used in a function that returns an array. A wrong
// status is recorded as a failure, and the body is still parsed.
boost::json::array listOf(std::uint16_t port, std::string_view query) {
    auto reply = fetch(port, "GET", "/api/eventlog" + std::string(query), hostOf(port));
    if (!reply) throw std::runtime_error(reply.error().message());
    EXPECT_EQ(reply->status, 200) << query << ": " << reply->body;
    auto value = boost::json::parse(reply->body);
    if (!value.is_array()) throw std::runtime_error("not a list: " + reply->body);
    return value.as_array();
}

class EventLogRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto data = testsupport::TempDir::create("velkin-eventlog-");
        ASSERT_TRUE(data);
        data_.emplace(std::move(*data));
        // The log has to be complete before the engine starts, since the tests expect it to serve
        // these entries.
        writeLog(data_->path());
        EngineRun base;
        base.env.emplace_back("JABBER_DATA_DIR", data_->path().string());
        auto engine = ServingEngine::start({}, base);
        ASSERT_TRUE(engine) << engine.error().message();
        engine_ = std::move(*engine);
    }
    std::uint16_t port() const { return engine_->port(); }

    // Declared before engine_, so it is destroyed after it: the folder outlives the engine that
    // works in it.
    std::optional<testsupport::TempDir> data_;
    std::unique_ptr<ServingEngine> engine_;
};

TEST_F(EventLogRoutes, LimitsOutsideTheRangeGiveAThousandAndFiveThousandIsKept) {
    struct Case {
        std::string query;
        std::size_t count;
    };
    // A limit that is zero, negative, too large or not a number falls back to 1000 and is not
    // moved to the nearest bound: 9000 gives 1000, not 5000. 4999 and 5000 test the upper edge
    // from inside.
    const std::vector<Case> cases = {
        {"", 1000},           {"?limit=0", 1000},   {"?limit=x", 1000},    {"?limit=9000", 1000},
        {"?limit=-3", 1000},  {"?limit=12", 12},    {"?limit=5000", 5000}, {"?limit=4999", 4999},
    };
    for (const auto& c : cases) EXPECT_EQ(listOf(port(), c.query).size(), c.count) << c.query;

    auto newest = listOf(port(), "?limit=2");
    ASSERT_EQ(newest.size(), 2u);
    // The last index written is 5199, which is odd and so a system entry with number 5199 / 2 =
    // 2599. The one before it, 5198, is contact entry 2599.
    EXPECT_EQ(newest[0].as_object().at("id").as_string(), "s2599") << "newest first";
    EXPECT_EQ(newest[1].as_object().at("id").as_string(), "c2599");
}

TEST_F(EventLogRoutes, KindAndQueryFindTheContactEntriesNamingAliceInAnyCase) {
    // The query decodes to " ALICE " with a space on both sides. No entry holds the name with a
    // space before it, so the 260 hits show that the spaces are trimmed as well as that case is
    // ignored.
    auto found = listOf(port(), "?kind=contact&q=%20ALICE%20&limit=5000");
    EXPECT_EQ(found.size(), static_cast<std::size_t>(contactEntries / 10));
    for (const auto& entry : found) {
        const auto& e = entry.as_object();
        EXPECT_EQ(e.at("kind").as_string(), "contact");
        EXPECT_EQ(e.at("jid").as_string(), "Alice@Example.org");
    }
    EXPECT_TRUE(listOf(port(), "?kind=system&q=alice").empty()) << "no match is an empty list";
    EXPECT_EQ(listOf(port(), "?kind=system&limit=5000").size(), static_cast<std::size_t>(systemEntries));
}

TEST_F(EventLogRoutes, ClearingSystemKeepsTheContactEntriesAndAnEmptyKindClearsAll) {
    auto cleared = fetch(port(), "POST", "/api/eventlog/clear", jsonTo(port()), R"({"kind":"system"})");
    ASSERT_TRUE(cleared) << cleared.error().message();
    EXPECT_EQ(cleared->status, 200);
    EXPECT_EQ(cleared->body, "{\"ok\":true}\n");
    EXPECT_TRUE(listOf(port(), "?kind=system").empty());
    EXPECT_EQ(listOf(port(), "?limit=5000").size(), static_cast<std::size_t>(contactEntries));

    // The file is rewritten: only contact lines remain.
    std::ifstream in(data_->path() / "events.jsonl");
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_NE(line.find("\"kind\":\"contact\""), std::string::npos) << line;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(contactEntries));

    // The JSON breaks off after the colon. The count checked afterwards shows that a refused
    // request is not taken as one without a kind, which would clear the whole log.
    auto bad = fetch(port(), "POST", "/api/eventlog/clear", jsonTo(port()), "{\"kind\":");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << "an unreadable body clears nothing";
    EXPECT_EQ(listOf(port(), "?limit=5000").size(), static_cast<std::size_t>(contactEntries));

    auto all = fetch(port(), "POST", "/api/eventlog/clear", jsonTo(port()), "{}");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, 200);
    EXPECT_TRUE(listOf(port(), "").empty());
}

TEST(UpdateRoutes, WithoutAnUpdaterOnlyTheVersionIsKnownAndTheAdministratorUpdates) {
    auto engine = ServingEngine::start({"-demo"});
    ASSERT_TRUE(engine) << engine.error().message();
    auto port = (*engine)->port();

    auto session = fetch(port, "GET", "/api/session", hostOf(port));
    ASSERT_TRUE(session);
    // Copied into a string of its own because the parsed document is a temporary that is gone
    // after this statement.
    std::string version(boost::json::parse(session->body).as_object().at("version").as_string());

    auto status = fetch(port, "GET", "/api/update", hostOf(port));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->status, 200);
    auto answer = boost::json::parse(status->body).as_object();
    EXPECT_EQ(answer.at("current").as_string(), version);
    // Whatever else the answer holds must be at its unset value: false, an empty string or a date
    // in the year 1. A number, null, list or object fails here, so a new member of such a type
    // needs its own rule.
    for (const auto& member : answer) {
        if (member.key() == "current") continue;
        const auto& v = member.value();
        bool unset = (v.is_bool() && !v.as_bool()) || (v.is_string() && (v.as_string().empty() || v.as_string().starts_with("0001-")));
        EXPECT_TRUE(unset) << member.key() << " = " << boost::json::serialize(v);
    }
    // Stricter than the loop, which would accept an empty "error": the member must be absent.
    EXPECT_FALSE(answer.contains("error"));

    for (std::string_view route : {"/api/update/check", "/api/update/apply"}) {
        auto refused = fetch(port, "POST", route, jsonTo(port), "{}");
        ASSERT_TRUE(refused) << refused.error().message();
        EXPECT_EQ(refused->status, 400) << route;
        EXPECT_EQ(refused->body, "{\"error\":\"updates are managed by the server's administrator\"}\n") << route;
    }
}

}  // namespace
}  // namespace velkin::enginetest
