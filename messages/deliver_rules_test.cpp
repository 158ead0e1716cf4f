/*
 * Checks the important-person matching against a list that mixes disabled, blank and usable
 * entries, then the default rules on top of it, which skip the user's own messages and judge
 * nothing else.
 */
#include "messages/deliver_rules.h"

#include <gtest/gtest.h>


namespace velkin {
namespace {

VIP vip(std::string id, std::string match, bool enabled = true) {
    VIP v;
    v.ID = std::move(id);
    v.Match = std::move(match);
    v.Enabled = enabled;
    // The colour is derived from the id, so the test can tell that the whole entry was returned.
    v.Color = "c-" + v.ID;
    return v;
}

TEST(ImportantPerson, TheFirstEnabledMatchInAnyName) {
    Settings settings;
    // Order matters here: the disabled entry also holds "bob" and stands first, so the result
    // "bob" proves it was passed over. "  BoB " is found in "Bobby" only after trimming and
    // lower-casing.
    settings.VIPs = std::vector<VIP>{vip("off", "bob", false), vip("blank", "   "), vip("bob", "  BoB "),
                                     vip("ops", "ops@"), vip("dir", "Roberts")};
    struct Case {
        const char* name;
        std::string shown, real, jid;
        std::string found;  // the VIP's id; empty: none
    };
    // In "the earlier entry wins", bob, ops and dir all match, and bob stands first in the list.
    const Case cases[] = {
        {"shown name, any case", "Bobby", "", "x@example.org", "bob"},
        {"directory name", "Someone", "Jane Roberts", "jane@example.org", "dir"},
        {"the JID", "Someone", "", "ops@example.org", "ops"},
        {"the earlier entry wins", "Bob", "Jane Roberts", "ops@example.org", "bob"},
        {"disabled and blank entries never match", "Alice", "", "alice@example.org", ""},
        {"nothing", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = importantPerson(settings, c.shown, c.real, c.jid);
        EXPECT_EQ(found ? found->ID : "", c.found);
        if (found) {
            EXPECT_EQ(found->Color, "c-" + c.found);
        }
    }
    EXPECT_FALSE(importantPerson(Settings{}, "Bob", "", ""));  // no list at all
}

TEST(NoRules, MatchesImportantPersonsButNotTheUsersOwnMessages) {
    Settings settings;
    settings.VIPs = std::vector<VIP>{vip("bob", "bob")};
    NoRules rules;
    Incoming in;
    in.From = "Bob";
    in.SenderJID = "bob@example.org/phone";
    auto found = rules.vipFor(settings, in);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ID, "bob");
    // Only Self changes, so the sender still matches and the flag alone must suppress the result.
    in.Self = true;
    EXPECT_FALSE(rules.vipFor(settings, in));
    EXPECT_FALSE(rules.feedOf(in));
    EXPECT_FALSE(rules.evaluate(in).highlight);
    EXPECT_FALSE(rules.evaluate(in).actions);
}

}  // namespace
}  // namespace velkin
