// What the live encryption suites share: a throwaway Prosody with alice, bob and carol, the
// real velkin-server on loopback and an independent peer (`Peer`: the OMEMO or the OpenPGP one
// under tests/support), stopping and starting the engine again on its data folder, and the
// few requests and waits every test makes.
#pragma once
#include <gtest/gtest.h>

#include <csignal>

#include <boost/json.hpp>

#include "tests/engine/prosody_engine.h"

namespace velkin::enginetest {

template <class Peer>
class AgainstPeer : public EngineAgainstProsody {
protected:
    using Json = typename Peer::Json;

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startAll()); }
    // Prosody with alice, bob and carol, the engine (run as given) and the peer.
    void startAll(EngineRun run = {}) {
        auto started = testsupport::ProsodyFixture::start(
            {.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}}});
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        run_ = run;
        ASSERT_NO_FATAL_FAILURE(serve(std::move(run)));
        auto made = Peer::start(*server);
        ASSERT_TRUE(made) << made.error().message();
        peer = std::move(*made);
    }
    void TearDown() override {
        peer.reset();
        EngineAgainstProsody::TearDown();
        engine.reset();
        earlier.clear();
    }

    // Stops the engine (SIGTERM, or SIGKILL to the engine alone) and starts a new one on the
    // first engine's data folder.
    enum class Stop { term, kill };
    void restart(Stop how = Stop::term) {
        ASSERT_NO_FATAL_FAILURE(stopEngine(how));
        ASSERT_NO_FATAL_FAILURE(startAgain());
    }
    void stopEngine(Stop how = Stop::term) {
        events.reset();
        if (how == Stop::kill) {
            engine->process().sendSignal(SIGKILL);
            ASSERT_TRUE(engine->process().waitExit(std::chrono::seconds(20)));
        } else {
            engine->process().stop();
        }
        earlier.push_back(std::move(engine));
    }
    void startAgain() {
        EngineRun run = run_;
        run.env.emplace_back("JABBER_DATA_DIR", earlier.front()->dataDir().string());
        ASSERT_NO_FATAL_FAILURE(serve(std::move(run)));
    }
    const std::filesystem::path& dataDir() { return earlier.empty() ? engine->dataDir() : earlier.front()->dataDir(); }
    std::string activityLog() { return accounts_test::readFile(dataDir() / "events.jsonl"); }

    Reply post(std::string_view path, std::string_view body) { return call("POST", path, "application/json", body); }
    Reply get(std::string_view path) { return call("GET", path, "", ""); }
    using EngineAgainstProsody::call;
    // A peer command that must succeed; its answer (empty on failure, which fails the test).
    Json call(Json command) {
        auto answer = peer->call(std::move(command), peerLimit_);
        EXPECT_TRUE(answer) << answer.error().message() << peer->stderrText();
        return answer ? *answer : Json{};
    }

    // Whether the account is online, in the first snapshot or by an event from `from` on.
    bool online(const std::string& id, std::size_t from = 0) {
        if (from == 0) {
            auto frames = events->of("snapshot");
            if (!frames.empty()) {
                for (const auto& a : frames.front().data.at("accounts").as_array())
                    if (accounts_test::str(a, "id") == id && accounts_test::str(a, "state") == "online") return true;
            }
        }
        return events
            ->waitFor("account",
                      [&](const auto& d) {
                          return accounts_test::str(d, "id") == id && accounts_test::str(d, "state") == "online";
                      },
                      std::chrono::seconds(30), from)
            .has_value();
    }

    static std::string json(const boost::json::value& v) { return boost::json::serialize(v); }
    static std::string json(const Json& v) { return boost::json::serialize(v); }
    static bool holds(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

    std::unique_ptr<Peer> peer;
    std::chrono::milliseconds peerLimit_ = std::chrono::seconds(30);
    EngineRun run_;
    std::vector<std::unique_ptr<ServingEngine>> earlier;
};

}  // namespace velkin::enginetest
