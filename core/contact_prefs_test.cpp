/*
 * Drives the contact preference setters through a test host and then reads the store back, so a
 * test sees the saved value and not just the returned result. The host counts what was published
 * and refreshed, which shows whether a call took effect or stopped early. Refused calls are
 * compared by their exact message. The presence naming at the end is a plain function of two
 * strings and needs neither host nor store.
 */
#include "core/contact_prefs.h"

#include <gtest/gtest.h>

#include "core/settings_editors_test_host.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // records name only the fields a case needs

namespace velkin {
namespace {

class ContactPrefs : public EditorTest {
protected:
    // Alerts and presence notes are refused for an account the store lacks, so "work" has to exist
    // first. A fatal failure here makes gtest skip the test body.
    void SetUp() override {
        EditorTest::SetUp();
        ASSERT_TRUE(store().UpsertAccount({.ID = "work"}));
    }
};

TEST_F(ContactPrefs, SetContactAlert) {
    // The key comes from the cleaned address: blanks trimmed, "/phone" cut, letters lowered, then
    // "work|" put in front. With "popup" the sound name is stored unchecked.
    ASSERT_TRUE(SetContactAlert(host, "work", " Bob@Example.ORG/phone ", "popup", "whatever"));
    auto alerts = *store().Settings().ContactAlerts;
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.at("work|bob@example.org"), (ContactAlert{"popup", "whatever"}));
    ASSERT_TRUE(SetContactAlert(host, "work", "bob@example.org", "sound", "Glass"));
    EXPECT_EQ(store().Settings().ContactAlerts->at("work|bob@example.org").Sound, "Glass");
    ASSERT_TRUE(SetContactAlert(host, "work", "bob@example.org", "default", ""));
    EXPECT_TRUE(store().Settings().ContactAlerts->empty());
    ASSERT_TRUE(SetContactAlert(host, "work", "amy@example.org", "", ""));  // no entry: saved as it was
    // Four successful calls give four publishes, so removing an entry that was not there still
    // counts as a save.
    EXPECT_EQ(host.published.size(), 4u);

    struct Case {
        const char* name;
        const char* account;
        const char* jid;
        const char* method;
        const char* sound;
        const char* message;
    };
    // The account is valid in every row but the first, so each row fails for the reason it names.
    // Sound names are case-sensitive: "Glass" passed above, "glass" does not.
    const Case cases[] = {
        {"unknown account", "home", "bob@example.org", "popup", "", "unknown account"},
        {"no domain", "work", "bob", "popup", "", "invalid contact address"},
        {"blank inside", "work", "bo b@example.org", "popup", "", "invalid contact address"},
        {"method", "work", "bob@example.org", "flash", "", "invalid contact notification method"},
        {"sound missing", "work", "bob@example.org", "sound", "", "unknown contact notification sound"},
        {"sound in lower case", "work", "bob@example.org", "sound", "glass", "unknown contact notification sound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = SetContactAlert(host, c.account, c.jid, c.method, c.sound);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // The count is still four and the map still empty: a refused call neither publishes nor leaves
    // a partial entry.
    EXPECT_EQ(host.published.size(), 4u);
    EXPECT_TRUE(store().Settings().ContactAlerts->empty());
}

TEST_F(ContactPrefs, SetContactAlertRunsTheWholeCheck) {
    // UpdateSettings takes the bad palette without complaint, which is how the test gets an
    // invalid value into the store.
    ASSERT_TRUE(store().UpdateSettings([](Settings& s) -> Result<void> {
        s.Palette = "Bad";  // stored before the check existed
        return {};
    }));
    auto r = SetContactAlert(host, "work", "bob@example.org", "popup", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown color palette");
    // The optional itself is still unset, not merely empty, so the refused call wrote nothing.
    EXPECT_FALSE(store().Settings().ContactAlerts);
}

TEST_F(ContactPrefs, SetFavoriteColor) {
    ASSERT_TRUE(store().UpdateSettings([](Settings& s) -> Result<void> {
        // Two entries match Bob despite capitals and blanks, and both start disabled. The
        // unrelated entry comes first so that a change of order shows.
        s.VIPs = std::vector<VIP>{{.ID = "other", .Enabled = true, .Match = "amy@example.org", .Color = "sky"},
                                  {.ID = "a", .Enabled = false, .Match = "Bob@example.org", .Color = "red"},
                                  {.ID = "b", .Enabled = false, .Match = " BOB@EXAMPLE.ORG ", .Color = "red"}};
        return {};
    }));
    ASSERT_TRUE(SetFavoriteColor(host, "bob@example.org/phone", "violet"));
    auto people = *store().Settings().VIPs;
    ASSERT_EQ(people.size(), 3u);
    // From other, a, b the order becomes a, other, b: the first match moves to the front and the
    // second match stays where it was.
    EXPECT_EQ(people[0].ID, "a");
    EXPECT_EQ(people[1].ID, "other");
    EXPECT_EQ(people[2].ID, "b");
    for (int i : {0, 2}) {
        EXPECT_TRUE(people[i].Enabled);
        EXPECT_EQ(people[i].Color, "violet");
    }
    EXPECT_EQ(host.refreshed, 1);

    // Without a match a new entry is put at the front with Notify on, pushing "a" to second place.
    ASSERT_TRUE(SetFavoriteColor(host, "new@example.org", "pink"));
    people = *store().Settings().VIPs;
    ASSERT_EQ(people.size(), 4u);
    EXPECT_EQ(people[0].Match, "new@example.org");
    EXPECT_EQ(people[0].Color, "pink");
    EXPECT_TRUE(people[0].Notify);
    EXPECT_EQ(people[1].ID, "a");

    // Empty text is refused too, so it does not work as a way to clear a colour, and "Pink" shows
    // that case matters.
    for (const char* color : {"", "Pink", "teal"}) {
        auto r = SetFavoriteColor(host, "bob@example.org", color);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "unknown favorite color");
    }
    EXPECT_EQ(SetFavoriteColor(host, "bob@", "pink").error().message(), "invalid contact address");
}

TEST_F(ContactPrefs, SetPresenceNote) {
    ASSERT_TRUE(SetPresenceNote(host, "work", "Bob@example.org", {.Back = true}));
    EXPECT_EQ(store().Settings().PresenceNotes->at("work|bob@example.org"), (PresenceNote{false, false, false, true}));
    // A note with no flag set removes the entry instead of storing four false values.
    ASSERT_TRUE(SetPresenceNote(host, "work", "bob@example.org", {}));
    EXPECT_TRUE(store().Settings().PresenceNotes->empty());
    EXPECT_EQ(SetPresenceNote(host, "home", "bob@example.org", {.Online = true}).error().message(), "unknown account");
    EXPECT_EQ(host.published.size(), 2u);
}

TEST(PresenceKind, NamesTheChange) {
    struct Case {
        const char* from;
        const char* to;
        const char* kind;
    };
    // "available" and "chat" count as the same state, so moving between them gives no name.
    // Leaving "offline" is "online" even when the new state is "away", and "away" to "xa" is
    // reported as "away" again.
    const Case cases[] = {
        {"away", "away", ""},         {"available", "offline", "offline"}, {"offline", "away", "online"},
        {"offline", "available", "online"}, {"available", "dnd", "away"}, {"away", "xa", "away"},
        {"dnd", "available", "back"}, {"available", "chat", ""},           {"chat", "available", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(presenceKind(c.from, c.to), c.kind);
    }
}

}  // namespace
}  // namespace velkin
