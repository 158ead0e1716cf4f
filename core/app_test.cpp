/*
 * Drives an App on one thread with everything around it faked: a temporary data folder, a clock
 * that moves only when told to, in-memory secrets and connections that write each request into a
 * shared log. A test usually saves accounts, builds the App over the same folder, acts on it, and
 * then compares the connection log and the frames streamed to one page with exact expected values.
 * Accounts go in before the App is made, and the page is opened before the action whose frames
 * matter. Tests of the idle loop step it one tick at a time by advancing the fake clock.
 */
#include "core/app.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/app_testing.h"
#include "core/seen.h"
#include "platform/http/http_testing.h"
#include "platform/json_read.h"

#include <boost/json/serialize.hpp>

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::slurp;
using testing_support::TempFolder;

// Connections that only remember what the App asked of them.
struct ConnLog {
    // The idle loop reaches connections from its own thread while the test thread reads the log,
    // so adding, taking and counting all hold this lock.
    std::mutex mu;
    std::vector<std::string> calls;  // "a1 Start", "a2 setState needs_credentials", ...
    void add(std::string call) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(call));
    }
    // Hands over the log and leaves it empty, so the next check sees only later calls. Tests also
    // call it just to throw away the start-up noise.
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        return std::exchange(calls, {});
    }
    // Counts exact matches and leaves the log as it is, so the number keeps growing over several
    // ticks until take() empties it.
    int count(const std::string& call) {
        std::lock_guard lock(mu);
        return int(std::count(calls.begin(), calls.end(), call));
    }
};

// Stands in for a real connection without any network. Start() and Stop() are only logged and do
// not touch the state, so an account that was started still reads as offline until setState is
// called.
class FakeConn final : public AppConn {
public:
    FakeConn(ConnLog& log, const Account& account, int generation)
        : log_(log), id_(account.ID), generation_(generation) {}

    const std::string& accountID() const override { return id_; }
    void Start() override { log_.add(id_ + " Start"); }
    void Stop() override { log_.add(id_ + " Stop"); }
    ConnState stateNow() override { return state_; }
    // The detail text is dropped, so tests can check which state the App asked for but not the
    // words that went with it.
    void setState(ConnState state, std::string_view) override {
        state_ = state;
        log_.add(id_ + " setState " + std::string(stateName(state_)));
    }
    void restoreTabs() override { log_.add(id_ + " restoreTabs"); }
    // The cast relies on old being a FakeConn too, which holds when the App's newConn option makes
    // nothing else. Logging the old generation shows which connection was replaced, since both
    // carry the same account ID.
    void takeOver(AppConn& old) override {
        log_.add(id_ + " takeOver from generation " + std::to_string(static_cast<FakeConn&>(old).generation_));
    }
    void sendPresence() override { log_.add(id_ + " sendPresence"); }
    void writeView(JsonWriter& w) override {
        w.object([&] {
            w.member("id", id_);
            w.member("state", stateName(state_));
        });
    }
    void refreshNames() override { log_.add(id_ + " refreshNames"); }
    void pruneFeedLines(const Time&, const Time&) override { log_.add(id_ + " pruneFeedLines"); }

private:
    ConnLog& log_;
    std::string id_;
    // Tells apart successive connections of one account; the fixture numbers them from 1 in the
    // order they are made.
    int generation_;
    ConnState state_ = ConnState::offline;
};

// Leaves the password and all other fields at their defaults, so a test that needs a password must
// set it on the account or put it into the secrets.
Account account(std::string id, bool enabled) {
    Account a;
    a.ID = std::move(id);
    a.JID = a.ID + "@example.org";
    a.Enabled = enabled;
    return a;
}

// An App over a temporary data folder, a fake clock and fake connections, with one page
// (an event stream) that tests read the published events from.
class AppTest : public ::testing::Test {
protected:
    // Opens a new store over the test's folder each time, so a second call in one test behaves
    // like a restart on the same data. The result keeps references to the fixture's clock and log;
    // it must not outlive the test body.
    std::unique_ptr<App> make(Native native = Native::no, ServerMode server = ServerMode::yes,
                              std::function<std::chrono::nanoseconds()> systemIdle = {}) {
        auto store = OpenStoreAt(dir.path(), secrets);
        EXPECT_TRUE(store) << store.error().message();
        AppOptions options;
        options.clock = &clock;
        options.newConn = [this](App&, const Account& a) {
            return std::make_shared<FakeConn>(conns, a, ++generation);
        };
        options.systemIdle = std::move(systemIdle);
        return App::NewApp(std::move(*store), dir.path(), native, server, Directory(), std::move(options));
    }

    // Writes through a store of its own that is gone on return. Call it before make(), so that the
    // App's store opens with these accounts already saved.
    void addAccounts(std::initializer_list<Account> list) {
        auto store = OpenStoreAt(dir.path(), secrets);
        ASSERT_TRUE(store);
        for (const auto& a : list) ASSERT_TRUE((*store)->UpsertAccount(a));
    }

    // Edits the settings straight in the store, going round App methods such as SetStatus and
    // their side effects. The tests use this to change the chosen status without clearing
    // auto-away.
    void changeSettings(App& app, const std::function<void(Settings&)>& edit) {
        ASSERT_TRUE(app.store().UpdateSettings([&](Settings& s) -> Result<void> {
            edit(s);
            return {};
        }));
    }

    // Opens a page on the App's hub; returns the frames published since the last call.
    void openPage(App& app) {
        // A second call replaces the earlier page along with any frames not yet read from it.
        page = std::make_unique<TestExchange>("GET", "/api/events");
        // The body returned here is the opening snapshot frame, kept apart from the later frames
        // that published() collects.
        snapshotFrame = app.hub.ServeSSE(page->request(), [&](JsonWriter& w) { app.writeSnapshot(w); }).body;
    }
    // Takes all waiting frames and returns those of one type; the rest are lost. To check two
    // types after one action, a single call per type will not do, because the first call has
    // already emptied the stream.
    std::vector<std::string> published(std::string_view type) {
        std::vector<std::string> out;
        for (auto& frame : page->takeStreamed()) {
            if (frame.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) out.push_back(frame);
        }
        return out;
    }

    // Lets the idle loop run one tick and waits until it has; `step` is what is left of the
    // current 15 s period.
    void tickOnce(App& app, std::chrono::nanoseconds step = App::tick) {
        // The counter is read before the clock moves, otherwise a quick tick could be over before
        // it was noted and the wait below would never end.
        std::uint64_t before = app.idleTicks();
        // Waits until the loop is asleep on the fake clock, so the advance below has someone to
        // wake.
        ASSERT_TRUE(clock.awaitWaiters(1));
        clock.advance(step);
        // This limit runs on the real clock, so a loop that is stuck fails the test after 10 s
        // instead of hanging it.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (app.idleTicks() == before) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the idle loop did not tick";
            std::this_thread::sleep_for(1ms);
        }
    }

    // Runs after the test body, when an App held in a local variable there is already destroyed.
    void TearDown() override {
        if (page) page->endStream();
    }

    // These members outlive the App, a local of the test body, which matters because its clock
    // pointer, its connection factory and the fake connections all point back into the fixture.
    TempFolder dir;
    FakeClock clock;
    // Shared by the stores a test opens, so a password set through one of them or directly here is
    // visible to the App.
    std::shared_ptr<Secrets> secrets = memSecrets();
    ConnLog conns;
    int generation = 0;
    std::unique_ptr<TestExchange> page;
    std::string snapshotFrame;
};

TEST_F(AppTest, NewAppMakesItsFoldersAndReadsLastSeen) {
    // Must be on disk before make(), because prevSeen is read while the App is built.
    ASSERT_TRUE(writeLastSeen(dir / "state.json", Time::date(2026, 2, 28, 9, 0, 0)));
    auto app = make();
    EXPECT_EQ(app->prevSeen, Time::date(2026, 2, 28, 9, 0, 0));
    for (const char* name : {"avatars", "uploads", "media-preview", "attachments", "link-shots"}) {
        EXPECT_TRUE(std::filesystem::is_directory(dir / name)) << name;
    }
    EXPECT_EQ(app->avatarDir, dir / "avatars");
    EXPECT_EQ(app->fileKey, "local");
    // A second App on the same folder still reads the old time: making the first one did not
    // overwrite it.
    EXPECT_TRUE(make()->prevSeen == Time::date(2026, 2, 28, 9, 0, 0));

    // A state file that does not parse counts as no earlier visit and gives the zero time, not a
    // failure to start.
    testing_support::spit(dir / "state.json", "{not json");
    EXPECT_TRUE(make()->prevSeen.isZero());
}

TEST_F(AppTest, StartAllStartsEnabledAccountsAndAsksHostedUsersForPasswords) {
    addAccounts({account("a1", true), account("a2", false), account("a3", true)});
    ASSERT_TRUE(secrets->Set("a3", "pw"));
    auto app = make();
    // Setting this after construction is enough to make the App treat its user as hosted, but it
    // has to happen before StartAll, which decides there whether a missing password means asking
    // for one.
    app->profileID = "p1";
    app->StartAll();
    // The order is part of the check. Tabs are restored for each account, even the disabled a2.
    // Then a1, enabled but without a password, is asked for credentials, while a3 has one and
    // starts.
    EXPECT_EQ(conns.take(), (std::vector<std::string>{"a1 restoreTabs", "a1 setState needs_credentials",
                                                      "a2 restoreTabs", "a3 restoreTabs", "a3 Start"}));
    EXPECT_EQ(app->connections().size(), 3u);
    EXPECT_EQ(app->conn("a2")->stateNow(), ConnState::offline);
    EXPECT_EQ(app->conn("nobody"), nullptr);

    app->StartAll();  // once only
    EXPECT_TRUE(conns.take().empty());
}

TEST_F(AppTest, ApplyAccountReplacesTheConnectionKeepingItsTables) {
    addAccounts({account("a1", true)});
    auto app = make();
    app->StartAll();
    conns.take();
    auto before = app->conn("a1");

    // The old connection is stopped before the new one takes over its tables, so the two never run
    // side by side. As the account is now disabled, the new one is set to offline in place of
    // being started.
    app->ApplyAccount(account("a1", false));
    EXPECT_EQ(conns.take(), (std::vector<std::string>{"a1 Stop", "a1 takeOver from generation 1", "a1 setState offline"}));
    EXPECT_NE(app->conn("a1"), before);

    app->ApplyAccount(account("a2", true));  // a new account: nothing to take over
    EXPECT_EQ(conns.take(), std::vector<std::string>{"a2 Start"});

    app->RemoveAccount("a1");
    EXPECT_EQ(conns.take(), std::vector<std::string>{"a1 Stop"});
    EXPECT_EQ(app->conn("a1"), nullptr);
    // Removing an account that is already gone does nothing, and in particular does not stop a
    // connection twice.
    app->RemoveAccount("a1");
    EXPECT_TRUE(conns.take().empty());
}

TEST_F(AppTest, AConnectionThatIsNoXmppConnectionIsNoLiveOne) {
    addAccounts({account("a1", true)});
    auto app = make();
    app->StartAll();
    // Shows that the account does have a connection, so the error from liveConn below comes from
    // its kind and not from its absence.
    ASSERT_NE(app->conn("a1"), nullptr);
    auto live = app->liveConn("a1");
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().message(), "unknown account");
}

TEST_F(AppTest, DisablingThroughApplyAccountPublishesTheOfflineState) {
    addAccounts({account("a1", true)});
    auto store = OpenStoreAt(dir.path(), secrets);
    ASSERT_TRUE(store);
    // Built by hand without newConn, so the App makes its own kind of connection; a FakeConn would
    // log the state change but publish nothing. StartAll is left out, and the account applied
    // below is disabled.
    auto app = App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::no, Directory(),
                           AppOptions{.clock = &clock});
    openPage(*app);
    app->ApplyAccount(account("a1", false));
    EXPECT_EQ(published("account"),
              std::vector<std::string>{
                  "data: {\"data\":{\"cert\":null,\"error\":\"\",\"id\":\"a1\",\"state\":\"offline\"},\"type\":\"account\"}\n\n"});
}

TEST_F(AppTest, EffectiveStatusUnderAutoAway) {
    struct Case {
        const char* chosen;
        bool autoAway;
        const char* show;
        const char* message;
    };
    // Auto-away replaces only a chosen \"available\", with both its show and its message. A chosen
    // dnd or xa keeps its own text even while auto-away is in force.
    const Case cases[] = {
        {"available", false, "available", "chosen text"},
        {"available", true, "away", "Gone fishing"},
        {"dnd", true, "dnd", "chosen text"},
        {"xa", true, "xa", "chosen text"},
    };
    auto app = make();
    changeSettings(*app, [](Settings& s) { s.Away.AwayMessage = "Gone fishing"; });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chosen) + (c.autoAway ? " with auto-away" : ""));
        changeSettings(*app, [&](Settings& s) { s.Status = {c.chosen, "chosen text"}; });
        // Auto-away comes only from the idle loop: drive it there.
        if (c.autoAway != app->autoAway()) {
            // Auto-away does not turn on over dnd or xa, so the status is made available for the
            // tick and the row's choice is put back afterwards. SetStatus would not do for that,
            // as it clears auto-away.
            changeSettings(*app, [&](Settings& s) { s.Status.Show = "available"; });
            app->ReportIdle(c.autoAway ? 3600 : 0);
            app->idleTick();
            changeSettings(*app, [&](Settings& s) { s.Status = {c.chosen, "chosen text"}; });
        }
        ASSERT_EQ(app->autoAway(), c.autoAway);
        StatusChoice got = app->EffectiveStatus();
        EXPECT_EQ(got.Show, c.show);
        EXPECT_EQ(got.Message, c.message);
    }
}

TEST_F(AppTest, SetStatusClearsAutoAwayAndAnnouncesIt) {
    addAccounts({account("a1", true), account("a2", false)});
    auto app = make();
    app->StartAll();
    // No settings were changed, so this relies on the defaults having auto-away on with a limit of
    // at most an hour.
    app->ReportIdle(3600);
    app->idleTick();
    ASSERT_TRUE(app->autoAway());
    // Opened only after auto-away came on, so the status frame from that change is not among those
    // checked below.
    openPage(*app);
    conns.take();

    ASSERT_TRUE(app->SetStatus("available", "back"));
    EXPECT_FALSE(app->autoAway());
    // Presence is requested from both connections, including that of the disabled a2; the App does
    // not filter here.
    EXPECT_EQ(conns.take(), (std::vector<std::string>{"a1 sendPresence", "a2 sendPresence"}));
    EXPECT_EQ(published("status"),
              std::vector<std::string>{"data: {\"data\":{\"autoAway\":false,\"chosen\":{\"show\":\"available\",\"message\":"
                                       "\"back\"},\"status\":{\"show\":\"available\",\"message\":\"back\"}},"
                                       "\"type\":\"status\"}\n\n"});
    EXPECT_EQ(app->store().Settings().Status.Message, "back");
}

TEST_F(AppTest, SetStatusThatCannotBeSavedChangesNothingElse) {
    auto app = make();
    app->ReportIdle(3600);
    app->idleTick();
    ASSERT_TRUE(app->autoAway());
    openPage(*app);
    // A folder in the way of config.json makes the store's rename fail.
    std::filesystem::create_directories(dir / "config.json" / "in-the-way");
    auto result = app->SetStatus("dnd", "");
    ASSERT_FALSE(result);
    // The save comes first in SetStatus. When it fails, auto-away stays on and no status frame
    // goes out, so pages keep showing what is stored.
    EXPECT_TRUE(app->autoAway());
    EXPECT_TRUE(published("status").empty());
}

TEST_F(AppTest, FocusQuestions) {
    auto app = make();
    // Without an open stream the focus report below, which names no page, would not count.
    openPage(*app);
    EXPECT_FALSE(app->WindowFocused());
    app->SetFocus(true, "a1", "bob@example.org");
    EXPECT_TRUE(app->WindowFocused());
    EXPECT_TRUE(app->IsActive("a1", "bob@example.org"));
    // The contact address is compared exactly, so a different letter case is a different chat
    // here.
    EXPECT_FALSE(app->IsActive("a1", "Bob@example.org"));
    EXPECT_FALSE(app->IsActive("a2", "bob@example.org"));
    app->SetFocus(false, "a1", "bob@example.org");
    EXPECT_FALSE(app->IsActive("a1", "bob@example.org"));
}

// A focus report holds while an event stream of the page that made it is open; one that
// names no page, while any stream is.
TEST_F(AppTest, FocusHoldsOnlyWhileThePagesStreamIsOpen) {
    struct Case {
        const char* name;
        const char* reportedBy;  // the page named in the report
        bool pageOpen;           // that page's stream is open
        bool otherOpen;          // a stream of no page (the desktop's watcher) is open
        bool focused;
    };
    const Case cases[] = {
        {"its page open", "p1", true, false, true},
        {"its page gone, another stream open", "p1", false, true, false},
        {"its page gone, no stream", "p1", false, false, false},
        {"no page named, a stream open", "", false, true, true},
        {"no page named, no stream", "", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = make();
        TestExchange named("GET", "/api/events?page=p1");
        TestExchange other("GET", "/api/events");
        app->hub.ServeSSE(named.request(), [](JsonWriter& w) { w.null(); }, nullptr, "p1");
        app->hub.ServeSSE(other.request(), [](JsonWriter& w) { w.null(); });
        // Reported while both streams are open; the streams are closed afterwards. The focus
        // therefore has to lapse by itself, without a new report. In the second row p1's stream
        // ends and the other stays, yet the answer is false because the report belongs to p1.
        app->SetFocus(true, "a1", "bob@example.org", c.reportedBy);
        if (!c.pageOpen) named.endStream();
        if (!c.otherOpen) other.endStream();
        EXPECT_EQ(app->WindowFocused(), c.focused);
        EXPECT_EQ(app->IsActive("a1", "bob@example.org"), c.focused);
        // Ends whichever streams the row left open, so each exchange is ended exactly once per
        // row.
        if (c.pageOpen) named.endStream();
        if (c.otherOpen) other.endStream();
    }
}

TEST_F(AppTest, UploadLimitsFallBackBelowOne) {
    struct Case {
        int64_t maxMb, expireDays, budget, days;
    };
    // A megabyte is 1,000,000 bytes here, so MaxMB 1 gives a budget of 1,000,000. Zero and
    // negative values both fall back to 250 MB and 60 days, while 1 is the smallest value taken as
    // it is.
    const Case cases[] = {{0, 0, 250'000'000, 60}, {-3, -1, 250'000'000, 60}, {1, 1, 1'000'000, 1}, {500, 30, 500'000'000, 30}};
    auto app = make();
    for (const auto& c : cases) {
        changeSettings(*app, [&](Settings& s) {
            s.Uploads.MaxMB = c.maxMb;
            s.Uploads.ExpireDays = c.expireDays;
        });
        auto limits = app->uploadLimits();
        EXPECT_EQ(limits.budget, c.budget) << c.maxMb;
        EXPECT_EQ(limits.days, c.days) << c.expireDays;
    }
}

TEST_F(AppTest, HostedUsersCannotUploadYet) {
    auto app = make();
    // Being hosted is what turns the upload away; the refusal comes back as an error result.
    app->profileID = "p1";
    std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
    auto added = app->AddUpload(png, "a.png");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "Tarnu uploads are not available yet");
}

TEST_F(AppTest, IdleTimeFromReportsAndTheirAge) {
    auto app = make();
    clock.advance(90s);
    EXPECT_EQ(app->idle(), 90s);  // no report yet: since the App was made
    app->ReportIdle(12.5);
    clock.advance(2s);
    // A report ages with the clock: 12.5 s reported plus 2 s passed makes 14.5 s.
    EXPECT_EQ(app->idle(), 14500ms);
    // Negative, too large and not-a-number reports are ignored entirely. They neither change the
    // value nor restart its age, so the answer stays at 14.5 s.
    for (double bad : {-1.0, 40'000'000.0, std::nan("")}) {
        app->ReportIdle(bad);
        EXPECT_EQ(app->idle(), 14500ms) << bad;
    }
    // Large but accepted, so the upper limit lies at or above this value and below the 40,000,000
    // refused above.
    app->ReportIdle(31'536'000);
    EXPECT_EQ(app->idle(), std::chrono::seconds(31'536'000));

    // On the desktop the system's own idle time wins, and the 1000 s reported by a page has no
    // effect.
    auto desktop = make(Native::yes, ServerMode::no, [] { return std::chrono::nanoseconds(7s); });
    desktop->ReportIdle(1000);
    EXPECT_EQ(desktop->idle(), 7s);
}

TEST_F(AppTest, LogEventStoresAndPublishes) {
    auto app = make();
    openPage(*app);
    app->logEvent(Event{.Kind = "system", .Acct = "a1", .Name = "Work", .Text = "connected"});
    auto frames = published("logevent");
    ASSERT_EQ(frames.size(), 1u);
    auto listed = app->events->List("", "", 0);
    ASSERT_EQ(listed.size(), 1u);
    // The expected frame is built from the stored event, so the page must be told exactly what the
    // log holds.
    EXPECT_EQ(frames[0], Hub::frame("logevent", listed[0]));
}

// ---- the idle loop, on the fake clock ----

TEST_F(AppTest, AutoAwayFollowsReportedIdleTime) {
    addAccounts({account("a1", true)});
    auto app = make(Native::no, ServerMode::yes);
    changeSettings(*app, [](Settings& s) {
        s.Away.AutoAway = true;
        s.Away.AfterMinutes = 5;
        s.Away.AwayMessage = "afk";
    });
    app->StartAll();
    openPage(*app);
    conns.take();

    // The limit is 5 minutes, or 300 s. By the tick 15 s later the report has aged to 316 s, which
    // is past it.
    app->ReportIdle(301);
    tickOnce(*app);
    EXPECT_TRUE(app->autoAway());
    auto frames = published("status");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0].find("\"autoAway\":true"), std::string::npos);
    EXPECT_NE(frames[0].find("\"status\":{\"show\":\"away\",\"message\":\"afk\"}"), std::string::npos);
    // Coming on announces itself once per connection; the count covers everything since the log
    // was emptied before the report.
    EXPECT_EQ(conns.count("a1 sendPresence"), 1);

    tickOnce(*app);  // still idle: nothing new
    EXPECT_TRUE(published("status").empty());

    // The page reports every few seconds; this report comes 10 s into the period.
    clock.advance(10s);
    app->ReportIdle(10);
    tickOnce(*app, 5s);  // 15 s of idle time at the tick
    EXPECT_FALSE(app->autoAway());
    frames = published("status");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0].find("\"status\":{\"show\":\"available\""), std::string::npos);
}

TEST_F(AppTest, AutoAwayNeverTurnsOnOverAChosenStatusOrWhenSwitchedOff) {
    auto app = make();
    // Idle time is far over the one-minute limit throughout this test, so whatever keeps auto-away
    // off is the chosen status first and the switch second.
    changeSettings(*app, [](Settings& s) {
        s.Status.Show = "dnd";
        s.Away.AfterMinutes = 1;
    });
    app->StartAll();
    app->ReportIdle(3600);
    tickOnce(*app);
    EXPECT_FALSE(app->autoAway());

    changeSettings(*app, [](Settings& s) {
        s.Status.Show = "available";
        s.Away.AutoAway = false;
    });
    tickOnce(*app);
    EXPECT_FALSE(app->autoAway());

    // Switched off while in force, it stays until the user is back with the switch on again.
    changeSettings(*app, [](Settings& s) { s.Away.AutoAway = true; });
    tickOnce(*app);
    ASSERT_TRUE(app->autoAway());
    changeSettings(*app, [](Settings& s) { s.Away.AutoAway = false; });
    // Zero idle time alone does not end it: with the switch off, the tick leaves auto-away in
    // whichever state it finds it.
    app->ReportIdle(0);
    tickOnce(*app);
    EXPECT_TRUE(app->autoAway());
}

TEST_F(AppTest, PruningRunsOnTheFirstTickAndThenEveryTenMinutes) {
    addAccounts({account("a1", true)});
    auto app = make();
    app->StartAll();
    std::vector<int> prunedAt;
    for (int tick = 1; tick <= 82; ++tick) {
        tickOnce(*app);
        if (conns.count("a1 pruneFeedLines") > 0) prunedAt.push_back(tick);
        // Emptied after each tick, so a pruning call is counted for the tick that made it and not
        // again for later ones.
        conns.take();
    }
    // 600 s must have passed since the last pass: the 41st tick is at 615 s after the first.
    EXPECT_EQ(prunedAt, (std::vector<int>{1, 42}));
}

TEST_F(AppTest, DesktopWithUnknownIdleTouchesLastSeenAtMostOncePerMinute) {
    // A system idle time of 0 stands for unknown. The user then counts as present while a page is
    // open, and auto-away is never based on it in this test.
    auto app = make(Native::yes, ServerMode::no, [] { return std::chrono::nanoseconds(0); });
    app->StartAll();
    tickOnce(*app);
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json")) << "no page is open";

    openPage(*app);
    std::vector<Time> written;
    for (int i = 0; i < 9; ++i) {
        tickOnce(*app);
        Time seen = readLastSeen(dir / "state.json");
        // Keeps a time only when it differs from the one before, so the list holds one entry per
        // actual write. Over nine ticks these are i = 0, 4 and 8, which are 60 s apart.
        if (written.empty() || written.back() != seen) written.push_back(seen);
    }
    ASSERT_EQ(written.size(), 3u);  // 150 s of ticks: at 0, 60 and 120 s after the first
    EXPECT_EQ(written[1].since(written[0]), 60s);
    EXPECT_NE(slurp(dir / "state.json").find("\"lastSeen\":\""), std::string::npos);
    EXPECT_FALSE(app->autoAway());
}

TEST_F(AppTest, CloseEndsTheLoopStopsConnectionsAndForgetsHostedPasswords) {
    addAccounts({account("a1", true)});
    ASSERT_TRUE(secrets->Set("a1", "pw"));
    auto app = make();
    app->profileID = "p1";
    app->StartAll();
    // Marks the user as present just now, which is what lets Close() record the last-seen time.
    app->ReportIdle(0);
    conns.take();

    app->Close();
    EXPECT_TRUE(app->closed());
    EXPECT_EQ(conns.take(), std::vector<std::string>{"a1 Stop"});
    // The password is dropped because profileID is set, so a hosted user has to enter it again
    // after the App closes.
    EXPECT_EQ(secrets->Get("a1"), "");
    EXPECT_EQ(readLastSeen(dir / "state.json"), clock.now());  // present and available: forced

    std::uint64_t ticks = app->idleTicks();
    clock.advance(App::tick * 4);
    // Gives a loop that was still alive some real time to wake and count; otherwise the check
    // below could pass merely by being early.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(app->idleTicks(), ticks);

    app->Close();  // harmless
    EXPECT_TRUE(conns.take().empty());
}

TEST_F(AppTest, CloseOfAnIdleUserLeavesLastSeenAlone) {
    auto app = make();
    // 30 s is already too idle to count as present at closing, while the test above does so with
    // 0. StartAll is not needed for Close() to work.
    app->ReportIdle(30);
    app->Close();
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST_F(AppTest, DirectoryChangeRenamesOnTheNextTick) {
    addAccounts({account("a1", true)});
    testing_support::spit(dir / "people.csv", "email,name\nbob@example.org,Bob\n");
    auto store = OpenStoreAt(dir.path(), secrets);
    ASSERT_TRUE(store);
    auto opened = OpenDirectory(dir / "people.csv", DirFile::required);
    AppOptions options;
    options.clock = &clock;
    options.newConn = [this](App&, const Account& a) { return std::make_shared<FakeConn>(conns, a, ++generation); };
    // make() always passes an empty directory, so this App is put together by hand with the same
    // fakes and the directory read from the file.
    auto app = App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::no, opened.directory, options);
    app->StartAll();
    tickOnce(*app);  // the first tick sees the version read at open
    EXPECT_EQ(conns.count("a1 refreshNames"), 1);
    conns.take();
    // The directory version is the same as at the last tick, so the names are not worked out
    // again.
    tickOnce(*app);
    EXPECT_EQ(conns.count("a1 refreshNames"), 0);
}

TEST_F(AppTest, PruningPassAppliesTheHistoryKeepPeriods) {
    auto app = make(Native::no, ServerMode::no);
    ASSERT_TRUE(app->hist->SetupPlain());
    auto message = [&](std::string body, Time ts) {
        Msg m;
        // Copies the text before the line for Body moves it away; swapping the two would leave the
        // ID without its value.
        m.ID = body;
        m.From = "Bob";
        m.FromJID = "bob@example.org/phone";
        m.Body = std::move(body);
        m.TS = ts;
        return m;
    };
    app->hist->Append("a1", "bob@example.org", "chat", "Bob", message("old", clock.now().add(-48h)));
    app->hist->Append("a1", "bob@example.org", "chat", "Bob", message("new", clock.now().add(-1h)));

    app->prune();  // no keep period set: everything stays
    EXPECT_EQ(app->hist->Load("a1", "bob@example.org", 10).size(), 2u);

    changeSettings(*app, [](Settings& s) { s.HistoryKeepDefault = "24h"; });
    // The keep period of 24 h puts the cutoff between the two messages, which are 48 h and 1 h
    // old. The clock stands still, so their ages do not drift.
    app->prune();
    auto kept = app->hist->Load("a1", "bob@example.org", 10);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Body, "new");
}

// ---- the snapshot ----

TEST_F(AppTest, SnapshotOfAnEmptyServerApp) {
    auto app = make(Native::no, ServerMode::yes);
    auto parsed = parseJson(app->Snapshot());
    ASSERT_TRUE(parsed);
    const auto& o = parsed->as_object();
    // A parsed object keeps its members in the order they were written, so this checks the order
    // of the output as well as the names.
    std::vector<std::string> keys;
    for (const auto& m : o) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"accounts", "autoAway", "dataDir", "digest", "dirPath", "directory",
                                              "history", "inbox", "native", "server", "settings", "sounds", "state",
                                              "status"}));
    EXPECT_EQ(boost::json::serialize(o.at("state")), "[]");
    EXPECT_EQ(boost::json::serialize(o.at("accounts")), "[]");
    EXPECT_TRUE(o.at("inbox").is_null());
    EXPECT_TRUE(o.at("digest").is_null());
    // A server does not tell pages where its data lies: the value is empty though the App has a
    // folder. The desktop test below gets the real path.
    EXPECT_EQ(o.at("dataDir").as_string(), "");
    EXPECT_EQ(o.at("dirPath").as_string(), "");
    EXPECT_EQ(o.at("directory").as_int64(), 0);
    EXPECT_EQ(boost::json::serialize(o.at("sounds")), R"(["Glass","Ping","Pop","Tink","Hero","Sosumi"])");
    EXPECT_EQ(o.at("server").as_bool(), true);
    EXPECT_EQ(o.at("native").as_bool(), false);
    EXPECT_EQ(boost::json::serialize(o.at("status")), R"({"show":"available","message":""})");
    EXPECT_EQ(boost::json::serialize(o.at("history")),
              R"({"configured":false,"encrypted":false,"enabled":false,"unlocked":false,"remembered":false,"canRemember":false})");
}

TEST_F(AppTest, SnapshotAccountsNeverCarryPasswords) {
    Account a = account("a1", true);
    a.Password = "hunter2";
    RoomCfg room;
    room.JID = "ops@rooms.example.org";
    room.Password = "roompw";
    a.Rooms.push_back(room);
    addAccounts({a});
    auto app = make(Native::yes, ServerMode::no);
    app->StartAll();
    // Searching the whole text catches a password wherever it might turn up, including inside a
    // room. The quoted key is looked for too, as even an empty field should be absent;
    // \"hasPassword\" does not match it.
    std::string snapshot = app->Snapshot();
    EXPECT_EQ(snapshot.find("hunter2"), std::string::npos);
    EXPECT_EQ(snapshot.find("roompw"), std::string::npos);
    EXPECT_EQ(snapshot.find("\"password\""), std::string::npos);
    auto parsed = parseJson(snapshot);
    ASSERT_TRUE(parsed);
    const auto& o = parsed->as_object();
    EXPECT_EQ(o.at("dataDir").as_string(), dir.path().string());
    EXPECT_EQ(boost::json::serialize(o.at("state")), R"([{"id":"a1","state":"offline"}])");
    EXPECT_EQ(o.at("accounts").as_array().at(0).as_object().at("hasPassword").as_bool(), true);
}

TEST_F(AppTest, StreamStartsWithTheSnapshotFrame) {
    auto app = make();
    openPage(*app);
    // Nothing changes between opening the page and this second snapshot, so the two texts must be
    // equal byte for byte.
    EXPECT_EQ(snapshotFrame, "data: {\"data\":" + app->Snapshot() + ",\"type\":\"snapshot\"}\n\n");
    EXPECT_EQ(app->hub.Count(), 1u);
}

}  // namespace
}  // namespace velkin
