/*
 * Checks how a JID is matched against the bot lists, and how secrets are carried from the stored
 * settings into a record sent by the page. It works on in-memory records made from
 * defaultSettings, with no store or JSON involved.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // records name only the fields a case needs

namespace velkin {
namespace {

TEST(Settings, IsBotMatchesTheLowerCasedJIDOrItsBarePart) {
    Settings s = defaultSettings();
    s.Bots = std::vector<std::string>{"ci@example.org", "ops@conf.example.org/alertbot", "Caps@example.org"};
    s.BotsNoSummary = std::vector<std::string>{"news@example.org"};
    struct Case {
        const char* jid;
        bool bot;
    };
    const Case cases[] = {
        {"ci@example.org", true},
        {"CI@Example.org/Phone", true},
        {"ops@conf.example.org/alertbot", true},
        {"ops@conf.example.org/AlertBot", true},
        {"ops@conf.example.org/alice", false},
        {"ops@conf.example.org", false},
        {"caps@example.org", false},  // entries are compared as stored
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jid);
        EXPECT_EQ(s.isBot(c.jid), c.bot);
    }
    EXPECT_TRUE(s.noSummary("News@example.org/feed"));
    EXPECT_FALSE(s.noSummary("ci@example.org"));
    EXPECT_FALSE(defaultSettings().isBot("ci@example.org"));
}

TEST(Settings, WriteFromThePageKeepsSecretsItCannotSee) {
    Settings stored = defaultSettings();
    stored.Links.ServiceKey = "svc-key";
    stored.Actions = std::vector<CustomAction>{{.ID = "lookup1", .Key = "k1"}, {.ID = "lookup2", .Key = "k2"}};

    Settings incoming = defaultSettings();
    // The order differs from the stored one, so keys must be found by ID: lookup2 comes first and
    // gets k2. ClearKey keeps k1 from being restored and is itself reset, and new1 has no stored
    // key to take.
    incoming.Actions = std::vector<CustomAction>{{.ID = "lookup2"}, {.ID = "lookup1", .ClearKey = true}, {.ID = "new1"}};
    keepSettingsSecrets(incoming, stored);
    EXPECT_EQ(incoming.Links.ServiceKey, "svc-key");
    EXPECT_EQ((*incoming.Actions)[0].Key, "k2");
    EXPECT_EQ((*incoming.Actions)[1].Key, "");
    EXPECT_FALSE((*incoming.Actions)[1].ClearKey);
    EXPECT_EQ((*incoming.Actions)[2].Key, "");

    // A key that arrives filled in wins over the stored one.
    Settings replaced = defaultSettings();
    replaced.Links.ServiceKey = "new-key";
    keepSettingsSecrets(replaced, stored);
    EXPECT_EQ(replaced.Links.ServiceKey, "new-key");

    Settings cleared = defaultSettings();
    cleared.Links.ClearServiceKey = true;
    keepSettingsSecrets(cleared, stored);
    EXPECT_EQ(cleared.Links.ServiceKey, "");
    EXPECT_FALSE(cleared.Links.ClearServiceKey);
}

}  // namespace
}  // namespace velkin
