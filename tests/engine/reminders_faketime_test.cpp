// Reminders through the real velkin-server with its wall clock moved by libfaketime (through
// its timestamp file; the monotonic clock, which paces the idle loop, is left alone): a due
// reminder rings within a tick, nags, rings again after a snooze, and one that fell due while
// the engine was stopped rings at the first tick after the restart while the earlier one
// stays quiet.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "core/settings.h"
#include "core/settings_json.h"
#include "core/store.h"
#include "platform/json.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/process.h"
#include "tests/xmpp/accounts/harness.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::EventStream;
using accounts_test::str;

constexpr const char* fakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

Reminder reminderDue(std::string id, const Time& due) {
    Reminder r;
    r.ID = std::move(id);
    r.Account = "work";
    r.JID = "bob@example.org";
    r.ConvName = "Bob";
    r.Kind = "chat";
    r.UID = "u-" + r.ID;
    r.From = "Bob";
    r.Body = "call " + r.ID;
    r.TS = due.add(-24h);
    r.Due = due;
    return r;
}

class RemindersUnderFakeTime : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(fakeTimeLibrary)) GTEST_SKIP() << "libfaketime is not installed";
        auto made = testsupport::TempDir::create("velkin-faketime-");
        ASSERT_TRUE(made);
        data.emplace(std::move(*made));
        clockFile = data->path() / "faketime";
        moveClock(0s);
    }
    void TearDown() override {
        events.reset();
        engine.reset();
    }
    // The engine's wall clock runs this far ahead of the real one from now on.
    void moveClock(std::chrono::seconds ahead) {
        std::ofstream(clockFile, std::ios::trunc) << "+" << ahead.count() << "\n";
    }
    void start() {
        EngineRun run;
        run.env = {{"JABBER_DATA_DIR", data->path().string()},
                   {"LD_PRELOAD", fakeTimeLibrary},
                   {"FAKETIME_TIMESTAMP_FILE", clockFile.string()},
                   {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                   {"FAKETIME_CACHE_DURATION", "1"},
                   // the preloaded library comes before the sanitizer's runtime
                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        auto serving = ServingEngine::start({}, std::move(run));
        ASSERT_TRUE(serving) << serving.error().message();
        engine = std::move(*serving);
        events = std::make_unique<EventStream>("http://127.0.0.1:" + std::to_string(engine->port()) + "/api/events");
    }
    void stop() {
        events.reset();
        engine.reset();
    }
    std::optional<accounts_test::SeenEvent> rings(const std::string& id, std::size_t from) {
        // a tick is 15 s; the clock file is read again within a second
        return events->waitFor("reminder", [&](const auto& d) { return str(d, "id") == id; }, 40s, from);
    }
    Reply post(std::string_view path, std::string_view body) {
        auto reply = fetch(engine->port(), "POST", path,
                           {{"Host", "127.0.0.1:" + std::to_string(engine->port())}, {"Content-Type", "application/json"}},
                           body);
        EXPECT_TRUE(reply);
        return reply ? *reply : Reply{};
    }

    std::optional<testsupport::TempDir> data;
    std::filesystem::path clockFile;
    std::unique_ptr<ServingEngine> engine;
    std::unique_ptr<EventStream> events;
};

TEST_F(RemindersUnderFakeTime, RingNagSnoozeAndRingAfterARestart) {
    const Time now = Time::now();
    Config config;
    config.Settings = defaultSettings();
    config.Settings.Reminders = std::vector<Reminder>{reminderDue("first", now.add(30min)), reminderDue("second", now.add(90min))};
    config.Settings.Nagging = {.Nag = true, .EveryMinutes = 2};
    config.Settings.Away.AutoAway = false;
    std::ofstream(data->path() / "config.json") << toJsonText(config);

    ASSERT_NO_FATAL_FAILURE(start());
    std::size_t mark = events->count();
    moveClock(31min);
    auto first = rings("first", mark);
    ASSERT_TRUE(first) << engine->process().output();
    EXPECT_EQ(str(first->data, "body"), "call first");
    EXPECT_FALSE(first->data.at("fired").as_bool());
    EXPECT_TRUE(events->waitFor("settings", [](const auto& d) { return boost::json::serialize(d).find("\"fired\":true") != std::string::npos; },
                                10s, mark));

    // fired two minutes ago: the first nag
    mark = events->count();
    moveClock(34min);
    auto nag = events->waitFor("reminder-nag", [](const auto&) { return true; }, 40s, mark);
    ASSERT_TRUE(nag);
    EXPECT_EQ(nag->data.at("count").as_int64(), 1);

    // snoozed for five minutes it rings again once they are over
    ASSERT_EQ(post("/api/reminder/snooze", R"({"id":"first","minutes":5})").body, "{\"ok\":true}\n");
    mark = events->count();
    moveClock(41min);
    ASSERT_TRUE(rings("first", mark));

    // the second falls due while the engine is stopped
    stop();
    moveClock(100min);
    ASSERT_NO_FATAL_FAILURE(start());
    auto second = rings("second", 0);
    ASSERT_TRUE(second) << engine->process().output();
    for (const auto& e : events->of("reminder")) EXPECT_EQ(str(e.data, "id"), "second");
}

}  // namespace
}  // namespace velkin::enginetest
