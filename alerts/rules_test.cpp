// Watch rules over a real App and store: what Evaluate decides and what its apply step does,
// seen on the event stream (the App here is not the desktop's, so sounds and pop-ups go to
// the page) and, for the desktop, through a recording notifier.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alerts/rules.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "core/secrets.h"
#include "platform/clock.h"
#include "platform/http/http_testing.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::TempFolder;

// Stands in for the desktop's sound and pop-up output and keeps what it was asked to do, in order.
// Assigning {} empties it between cases.
struct RecordingOutput final : AlertOutput {
    std::vector<NativePopup> popups;
    std::vector<std::pair<std::string, std::int64_t>> sounds;
    void Popup(const NativePopup& p) override { popups.push_back(p); }
    void PlaySound(std::string_view name, std::int64_t volume) override { sounds.emplace_back(name, volume); }
};

// Builds an enabled rule that notifies unless other actions are given. The ID comes from the name,
// so differently named rules have separate cooldown keys.
Rule rule(std::string name, std::string pattern, RuleActions actions = {.Notify = true}) {
    Rule r;
    r.ID = "r-" + name;
    r.Name = std::move(name);
    r.Enabled = true;
    r.Pattern = std::move(pattern);
    r.Actions = std::move(actions);
    return r;
}

// The address stays Bob's whatever sender name is given; a test that needs a second conversation
// has to change ConvJID itself.
Incoming chatFrom(std::string from, std::string body) {
    Incoming in;
    in.Account.ID = "work";
    in.Kind = "chat";
    in.ConvJID = "bob@example.org";
    in.ConvName = "Bob";
    in.From = std::move(from);
    in.Body = std::move(body);
    // Has a resource part on purpose: Evaluate must cut it off before it looks for a contact
    // alert.
    in.SenderJID = "bob@example.org/phone";
    return in;
}

Incoming roomLine(std::string from, std::string body) {
    Incoming in;
    in.Account.ID = "work";
    in.Kind = "muc";
    in.ConvJID = "ops@rooms.example.org";
    in.ConvName = "ops";
    in.From = std::move(from);
    in.Body = std::move(body);
    // With this setting a line without a mention raises no ordinary alert, so what a test sees
    // comes from a favourite or a rule.
    in.RoomNotify = "mentions";
    return in;
}

// Runs a real App on a temporary folder, a fake clock and a recording output, with a page
// connected to the event stream. Each test calls open() itself, because it chooses between the
// desktop and the page.
class WatchRules : public ::testing::Test {
protected:
    void open(Native native = Native::no) {
        // Uses the same folder each time, so a test that opens a second App works on the folder
        // the first one used.
        auto store = OpenStoreAt(dir.path(), memSecrets());
        ASSERT_TRUE(store);
        app = App::NewApp(std::move(*store), dir.path(), native, ServerMode::no, Directory(),
                          AppOptions{.clock = &clock});
        app->alertOutput = &output;
        page = std::make_unique<TestExchange>("GET", "/api/events");
        // The page joins the event stream before the test raises anything, so frames() can see
        // every event that follows.
        app->hub.ServeSSE(page->request(), [](JsonWriter& w) { w.null(); });
    }
    // Checks both pointers because some tests call this themselves or have already dropped the App
    // and the page.
    void TearDown() override {
        if (page) page->endStream();
        if (app) app->Close();
    }
    void edit(const std::function<void(Settings&)>& change) {
        ASSERT_TRUE(app->store().UpdateSettings([&](Settings& s) -> Result<void> {
            change(s);
            return {};
        }));
    }
    // Replaces the whole list, so rules from an earlier call no longer apply.
    void rules(std::vector<Rule> list) {
        edit([&](Settings& s) { s.Rules = std::move(list); });
    }
    // Evaluates and applies; the replies sent are collected.
    bool run(const Incoming& in) {
        // Does both halves, deciding and applying, as the delivery code would, and returns the
        // highlight. RuleVerdict::actions may be empty, hence the check.
        RuleVerdict v = app->Evaluate(in);
        if (v.actions) v.actions([&](const std::string& text) -> Result<void> {
            replies.push_back(text);
            return {};
        });
        return v.highlight;
    }
    // Taking the stream's frames removes them there, so they are gathered in seen and can be asked
    // for by several types in turn. Counts therefore add up over a test until forget() is called.
    std::vector<std::string> frames(std::string_view type) {
        for (auto& f : page->takeStreamed()) seen.push_back(std::move(f));
        std::vector<std::string> out;
        for (const auto& f : seen)
            if (f.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) out.push_back(f);
        return out;
    }
    void forget() {
        // Pulls in frames still waiting at the page before clearing; otherwise they would turn up
        // in the next count.
        frames("");
        seen.clear();
        replies.clear();
    }

    // Members are destroyed in reverse order, so the page and the App go before the output, clock
    // and folder the App uses.
    TempFolder dir;
    FakeClock clock;
    RecordingOutput output;
    std::unique_ptr<App> app;
    std::unique_ptr<TestExchange> page;
    std::vector<std::string> seen, replies;
};

// Each case changes one thing on a rule that would otherwise fit, then tries it on a direct chat
// from Bob and on a room line from ci-bot.
TEST(RuleApplies, ScopeAccountsRoomAndSender) {
    struct Case {
        const char* what;
        std::function<void(Rule&)> change;
        bool chat, room;
    };
    const Case cases[] = {
        {"any scope", [](Rule&) {}, true, true},
        {"direct", [](Rule& r) { r.Scope = "direct"; }, true, false},
        {"muc", [](Rule& r) { r.Scope = "muc"; }, false, true},
        {"unknown scope acts as any", [](Rule& r) { r.Scope = "rooms"; }, true, true},
        {"other account", [](Rule& r) { r.Accounts = std::vector<std::string>{"home"}; }, false, false},
        {"listed account", [](Rule& r) { r.Accounts = std::vector<std::string>{"home", "work"}; }, true, true},
        {"room part, any case", [](Rule& r) { r.Room = "OPS@"; }, false, true},
        {"sender part, any case", [](Rule& r) { r.From = "CI"; }, false, true},
        {"switched off", [](Rule& r) { r.Enabled = false; }, false, false},
        {"no pattern", [](Rule& r) { r.Pattern.clear(); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rule r = rule("x", "deploy");
        c.change(r);
        EXPECT_EQ(applies(r, chatFrom("Bob", "deploy")), c.chat);
        EXPECT_EQ(applies(r, roomLine("ci-bot", "deploy")), c.room);
    }
}

TEST(PatternCache, QuotesLiteralsIgnoresCaseAndForgetsPast500) {
    PatternCache cache;
    auto literal = cache.regexFor("a.b (x)", false, false);
    ASSERT_TRUE(literal);
    // The literal pattern ignores case, and its dot and brackets stand for themselves, which is
    // why "aXb (x)" fails on the next line.
    EXPECT_TRUE(RE2::PartialMatch("say A.B (X) now", *literal));
    EXPECT_FALSE(RE2::PartialMatch("aXb (x)", *literal));
    auto exact = cache.regexFor("Deploy", true, false);
    EXPECT_FALSE(RE2::PartialMatch("deploy", *exact));
    // A pattern that doesn't compile gives null, which Evaluate relies on to skip the rule.
    EXPECT_EQ(cache.regexFor("(unclosed", false, true), nullptr);
    EXPECT_EQ(cache.regexFor("a.b (x)", false, false), literal);  // the same compiled pattern
    // Ends with maxEntries + 1 patterns in the cache. The next new one then empties it first,
    // which leaves a size of 1.
    for (int i = 0; cache.size() <= PatternCache::maxEntries; ++i) (void)cache.regexFor(std::to_string(i), true, false);
    (void)cache.regexFor("one more", true, false);
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(WatchRules, EmptyMatchesAndBadPatternsNeverFire) {
    open();
    Rule bad = rule("bad", "(unclosed", {.Highlight = true});
    bad.Regex = true;
    Rule star = rule("star", "x*", {.Highlight = true, .Inbox = true});
    star.Regex = true;
    rules({bad, star});
    EXPECT_FALSE(run(chatFrom("Bob", "hello")));  // x* matches the empty text at 0
    // Here the leftmost match is "xx" at the start, so the rule highlights and adds the single
    // inbox item counted below.
    EXPECT_TRUE(run(chatFrom("Bob", "xx marks")));
    EXPECT_FALSE(run(chatFrom("Bob", "yes x")));  // the leftmost match is the empty one
    EXPECT_EQ(frames("inbox-add").size(), 1u);
    // bodies that are not valid text or very long are judged too
    rules({rule("alarm", "alarm", {.Highlight = true})});
    // The lengths are given explicitly so that the zero byte becomes part of the body instead of
    // ending it.
    EXPECT_TRUE(run(chatFrom("Bob", std::string("\xff\xfe", 2) + std::string(1, '\0') + " ALARM")));
    EXPECT_TRUE(run(chatFrom("Bob", std::string(20000, 'y') + "alarm")));
}

// Runs at 0, 10 and 61 seconds against a wait of 60. Bob's second message is refused, Carol's at
// the same moment is not, as the cooldown key contains the conversation.
TEST_F(WatchRules, CooldownIsPerConversationAndCoversEveryAction) {
    open();
    Rule r = rule("deploys", "deploy", {.Highlight = true, .Inbox = true, .Reply = "seen {match} from {from}"});
    r.Cooldown = 60;
    rules({r});
    EXPECT_TRUE(run(chatFrom("Bob", "deploy now")));
    clock.advance(10s);
    EXPECT_FALSE(run(chatFrom("Bob", "deploy again")));
    Incoming other = chatFrom("Carol", "deploy there");
    other.ConvJID = "carol@example.org";
    EXPECT_TRUE(run(other));
    // 10 + 51 = 61 seconds after Bob's first message, so his wait is over.
    clock.advance(51s);
    EXPECT_TRUE(run(chatFrom("Bob", "deploy later")));
    // Three and not four: the refused message left no inbox item either, and no reply.
    EXPECT_EQ(frames("inbox-add").size(), 3u);
    EXPECT_EQ(replies, (std::vector<std::string>{"seen deploy from Bob", "seen deploy from Carol", "seen deploy from Bob"}));
}

// Two rules match the same message, and only the urgent one may make itself heard. The highlight,
// inbox item and reply of the quiet rule still come through.
TEST_F(WatchRules, DoNotDisturbKeepsOnlyUrgentAlertsButEveryOtherAction) {
    open();
    Rule quiet = rule("quiet", "disk", {.Notify = true, .Highlight = true, .Inbox = true, .Reply = "ok"});
    Rule urgent = rule("urgent", "disk", {.Notify = true, .Sound = "Sosumi"});
    urgent.Urgent = true;
    rules({quiet, urgent});
    edit([](Settings& s) {
        s.Status.Show = "dnd";
        s.Notify.Direct = false;
    });
    EXPECT_TRUE(run(chatFrom("Bob", "disk full")));
    auto alerts = frames("alert");
    ASSERT_EQ(alerts.size(), 2u);  // the urgent rule's sound, then its pop-up
    EXPECT_NE(alerts[0].find(R"("sound":"Sosumi")"), std::string::npos);
    EXPECT_NE(alerts[1].find(R"("title":"⚑ urgent — Bob")"), std::string::npos);
    EXPECT_EQ(frames("inbox-add").size(), 1u);
    EXPECT_EQ(replies, std::vector<std::string>{"ok"});

    forget();
    // The main switch is stronger than Urgent: the alert disappears, while highlight and inbox go
    // on working.
    edit([](Settings& s) { s.Notify.Enabled = false; });
    EXPECT_TRUE(run(chatFrom("Bob", "disk full")));
    EXPECT_TRUE(frames("alert").empty());
    EXPECT_EQ(frames("inbox-add").size(), 1u);
}

// A room line without a mention raises no ordinary alert, which leaves the favourite's alert and
// the rule's to compete for one sound and one pop-up.
TEST_F(WatchRules, TheFirstSoundAndPopUpWinFavouriteFirst) {
    open(Native::yes);
    edit([](Settings& s) {
        s.VIPs = std::vector<VIP>{{.ID = "v", .Enabled = true, .Match = "bob", .Notify = true, .Sound = "Hero"}};
    });
    rules({rule("watch", "release", {.Notify = true, .Sound = "Sosumi"})});
    Incoming in = roomLine("bob", "release <b>&</b> tonight");
    // Evaluate reads the favourite from the message and doesn't look it up, so the test has to
    // fill it in first.
    in.VIP = app->vipFor(in);
    ASSERT_TRUE(in.VIP);
    run(in);
    ASSERT_EQ(output.sounds.size(), 1u);
    EXPECT_EQ(output.sounds[0], (std::pair<std::string, std::int64_t>{"Hero", 70}));
    ASSERT_EQ(output.popups.size(), 1u);
    EXPECT_EQ(output.popups[0].title, "★ — ops");
    EXPECT_EQ(output.popups[0].subtitle, "bob");
    // The markup in the body arrives at the output unchanged.
    EXPECT_EQ(output.popups[0].body, "release <b>&</b> tonight");
    EXPECT_EQ(output.popups[0].link, "/#work|ops@rooms.example.org");
    EXPECT_EQ(output.popups[0].group, "workops@rooms.example.org");
}

// The rule asks for Sosumi in each case, yet it is not heard: the contact's setting drops the
// alert, empties the sound or puts Purr in its place.
TEST_F(WatchRules, ContactAlertOverridesEveryAlertSound) {
    struct Case {
        const char* method;
        std::size_t sounds, popups;
        const char* sound;
    };
    for (const Case& c : {Case{"silent", 0, 0, ""}, Case{"popup", 0, 1, ""}, Case{"sound", 1, 1, "Purr"}}) {
        SCOPED_TRACE(c.method);
        output = {};
        open(Native::yes);
        edit([&](Settings& s) {
            s.ContactAlerts = std::map<std::string, ContactAlert>{
                {"work|bob@example.org", ContactAlert{c.method, std::string(c.method) == "sound" ? "Purr" : ""}}};
            // Switching direct alerts off doesn't stop the ordinary alert for "popup" and "sound",
            // because a contact setting that isn't silent makes the message wanted.
            s.Notify.Direct = false;
        });
        rules({rule("watch", "ping", {.Notify = true, .Sound = "Sosumi"})});
        run(chatFrom("Bob", "ping"));
        EXPECT_EQ(output.sounds.size(), c.sounds);
        EXPECT_EQ(output.popups.size(), c.popups);
        if (c.sounds) {
            EXPECT_EQ(output.sounds[0].first, c.sound);
        }
        // Closes this case's App before the next one opens on the same folder. The fixture's own
        // TearDown then finds both pointers null and does nothing.
        TearDown();
        app.reset();
        page.reset();
    }
}

TEST_F(WatchRules, BotsAndFoldedFeedLinesRaiseNoOrdinaryAlertButRulesStillDo) {
    open();
    edit([](Settings& s) {
        s.Bots = std::vector<std::string>{"ci@example.org"};
        s.Feeds = std::vector<Feed>{{.ID = "f", .Name = "Builds", .Enabled = true, .Sender = "builder"}};
    });
    Incoming bot = chatFrom("CI", "build failed");
    bot.ConvJID = "ci@example.org";
    bot.SenderJID = "ci@example.org/x";
    run(bot);
    EXPECT_TRUE(frames("alert").empty());
    bot.Mention = true;  // a bot line that names the user is not taken for a bot's
    run(bot);
    // The mention's sound and pop-up reach the page as two separate events.
    EXPECT_EQ(frames("alert").size(), 2u);

    forget();
    Incoming line = roomLine("builder", "build 12 failed");
    // Makes every line of the room wanted, so the feed is the one thing that holds the ordinary
    // alert back.
    line.RoomNotify = "all";
    run(line);
    EXPECT_TRUE(frames("alert").empty());
    line.Surface = true;
    run(line);
    EXPECT_EQ(frames("alert").size(), 2u);
    forget();
    line.Surface = false;
    rules({rule("failures", "failed", {.Notify = true})});
    run(line);
    auto alerts = frames("alert");
    // Just one event, because the rule has no sound of its own; its title shows that it is the
    // rule's and not the ordinary alert.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("⚑ failures — ops · builder"), std::string::npos);
}

TEST_F(WatchRules, AwayReplyOncePerHalfHourOnlyInChatsAfterRuleReplies) {
    open();
    edit([](Settings& s) {
        s.Away.AutoReply = true;
        s.Status.Show = "xa";
    });
    rules({rule("hi", "hello", {.Reply = "hi {from}"})});
    // The rule's reply is collected first and the away text added after it, so they are sent in
    // that order.
    run(chatFrom("Bob", "hello"));
    EXPECT_EQ(replies, (std::vector<std::string>{"hi Bob", "I'm away right now and will reply when I'm back."}));
    replies.clear();
    clock.advance(29min);
    run(chatFrom("Bob", "hello"));
    // The room line gets the rule's reply but no away reply, which is for direct chats.
    run(roomLine("ann", "hello"));
    EXPECT_EQ(replies, (std::vector<std::string>{"hi Bob", "hi ann"}));
    replies.clear();
    // 29 + 2 = 31 minutes since the away reply, past the half hour. The refused attempt at 29
    // minutes did not restart the wait.
    clock.advance(2min);
    run(chatFrom("Bob", "nothing"));
    EXPECT_EQ(replies, std::vector<std::string>{"I'm away right now and will reply when I'm back."});
}

TEST_F(WatchRules, InboxKeepsTheNewest200NewestFirst) {
    open();
    rules({rule("all", "m", {.Inbox = true})});
    // Adds m0 to m204. With room for 200 the five oldest, m0 to m4, fall out, which leaves m5 at
    // the back and m204 in front.
    for (int i = 0; i < 205; ++i) run(chatFrom("Bob", "m" + std::to_string(i)));
    auto inbox = app->inbox();
    ASSERT_EQ(inbox.size(), 200u);
    EXPECT_EQ(inbox.front().Body, "m204");
    EXPECT_EQ(inbox.back().Body, "m5");
    EXPECT_EQ(inbox.front().Rule, "all");
    EXPECT_EQ(inbox.front().ConvJID, "bob@example.org");
}

TEST(HookLimiter, TenInAnySlidingMinute) {
    HookLimiter limiter;
    const Time start = Time::date(2026, 3, 1, 9, 0, 0);
    // Fills the limit with runs at seconds 0 to 9.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.allow(start.add(std::chrono::seconds(i))));
    EXPECT_FALSE(limiter.allow(start.add(30s)));
    EXPECT_FALSE(limiter.allow(start.add(60s - 1ms)));  // the first run is still within the minute
    // At 60 seconds the run at 0 has left the window and frees one place, which this call takes; a
    // millisecond later the run at 1 second still counts. The two refusals used up no place.
    EXPECT_TRUE(limiter.allow(start.add(60s)));
    EXPECT_FALSE(limiter.allow(start.add(60s + 1ms)));
}

TEST(Cooldowns, RefusalsDoNotExtendTheWait) {
    Cooldowns cool;
    const Time start = Time::date(2026, 3, 1, 9, 0, 0);
    EXPECT_TRUE(cool.ok("k", 60s, start));
    // Refused at 59 seconds, but the wait still ends at 60: only an accepted call starts it.
    EXPECT_FALSE(cool.ok("k", 60s, start.add(59s)));
    EXPECT_TRUE(cool.ok("other", 60s, start.add(59s)));
    EXPECT_TRUE(cool.ok("k", 60s, start.add(60s)));
}

}  // namespace
}  // namespace velkin

namespace velkin {
namespace {

// Records the payloads instead of sending them. Sending happens in the App's own tasks, hence the
// lock around the list.
struct CountingPush final : PushAlerts {
    std::mutex mu;
    std::vector<std::string> sent;
    std::size_t Count() override { return 1; }
    Result<void> Send(const std::string& payload) override {
        std::lock_guard lock(mu);
        sent.push_back(payload);
        return {};
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return sent.size();
    }
};

class AlertChannels : public WatchRules {
protected:
    void TearDown() override {
        // The App is closed first, then the variable one of the tests sets is removed, so it
        // cannot affect tests that run later in this process.
        WatchRules::TearDown();
        ::unsetenv("VELKIN_SHELL");
    }
};

TEST_F(AlertChannels, PhonesGetPopUpsOnlyWhileUnfocusedTenAMinuteTestsAlways) {
    open();
    CountingPush push;
    // The App keeps a pointer to an object that belongs to the test, so it must be gone before
    // push is destroyed; the resets below see to that.
    app->pushStore = &push;
    // With the window focused, the ordinary pop-up isn't pushed and the test alert is, which gives
    // the single payload.
    app->SetFocus(true, "work", "bob@example.org");
    app->popup("t", "", "b", "h", "x", App::AlertTest::no);
    app->TestAlert();
    page->endStream();
    page.reset();
    app.reset();  // an App that goes waits for its sending tasks
    EXPECT_EQ(push.count(), 1u);
    EXPECT_NE(push.sent[0].find(R"("title":"Velkin","body":"Alerts are working.","hash":"","tag":"test","test":true)"),
              std::string::npos);

    push.sent.clear();
    open();
    app->pushStore = &push;
    const std::string longTitle(130, 'T');
    // The fake clock stands still, so all eleven fall within one minute and the last is not sent.
    for (int i = 0; i < 11; ++i) app->popup(longTitle, "sub", std::string(250, 'b'), "h", "x", App::AlertTest::no);
    page->endStream();
    page.reset();
    app.reset();
    ASSERT_EQ(push.count(), 10u);
    // The title of 130 letters is cut to 120 and the body of 250 to 200, each with an ellipsis
    // added.
    EXPECT_NE(push.sent[0].find("\"title\":\"" + std::string(120, 'T') + "…\""), std::string::npos);
    EXPECT_NE(push.sent[0].find("\"body\":\"" + std::string(200, 'b') + "…\""), std::string::npos);
}

TEST_F(AlertChannels, TheDesktopShowsItsOwnPopUpUnlessThePageMayAndNoShellRuns) {
    open(Native::yes);
    edit([](Settings& s) { s.Notify.Via = "window"; });
    app->popup("Title", "Sub", "Body", "work|bob@example.org", "tag", App::AlertTest::no);
    EXPECT_EQ(output.popups.size(), 1u);  // the page has not said it may show notifications
    // The page may show notifications from here on, so the next pop-up goes there and the
    // desktop's count stays at 1.
    app->browserNotify = true;
    app->popup("Title", "Sub", "Body", "work|bob@example.org", "tag", App::AlertTest::no);
    EXPECT_EQ(output.popups.size(), 1u);
    auto alerts = frames("alert");
    ASSERT_EQ(alerts.size(), 1u);
    // The page's event has no field for the subtitle, which is joined to the title instead.
    EXPECT_NE(alerts[0].find(R"({"popup":true,"title":"Title · Sub","body":"Body","hash":"work|bob@example.org","tag":"tag","test":false})"),
              std::string::npos);
    ::setenv("VELKIN_SHELL", "1", 1);
    app->popup("Title", "Sub", "Body", "", "tag", App::AlertTest::no);
    // With the shell variable set the desktop shows the pop-up again, although the page still may.
    // The empty hash gives an empty link.
    ASSERT_EQ(output.popups.size(), 2u);
    EXPECT_EQ(output.popups[1].link, "");
    EXPECT_EQ(frames("alert").size(), 1u);
}

TEST_F(AlertChannels, InboxEditsAndWhatThePageHears) {
    open();
    rules({rule("all", "m", {.Inbox = true})});
    run(chatFrom("Bob", "m web-01 down"));
    run(chatFrom("Bob", "m web-02 down"));
    Incoming other = chatFrom("Carol", "m web-01 down");
    other.ConvJID = "carol@example.org";
    run(other);
    forget();
    // No item names web-03, so nothing is removed and the page hears nothing.
    app->clearInboxFor("bob@example.org", "web-03");
    EXPECT_TRUE(frames("inbox-set").empty());
    app->clearInboxFor("bob@example.org", "web-01");
    EXPECT_EQ(frames("inbox-set").size(), 1u);
    // Only Bob's web-01 item went: his web-02 item names another device and Carol's belongs to
    // another conversation.
    ASSERT_EQ(app->inbox().size(), 2u);
    // The newest item comes first, so this marks Carol's as done, and ClearDoneInbox removes that
    // one.
    app->MarkInbox(app->inbox()[0].ID, true);
    app->ClearDoneInbox();
    app->ClearDoneInbox();
    // One event from clearInboxFor and one from each ClearDoneInbox; MarkInbox adds none of this
    // type.
    EXPECT_EQ(frames("inbox-set").size(), 3u);  // published even when nothing went
    ASSERT_EQ(app->inbox().size(), 1u);
    EXPECT_EQ(app->inbox()[0].Body, "m web-02 down");
    app->ClearInbox();
    EXPECT_TRUE(app->inbox().empty());
}

}  // namespace
}  // namespace velkin
