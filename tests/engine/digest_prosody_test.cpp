// The away digest of the real engine: stopped for hours while a contact writes, started again on
// the same data folder (the account's password in a real keychain, tests/support/keychain-session)
// with state.json saying when the user was last seen; the digest comes once the account is online
// and 12 seconds more have passed, then the summaries from an Ollama-shaped stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "platform/time.h"
#include "tests/engine/prosody_engine.h"
#include "tests/support/http_stand_in.h"

namespace velkin::enginetest {
namespace {

using namespace std::chrono_literals;
using accounts_test::Peer;
using accounts_test::str;
using velkin::testing::HttpStandIn;
using velkin::testing::StandInRequest;
using velkin::testing::standInAnswer;

const std::string ok = "{\"ok\":true}\n";

// The gap between two times whichever comes first, cut to whole seconds: 1.9 s counts as 1, so a
// test for less than 2 accepts anything under two full seconds.
std::int64_t distanceSeconds(const Time& a, const Time& b) {
    return std::chrono::duration_cast<std::chrono::seconds>(a < b ? b.since(a) : a.since(b)).count();
}

// Runs several engines one after another on the first one's data folder. A stopped engine's object
// moves to `earlier` and lives until TearDown, so whatever it releases on destruction is not
// released under a later engine.
class DigestAcrossRestarts : public EngineAgainstProsody {
protected:
    void SetUp() override {
        bus = keychainBus();
        if (bus.empty()) GTEST_SKIP() << "needs tests/support/keychain-session";
        ASSERT_NO_FATAL_FAILURE(startServer());
        serveWithKeychain(bus);
        // Kept as a copy, because `engine` is moved away at each restart while the folder's path
        // is still needed to write state.json.
        dataDir = engine->dataDir();
    }
    void TearDown() override {
        events.reset();
        engine.reset();
        earlier.clear();
    }
    Reply post(std::string_view path, std::string_view body) { return call("POST", path, "application/json", body); }
    // Stops the engine, says the user was last seen `away` ago, and starts it again.
    void restartSeenBefore(std::chrono::hours away) {
        // The order matters: the event stream is closed before its engine stops, and state.json is
        // written only after the stop, when no running engine can overwrite it, and before the
        // next start, which reads it.
        events.reset();
        engine->process().stop();
        earlier.push_back(std::move(engine));
        Time seen = Time::now().add(-away);
        std::ofstream(dataDir / "state.json", std::ios::trunc) << R"({"lastSeen":")" << seen.rfc3339Nano() << "\"}";
        serveWithKeychain(bus, dataDir);
    }
    std::optional<boost::json::value> next(std::string_view type, std::chrono::seconds wait) {
        // The mark 0 means events already received on this stream count too, so one that came
        // before the call is still found.
        auto e = events->waitFor(type, [](const auto&) { return true; }, wait, 0);
        if (!e) return std::nullopt;
        return e->data;
    }
    // Leaves one provider, the active one. Both arguments are pasted into the JSON unescaped, so
    // they must hold no quotes or backslashes.
    void useAI(const std::string& endpoint, const std::string& model) {
        Reply saved = call("PUT", "/api/settings", "application/json",
                           R"({"llm":{"providers":[{"id":"box","label":"Box","kind":"ollama","endpoint":")" + endpoint +
                               R"(","model":")" + model + R"("}],"active":"box"}})");
        ASSERT_EQ(saved.status, 200) << saved.body;
    }

    std::string bus;
    std::filesystem::path dataDir;
    std::vector<std::unique_ptr<ServingEngine>> earlier;
};

// Three absences in turn: five hours gives a digest with a summary, 72 hours one cut to the last
// day with a note, two hours none at all.
TEST_F(DigestAcrossRestarts, AfterHoursAwayTheChatsThatGotMessages) {
    std::mutex mu;
    std::vector<std::string> asked;
    // Declared after `mu` and `asked`, which its handler uses by reference, so it is destroyed
    // before them. The lock is there because requests may be answered on another thread than the
    // test's.
    HttpStandIn ai([&](const StandInRequest& r) {
        std::lock_guard lock(mu);
        asked.push_back(r.body);
        return standInAnswer(200, R"({"message":{"content":"bob asked about the release"}})",
                             "Content-Type: application/json\r\n");
    });
    Reply added = post("/api/accounts", accountBody("alice"));
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string alice = str(boost::json::parse(added.body), "id");
    ASSERT_TRUE(events->waitFor("account", [&](const auto& d) { return str(d, "state") == "online"; }, 30s).has_value());
    // Plaintext history has no passphrase, so the restarted engines can read it without an unlock.
    ASSERT_EQ(post("/api/history/setup", R"({"mode":"plaintext"})").body, ok);
    ASSERT_EQ(post("/api/chat/open", R"({"account":")" + alice + R"(","jid":"bob@localhost"})").body, ok);
    useAI(ai.url(""), "tiny");

    // Stopped while bob writes; started again five hours after the user was last seen.
    events.reset();
    // Done by hand instead of with restartSeenBefore, because bob has to write between the stop
    // and the next start.
    engine->process().stop();
    {
        auto bob = Peer::connect(*server, "bob", "bob-pw");
        ASSERT_TRUE(bob);
        for (int i = 1; i <= 3; ++i) {
            bob->send("<message to='alice@localhost' type='chat' id='w" + std::to_string(i) + "'><body>release question " +
                      std::to_string(i) + "</body></message>");
        }
        // Gives the server time to take in the three messages before bob's connection closes at
        // the end of the block.
        std::this_thread::sleep_for(500ms);
    }
    earlier.push_back(std::move(engine));
    Time seen = Time::now().add(-5h);
    std::ofstream(dataDir / "state.json", std::ios::trunc) << R"({"lastSeen":")" << seen.rfc3339Nano() << "\"}";
    serveWithKeychain(bus, dataDir);
    auto started = std::chrono::steady_clock::now();

    auto digest = next("digest", 90s);
    ASSERT_TRUE(digest) << engine->process().output();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 12s);
    auto& items = digest->at("items").as_array();
    ASSERT_EQ(items.size(), 1u) << boost::json::serialize(*digest);
    EXPECT_EQ(str(items[0], "jid"), "bob@localhost");
    EXPECT_EQ(items[0].at("count").as_int64(), 3);
    EXPECT_EQ(boost::json::serialize(items[0].at("senders")), R"(["bob"])");
    auto since = parseRFC3339(std::string(digest->at("since").as_string()));
    ASSERT_TRUE(since);
    // Five hours is under the 24-hour limit, so the digest begins at the stored last-seen time,
    // uncut.
    EXPECT_LT(distanceSeconds(*since, seen), 2);

    auto summary = next("digest-summary", 60s);
    ASSERT_TRUE(summary);
    EXPECT_EQ(str(*summary, "summary"), "bob asked about the release");
    EXPECT_EQ(str(*summary, "id"), str(*digest, "id"));
    // One second is enough: progress that came before the summary is already in the stream.
    EXPECT_TRUE(next("digest-progress", 1s));
    {
        std::lock_guard lock(mu);
        // One chat got messages, so one request is made, and its prompt carries the messages' text
        // up to the last.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_NE(asked[0].find("Summarize what happened while I was away"), std::string::npos);
        EXPECT_NE(asked[0].find("release question 3"), std::string::npos);
    }

    // Three days away: the last 24 hours only; without an AI the note instead of summaries.
    useAI("http://127.0.0.1:1", "");
    restartSeenBefore(72h);
    digest = next("digest", 90s);
    ASSERT_TRUE(digest) << engine->process().output();
    auto cut = parseRFC3339(std::string(digest->at("since").as_string()));
    auto until = parseRFC3339(std::string(digest->at("until").as_string()));
    ASSERT_TRUE(cut && until);
    // Uncut, the span would be 72 * 3600 = 259200 seconds; it has to be 86400, give or take one.
    EXPECT_LT(std::abs(distanceSeconds(*until, *cut) - 24 * 3600), 2) << boost::json::serialize(*digest);
    auto note = next("digest-note", 30s);
    ASSERT_TRUE(note);
    EXPECT_EQ(str(*note, "note"), "Summaries need an AI. couldn't find out which models Box offers; choose one in Settings → AI assistant");

    // Two hours away is no absence.
    restartSeenBefore(2h);
    // The wait is well beyond the 12 seconds a digest takes after the login, so silence here is
    // not just looking too early.
    EXPECT_FALSE(next("digest", 25s));
}

}  // namespace
}  // namespace velkin::enginetest
