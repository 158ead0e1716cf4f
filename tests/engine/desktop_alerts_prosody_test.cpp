// The desktop's own pop-ups and sounds through the real velkin-server against a throwaway
// Prosody, inside a private session bus (tests/support/keychain-session) with a mock
// notification service and a private sound server whose sink holds what it plays: a peer's
// message that a rule catches gives one notification and one sound, a burst of them still one
// sound, a click on the notification opens the chat in the page, and under the desktop shell
// the pop-up is one line on standard output instead. Skipped outside that session.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/prosody_engine.h"
#include "tests/support/process.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::Peer;
using accounts_test::str;

const std::string mockScript = std::string(VELKIN_SOURCE_DIR) + "/tests/engine/notify_session.py";
const std::string ruleSettings =
    R"({"notify":{"enabled":true,"popups":true,"sounds":true,"direct":false,"mentions":true,"sound":"Glass",)"
    R"("mentionSound":"Ping","volume":70,"showPreview":true,"onlyUnfocused":false,"via":""},)"
    R"("rules":[{"id":"r1","name":"Outage","enabled":true,"pattern":"outage","scope":"direct",)"
    R"("actions":{"notify":true,"sound":"Ping","inbox":true}}]})";

class DesktopAlertsAgainstProsody : public EngineAgainstProsody {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (std::getenv("VELKIN_NOTIFY_SESSION") == nullptr || bus == nullptr)
            GTEST_SKIP() << "runs inside tests/support/keychain-session";
        std::vector<std::string> serve = {"/usr/bin/python3", mockScript, "serve"};
        std::vector<char*> argv;
        for (auto& a : serve) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&mock_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        auto up = testsupport::runCommand({"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.Notifications"},
                                          {}, 30s);
        ASSERT_TRUE(up && up->exitCode == 0);

        auto sounds = testsupport::SoundServer::start();
        ASSERT_TRUE(sounds) << sounds.error().message();
        sounds_ = std::move(*sounds);
        ASSERT_NO_FATAL_FAILURE(startServer());
    }
    void TearDown() override {
        EngineAgainstProsody::TearDown();
        if (mock_ > 0) {
            ::kill(mock_, SIGTERM);
            int status = 0;
            ::waitpid(mock_, &status, 0);
        }
    }
    EngineRun withSoundServer() {
        EngineRun run;
        run.env.emplace_back("PULSE_SERVER", sounds_->address());
        run.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", keychainBus());
        return run;
    }
    // Waits for the first sound the engine plays, which the sink holds.
    std::vector<testsupport::SinkInput> played() {
        std::vector<testsupport::SinkInput> now;
        EXPECT_TRUE(accounts_test::eventually([&] { return !(now = sounds_->playing()).empty(); }));
        return now;
    }
    // The Notify calls the mock service has seen, as {"summary","body"} objects.
    std::vector<boost::json::object> notified() {
        auto calls = testsupport::runCommand({"/usr/bin/python3", mockScript, "calls"}, {}, 30s);
        std::vector<boost::json::object> out;
        if (!calls) return out;
        std::istringstream lines(calls->out);
        for (std::string line; std::getline(lines, line);) out.push_back(boost::json::parse(line).as_object());
        return out;
    }

    std::unique_ptr<testsupport::SoundServer> sounds_;
    pid_t mock_ = -1;
};

TEST_F(DesktopAlertsAgainstProsody, ARuleGivesOneNotificationOneSoundAndTheClickOpensTheChat) {
    ASSERT_NO_FATAL_FAILURE(serve(withSoundServer()));
    const std::string alice = addAlice();
    Reply saved = call("PUT", "/api/settings", "application/json", ruleSettings);
    ASSERT_EQ(saved.status, 200) << saved.body;
    {
        accounts_test::EventStream page(base() + "/api/events");  // a page opened now
        auto snapshots = page.of("snapshot");
        ASSERT_FALSE(snapshots.empty());
        const auto& snapshot = snapshots[0].data.as_object();
        EXPECT_TRUE(snapshot.at("native").as_bool());
        EXPECT_EQ(snapshot.at("sounds").as_array().size(), 14u);
    }

    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    const std::size_t mark = events->count();
    bob->send("<message to='alice@localhost' type='chat' id='o1'><body>big Outage &lt;now&gt; &amp; later</body></message>");
    ASSERT_TRUE(events->waitFor("inbox-add", [](const auto&) { return true; }, 20s, mark)) << engine->process().output();

    std::vector<boost::json::object> calls;
    ASSERT_TRUE(accounts_test::eventually([&] { return !(calls = notified()).empty(); }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(std::string(calls[0].at("summary").as_string()).starts_with("⚑ Outage — ")) << calls[0];
    // the body escaped for a service that reads markup
    EXPECT_EQ(calls[0].at("body").as_string(), "big Outage &lt;now&gt; &amp; later");

    auto sounds = played();
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0].properties["event.id"], "bell");  // the rule's sound
    EXPECT_EQ(sounds[0].properties["media.filename"], "/usr/share/sounds/freedesktop/stereo/bell.oga");
    EXPECT_EQ(sounds[0].volume, "8.77 dB");  // 70 %

    const std::size_t beforeClick = events->count();
    auto click = testsupport::runCommand({"/usr/bin/python3", mockScript, "click", "1"}, {}, 30s);
    ASSERT_TRUE(click && click->exitCode == 0);
    auto opened = events->waitFor("ui-open", [](const auto&) { return true; }, 20s, beforeClick);
    ASSERT_TRUE(opened) << engine->process().output();
    EXPECT_EQ(str(opened->data, "account"), alice);
    EXPECT_EQ(str(opened->data, "jid"), "bob@localhost");

    // a pop-up with a subtitle: it is the body's first line
    ASSERT_EQ(call("POST", "/api/test-alert", "application/json", "{}").status, 200);
    ASSERT_TRUE(accounts_test::eventually([&] { return (calls = notified()).size() == 2; }));
    EXPECT_EQ(calls[1].at("summary").as_string(), "Velkin");
    EXPECT_EQ(calls[1].at("body").as_string(), "Test alert\nAlerts are working.");
}

// A burst that the rule catches while the first sound plays (the sink holds it): every message
// is in the inbox, and the one sound heard is the first, the rest folded into it.
TEST_F(DesktopAlertsAgainstProsody, ABurstIsHeardOnce) {
    ASSERT_NO_FATAL_FAILURE(serve(withSoundServer()));
    addAlice();
    Reply saved = call("PUT", "/api/settings", "application/json", ruleSettings);
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    constexpr int burst = 30;
    for (int i = 0; i < burst; ++i)
        bob->send("<message to='alice@localhost' type='chat' id='b" + std::to_string(i) + "'><body>outage " +
                  std::to_string(i) + "</body></message>");
    ASSERT_TRUE(accounts_test::eventually([&] { return events->of("inbox-add").size() == std::size_t(burst); }))
        << events->of("inbox-add").size();
    ASSERT_EQ(played().size(), 1u);
}

TEST_F(DesktopAlertsAgainstProsody, UnderTheShellThePopUpIsOneLineOnStandardOutput) {
    EngineRun run = withSoundServer();
    run.env.emplace_back("VELKIN_SHELL", "1");
    ASSERT_NO_FATAL_FAILURE(serve(std::move(run)));
    const std::string alice = addAlice();
    Reply saved = call("PUT", "/api/settings", "application/json", ruleSettings);
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto bob = Peer::connect(*server, "bob", "bob-pw");
    ASSERT_TRUE(bob);
    const std::size_t mark = events->count();
    bob->send("<message to='alice@localhost' type='chat' id='o2'><body>an outage &lt;b&gt;</body></message>");
    ASSERT_TRUE(events->waitFor("inbox-add", [](const auto&) { return true; }, 20s, mark));
    const std::string marker("\0velkin-notify ", 15);
    ASSERT_TRUE(engine->process().waitForOutput(marker, 20s));
    const std::string out = engine->process().output();
    const std::size_t at = out.find(marker);
    const std::string line = out.substr(at, out.find('\n', at) + 1 - at);
    const std::string conversation = alice + "|bob@localhost";
    EXPECT_EQ(line, marker + R"({"body":"an outage \u003cb\u003e","group":")" + alice + R"(bob@localhost","hash":")" +
                        conversation + R"(","subtitle":"","title":"⚑ Outage — bob"})" + "\n");
    EXPECT_EQ(out.find(marker, at + 1), std::string::npos);  // one line for one pop-up
    EXPECT_TRUE(notified().empty());                          // and no notification of its own
}

}  // namespace
}  // namespace velkin::enginetest
