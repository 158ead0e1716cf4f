// The alerts as delivery drives them: an online account with a scripted server, its messages
// handed in one by one, the rules, feeds, saved messages and reminders of its App.
#include <gtest/gtest.h>

#include "accounts/conn.h"
#include "accounts/conn_testing.h"
#include "core/app.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::FakeStream;
using testing_support::msgsOf;
using testing_support::str;

// Records pop-ups and sounds instead of showing or playing them. The mutex lets alerts arrive from
// a thread other than the test's, so tests take it as well before reading the vectors.
struct RecordingOutput final : AlertOutput {
    std::mutex mu;
    std::vector<NativePopup> popups;
    std::vector<std::string> sounds;
    void Popup(const NativePopup& p) override {
        std::lock_guard lock(mu);
        popups.push_back(p);
    }
    void PlaySound(std::string_view name, std::int64_t) override {
        std::lock_guard lock(mu);
        sounds.emplace_back(name);
    }
};

// One online account whose incoming messages run through the App's whole alert path. Members are
// destroyed in reverse order, so output, declared before f, outlives the App that holds a pointer
// to it.
class AlertsPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the fixture starts, so no alert can miss the recorder.
        f.app->alertOutput = &output;
        f.start();
        stream = f.online();
        // Drops the events of going online, so that tests count only what they cause themselves.
        f.tap->forget();
    }
    void edit(const std::function<void(Settings&)>& change) {
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // with the old settings and is still reported as failed.
        ASSERT_TRUE(f.app->store().UpdateSettings([&](Settings& s) -> Result<void> {
            change(s);
            return {};
        }));
    }
    void fromBob(const std::string& body) {
        // The body goes into the XML as it is, so it must not hold characters such as < or &. The
        // ids run m1, m2 and so on.
        stream->deliver("<message from='bob@example.org/phone' type='chat' id='m" + std::to_string(++sentByBob) +
                        "'><body>" + body + "</body></message>");
    }
    void forgetAlerts() {
        std::lock_guard lock(output.mu);
        output.popups.clear();
        output.sounds.clear();
    }
    std::vector<Msg> bobMsgs() { return msgsOf(f.conn(), "bob@example.org"); }
    std::size_t sentWith(std::string_view part) {
        std::size_t n = 0;
        // Counts stanzas that contain the part, not occurrences: two in one stanza count once.
        for (const auto& t : stream->sent()) n += t.find(part) != std::string::npos;
        return n;
    }
    App& app() { return *f.app; }

    RecordingOutput output;
    ConnFixture f;
    std::shared_ptr<FakeStream> stream;
    int sentByBob = 0;
};

// One message sets off every action of a rule. The pattern is in lower case and the word in
// capitals, so this also pins matching without regard to case.
TEST_F(AlertsPipeline, AMatchingMessageIsHighlightedCollectedAnsweredAndShown) {
    Rule r;
    r.ID = "r1";
    r.Name = "Outage";
    r.Enabled = true;
    r.Pattern = "outage";
    r.Actions = {.Notify = true, .Sound = "Sosumi", .Highlight = true, .Inbox = true, .Reply = "on it, {from}"};
    edit([&](Settings& s) { s.Rules = std::vector<Rule>{r}; });
    fromBob("big OUTAGE in eu");
    auto messages = f.tap->of("message");
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(str(messages[0].data.at("msg"), "body"), "big OUTAGE in eu");
    EXPECT_TRUE(messages[0].data.at("msg").at("highlight").as_bool());
    auto added = f.tap->of("inbox-add");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(str(added[0].data, "rule"), "Outage");
    EXPECT_EQ(str(added[0].data, "body"), "big OUTAGE in eu");
    // Looks for the fixed start of the reply, which leaves open what {from} turns into.
    EXPECT_EQ(sentWith("on it, "), 1u);
    std::lock_guard lock(output.mu);
    // the favourite-less ordinary alert comes first: its sound and its pop-up
    ASSERT_EQ(output.sounds.size(), 1u);
    // The rule names Sosumi, yet the one sound heard is Glass: the ordinary alert for the message
    // has already sounded, and the rule adds neither a second sound nor a second pop-up.
    EXPECT_EQ(output.sounds[0], "Glass");
    ASSERT_EQ(output.popups.size(), 1u);
    EXPECT_EQ(output.popups[0].body, "big OUTAGE in eu");
    EXPECT_EQ(output.popups[0].link, "/#acct1|bob@example.org");
}

// A feed with a "down" match that surfaces and an "up" match that clears, next to a plain inbox
// rule on "down". Hiding and folding belong to the feed, so the rule still collects each "down"
// message.
TEST_F(AlertsPipeline, BotFeedFoldsRepeatsSurfacesNewsAndClearsByDevice) {
    edit([](Settings& s) {
        s.Feeds = std::vector<Feed>{{.ID = "f",
                                     .Name = "Monitor",
                                     .Enabled = true,
                                     .Room = "bob@",
                                     .Hide = true,
                                     .Matches = std::vector<FeedMatch>{
                                         {.ID = "down", .Pattern = "down", .Color = "red", .Surface = true},
                                         {.ID = "up", .Pattern = "up", .Clear = true},
                                     }}};
        Rule r;
        r.ID = "r";
        r.Name = "Down";
        r.Enabled = true;
        r.Pattern = "down";
        r.Actions.Inbox = true;
        s.Rules = std::vector<Rule>{r};
    });
    // The order matters: web-01 repeats itself with web-02 in between, which shows that repeats
    // are judged per device and not against the previous message.
    fromBob("ping down web-01");
    fromBob("ping down web-02");
    fromBob("ping down web-01");
    auto kept = bobMsgs();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].Feed(), "Monitor");
    EXPECT_EQ(kept[0].Color(), "red");
    EXPECT_TRUE(kept[0].Surface);   // news
    EXPECT_TRUE(kept[1].Surface);   // web-02 never said it before
    EXPECT_FALSE(kept[2].Surface);  // web-01 said so last
    // All three are collected, the folded repeat included.
    EXPECT_EQ(app().inbox().size(), 3u);

    f.tap->forget();
    // Clears by device: the first and third messages name web-01 and are reported in message
    // order, while web-02 stays in the inbox as well.
    fromBob("ping up web-01");
    auto cleared = f.tap->of("feed-cleared");
    ASSERT_EQ(cleared.size(), 1u);
    const auto& uids = cleared[0].data.at("uids").as_array();
    ASSERT_EQ(uids.size(), 2u);
    EXPECT_EQ(uids[0].as_string(), kept[0].UID);
    EXPECT_EQ(uids[1].as_string(), kept[2].UID);
    auto inbox = app().inbox();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].Body, "ping down web-02");
    // Two items left the inbox but one event came, because clearInboxFor publishes the remaining
    // list once per call.
    EXPECT_EQ(f.tap->of("inbox-set").size(), 1u);
    EXPECT_TRUE(bobMsgs().back().Cleared);

    // Just one message is now in the feed without being surfaced. The first call removes it, the
    // second finds none, and an unknown account also gives 0; neither zero publishes, so the count
    // of feed-pruned events stays at 1.
    EXPECT_EQ(app().ClearFeed("acct1", "bob@example.org"), 1u);
    EXPECT_EQ(f.tap->of("feed-pruned").size(), 1u);
    EXPECT_EQ(app().ClearFeed("acct1", "bob@example.org"), 0u);
    EXPECT_EQ(app().ClearFeed("nobody", "bob@example.org"), 0u);
    EXPECT_EQ(f.tap->of("feed-pruned").size(), 1u);
}

// ToggleStar returns the new state, true for starred and false for taken off, and fails when there
// is neither a star to remove nor a message to copy.
TEST_F(AlertsPipeline, StarsToggleAndKeepTheNewest500) {
    fromBob("remember this");
    const Msg m = bobMsgs().at(0);
    auto starred = app().ToggleStar("acct1", "bob@example.org", m.UID);
    ASSERT_TRUE(starred) << starred.error().message();
    EXPECT_TRUE(*starred);
    auto stars = app().store().Settings().Stars.value();
    ASSERT_EQ(stars.size(), 1u);
    EXPECT_EQ(stars[0].Body, "remember this");
    EXPECT_EQ(stars[0].Kind, "chat");
    EXPECT_EQ(*app().ToggleStar("acct1", "bob@example.org", m.UID), false);
    auto gone = app().ToggleStar("acct1", "bob@example.org", "no-such-uid");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "that message is no longer available");

    edit([](Settings& s) {
        // Fills the list to its limit with s0 to s499. One more star pushes out s0, so s1 is then
        // at the front and the new star at the back.
        s.Stars = std::vector<Star>(500);
        for (int i = 0; i < 500; ++i) (*s.Stars)[i].ID = "s" + std::to_string(i);
    });
    ASSERT_TRUE(app().ToggleStar("acct1", "bob@example.org", m.UID));
    stars = app().store().Settings().Stars.value();
    ASSERT_EQ(stars.size(), 500u);
    EXPECT_EQ(stars.front().ID, "s1");
    EXPECT_EQ(stars.back().UID, m.UID);
    // a star whose message has left memory can still be taken off by its uid
    f.conn().conversations().dropMsgs("bob@example.org", std::nullopt);
    EXPECT_EQ(*app().ToggleStar("acct1", "bob@example.org", m.UID), false);
    // The call before took the star off. Starring again needs the message itself, which is gone
    // from memory, so this one fails.
    EXPECT_FALSE(app().ToggleStar("acct1", "bob@example.org", m.UID));
}

// Follows one reminder from its creation through ringing, nagging and snoozing on the fixture's
// clock, which moves only when advanced.
TEST_F(AlertsPipeline, RemindersRingOnceThenNagWhileAvailable) {
    fromBob("call the bank");
    const Msg m = bobMsgs().at(0);
    // Bob's message may have raised an alert of its own; without this the single pop-up expected
    // below could not be told from it.
    forgetAlerts();
    const Time now = f.clock.now();
    struct Case {
        std::chrono::seconds offset;
        const char* error;
    };
    // One case on each side of the allowed range: two minutes ago is too far back and 367 days is
    // more than a year ahead.
    for (const Case& c : {Case{-120s, "pick a time within the next year"}, Case{std::chrono::hours(24) * 367, "pick a time within the next year"}}) {
        auto refused = app().AddReminder("acct1", "bob@example.org", m.UID, now.add(c.offset));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.error);
    }
    EXPECT_EQ(app().AddReminder("acct1", "bob@example.org", "nope", now).error().message(),
              "that message is no longer available");
    // Thirty seconds ago is still accepted, and it makes the reminder due at once, so
    // fireReminders rings without the clock moving.
    ASSERT_TRUE(app().AddReminder("acct1", "bob@example.org", m.UID, now.add(-30s)));
    const std::string id = app().store().Settings().Reminders.value().at(0).ID;

    f.tap->forget();
    app().fireReminders();
    auto rang = f.tap->of("reminder");
    ASSERT_EQ(rang.size(), 1u);
    // The event carries the reminder as it was before ringing, while the stored record is already
    // marked as fired.
    EXPECT_FALSE(rang[0].data.at("fired").as_bool());
    EXPECT_TRUE(app().store().Settings().Reminders.value().at(0).Fired);
    {
        std::lock_guard lock(output.mu);
        ASSERT_EQ(output.popups.size(), 1u);
        EXPECT_EQ(output.popups[0].title, "Reminder · bob");
        EXPECT_EQ(output.popups[0].body, "bob: call the bank");
        EXPECT_EQ(output.popups[0].group, "reminder" + id);
    }
    // The stored mark keeps a second pass from ringing again.
    app().fireReminders();
    EXPECT_EQ(f.tap->of("reminder").size(), 1u);

    edit([](Settings& s) { s.Nagging.EveryMinutes = 10; });
    // No time has passed since the ring, so nothing nags yet; after the full 10 minutes one nag
    // comes.
    app().nagReminders();
    EXPECT_TRUE(f.tap->of("reminder-nag").empty());
    f.clock.advance(10min);
    app().nagReminders();
    ASSERT_EQ(f.tap->of("reminder-nag").size(), 1u);
    // Twenty minutes is well past the interval, but "dnd" holds the nag back. It is not lost: once
    // the status is available again the next pass sends it, with no further wait.
    edit([](Settings& s) { s.Status.Show = "dnd"; });
    f.clock.advance(20min);
    app().nagReminders();
    EXPECT_EQ(f.tap->of("reminder-nag").size(), 1u);
    edit([](Settings& s) { s.Status.Show = "available"; });
    app().nagReminders();
    EXPECT_EQ(f.tap->of("reminder-nag").size(), 2u);

    // Just outside both ends of the range: 7 days are 7 * 24 * 60 = 10080 minutes, so 10081 is one
    // too many.
    for (std::int64_t minutes : {0, 10081}) {
        auto refused = app().SnoozeReminder(id, minutes);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "snooze between 1 minute and 7 days");
    }
    // Snoozing takes the fired mark off and sets a new time. The pass right after it stays silent,
    // and the one 5 minutes later rings for the second time.
    ASSERT_TRUE(app().SnoozeReminder(id, 5));
    EXPECT_FALSE(app().store().Settings().Reminders.value().at(0).Fired);
    app().fireReminders();
    EXPECT_EQ(f.tap->of("reminder").size(), 1u);
    f.clock.advance(5min);
    app().fireReminders();
    EXPECT_EQ(f.tap->of("reminder").size(), 2u);
}

TEST_F(AlertsPipeline, AHundredAndFirstReminderIsRefusedAndNothingChanges) {
    fromBob("later");
    const Msg m = bobMsgs().at(0);
    // A hundred empty reminders are enough, since the limit goes by their number.
    edit([](Settings& s) { s.Reminders = std::vector<Reminder>(100); });
    const Settings before = app().store().Settings();
    // The message exists and the time is valid, which leaves the limit as the sole reason to
    // refuse.
    auto refused = app().AddReminder("acct1", "bob@example.org", m.UID, f.clock.now().add(1h));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "you can keep at most 100 reminders; delete one first");
    // Compares the whole settings, so a refused call may not leave even a partial change behind.
    EXPECT_EQ(app().store().Settings(), before);
}

TEST_F(AlertsPipeline, MarkingAFiredReminderLosesNoStarSavedMeanwhile) {
    // every change is made on the record as it is when it is stored, so the idle loop's
    // fired marks and a star saved at the same moment both survive
    fromBob("both");
    const Msg m = bobMsgs().at(0);
    ASSERT_TRUE(app().AddReminder("acct1", "bob@example.org", m.UID, f.clock.now()));
    // Runs against the loop below, so that both threads keep changing the same settings record.
    std::thread starring([&] {
        for (int i = 0; i < 20; ++i) (void)app().ToggleStar("acct1", "bob@example.org", m.UID);
    });
    // Each round rings the reminder, snoozes it by a minute and moves the clock by that minute, so
    // it is due again in the next round.
    for (int i = 0; i < 20; ++i) {
        app().fireReminders();
        ASSERT_TRUE(app().SnoozeReminder(app().store().Settings().Reminders.value().at(0).ID, 1));
        f.clock.advance(1min);
    }
    // The toggles must have ended before the settings are read; an earlier look could catch the
    // star in its on state.
    starring.join();
    const Settings s = app().store().Settings();
    EXPECT_EQ(s.Reminders.value().size(), 1u);
    EXPECT_TRUE(s.Stars.value_or(std::vector<Star>{}).empty());  // twenty toggles: off again
}

TEST_F(AlertsPipeline, MessageContextBringsSavedMessagesBackAroundTheOneAskedFor) {
    ASSERT_TRUE(app().hist);
    ASSERT_TRUE(app().hist->SetupPlain());
    std::vector<Msg> saved;
    for (int i = 0; i < 60; ++i) {
        Msg m;
        m.UID = "u" + std::to_string(i);
        m.From = "bob";
        m.FromJID = "bob@example.org/phone";
        m.Body = "saved " + std::to_string(i);
        // One minute apart, so each time belongs to a single message and u10 is the one of 9:10.
        m.TS = Time::date(2026, 2, 1, 9, 0, 0).add(std::chrono::minutes(i));
        (void)app().hist->Append("acct1", "bob@example.org", "chat", "Bob", m);
        saved.push_back(m);
    }
    EXPECT_EQ(app().MessageContext("nobody", "bob@example.org", "u10", "", Time()).error().message(), "unknown account");
    EXPECT_EQ(app().MessageContext("acct1", "carol@example.org", "u10", "", Time()).error().message(),
              "that conversation isn't open");
    // This message opens the conversation. Dropping it from memory leaves the conversation open,
    // so the messages found below can come only from the saved history.
    fromBob("hello");
    f.conn().conversations().dropMsgs("bob@example.org", std::nullopt);
    fromBob("newest");
    f.tap->forget();
    // With an empty UID the message is looked up by its body and time.
    auto found = app().MessageContext("acct1", "bob@example.org", "", saved[10].Body, saved[10].TS);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(*found);
    auto kept = bobMsgs();
    // u0 to u10 are 11 messages and the 40 after them end at u50, which makes 51; the newest one
    // is the 52nd.
    EXPECT_EQ(kept.size(), 52u);  // the first 51 saved ones and the newest
    EXPECT_EQ(kept.front().UID, "u0");
    EXPECT_EQ(f.tap->of("conv-msgs").size(), 1u);
    // Not finding the message is a result of false, not an error, unlike the unknown account and
    // the closed conversation above.
    EXPECT_FALSE(*app().MessageContext("acct1", "bob@example.org", "", "never said", saved[10].TS.add(1s)));
}

}  // namespace
}  // namespace velkin
