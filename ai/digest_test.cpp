// The return detector of the away digest, observation by observation on a made-up clock, and
// the note shown when no AI can make the summaries.
#include "ai/digest.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

using namespace std::chrono_literals;

TEST(DigestReturn, DetectorOverTime) {
    const Time start = Time::unix(1'700'000'000);
    struct Step {
        std::string name;
        std::chrono::minutes at;          // since start
        std::chrono::nanoseconds idle;
        std::string show;
        std::optional<std::chrono::minutes> since;  // the return's start, since start
    };
    // Rules: digest on, 3 hours away at least, auto-away after 10 minutes.
    const std::vector<Step> steps = {
        {"active", 0min, 0s, "available", std::nullopt},
        {"idle in between changes nothing", 5min, 5min, "available", std::nullopt},
        {"away status begins the absence", 10min, 0s, "away", std::nullopt},
        {"still away", 200min, 0s, "away", std::nullopt},
        {"back after 4 hours", 250min, 5s, "available", 10min},
        {"active again right away: no second digest", 251min, 0s, "available", std::nullopt},
        {"do not disturb counts as away", 260min, 0s, "dnd", std::nullopt},
        {"back after two hours only", 380min, 0s, "available", std::nullopt},
        {"auto-away: idle past ten minutes", 400min, 15min, "available", std::nullopt},
        {"idle still", 600min, 215min, "available", std::nullopt},
        {"activity after the idle period", 610min, 0s, "available", 385min},
        {"a gap between active observations (the computer slept)", 900min, 0s, "available", 610min},
    };
    ReturnState state{start, Time()};
    ReturnRules rules;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto since = consumeReturn(state, rules, start.add(s.at), s.idle, s.show);
        if (s.since) {
            ASSERT_TRUE(since);
            EXPECT_EQ(*since, start.add(*s.since));
        } else {
            EXPECT_FALSE(since) << since->since(start).count();
        }
    }

    // Switched off: nothing is ever detected and the detector stays at the present.
    ReturnState off{start, start};
    EXPECT_FALSE(consumeReturn(off, ReturnRules{.enabled = false}, start.add(10h), 0s, "available"));
    EXPECT_EQ(off.lastActive, start.add(10h));
    EXPECT_TRUE(off.awaySince.isZero());
    // An hour is the least absence whatever the setting says.
    ReturnState shortRule{start, Time()};
    EXPECT_FALSE(consumeReturn(shortRule, ReturnRules{.minAwayHours = 0}, start.add(59min), 0s, "available"));
    ReturnState hourRule{start, Time()};
    EXPECT_TRUE(consumeReturn(hourRule, ReturnRules{.minAwayHours = 0}, start.add(60min), 0s, "available"));
}

TEST(DigestReturn, NoteWithoutAnAI) {
    EXPECT_EQ(digestNote("no local LLM found. Start Ollama (ollama.com) or LM Studio, or set an endpoint in Settings → AI "
                         "assistant"),
              "Summaries need an AI. Start Ollama (ollama.com) or LM Studio, or set an endpoint in Settings → AI assistant");
    EXPECT_EQ(digestNote("Cloud isn't reached over https"), "Summaries need an AI. Cloud isn't reached over https");
}

}  // namespace
}  // namespace velkin
